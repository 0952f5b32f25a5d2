#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tolva/io/protocol/capnp/common/hello_msg.capnp.h"

namespace tolva::sim {

// The hello a kernel listener sends, each member configurable; an mrVer of
// nothing leaves that member out of the JSON text.
struct HelloSpec {
  tolva_capnp::HelloMsg::Kind kind = tolva_capnp::HelloMsg::Kind::QRB;
  tolva_capnp::HelloMsg::Protocol protocol = tolva_capnp::HelloMsg::Protocol::CAPNP;
  std::string schema = "1.11.0";
  std::optional<std::string> mrVer = defaultMrVer();

  static std::string defaultMrVer();  // the client's own product version text
};

// The client's own revision in its decimal form, year·10^7 + month·10^5 + build.
std::uint64_t defaultRevision();

// "qxDataServer V25.11 revision 251100007\n"; the older family says "qxServer".
std::string binmsgBanner(std::uint64_t revision, bool olderServer);

// The 256 bytes of a kernel hello, NUL last. Throws std::invalid_argument
// when the fields take more room than the hello has.
inline constexpr std::size_t helloLength = 256;
std::vector<std::uint8_t> kernelHello(HelloSpec const& spec);

// The line a binary message client answers the banner with.
struct SwitchLine {
  std::string text;                            // without its newline
  bool v4 = false;                             // "proto bin v4 r<rev>": timestamped get replies
  bool revisionGiven = false;                  // the r<rev> forms
  std::uint32_t clientRevision = 0;            // packed year << 24 | month << 16 | build
  std::optional<int> olderLevel;               // "proto bin" 1, "proto bin 0" 0 (older family)
};

// One of "proto bin 0", "proto bin", "proto bin r<n>", "proto bin v4 r<n>"
// (a carriage return before the newline is tolerated); nothing otherwise.
std::optional<SwitchLine> parseSwitchLine(std::string_view line);

}  // namespace tolva::sim

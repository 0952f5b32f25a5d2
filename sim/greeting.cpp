#include "sim/greeting.h"

#include <charconv>
#include <cstring>
#include <stdexcept>

#include <capnp/message.h>

#include "base/utils/version/meridan_version.h"
#include "protocol/hello_message.h"

namespace tolva::sim {

std::string HelloSpec::defaultMrVer() { return MeridanVersion::versionString; }

std::uint64_t defaultRevision() {
  auto const version = getMeridanVersion();
  return (version.year() % 100) * 10000000ull + (version.month() % 100) * 100000ull + version.build() % 100000ull;
}

std::string binmsgBanner(std::uint64_t revision, bool olderServer) {
  auto const year = revision / 10000000ull % 100;
  auto const month = revision / 100000ull % 100;
  std::string monthText = std::to_string(month);
  if (monthText.size() < 2) monthText.insert(0, "0");
  return std::string(olderServer ? "qxServer V" : "qxDataServer V") + std::to_string(year) + "." + monthText +
         " revision " + std::to_string(revision) + "\n";
}

std::vector<std::uint8_t> kernelHello(HelloSpec const& spec) {
  capnp::MallocMessageBuilder message(1024);
  auto hello = message.initRoot<tolva_capnp::HelloMsg>();
  hello.setKind(spec.kind);
  hello.setSchema(spec.schema);
  if (spec.mrVer) hello.setMrVer(*spec.mrVer);
  hello.setProtocol(spec.protocol);
  auto text = HelloMessage::toString(hello);
  auto const length = tolva_capnp::HelloMsg::FIXED_LENGTH;
  if (text.size() < length) throw std::logic_error("sim: hello shorter than its fixed length");
  std::vector<std::uint8_t> out(length);
  std::memcpy(out.data(), text.begin(), length);
  return out;
}

std::optional<SwitchLine> parseSwitchLine(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  SwitchLine out;
  out.text = std::string(line);
  if (line == "proto bin") {
    out.olderLevel = 1;
    return out;
  }
  if (line == "proto bin 0") {
    out.olderLevel = 0;
    return out;
  }
  std::string_view rest;
  if (line.starts_with("proto bin v4 r")) {
    out.v4 = true;
    rest = line.substr(14);
  } else if (line.starts_with("proto bin r")) {
    rest = line.substr(11);
  } else {
    return std::nullopt;
  }
  if (rest.empty()) return std::nullopt;
  std::uint32_t revision = 0;
  auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), revision);
  if (error != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  out.revisionGiven = true;
  out.clientRevision = revision;
  return out;
}

}  // namespace tolva::sim

#pragma once

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>

namespace tolva {

// The wire protocols a kernel can speak, numbered as in the orchestrator schema.
enum class ClientWireProtocol : std::uint16_t {
  binmsg = 0,  // the older binary message protocol
  capnp = 1,
};

// "binmsg", "capnp", or "unknown" for any other number.
std::string toString(ClientWireProtocol protocol);
std::ostream& operator<<(std::ostream& out, ClientWireProtocol protocol);

// Exactly "binmsg" or "capnp"; anything else, other letter case or blanks
// included, gives no value.
std::optional<ClientWireProtocol> fromString(std::string_view text);

// Reads one whitespace-delimited word; an unknown word sets the fail bit and
// leaves the target unchanged.
std::istream& operator>>(std::istream& in, ClientWireProtocol& protocol);

}  // namespace tolva

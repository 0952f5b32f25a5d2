/*
 * Maps the wire protocol enum to its text names and back. The stream operators build on these two
 * functions, so "capnp" written to a stream reads back as the same value, while "unknown" fails to
 * read.
 */
#include "protocol/client_wire_protocol.h"

#include <istream>
#include <ostream>

#include "tolva/io/protocol/capnp/orchestrator/orchestrator.capnp.h"

namespace tolva {

// Stops the build if the numbering drifts from the schema's.
static_assert(static_cast<std::uint16_t>(ClientWireProtocol::binmsg) ==
              static_cast<std::uint16_t>(tolva_capnp::ClientWireProtocol::BINMSG));
static_assert(static_cast<std::uint16_t>(ClientWireProtocol::capnp) ==
              static_cast<std::uint16_t>(tolva_capnp::ClientWireProtocol::CAPNP));

std::string toString(ClientWireProtocol protocol) {
  switch (protocol) {
    case ClientWireProtocol::binmsg:
      return "binmsg";
    case ClientWireProtocol::capnp:
      return "capnp";
  }
  return "unknown";
}

std::ostream& operator<<(std::ostream& out, ClientWireProtocol protocol) { return out << toString(protocol); }

std::optional<ClientWireProtocol> fromString(std::string_view text) {
  if (text == "binmsg") {
    return ClientWireProtocol::binmsg;
  }
  if (text == "capnp") {
    return ClientWireProtocol::capnp;
  }
  return std::nullopt;
}

std::istream& operator>>(std::istream& in, ClientWireProtocol& protocol) {
  std::string word;
  if (in >> word) {
    if (auto const parsed = fromString(word)) {
      protocol = *parsed;
    } else {
      // The word has already been taken from the stream here, so reading resumes after it once the
      // fail bit is cleared.
      in.setstate(std::ios::failbit);
    }
  }
  return in;
}

}  // namespace tolva

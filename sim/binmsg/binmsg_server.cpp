#include "sim/binmsg/binmsg_server.h"

namespace tolva::sim {

namespace {
// The longest switch line: "proto bin v4 r" and a 32-bit number, with room.
constexpr std::size_t maxSwitchLine = 64;
}  // namespace

kj::Promise<void> serveBinmsg(SimConnection& connection) {
  return readLine(connection.stream(), maxSwitchLine)
      .then([&connection](kj::Maybe<std::string> line) -> kj::Promise<void> {
        KJ_IF_MAYBE(text, line) {
          if (auto parsed = parseSwitchLine(*text)) return runBinmsgSession(connection, *parsed);
          connection.close("malformed switch line '" + *text + "'");
          return kj::READY_NOW;
        }
        connection.close("no switch line");
        return kj::READY_NOW;
      });
}

}  // namespace tolva::sim

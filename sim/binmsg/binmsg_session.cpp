#include <cstring>

#include <kj/array.h>

#include "sim/binmsg/binmsg_server.h"

// The stand-in session until the binary message server arrives: it sends the
// binary hello and records every well-framed request, answering none.
namespace tolva::sim {

namespace {

constexpr std::size_t headerSize = 12;
constexpr std::uint32_t maxBlock = std::uint32_t{64} << 20;

std::uint16_t read16(kj::byte const* p) { return static_cast<std::uint16_t>(p[0] | p[1] << 8); }
std::uint32_t read32(kj::byte const* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

kj::Promise<void> readRequests(SimConnection& connection) {
  auto header = kj::heapArray<kj::byte>(headerSize);
  auto& stream = connection.stream();
  auto read = stream.tryRead(header.begin(), headerSize, headerSize);
  return read.then([&connection, header = kj::mv(header)](size_t got) mutable -> kj::Promise<void> {
    if (got < headerSize) return kj::READY_NOW;
    auto const type = read16(header.begin());
    auto const length = read32(header.begin() + 4);
    auto const reference = read16(header.begin() + 8);
    if (length < headerSize || length > maxBlock) {
      connection.close("malformed block of length " + std::to_string(length));
      return kj::READY_NOW;
    }
    auto body = kj::heapArray<kj::byte>(length - headerSize);
    auto& stream = connection.stream();
    auto bodyRead = stream.tryRead(body.begin(), body.size(), body.size());
    return bodyRead.then([&connection, type, reference, body = kj::mv(body)](size_t got) -> kj::Promise<void> {
      if (got < body.size()) return kj::READY_NOW;
      WireRecord record;
      record.type = type;
      record.reference = reference;
      record.payload.assign(body.begin(), body.end());
      connection.noteRequest(kj::mv(record));
      return readRequests(connection);
    });
  });
}

}  // namespace

kj::Promise<void> runBinmsgSession(SimConnection& connection, SwitchLine const&) {
  // The binary hello: type 1, reference 0, no payload.
  static constexpr kj::byte hello[headerSize] = {1, 0, 0, 0, headerSize, 0, 0, 0, 0, 0, 0, 0};
  return connection.stream().write(hello, sizeof hello).then([&connection] { return readRequests(connection); });
}

}  // namespace tolva::sim

/*
 * Translates between a HelloMsg and its fixed-length JSON text. make fills a message of its own
 * and passes it to toString, which encodes, checks the length and pads. fromRawBuffer goes the
 * other way and decodes into a new message that lives as long as the returned reader.
 */
#include "protocol/hello_message.h"

#include <algorithm>
#include <cstring>

#include <capnp/compat/json.h>
#include <capnp/message.h>
#include <fmt/format.h>

#include "base/errors/exception.h"
#include "base/utils/version/meridan_version.h"

namespace tolva {
namespace {

constexpr std::size_t helloLength = tolva_capnp::HelloMsg::FIXED_LENGTH;
// Counted in 8-byte words, so the first segment takes 8 KiB.
constexpr unsigned firstSegmentWords = 1024;

// Only the month is padded: year 24, month 5, build 7 gives "24.05.7".
std::string productVersion() {
  auto const version = getMeridanVersion();
  return fmt::format("{}.{:02}.{}", version.year(), version.month(), version.build());
}

}  // namespace

kj::String HelloMessage::make(tolva_capnp::HelloMsg::Kind kind, capnp::Text::Reader schema,
                              tolva_capnp::HelloMsg::Protocol protocol) {
  capnp::MallocMessageBuilder message(firstSegmentWords);
  auto hello = message.initRoot<tolva_capnp::HelloMsg>();
  hello.setKind(kind);
  hello.setSchema(schema);
  hello.setMrVer(productVersion());
  hello.setProtocol(protocol);
  // The message dies with this function; the returned string is a separate allocation and does not
  // refer to it.
  return toString(hello);
}

kj::String HelloMessage::toString(tolva_capnp::HelloMsg::Builder const& hello) {
  capnp::JsonCodec codec;
  auto const json = codec.encode(hello.asReader());
  // The line feed and the closing NUL need two of the fixed bytes.
  if (json.size() > helloLength - 2) {
    BOOST_THROW_EXCEPTION(Exception(fmt::format(
        "The hello message does not fit into {} bytes: its JSON text has {} characters.", helloLength, json.size())));
  }
  auto wire = kj::heapString(helloLength);
  // Filling first leaves only the text, the line feed and the last byte to set. With 256 bytes and
  // 100 characters of JSON, the line feed lands at index 100, spaces stay at 101 to 254 and the
  // NUL goes to 255.
  std::fill(wire.begin(), wire.end(), ' ');
  std::memcpy(wire.begin(), json.cStr(), json.size());
  wire[json.size()] = '\n';
  wire[helloLength - 1] = '\0';
  return wire;
}

kj::Own<tolva_capnp::HelloMsg::Reader> HelloMessage::fromRawBuffer(kj::ArrayPtr<kj::byte const> const& buffer) {
  auto message = kj::heap<capnp::MallocMessageBuilder>(firstSegmentWords);
  auto hello = message->initRoot<tolva_capnp::HelloMsg>();
  // The whole buffer, padding and NUL included: the codec ends the text at
  // the first NUL after the object.
  capnp::JsonCodec codec;
  codec.decode(buffer.asChars(), hello);
  // The reader points into the message, so the message is attached and freed together with it.
  // Being on the heap, it stays at its address when its owner is moved.
  return kj::heap<tolva_capnp::HelloMsg::Reader>(hello.asReader()).attach(kj::mv(message));
}

std::string toString(tolva_capnp::HelloMsg::Protocol protocol) {
  switch (protocol) {
    case tolva_capnp::HelloMsg::Protocol::UNKNOWN:
      return "unknown";
    case tolva_capnp::HelloMsg::Protocol::CAPNP:
      return "capnp";
    case tolva_capnp::HelloMsg::Protocol::HTTP:
      return "http";
  }
  // A received enum can hold a number outside the schema known here, so the switch may match
  // nothing.
  BOOST_THROW_EXCEPTION(QXInternalException("Unknown protocol in HelloMsg::Protocol"));
}

}  // namespace tolva

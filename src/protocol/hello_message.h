#pragma once

#include <string>

#include <capnp/blob.h>
#include <kj/array.h>
#include <kj/memory.h>
#include <kj/string.h>

#include "tolva/io/protocol/capnp/common/hello_msg.capnp.h"

namespace tolva {

// The hello that opens every stream to an orchestrator or a kernel: the JSON
// text of a HelloMsg, then a line feed, spaces up to the fixed length, and a
// NUL as its last byte.
class HelloMessage {
 public:
  // A hello of this library, which names its own product version.
  static kj::String make(tolva_capnp::HelloMsg::Kind kind, capnp::Text::Reader schema,
                         tolva_capnp::HelloMsg::Protocol protocol);

  // The wire form of `hello`, exactly HelloMsg::FIXED_LENGTH characters long.
  // Throws when its JSON text does not leave room for the line feed and the NUL.
  static kj::String toString(tolva_capnp::HelloMsg::Builder const& hello);

  // Decodes a received hello. The reader owns its message and does not refer
  // to the buffer. Text the JSON codec cannot decode throws the codec's
  // kj::Exception; checking the last byte is the caller's business.
  static kj::Own<tolva_capnp::HelloMsg::Reader> fromRawBuffer(kj::ArrayPtr<kj::byte const> const& buffer);
};

// "unknown", "capnp" or "http"; throws QXInternalException for other numbers.
std::string toString(tolva_capnp::HelloMsg::Protocol protocol);

}  // namespace tolva

#pragma once

#include <cstdint>

#include <kj/array.h>
#include <kj/async-io.h>

#include "async/hopefully.h"
#include "base/utils/version/sem_ver.h"
#include "protocol/hello_message.h"
#include "tolva/io/protocol/capnp/common/hello_msg.capnp.h"

namespace tolva {

// The client's side of the hello that opens every stream to an orchestrator or
// a kernel: read the server's fixed-size hello, check that the expected kind of
// server with a compatible session schema answers, and hand the stream back for
// Cap'n Proto to start on. The client sends nothing.
class PreCapnpHandshake {
 public:
  // Numbered as the hello's kind of the same server.
  enum class ServerType : std::uint16_t {
    orchestrator = 1,
    kernel = 2,
  };

  struct HandshakeResult {
    kj::Own<kj::AsyncIoStream> stream;  // nothing read beyond the hello
    SemVer schemaVersion;
    tolva_capnp::HelloMsg::Protocol protocol;
  };

  // Takes the stream over; on failure it is closed with the failed promise.
  // There is no time-out here: a peer that sends less keeps it waiting.
  static kj_asio::Hopefully<HandshakeResult> doClientSideHandshake(kj::Own<kj::AsyncIoStream>&& stream,
                                                                   ServerType expected);

  static kj::Own<tolva_capnp::HelloMsg::Reader> parseHelloMessage(kj::ArrayPtr<kj::byte const> const& bytes);
  static void checkServerHelloMessage(tolva_capnp::HelloMsg::Reader const& hello, ServerType expected);
  static kj::Own<tolva_capnp::HelloMsg::Reader> parseAndCheckHelloMessage(kj::ArrayPtr<kj::byte const> const& bytes,
                                                                          ServerType expected);

  // The session schema version this client implements.
  static SemVer clientVersion();
};

}  // namespace tolva

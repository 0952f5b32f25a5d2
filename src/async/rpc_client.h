#pragma once

#include <capnp/capability.h>
#include <capnp/message.h>
#include <capnp/rpc-twoparty.h>
#include <kj/async-io.h>

#include "async/hopefully.h"

namespace tolva::kj_asio {

// The client end of a two-party RPC connection over one connected stream.
// Everything belongs to the event-loop thread that built it.
class RpcClient {
 public:
  RpcClient(kj::Own<kj::AsyncIoStream>&& stream, capnp::ReaderOptions options);
  // Reads and writes the stream's messages through `messages`, a message
  // stream over it (one that bounds what a peer can make it allocate, say).
  RpcClient(kj::Own<kj::AsyncIoStream>&& stream, kj::Own<capnp::MessageStream>&& messages,
            capnp::ReaderOptions options);
  RpcClient(RpcClient const&) = delete;
  RpcClient& operator=(RpcClient const&) = delete;

  // The server's bootstrap capability; calls on it wait for the bootstrap answer.
  capnp::Capability::Client getMain();

  // Completes when the connection is gone; any number of callers may wait.
  Hopefully<void> onDisconnect();

 private:
  kj::Own<kj::AsyncIoStream> stream_;
  kj::Own<capnp::MessageStream> messages_;
  capnp::TwoPartyVatNetwork network_;
  capnp::RpcSystem<capnp::rpc::twoparty::VatId> rpcSystem_;
};

}  // namespace tolva::kj_asio

/*
 * Stacks a Cap'n Proto client on one stream: a message stream frames the bytes, a two-party
 * network speaks for the client side, and the RPC system on top hands out the server's capability.
 * The end of the connection is observed at the network layer.
 */
#include "async/rpc_client.h"

#include <string>

#include <kj/time.h>

namespace tolva::kj_asio {

RpcClient::RpcClient(kj::Own<kj::AsyncIoStream>&& stream, capnp::ReaderOptions options)
    : RpcClient(kj::mv(stream), kj::Own<capnp::MessageStream>(), options) {}

// Each layer keeps a reference to the one before it, so the members' declaration order matters: it
// builds stream_ first and destroys it last. A null `messages` gets the plain message stream over
// *stream_.
RpcClient::RpcClient(kj::Own<kj::AsyncIoStream>&& stream, kj::Own<capnp::MessageStream>&& messages,
                     capnp::ReaderOptions options)
    : stream_(kj::mv(stream)),
      messages_(messages.get() != nullptr
                    ? kj::mv(messages)
                    : kj::Own<capnp::MessageStream>(kj::heap<capnp::AsyncIoMessageStream>(*stream_))),
      network_(*messages_, capnp::rpc::twoparty::Side::CLIENT, options, kj::systemCoarseMonotonicClock()),
      rpcSystem_(capnp::makeRpcClient(network_)) {}

capnp::Capability::Client RpcClient::getMain() {
  capnp::MallocMessageBuilder message;
  auto vatId = message.initRoot<capnp::rpc::twoparty::VatId>();
  vatId.setSide(capnp::rpc::twoparty::Side::SERVER);
  return rpcSystem_.bootstrap(vatId);
}

Hopefully<void> RpcClient::onDisconnect() {
  return Hopefully<void>(network_.onDisconnect().then(
      []() { return utils::ts::ok(); },
      [](kj::Exception&& e) {
        return utils::ts::wrapException(
            Exception("Unexpected exception while waiting for disconnection: " + std::string(e.getDescription().cStr())));
      }));
}

}  // namespace tolva::kj_asio

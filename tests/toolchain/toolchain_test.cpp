/*
 * Checks that the schema's generated code builds and works with Cap'n Proto's serialization, JSON
 * codec and RPC. One test writes a message, flattens it and reads it back; the other calls an echo
 * server through a pipe inside the process.
 */
#include <capnp/compat/json.h>
#include <capnp/ez-rpc.h>
#include <capnp/message.h>
#include <capnp/rpc-twoparty.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>
#include <kj/async-io.h>

#include "probe.capnp.h"

namespace {

class EchoImpl final : public Echo::Server {
 protected:
  kj::Promise<void> echo(EchoContext context) override {
    context.getResults().setProbe(context.getParams().getProbe());
    return kj::READY_NOW;
  }
};

TEST(Toolchain, MessageRoundTripsThroughWordsAndJson) {
  capnp::MallocMessageBuilder builder;
  auto probe = builder.initRoot<Probe>();
  probe.setName("demod");
  probe.setValue(2.5);
  auto samples = probe.initSamples(3);
  for (unsigned i = 0; i < 3; ++i) samples.set(i, i * 7);

  auto words = capnp::messageToFlatArray(builder);
  // Reads in place from `words`, which must therefore outlive the reader and `read`.
  capnp::FlatArrayMessageReader reader(words);
  auto read = reader.getRoot<Probe>();
  EXPECT_EQ(read.getName(), "demod");
  EXPECT_EQ(read.getSamples()[2], 14u);

  capnp::JsonCodec codec;
  auto json = codec.encode(read);
  EXPECT_EQ(std::string(json.cStr()), R"({"name":"demod","value":2.5,"samples":[0,7,14]})");
}

TEST(Toolchain, RpcCallOverLocalPipe) {
  auto io = kj::setupAsyncIo();
  auto pipe = io.provider->newTwoWayPipe();
  capnp::TwoPartyClient server(*pipe.ends[0], kj::heap<EchoImpl>(), capnp::rpc::twoparty::Side::SERVER);
  capnp::TwoPartyClient client(*pipe.ends[1]);
  auto echo = client.bootstrap().castAs<Echo>();
  auto request = echo.echoRequest();
  request.initProbe().setName("loop");
  // Both ends of the pipe live on this thread, so waiting on the scope also runs the event loop
  // that serves the call.
  auto response = request.send().wait(io.waitScope);
  EXPECT_EQ(response.getProbe().getName(), "loop");
}

}  // namespace

/*
 * Runs an RpcClient against a two-party Cap'n Proto server over a loopback TCP connection, with
 * both ends on one thread and one event loop. SetUp connects the pair and gives the server a
 * SelfKernelOrchestrator as its main capability. The tests call that capability, or drop the
 * server end to see how the client reports the loss.
 */
#include "async/rpc_client.h"

#include <memory>

#include <capnp/rpc-twoparty.h>
#include <gtest/gtest.h>

#include "async/stream.h"
#include "event_loop_fixture.h"
#include "self_kernel_orchestrator.h"
#include "tolva/io/protocol/capnp/orchestrator/orchestrator.capnp.h"

namespace tolva::kj_asio {
namespace {

class RpcClientTest : public testing::EventLoopTest {
 protected:
  void SetUp() override {
    auto receiver = io->provider->getNetwork().parseAddress("127.0.0.1", 0).wait(waitScope)->listen();
    // Accepting is only requested here. Waiting for it before the connect below would block
    // forever, because this same thread has to make the connection.
    auto accepted = receiver->accept();
    auto stream = connect(io->provider->getNetwork(), "127.0.0.1", static_cast<std::uint16_t>(receiver->getPort()))
                      .wait(waitScope)
                      .unwrap();
    *serverStream = accepted.wait(waitScope);
    server = std::make_unique<capnp::TwoPartyClient>(**serverStream, kj::heap<testing::SelfKernelOrchestrator>(),
                                                     capnp::rpc::twoparty::Side::SERVER);
    capnp::ReaderOptions options;
    // Counted in words of 8 bytes, so this is 64 MiB.
    options.traversalLimitInWords = 8 * 1024 * 1024;
    client = std::make_unique<RpcClient>(kj::mv(stream), options);
  }
  void TearDown() override {
    // Both RPC ends go before the server stream, which the server uses by reference.
    client.reset();
    server.reset();
    *serverStream = nullptr;
    EventLoopTest::TearDown();
  }
  void closeServerSide() {
    server.reset();
    *serverStream = nullptr;
  }

  utils::DestructorCatcher<kj::Own<kj::AsyncIoStream>> serverStream;
  std::unique_ptr<capnp::TwoPartyClient> server;
  std::unique_ptr<RpcClient> client;
};

TEST_F(RpcClientTest, CallsTheServersMainCapability) {
  auto orchestrator = client->getMain().castAs<tolva_capnp::Orchestrator>();
  auto response = orchestrator.getSelfKernelInfoRequest().send().wait(waitScope);
  ASSERT_TRUE(response.getResult().isOk());
  EXPECT_EQ(response.getResult().getOk().getPort(), 8004);
}

TEST_F(RpcClientTest, EveryWaiterLearnsOfTheDisconnection) {
  auto orchestrator = client->getMain().castAs<tolva_capnp::Orchestrator>();
  // A completed call shows that the connection is up before the disconnect promises are taken.
  orchestrator.getSelfKernelInfoRequest().send().wait(waitScope);
  auto first = client->onDisconnect();
  auto second = client->onDisconnect();
  EXPECT_FALSE(first.poll(waitScope));
  closeServerSide();
  EXPECT_TRUE(std::move(first).wait(waitScope).hasValue());
  EXPECT_TRUE(std::move(second).wait(waitScope).hasValue());
  // A promise taken after the loss must be ready at once.
  auto late = client->onDisconnect();
  EXPECT_TRUE(late.poll(waitScope));
  EXPECT_TRUE(std::move(late).wait(waitScope).hasValue());
}

}  // namespace
}  // namespace tolva::kj_asio

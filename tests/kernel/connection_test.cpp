/*
 * Runs the client connection against a simulated kernel on the local host and checks its life
 * cycle: connecting, refusal, cloning, loss and destruction. The fixture holds the event loop, the
 * server, the client and the sink that receives subscribed values. Two helpers drive the promises:
 * await returns the result of one that succeeds, settle hands back the outcome so that a failure
 * can be inspected. Faults are injected into the server by request number, so a test has to know
 * how many requests its calls send.
 */
#include <gtest/gtest.h>

#include "async/stream.h"
#include "base/errors/client_exceptions.h"
#include "kernel_fixture.h"

namespace tolva::kernel_test {
namespace {

using KernelConnection = KernelTest;

TEST_F(KernelConnection, ConnectAndDisconnectAreLoggedWithTheAddress) {
  startServer();
  testing::LogCapture log;
  client_ = makeClient();
  EXPECT_EQ(client_->connectionApiLevel(), QX_API_VERSION_6);
  // Asks for level 1, yet the connection reports level 6 before and after: the argument does not
  // change the level.
  await(client_->connect("127.0.0.1", port_, QX_API_VERSION_1));
  EXPECT_TRUE(client_->isConnected());
  EXPECT_EQ(client_->connectionApiLevel(), QX_API_VERSION_6);
  auto const address = "127.0.0.1:" + std::to_string(port_);
  EXPECT_TRUE(contains(log.messages(), "Successfully connected to Kernel at " + address));

  EXPECT_FALSE(await(client_->listNodes(NodePaths(std::string("/dev1234/test")), 0)).empty());
  client_->disconnect();
  EXPECT_FALSE(client_->isConnected());
  EXPECT_TRUE(contains(log.messages(), "Disconnecting from Kernel at " + address));
  // Without a connection the call itself throws and returns no promise, so no await is needed
  // here.
  EXPECT_THROW(client_->listNodes(NodePaths(std::string("/dev1234")), 0), ApiConnectionException);

  // The same object connects again, with a session of its own.
  await(client_->connect("127.0.0.1", port_, QX_API_VERSION_6));
  EXPECT_EQ(await(client_->getDoubleData(NodePath("/dev1234/test/b"))), 1.5);
}

TEST_F(KernelConnection, AnOrchestratorHelloFailsConnect) {
  startServer("1.11.0", tolva_capnp::HelloMsg::Kind::ORCHESTRATOR);
  client_ = makeClient();
  // The refusal arrives through the promise, and the client must stay unconnected afterwards.
  auto const outcome = settle(client_->connect("127.0.0.1", port_, QX_API_VERSION_6));
  EXPECT_TRUE(outcome.hasException());
  EXPECT_FALSE(client_->isConnected());
  try {
    client_->listNodes(NodePaths(std::string("/dev1234")), 0);
    ADD_FAILURE() << "listNodes did not throw";
  } catch (ApiConnectionException const& e) {
    EXPECT_NE(std::string(e.what()).find("Not connected to a data server."), std::string::npos);
  }
}

TEST_F(KernelConnection, AnUpgradedStreamIsConnectedAtOnceAndLogsNothing) {
  startServer();
  testing::LogCapture log;
  auto stream = await(kj_asio::connect(io_.provider->getNetwork(), "127.0.0.1", port_));
  // The hello was the listener's; an upgraded socket carries none.
  auto hello = kj::heapArray<kj::byte>(256);
  // Takes the 256 bytes of the hello off the stream first. Left there, they would be read as the
  // start of the RPC traffic.
  await(kj_asio::read(*stream, hello));
  client_ = std::make_unique<CapnProtoConnection>(io_.provider->getNetwork(), io_.provider->getTimer(), sink_,
                                                  kj::mv(stream), SemVer(1, 11, 0));
  EXPECT_TRUE(client_->isConnected());
  EXPECT_EQ(await(client_->getDoubleData(NodePath("/dev1234/test/b"))), 1.5);
  // Destroyed before the log is counted, so that a message from the destructor would be caught as
  // well.
  client_.reset();
  EXPECT_EQ(countContaining(log.messages(), "Kernel at"), 0u);
}

TEST_F(KernelConnection, CloneIsUnconnectedAndDeliversIntoTheSameSink) {
  connectClient();
  auto clone = client_->doClone();
  EXPECT_FALSE(clone->isConnected());
  await(clone->connect("127.0.0.1", port_, QX_API_VERSION_6));
  // Only the clone subscribes, so the value that reaches the fixture's sink must have come through
  // it.
  await(clone->subscribe(NodePath("/dev1234/test/b")));
  server_->setValue("/dev1234/test/b", 4.0);
  wait(sink_.waitFor(1));
  EXPECT_EQ(sink_.values.front().number, 4.0);
}

TEST_F(KernelConnection, ACallPendingWhenTheServerDropsTheConnectionFailsAsConnectionError) {
  startServer();
  // The connection closes on its first request, before the reply.
  server_->injectFault("dev1234", sim::FaultSpec{.kind = sim::FaultKind::disconnect, .afterRequest = 1});
  client_ = makeClient();
  await(client_->connect("127.0.0.1", port_, QX_API_VERSION_6));
  // Taken before the call that triggers the drop, so the promise is already waiting when the
  // connection goes.
  auto disconnected = client_->onDisconnect();
  expectFailure<ApiConnectionException>(client_->getDoubleData(NodePath("/dev1234/test/b")));
  EXPECT_TRUE(settle(std::move(disconnected)).hasValue());
  // The state stays: operations fail through their promises.
  EXPECT_TRUE(client_->isConnected());
  expectFailure<ApiConnectionException>(client_->setDoubleData(NodePath("/dev1234/test/b"), 1.0, SetValueMode::plain));
}

TEST_F(KernelConnection, DestroyingTheConnectionWithCallsPendingFulfilsThemWithConnectionErrors) {
  connectClient();
  // Fetched while the connection still works. The events fill in their data only when populate is
  // called, which the end of this test relies on.
  auto events = await(client_->getNodes(NodePaths(std::string("/dev1234/test/b")), 0));
  // Sent, and not a single turn of the loop before the connection goes.
  auto get = client_->getDoubleData(NodePath("/dev1234/test/b"));
  auto set = client_->setDoubleData(NodePath("/dev1234/test/b"), 2.0, SetValueMode::plain);
  auto subscribe = client_->subscribe(NodePath("/dev1234/test/c"));
  auto sync = client_->sync();
  // Destroys the client with four calls under way. Each promise must still complete, with a
  // connection error, instead of hanging or being dropped.
  client_.reset();
  expectFailure<ApiConnectionException>(std::move(get));
  expectFailure<ApiConnectionException>(std::move(set));
  expectFailure<ApiConnectionException>(std::move(subscribe));
  expectFailure<ApiConnectionException>(std::move(sync));
  // The reply behind the events went with the connection.
  ASSERT_EQ(events.size(), 1u);
  auto event = std::make_unique<QXEvent>();
  EXPECT_THROW(events[0]->populate(*event), ApiConnectionException);
}

TEST_F(KernelConnection, ALostConnectionDuringAnOlderKernelsSetIsTheSetsResult) {
  // Listing (request 1), then the set request (2), on which the kernel goes.
  for (auto mode : {SetValueMode::plain, SetValueMode::transactional}) {
    startServer("1.4.9");
    server_->injectFault("dev1234", sim::FaultSpec{.kind = sim::FaultKind::disconnect, .afterRequest = 2});
    client_ = makeClient();
    await(client_->connect("127.0.0.1", port_, QX_API_VERSION_6));
    auto set = client_->setDoubleData(NodePath("/dev1234/test/b"), 1.0, mode);
    if (mode == SetValueMode::plain) {
      expectFailure<ApiConnectionException>(std::move(set));
    } else {
      // In a transaction the set reports no error of its own; the lost connection comes out when
      // endTransaction collects the results.
      EXPECT_EQ(await(std::move(set)), std::nullopt);
      expectFailure<ApiConnectionException>(client_->endTransaction());
    }
    // The client goes before the next round starts a new server for the other mode.
    client_.reset();
  }
}

TEST_F(KernelConnection, DisconnectDeviceSucceedsAlsoWhenTheKernelClosesInAnswer) {
  startServer();
  // The first request is answered normally and the connection drops on the second, so the two
  // calls below cover both cases. Both must succeed, as losing the connection is an expected
  // answer to this request.
  server_->injectFault("dev1234", sim::FaultSpec{.kind = sim::FaultKind::disconnect, .afterRequest = 2});
  client_ = makeClient();
  await(client_->connect("127.0.0.1", port_, QX_API_VERSION_6));
  await(client_->disconnectDevice(DeviceSerial(1234)));
  await(client_->disconnectDevice(DeviceSerial(1234)));
  EXPECT_EQ(calls("disconnectDevice").size(), 2u);
}

}  // namespace
}  // namespace tolva::kernel_test

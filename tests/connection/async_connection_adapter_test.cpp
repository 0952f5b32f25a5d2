/*
 * Runs AsyncConnectionAdapter over a scripted blocking connection on a kj event loop and checks
 * when its promises settle and with what outcome. The fixture gives the connection to the adapter
 * but keeps a raw pointer, through which the tests set the poll's length or a closing peer and
 * read what the poll did. Promises advance only while a test waits or polls on the wait scope, so
 * the order of calls and waits is part of what is tested.
 */
#include "connection/async_connection_adapter.h"

#include <gtest/gtest.h>

#include "base/errors/client_exceptions.h"
#include "base/errors/qx_io_exceptions.h"
#include "connection/stub_connections.h"

namespace tolva {
namespace {

using Executor = AsyncConnectionAdapter::Executor;

// A blocking connection with a double to read and a poll that waits in steps.
class SteppingConnection : public testing::RefusingConnection {
 public:
  double getDoubleData(NodePath const&) override { return 2.5; }
  std::vector<std::string> listNodes(NodePaths const&, std::uint32_t) override {
    throw std::runtime_error("not a family exception");
  }
  // A call that throws is counted as well. The check of connected comes first, so after a closing
  // peer has cleared it the next poll throws ApiConnectionException and not the reset again.
  bool pollWithYield(QXEvent& event, std::chrono::milliseconds, ExecutionFlow const& flow) override {
    ++polls;
    if (!connected) {
      throw ApiConnectionException();
    }
    if (peerCloses) {
      // As a failed read does: the connection closes itself.
      connected = false;
      throw QXIOConnectionResetException("During a Read, the connection to the device was closed.");
    }
    // The assignment sets inPoll and binds flag to it. The destructor clears it however the poll
    // ends, also when a cancelled fiber unwinds out of suspendFor.
    struct Leaving {
      bool& flag;
      ~Leaving() { flag = false; }
    } leaving{inPoll = true};
    for (int i = 0; i < steps; ++i) {
      // The default 3 steps ask for 15 ms of suspension in total, which leaves the loop room for
      // other work.
      flow.suspendFor(std::chrono::milliseconds(5));
    }
    event.valueType = QXVT_DOUBLE_DATA_TS;
    event.count = 1;
    return true;
  }
  int polls = 0;
  int steps = 3;
  bool peerCloses = false;
  bool inPoll = false;
};

class AsyncAdapterTest : public ::testing::Test {
 protected:
  Executor executor;
  kj::WaitScope& waitScope = executor.waitScope();
  SteppingConnection* blocking = nullptr;
  // Members are initialized in the order of their declaration. The executor must exist by now, and
  // blocking must be declared above, or its own nullptr initializer would wipe the pointer set
  // here.
  std::unique_ptr<AsyncConnectionAdapter> adapter = [this] {
    auto connection = std::make_unique<SteppingConnection>();
    blocking = connection.get();
    return std::make_unique<AsyncConnectionAdapter>(executor, std::move(connection));
  }();
  std::unique_ptr<QXEvent> event = std::make_unique<QXEvent>();
};

TEST_F(AsyncAdapterTest, OperationsSettleAtOnceWithValueOrError) {
  auto value = adapter->getDoubleData("/dev1/x");
  // Polling a promise runs what is ready without waiting for timers or I/O, so true means that the
  // value came at once.
  EXPECT_TRUE(value.poll(waitScope));
  EXPECT_EQ(std::move(value).wait(waitScope).unwrap(), 2.5);

  // Whatever the blocking call throws is the outcome's error, never a rejection.
  auto refused = std::move(adapter->listNodes("/dev1", 0)).wait(waitScope);
  EXPECT_THROW(refused.unwrap(), std::runtime_error);

  EXPECT_TRUE(std::move(adapter->sync()).wait(waitScope).unwrap().empty());
  EXPECT_TRUE(adapter->needsDirectPolling());
}

TEST_F(AsyncAdapterTest, PollRunsLaterInAFiberWhileTheLoopKeepsWorking) {
  std::ignore = std::move(adapter->connect("localhost", 8005, QX_API_VERSION_5)).wait(waitScope);
  auto poll = adapter->poll(*event, std::chrono::milliseconds(0));
  EXPECT_EQ(blocking->polls, 0);  // not inside the caller's turn

  bool otherWorkDuringPoll = false;
  // The 1 ms delay ends well within the 15 ms of the poll. Without eagerlyEvaluate the
  // continuation would run only once other is waited for, after the poll has ended, and would find
  // inPoll false.
  auto other = preciseAfterDelay(executor.ioProvider().timer(), std::chrono::milliseconds(1))
                   .then([&] { otherWorkDuringPoll = blocking->inPoll; })
                   .eagerlyEvaluate(nullptr);
  std::move(poll).wait(waitScope).unwrap();
  other.wait(waitScope);
  EXPECT_EQ(blocking->polls, 1);
  EXPECT_EQ(event->valueType, QXVT_DOUBLE_DATA_TS);
  EXPECT_TRUE(otherWorkDuringPoll);
}

TEST_F(AsyncAdapterTest, PollFailuresOfTheFamilyAreOutcomes) {
  // Nothing has connected yet, so the blocking poll throws at its first check.
  auto outcome = std::move(adapter->poll(*event, std::chrono::milliseconds(10))).wait(waitScope);
  EXPECT_THROW(outcome.unwrap(), ApiConnectionException);
}

TEST_F(AsyncAdapterTest, DroppingAPollEndsItAtItsSuspension) {
  std::ignore = std::move(adapter->connect("localhost", 8005, QX_API_VERSION_5)).wait(waitScope);
  // 1000 steps of 5 ms are 5 seconds, so the poll is still suspended when its promise is dropped.
  blocking->steps = 1000;
  {
    auto poll = adapter->poll(*event, std::chrono::milliseconds(10000));
    // This starts the fiber and returns at its first suspension, which is why inPoll is set
    // afterwards.
    EXPECT_FALSE(poll.poll(waitScope));
    EXPECT_TRUE(blocking->inPoll);
  }
  // The end of the scope destroyed the promise, which cancels the fiber and unwinds its stack
  // through Leaving.
  EXPECT_FALSE(blocking->inPoll);
}

TEST_F(AsyncAdapterTest, OnDisconnectFollowsDisconnectsThroughTheAdapter) {
  auto first = adapter->onDisconnect();
  adapter->disconnect();  // not connected: nothing happens
  EXPECT_FALSE(first.poll(waitScope));

  std::ignore = std::move(adapter->connect("localhost", 8005, QX_API_VERSION_5)).wait(waitScope);
  adapter->disconnect();
  // This promise was taken before there was a connection, and it settles with the first disconnect
  // that ends one.
  EXPECT_NO_THROW(std::move(first).wait(waitScope).unwrap());

  auto second = adapter->onDisconnect();
  adapter->disconnect();
  // It was taken after the connection had ended, so neither that past end nor a further disconnect
  // settles it.
  EXPECT_FALSE(second.poll(waitScope));
  adapter.reset();  // the end of the adapter completes it too
  EXPECT_NO_THROW(std::move(second).wait(waitScope).unwrap());
}

// An operation that leaves the connection closed ends it as a disconnect
// does: whoever watches the connection learns that its kernel has gone.
TEST_F(AsyncAdapterTest, AConnectionThatAPollFindsClosedHasEnded) {
  std::ignore = std::move(adapter->connect("localhost", 8005, QX_API_VERSION_5)).wait(waitScope);
  auto ended = adapter->onDisconnect();
  EXPECT_NO_THROW(std::move(adapter->poll(*event, std::chrono::milliseconds(0))).wait(waitScope).unwrap());
  EXPECT_FALSE(ended.poll(waitScope));  // a poll that finds it open changes nothing

  blocking->peerCloses = true;
  auto const failed = std::move(adapter->poll(*event, std::chrono::milliseconds(0))).wait(waitScope);
  EXPECT_THROW(failed.unwrap(), QXIOConnectionResetException);
  // An ASSERT, because waiting below for a promise that never settles would hang the test.
  ASSERT_TRUE(ended.poll(waitScope));
  EXPECT_NO_THROW(std::move(ended).wait(waitScope).unwrap());

  // A poll of the closed connection fails without another end.
  auto again = adapter->onDisconnect();
  EXPECT_THROW(std::move(adapter->poll(*event, std::chrono::milliseconds(0))).wait(waitScope).unwrap(),
               ApiConnectionException);
  EXPECT_FALSE(again.poll(waitScope));
}

TEST_F(AsyncAdapterTest, AClonesConnectionStartsUnconnected) {
  std::ignore = std::move(adapter->connect("localhost", 8005, QX_API_VERSION_5)).wait(waitScope);
  auto clone = adapter->clone();
  EXPECT_TRUE(adapter->isConnected());
  EXPECT_FALSE(clone->isConnected());
}

}  // namespace
}  // namespace tolva

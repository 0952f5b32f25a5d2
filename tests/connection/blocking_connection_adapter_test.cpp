/*
 * Checks how BlockingConnectionAdapter turns the promises of an asynchronous connection into
 * blocking calls on an executor's loop. The tests script a connection, move it into the adapter
 * and often keep a raw pointer to set its answers or read its counters. Many run on a FakeLoop
 * whose clock they can read; those that need a second thread use a real kj loop thread. Polls have
 * a path of their own: they may serve values that an earlier trip brought along, and other
 * operations give such values back first.
 */
#include "connection/blocking_connection_adapter.h"

#include <atomic>
#include <map>
#include <string>
#include <vector>
#include <thread>

#include <gtest/gtest.h>
#include <kj/debug.h>

#include "async/execution_setup.h"
#include "async/kj_io_context_thread.h"
#include "base/errors/client_exceptions.h"
#include "connection/annotated_value.h"
#include "connection/fair_queue.h"
#include "connection/fake_loop_executor.h"
#include "connection/stub_connections.h"
#include "nodes/event/event_access.h"
#include "support/wait_until.h"

namespace tolva {
namespace {

using testing::FakeLoop;
using testing::FakeLoopExecutor;
using testing::PendingAsyncConnection;
using utils::ts::ExceptionOr;

// getDoubleData stays pending once, then answers 4.5; the pending promise
// reports whether it was dropped.
class OnceSilentConnection : public PendingAsyncConnection {
 public:
  // The destructor of kj::Own may throw, which would make an implicit destructor noexcept(false);
  // spelling it out fits a base whose destructor is noexcept.
  ~OnceSilentConnection() noexcept override {}
  Hopefully<double> getDoubleData(NodePath const&) override {
    if (calls++ == 0) {
      auto paf = kj::newPromiseAndFulfiller<ExceptionOr<double>>();
      // Keeping the fulfiller keeps the promise pending. Destroyed here, it would reject the
      // promise, and the call would fail instead of timing out.
      silentFulfiller = kj::mv(paf.fulfiller);
      return Hopefully<double>(kj::mv(paf.promise));
    }
    return Hopefully<double>(kj::Promise<ExceptionOr<double>>(ExceptionOr<double>(4.5)));
  }
  int calls = 0;
  kj::Own<kj::PromiseFulfiller<ExceptionOr<double>>> silentFulfiller;
};

// Gives the text of the time-out, or a fixed phrase if the call returns, so that a comparison
// shows a readable difference. Other exceptions pass through to the test.
std::string timeoutText(std::function<void()> const& call) {
  try {
    call();
  } catch (QXTimeoutException const& e) {
    return e.what();
  }
  return "no time-out";
}

class BlockingAdapterTest : public ::testing::Test {
 protected:
  // Shared with the executors made from it, so a test can read the clock and the number of trips
  // while an adapter is using the loop.
  std::shared_ptr<FakeLoop> loop = std::make_shared<FakeLoop>();

  // The raw pointer beside the adapter is taken before the move and is good only as long as the
  // adapter keeps its connection. C needs a default constructor; connections that want a timer are
  // built in the tests themselves.
  template <class C = PendingAsyncConnection>
  std::pair<std::unique_ptr<BlockingConnectionAdapter>, C*> make(std::chrono::milliseconds timeout) {
    auto connection = std::make_unique<C>();
    auto* raw = connection.get();
    return {std::make_unique<BlockingConnectionAdapter>(kj_asio::AnyExecutor::of(FakeLoopExecutor(loop)),
                                                        std::move(connection), timeout),
            raw};
  }
};

TEST_F(BlockingAdapterTest, ACallThatNeverSettlesTimesOutAndTheNextCallWorks) {
  // The message counts whole seconds and cuts off the rest: 1500 ms reads as 1.
  for (auto [milliseconds, seconds] : {std::pair{20000, "20"}, std::pair{1500, "1"}}) {
    auto [adapter, connection] = make<OnceSilentConnection>(std::chrono::milliseconds(milliseconds));
    EXPECT_EQ(timeoutText([&] { adapter->getDoubleData("/dev1/x"); }),
              std::string("Execution of getDoubleData of '/dev1/x' took longer than ") + seconds + " seconds.");
    EXPECT_FALSE(connection->silentFulfiller->isWaiting());  // the operation was cancelled
    // The adapter stays usable after a time-out: the second call gets the stub's immediate answer.
    EXPECT_EQ(adapter->getDoubleData("/dev1/x"), 4.5);
  }
}

TEST_F(BlockingAdapterTest, SetVectorGetsMoreTimeForLargeVectors) {
  auto [adapter, connection] = make(std::chrono::milliseconds(20000));
  // One double stands in for the whole vector, since only the time-out is of interest; a
  // connection used here must not read the data.
  double dummy = 0;
  // 25,000,000 complex doubles are 400,000,000 bytes.
  EXPECT_EQ(timeoutText([&] {
              // The 50 seconds replace the 20 given to the adapter: 400,000,000 bytes at 8,000,000
              // bytes a second.
              adapter->setVector("/dev1/v", &dummy, QX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE, 25000000,
                                 SetValueMode::sync);
            }),
            "Execution of setVector of '/dev1/v' took longer than 50 seconds.");

  struct Case {
    QXVectorElementType_enum type;
    std::size_t count;
    long long expected;
  };
  // The expected values fit one rule: bytes divided by 8000, as milliseconds, but not below the
  // base of 20000. 31999 bytes would give 3, so the base stays; 200,000,000 bytes give 25000;
  // 40,000,000 doubles are 320,000,000 bytes and give 40000. The element type 9, cast from a
  // number, keeps the base even with 1,000,000,000 elements.
  for (auto const& c : {Case{QX_VECTOR_ELEMENT_TYPE_UINT8, 31999, 20000},
                        Case{QX_VECTOR_ELEMENT_TYPE_UINT8, 200000000, 25000},
                        Case{QX_VECTOR_ELEMENT_TYPE_DOUBLE, 40000000, 40000},
                        Case{static_cast<QXVectorElementType_enum>(9), 1000000000, 20000}}) {
    EXPECT_EQ(BlockingConnectionAdapter::setVectorTimeout(std::chrono::milliseconds(20000), c.type, c.count).count(),
              c.expected)
        << c.count;
  }
}

// A connection whose getDoubleData promise itself fails, as when its stream is gone.
class LostConnection : public PendingAsyncConnection {
 public:
  Hopefully<double> getDoubleData(NodePath const&) override {
    // The promise itself is rejected here, which differs from a settled promise whose ExceptionOr
    // holds an error. The adapter has to translate such a kj exception into one of the client's
    // own types.
    return Hopefully<double>(kj::Promise<ExceptionOr<double>>(KJ_EXCEPTION(DISCONNECTED, "peer disconnected")));
  }
  Hopefully<std::int64_t> getIntegerData(NodePath const&) override {
    // This outcome settles normally and carries the stored error, the other way in which an
    // operation can fail.
    return Hopefully<std::int64_t>(ExceptionOr<void>(stored));
  }
  Hopefully<void> poll(QXEvent&, std::chrono::milliseconds) override {
    return Hopefully<void>(kj::Promise<ExceptionOr<void>>(KJ_EXCEPTION(DISCONNECTED, "peer disconnected")));
  }
  // Held as a pointer so that a test can compare identity: an adapter that threw a copy or a new
  // exception of the same type would be noticed.
  std::exception_ptr stored = std::make_exception_ptr(ApiNotFoundException("/dev1/x"));
};

// Refuses every call at once, as a connection without a session does.
class RefusingAtOnce : public PendingAsyncConnection {
 public:
  Hopefully<double> getDoubleData(NodePath const&) override {
    // Thrown by the call itself, before there is a promise, so the adapter has to catch it on the
    // loop and carry it to the calling thread.
    throw ApiConnectionException("Not connected to a data server.");
  }
  Hopefully<void> poll(QXEvent&, std::chrono::milliseconds) override {
    throw ApiConnectionException("Not connected to a data server.");
  }
};

TEST(BlockingAdapterOnALoopThread, AnImmediateRefusalKeepsItsType) {
  // Declared before the executor and the adapter, and therefore destroyed after both.
  struct NoHandler : threading::ExceptionHandler {
    void doHandleException(std::exception_ptr const&) override {}
  } handler;
  auto executor = kj_asio::makeExecutor(kj_asio::RunInSeparateThread{kj_asio::spawnKjThread("capnp_conn", handler)});
  BlockingConnectionAdapter adapter(executor, std::make_unique<RefusingAtOnce>(), std::chrono::milliseconds(20000));
  EXPECT_THROW(adapter.getDoubleData("/dev1/x"), ApiConnectionException);
  auto event = std::make_unique<QXEvent>();
  // A poll is checked separately because it does not run under the time-out of the other
  // operations.
  EXPECT_THROW(adapter.poll(*event, std::chrono::milliseconds(0)), ApiConnectionException);
}

// Answers pollHeld as it is told to; its poll gives an integer event and is
// counted.
class HoldingConnection : public PendingAsyncConnection {
 public:
  ExceptionOr<bool> pollHeld(QXEvent& event) override {
    // hasValue is asked first because unwrap throws when held is an error. Only true touches the
    // event; false leaves it for poll to fill, and an error is just returned.
    if (held.hasValue() && held.unwrap()) event.valueType = QXVT_DOUBLE_DATA;
    return held;
  }
  Hopefully<void> poll(QXEvent& event, std::chrono::milliseconds) override {
    ++polls;
    event.valueType = QXVT_INTEGER_DATA;
    return utils::ts::ok();
  }
  ExceptionOr<bool> held = false;
  int polls = 0;
};

TEST(BlockingAdapterOnALoopThread, AHeldValueComesWithoutThePollAndAHeldFailureIsThrown) {
  struct NoHandler : threading::ExceptionHandler {
    void doHandleException(std::exception_ptr const&) override {}
  } handler;
  auto executor = kj_asio::makeExecutor(kj_asio::RunInSeparateThread{kj_asio::spawnKjThread("capnp_conn", handler)});
  auto owned = std::make_unique<HoldingConnection>();
  // Taken before the move below empties owned. The test changes held through it only between the
  // adapter's blocking calls.
  auto* connection = owned.get();
  BlockingConnectionAdapter adapter(executor, std::move(owned), std::chrono::milliseconds(20000));
  auto event = std::make_unique<QXEvent>();

  connection->held = true;
  adapter.poll(*event, std::chrono::milliseconds(1000));
  // The two sources write different types: double can only come from pollHeld and integer only
  // from poll.
  EXPECT_EQ(event->valueType, QXVT_DOUBLE_DATA);
  EXPECT_EQ(connection->polls, 0);

  connection->held = false;
  adapter.poll(*event, std::chrono::milliseconds(1000));
  EXPECT_EQ(event->valueType, QXVT_INTEGER_DATA);
  EXPECT_EQ(connection->polls, 1);

  auto const failure = std::make_exception_ptr(ApiNotFoundException("/dev1/x"));
  connection->held = failure;
  try {
    adapter.poll(*event, std::chrono::milliseconds(1000));
    FAIL() << "no failure";
  } catch (ApiNotFoundException const&) {
    EXPECT_EQ(std::current_exception(), failure);  // the very object
  }
  // Still 1 from the step before: a held failure ends the call without reaching the connection's
  // poll.
  EXPECT_EQ(connection->polls, 1);
}

// Holds streamed values in a queue, hands them out taken in one go, and
// counts the trips.
class QueueConnection : public PendingAsyncConnection {
 public:
  // The cap of 320000000 is far beyond the few short values of this test, so none is dropped.
  explicit QueueConnection(kj::Timer& timer)
      : queue(timer, std::make_unique<CapnpApiDeserializer>(QX_API_VERSION_6), 320000000,
              ReportStreamingError::yes) {}
  // Counts the attempt before asking the queue, so a take that finds nothing counts too.
  bool takeHeld(TakenStreamValues& taken, std::uint64_t maxBytes) override {
    ++takes;
    return queue.take(taken, maxBytes);
  }
  // Puts the part of a batch that no poll has used back into the queue.
  void restoreHeld(TakenStreamValues& taken) override {
    ++restores;
    queue.restore(taken);
  }
  Hopefully<double> getDoubleData(NodePath const&) override {
    return Hopefully<double>(kj::Promise<ExceptionOr<double>>(ExceptionOr<double>(4.5)));
  }
  // Nothing comes in while it waits: the event ends empty.
  Hopefully<void> poll(QXEvent& event, std::chrono::milliseconds) override {
    event.valueType = QXVT_NONE;
    return utils::ts::ok();
  }
  FairQueue queue;
  int takes = 0;
  int restores = 0;
};

TEST_F(BlockingAdapterTest, PollsTakeWhatIsHeldInOneTripAndOtherOperationsFindItBack) {
  auto connection = std::make_unique<QueueConnection>(loop->clock);
  auto* held = connection.get();
  BlockingConnectionAdapter adapter(kj_asio::AnyExecutor::of(FakeLoopExecutor(loop)), std::move(connection),
                                    std::chrono::milliseconds(20000));
  for (auto const* path : {"/dev1/a", "/dev1/b", "/dev1/c"}) {
    testing::AnnotatedValue text(path, 1, testing::textOf("one event each"));
    held->queue.push(text);
  }
  auto event = std::make_unique<QXEvent>();
  adapter.poll(*event, std::chrono::milliseconds(0));
  // The values were pushed with lower-case paths; events carry them in upper case.
  EXPECT_STREQ(event->path, "/DEV1/A");
  // The first poll took all three values and used one. This one is served from the two that the
  // adapter still holds, so takes stays at 1.
  adapter.poll(*event, std::chrono::milliseconds(0));
  EXPECT_STREQ(event->path, "/DEV1/B");
  EXPECT_EQ(held->takes, 1);
  // Any other operation finds the queue as it was: the value not polled yet
  // is back, ahead of one that came since.
  EXPECT_EQ(adapter.getDoubleData("/dev1/x"), 4.5);
  // Only /dev1/c was left in the batch, and one restore returns it. Without it the value would be
  // missing from the queue while another operation runs.
  EXPECT_EQ(held->restores, 1);
  testing::AnnotatedValue later("/dev1/c", 2, testing::doubleOf(2));
  held->queue.push(later);
  adapter.poll(*event, std::chrono::milliseconds(0));
  EXPECT_STREQ(event->path, "/DEV1/C");
  // Both remaining values have the same path, so the type tells them apart: the older text comes
  // as a byte array, the newer one as a double.
  EXPECT_EQ(event->valueType, QXVT_BYTE_ARRAY_TS);
  adapter.poll(*event, std::chrono::milliseconds(0));
  EXPECT_STREQ(event->path, "/DEV1/C");
  EXPECT_EQ(event->valueType, QXVT_DOUBLE_DATA_TS);
  // The second take brought both values of /dev1/c, the restored one and the later one, so two
  // polls needed one take.
  EXPECT_EQ(held->takes, 2);
  // Nothing held: the poll ends empty.
  adapter.poll(*event, std::chrono::milliseconds(0));
  // Only the stub's own poll sets this type, so the adapter found nothing to take and went on to
  // that poll.
  EXPECT_EQ(event->valueType, QXVT_NONE);
}

// A queue of a small cap that hands values out either taken in one trip
// (as the broker does) or only through its poll, which fills from the queue as
// the broker's does.
class DroppingQueueConnection : public PendingAsyncConnection {
 public:
  // The cap is 64 << 10, thus 65536 bytes, small enough for the test to overflow with short texts.
  DroppingQueueConnection(kj::Timer& timer, bool takes)
      : queue(timer, std::make_unique<CapnpApiDeserializer>(QX_API_VERSION_6), std::uint64_t{64} << 10,
              ReportStreamingError::yes),
        takes_(takes) {}
  bool takeHeld(TakenStreamValues& taken, std::uint64_t maxBytes) override {
    // With takes_ false the queue is not touched, and the adapter has to get each event through
    // poll.
    return takes_ && queue.take(taken, maxBytes);
  }
  void restoreHeld(TakenStreamValues& taken) override { queue.restore(taken); }
  Hopefully<void> poll(QXEvent& event, std::chrono::milliseconds timeout) override {
    return queue.populate(event, timeout);
  }
  bool lastPollFollowsLoss() const override { return queue.lastFillFollowsLoss(); }
  FairQueue queue;

 private:
  bool takes_;
};

TEST_F(BlockingAdapterTest, APollAfterValuesOfItsPathWereDroppedSaysSo) {
  // Both ways out of the queue have to report a loss alike, whether the adapter fills the event
  // from a taken batch or the connection's poll fills it.
  for (bool takes : {true, false}) {
    SCOPED_TRACE(takes ? "taken in one trip" : "through the connection's poll");
    auto connection = std::make_unique<DroppingQueueConnection>(loop->clock, takes);
    auto* held = connection.get();
    BlockingConnectionAdapter adapter(kj_asio::AnyExecutor::of(FakeLoopExecutor(loop)), std::move(connection),
                                      std::chrono::milliseconds(20000));
    // Strings go one to an event; far more of /dev1/a than its cap holds.
    for (int i = 0; i < 2000; ++i) {
      testing::AnnotatedValue text("/dev1/a", 1 + i, testing::textOf("one event each"));
      held->queue.push(text);
    }
    testing::AnnotatedValue other("/dev1/b", 1, testing::textOf("kept"));
    held->queue.push(other);
    auto event = std::make_unique<QXEvent>();
    // Grouped by path, because the test fixes the order of the answers within a path but not how
    // the two paths alternate.
    std::map<std::string, std::vector<bool>> told;
    for (int i = 0; i < 4; ++i) {
      adapter.poll(*event, std::chrono::milliseconds(10));
      told[event->path].push_back(adapter.lastPollFollowsLoss());
    }
    using Told = std::map<std::string, std::vector<bool>>;
    // Of the four polls three bring /DEV1/A and one brings /DEV1/B. Only the first event of
    // /DEV1/A comes right after dropped values; the next two follow it without a gap. /dev1/b got
    // a single value and lost none, so the overflow of one path is not blamed on the other.
    EXPECT_EQ(told, (Told{{"/DEV1/A", {true, false, false}}, {"/DEV1/B", {false}}}));
    // A poll that finds nothing tells nothing.
    held->queue.visit("", [](FairQueue::PathQueue& path) { path.consume(path.size()); }, true);
    adapter.poll(*event, std::chrono::milliseconds(10));
    // The answer belongs to the latest poll alone, so an earlier loss must not show up again here.
    EXPECT_FALSE(adapter.lastPollFollowsLoss());
  }
}

// Values arrive while its poll waits: the poll hands out the first, the rest
// stay held.
class ArrivingQueueConnection : public DroppingQueueConnection {
 public:
  using DroppingQueueConnection::DroppingQueueConnection;
  Hopefully<void> poll(QXEvent& event, std::chrono::milliseconds timeout) override {
    // The values are pushed inside poll, so the adapter's look for held values before it finds an
    // empty queue.
    for (auto const* path : {"/dev1/a", "/dev1/b", "/dev1/c"}) {
      testing::AnnotatedValue text(path, 1, testing::textOf("arrived"));
      queue.push(text);
    }
    // The base fills the event from the queue just filled; the values it does not use stay there
    // for the adapter to collect.
    return DroppingQueueConnection::poll(event, timeout);
  }
};

// Every session of a server object polls through one loop: a poll costs at
// most one trip there, and the values that came with its event serve the next
// polls without one.
TEST_F(BlockingAdapterTest, APollTakesOneTripToTheLoop) {
  auto connection = std::make_unique<ArrivingQueueConnection>(loop->clock, true);
  BlockingConnectionAdapter adapter(kj_asio::AnyExecutor::of(FakeLoopExecutor(loop)), std::move(connection),
                                    std::chrono::milliseconds(20000));
  auto event = std::make_unique<QXEvent>();
  std::vector<std::string> paths;
  for (int i = 0; i < 3; ++i) {
    adapter.poll(*event, std::chrono::milliseconds(10));
    paths.emplace_back(event->path);
  }
  EXPECT_EQ(paths, (std::vector<std::string>{"/DEV1/A", "/DEV1/B", "/DEV1/C"}));
  // On the first trip the queue is empty, the connection's poll brings three values and uses
  // /DEV1/A, and the other two come back with it. The second and third polls use those and make no
  // trip.
  EXPECT_EQ(loop->trips, 1);
  // Nothing is left by now, so this poll has to go to the loop again, where the stub pushes three
  // new values.
  adapter.poll(*event, std::chrono::milliseconds(10));
  EXPECT_TRUE(isValid(*event));
  EXPECT_EQ(loop->trips, 2);
}

TEST_F(BlockingAdapterTest, FailuresReachTheCallerAsTheyAre) {
  auto [adapter, connection] = make<LostConnection>(std::chrono::milliseconds(20000));
  try {
    adapter->getDoubleData("/dev1/x");
    FAIL() << "no failure";
  } catch (QXTimeoutException const&) {
    FAIL() << "a lost connection is no time-out";
  } catch (QXIOConnectionResetException const& e) {
    // The text after the colon is the description of the kj exception, so the cause reported by
    // the stream is kept.
    EXPECT_STREQ(e.what(), "Issues connecting to the server: peer disconnected");
  }
  try {
    adapter->getIntegerData("/dev1/x");
    FAIL() << "no failure";
  } catch (ApiNotFoundException const&) {
    EXPECT_EQ(std::current_exception(), connection->stored);  // the very object
  }
  auto event = std::make_unique<QXEvent>();
  // The rejected promise of a poll has to be translated in the same way as that of getDoubleData.
  EXPECT_THROW(adapter->poll(*event, std::chrono::milliseconds(10)), QXIOConnectionResetException);
}

// Its poll waits for the whole duration it is given.
class SlowPollConnection : public PendingAsyncConnection {
 public:
  // poll dereferences the timer, so an object made without one must not be polled.
  explicit SlowPollConnection(kj::Timer* timer = nullptr) : timer_(timer) {}
  Hopefully<void> poll(QXEvent& event, std::chrono::milliseconds timeout) override {
    // The continuation writes to event when the delay ends, so the event must live until then; a
    // caller blocked in the adapter's poll guarantees that.
    return Hopefully<void>(preciseAfterDelay(*timer_, timeout).then([&event]() {
      event.valueType = QXVT_DOUBLE_DATA_TS;
      return utils::ts::ok();
    }));
  }
  kj::Timer* timer_;
};

TEST_F(BlockingAdapterTest, PollIsBoundedOnlyByItsOwnDuration) {
  BlockingConnectionAdapter adapter(kj_asio::AnyExecutor::of(FakeLoopExecutor(loop)),
                                    std::make_unique<SlowPollConnection>(&loop->clock), std::chrono::milliseconds(20000));
  auto event = std::make_unique<QXEvent>();
  event->valueType = 0;
  auto const before = loop->clock.now();
  // 60000 ms is three times the adapter's time-out of 20000 ms. If that limit applied to polls,
  // this would throw after 20 seconds.
  adapter.poll(*event, std::chrono::milliseconds(60000));
  EXPECT_EQ(event->valueType, QXVT_DOUBLE_DATA_TS);
  // Measured on the loop's clock, the one the delay runs on, to show that the poll did not return
  // early.
  EXPECT_GE(loop->clock.now() - before, 60 * kj::SECONDS);

  struct NoFlow final : ExecutionFlow {
    void suspendFor(std::chrono::milliseconds) const override {}
  } const flow;
  try {
    // A blocking adapter has no fiber to suspend and refuses this call; the flow exists only
    // because the signature asks for one.
    adapter.pollWithYield(*event, std::chrono::milliseconds(0), flow);
    FAIL() << "pollWithYield answered";
  } catch (Exception const& e) {
    EXPECT_STREQ(e.what(), "Unimplemented function called");
  }
}

TEST_F(BlockingAdapterTest, AClonesTimeOutIsTheDefault) {
  auto [adapter, connection] = make(std::chrono::milliseconds(1500));
  auto clone = adapter->clone();
  // An inherited limit of 1500 ms would read as 1 seconds here.
  EXPECT_EQ(timeoutText([&] { clone->getDoubleData("/dev1/x"); }),
            "Execution of getDoubleData of '/dev1/x' took longer than 20 seconds.");
}

// Connects at once; the connection ends when the test says so, on the loop.
class EndingConnection : public PendingAsyncConnection {
 public:
  ~EndingConnection() noexcept override {}
  Hopefully<void> connect(std::string const&, std::uint16_t, QXAPIVersion_enum level) override {
    // Sets the state directly and returns a settled outcome, so connecting cannot run into a short
    // time-out.
    connected = true;
    apiLevel = level;
    return utils::ts::ok();
  }
  Hopefully<void> onDisconnect() override {
    auto paf = kj::newPromiseAndFulfiller<ExceptionOr<void>>();
    // There is room for one watcher: a second call would replace the fulfiller and so reject the
    // promise given out before.
    end = kj::mv(paf.fulfiller);
    return Hopefully<void>(kj::mv(paf.promise));
  }
  kj::Own<kj::PromiseFulfiller<ExceptionOr<void>>> end;
};

TEST_F(BlockingAdapterTest, ATimeOutNamesThePathAndTheServerItWaitedFor) {
  auto [adapter, connection] = make<EndingConnection>(std::chrono::milliseconds(1500));
  // The server is named only after a connect; the tests above that never connect expect the text
  // without it.
  adapter->connect("127.0.0.1", 8004, QX_API_VERSION_5);
  EXPECT_EQ(timeoutText([&] { adapter->getDoubleData("/dev1/x"); }),
            "Execution of getDoubleData of '/dev1/x' on the data server at 127.0.0.1:8004 took longer than 1 "
            "seconds.");
  // sync has no path, so that part of the text is left out while the server stays.
  EXPECT_EQ(timeoutText([&] { adapter->sync(); }),
            "Execution of sync on the data server at 127.0.0.1:8004 took longer than 1 seconds.");
}

class NoHandler : public threading::ExceptionHandler {
  void doHandleException(std::exception_ptr const&) override {}
};

TEST(BlockingAdapterOnALoopThread, DirectQueriesFollowTheLoopsState) {
  NoHandler handler;
  auto executor = kj_asio::makeExecutor(kj_asio::RunInSeparateThread{kj_asio::spawnKjThread("capnp_conn", handler)});
  auto connection = std::make_unique<EndingConnection>();
  auto* raw = connection.get();
  BlockingConnectionAdapter adapter(executor, std::move(connection), std::chrono::milliseconds(20000));
  EXPECT_FALSE(adapter.isConnected());

  adapter.connect("localhost", 8004, QX_API_VERSION_5);
  EXPECT_TRUE(adapter.isConnected());
  // The level passed to connect is stored by the stub on the loop and read back here through the
  // adapter.
  EXPECT_EQ(adapter.connectionApiLevel(), QX_API_VERSION_5);

  // The server goes away without any call of ours.
  executor.execute([raw]() {
    // This runs on the loop thread, where the promise was made, because a plain kj fulfiller must
    // not be used from another thread. The flag is cleared first, so whoever the fulfilled promise
    // wakes finds the connection closed.
    raw->connected = false;
    // end is set only once onDisconnect has been called, so this relies on the adapter watching
    // the connection since connect.
    raw->end->fulfill(utils::ts::ok());
  });
  // The adapter may learn of the end only after the block above has returned, so the test waits
  // for the change instead of checking once.
  EXPECT_TRUE(testing::waitUntil("the adapter to see the connection end", [&] { return !adapter.isConnected(); }));
}

}  // namespace
}  // namespace tolva

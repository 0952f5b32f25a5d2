#include "broker/broker.h"

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <kj/async.h>
#include <kj/timer.h>

#include "base/errors/qx_io_exceptions.h"
#include "broker/scripted_kernels.h"
#include "connection/annotated_value.h"
#include "nodes/event/event_access.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

using testing::ScriptedKernel;
using testing::ScriptedManager;
using utils::ts::ExceptionOr;

template <class T>
std::string failureOf(ExceptionOr<T> const& record) {
  if (!record.hasException()) return "no failure";
  try {
    std::rethrow_exception(record.exception());
  } catch (std::exception const& e) {
    return e.what();
  }
}

template <class T>
int codeOf(ExceptionOr<T> const& record) {
  try {
    std::rethrow_exception(record.exception());
  } catch (Exception const& e) {
    return e.code().value();
  } catch (...) {
  }
  return -1;
}

std::exception_ptr failing(std::string const& text) { return std::make_exception_ptr(Exception(text)); }

std::vector<std::string> debugLinesWith(testing::LogCapture const& capture, std::string const& start) {
  std::vector<std::string> found;
  for (auto const& record : capture.records()) {
    if (record.severity == logging::Severity::debug && record.message.starts_with(start)) {
      found.push_back(record.message);
    }
  }
  return found;
}

class BrokerTest : public ::testing::Test {
 protected:
  ~BrokerTest() noexcept override {}
  BrokerTest() { rebuild(); }

  // A broker of its own, over a manager without kernels.
  void rebuild() {
    broker.reset();
    auto scripted = std::make_unique<ScriptedManager>();
    manager = scripted.get();
    auto fair = std::make_unique<FairQueue>(timer, std::make_unique<CapnpApiDeserializer>(QX_API_VERSION_6),
                                            320000000, ReportStreamingError::no);
    queue = fair.get();
    broker = std::make_unique<Broker>(std::move(fair), std::move(scripted));
  }

  template <class T>
  ExceptionOr<T> settle(kj_asio::Hopefully<T>&& pending) {
    return std::move(pending).wait(waitScope);
  }

  // The data server's own kernel first, then the device kernels, each device
  // routed to its own kernel.
  void kernels(std::vector<std::string> const& devices) {
    manager->add("qx").binary = "";
    manager->routes["qx"] = {0};
    for (auto const& device : devices) {
      manager->routes[device] = {manager->getAllServers().size()};
      manager->add(device);
    }
  }

  void push(std::string const& path, std::uint64_t timestamp) {
    testing::AnnotatedValue value(path, timestamp, testing::doubleOf(1.0));
    queue->push(value);
  }
  std::size_t queued(std::string const& path) { return queue->getQueue(path).size(); }

  // Moves the loop's timer on by `duration` from now.
  void passTime(kj::Duration duration) {
    timer.advanceTo(std::max(timer.now(), kj::systemPreciseMonotonicClock().now() + duration));
  }
  // A poll whose time-out passes when it waits for nothing: what it ended with.
  ExceptionOr<void> pollFor(QXEvent& event, int timeoutMs) {
    auto pending = broker->poll(event, std::chrono::milliseconds(timeoutMs));
    if (!pending.poll(waitScope)) passTime((timeoutMs + 1) * kj::MILLISECONDS);
    return settle(std::move(pending));
  }

  kj::EventLoop loop;
  kj::WaitScope waitScope{loop};
  kj::TimerImpl timer{kj::systemPreciseMonotonicClock().now()};
  ScriptedManager* manager;
  FairQueue* queue;
  std::unique_ptr<Broker> broker;
};

TEST_F(BrokerTest, OnePathGoesToTheOneConnectionThatServesIt) {
  kernels({"dev8"});
  manager->kernel(1).value = 2.5;
  auto found = settle(broker->connectionFor(NodePath("/dev8/demods/*/rate"), "getDouble"));
  EXPECT_EQ(&found.unwrap().get(), &manager->kernel(1));

  struct Refused {
    char const* path;
    char const* text;
  };
  for (auto const& c : {
           Refused{"", "'/' is not a valid path for command 'setInt'. 'setInt' does not accept a single '/' or an "
                       "empty path."},
           Refused{"/", "'/' is not a valid path for command 'setInt'. 'setInt' does not accept a single '/' or an "
                        "empty path."},
           Refused{"/dev*/x", "'/dev*/x' is not a valid path for command 'setInt'. 'setInt' does not accept a path "
                              "with a wildcard in the first token."},
       }) {
    manager->asked.clear();
    auto refused = settle(broker->connectionFor(NodePath(c.path), "setInt"));
    EXPECT_EQ(failureOf(refused), c.text);
    EXPECT_EQ(codeOf(refused), 0x8000);
    EXPECT_TRUE(manager->asked.empty()) << c.path;
  }
  EXPECT_EQ(failureOf(settle(broker->getBinaryData(NodePath("/*/x")))),
            "'/*/x' is not a valid path for command 'getBinaryData'. 'getBinaryData' does not accept a path with a "
            "wildcard in the first token.");
  EXPECT_EQ(failureOf(settle(broker->connectionFor(NodePath("/dev9/x"), "getDouble"))),
            "No ClientConnection found for path /dev9/x");
  EXPECT_EQ(settle(broker->onConnectionFor(NodePath("/dev8/x"), "getDouble", [](AsyncClientConnection& c) {
              return c.getDoubleData(NodePath("/dev8/x"));
            })).unwrap(),
            2.5);
}

TEST_F(BrokerTest, TwoServingConnectionsGiveTheLastWithOneDebugLine) {
  kernels({"dev8"});
  manager->add("other");
  manager->routes["dev8"] = {1, 2};
  testing::LogCapture capture;
  auto found = settle(broker->connectionFor(NodePath("/dev8/x"), "getDouble"));
  EXPECT_EQ(&found.unwrap().get(), &manager->kernel(2));
  EXPECT_EQ(debugLinesWith(capture, "Multiple connections"),
            std::vector<std::string>{"Multiple connections match /dev8/x. This is unexpected."});
}

TEST_F(BrokerTest, FanOutsWithoutKernels) {
  EXPECT_FALSE(settle(broker->isKx4Server()).unwrap());
  EXPECT_TRUE(settle(broker->hasTransactionSupport()).unwrap());
  EXPECT_FALSE(settle(broker->beginTransaction()).hasException());
  EXPECT_FALSE(settle(broker->endTransaction()).hasException());
  EXPECT_FALSE(settle(broker->updateDevices()).hasException());
  EXPECT_FALSE(settle(broker->setCancelCallback({})).hasException());
  EXPECT_FALSE(settle(broker->setProgressCallback({})).hasException());
}

TEST_F(BrokerTest, KernelsMustAgreeOnKx4AndAllSupportTransactions) {
  struct Case {
    std::vector<bool> answers;
    std::string kx4;
    bool transactions;
  };
  std::string const mixed = "The Broker is connected to a mix of KX4 and newer data servers. This is not supported";
  for (auto const& c : {Case{{false, false}, "false", false}, Case{{true, true}, "true", true},
                        Case{{true, false}, mixed, false}, Case{{false, true}, mixed, false},
                        Case{{true, true, false}, mixed, false}}) {
    ScriptedManager* fresh = nullptr;
    {
      auto scripted = std::make_unique<ScriptedManager>();
      fresh = scripted.get();
      broker = std::make_unique<Broker>(nullptr, std::move(scripted));
    }
    for (bool const answer : c.answers) {
      auto& k = fresh->add("k");
      k.kx4 = answer;
      k.transactions = answer;
    }
    auto const kx4 = settle(broker->isKx4Server());
    EXPECT_EQ(kx4.hasException() ? failureOf(kx4) : (kx4.unwrap() ? "true" : "false"), c.kx4);
    EXPECT_EQ(settle(broker->hasTransactionSupport()).unwrap(), c.transactions);
  }
}

TEST_F(BrokerTest, TheFirstFailureInConnectionOrderWinsAndTheOthersAreLogged) {
  kernels({"dev1", "dev2"});
  manager->kernel(1).failure = failing("kernel 2 failed");
  manager->kernel(2).failure = failing("kernel 3 failed");
  testing::LogCapture capture;
  EXPECT_EQ(failureOf(settle(broker->isKx4Server())), "kernel 2 failed");
  EXPECT_EQ(debugLinesWith(capture, "Collapsing"),
            std::vector<std::string>{
                "Collapsing 2 ExceptionOr<void> objects into one. The dropped exceptions are:\nkernel 3 failed"});

  manager->kernel(2).failure = nullptr;
  EXPECT_EQ(failureOf(settle(broker->beginTransaction())), "kernel 2 failed");
  EXPECT_EQ(debugLinesWith(capture, "Collapsing").size(), 1u);  // one failure: no line
  EXPECT_EQ(manager->kernel(2).calls.back(), "beginTransaction");  // asked all the same
}

TEST_F(BrokerTest, CallbackSettersHandEveryKernelTheCallback) {
  kernels({"dev1"});
  struct Callback : CancelCallback {
    bool cancel() const override { return false; }
  };
  auto callback = std::make_shared<Callback>();
  EXPECT_FALSE(settle(broker->setCancelCallback(callback)).hasException());
  EXPECT_EQ(manager->kernel(0).cancelCallback.lock(), callback);
  EXPECT_EQ(manager->kernel(1).cancelCallback.lock(), callback);
  EXPECT_EQ(callback.use_count(), 1);  // the broker keeps none
}

TEST_F(BrokerTest, ListingsAreMergedInConnectionOrderWhateverTheArrivalOrder) {
  kernels({"dev1", "dev2"});
  manager->kernel(0).nodes = {};
  manager->kernel(1).nodes = {"/dev1/a", "/x"};
  manager->kernel(2).nodes = {"/x"};
  for (std::size_t i = 0; i < 3; ++i) manager->kernel(i).hold();
  auto listed = broker->listNodes(NodePaths("/dev1/a,/dev2/b"), 7);
  manager->kernel(2).open();
  manager->kernel(1).open();
  manager->kernel(0).open();
  EXPECT_EQ(settle(std::move(listed)).unwrap(), (std::vector<std::string>{"/dev1/a", "/x", "/x"}));
  EXPECT_EQ(manager->kernel(1).calls.back(), "listNodes 7");
}

TEST_F(BrokerTest, MergingWithoutKernels) {
  EXPECT_TRUE(settle(broker->listNodes(NodePaths("/dev1/a"), 0)).unwrap().empty());
  EXPECT_TRUE(settle(broker->getNodes(NodePaths("/dev1/a"), 0)).unwrap().empty());
  EXPECT_EQ(settle(broker->listNodesJson(NodePaths("/dev1/a"), 0)).unwrap().str(), "{\n}\n");
}

TEST_F(BrokerTest, JsonDocumentsAreSplicedInConnectionOrder) {
  kernels({"dev1", "dev2"});
  manager->kernel(0).json = JsonString("{\n}\n");
  manager->kernel(1).json = JsonString("{\n\"/dev1/a\": {\n}\n}\n");
  manager->kernel(2).json = JsonString("{\n\"/dev2/b\": {\n}\n}\n");
  EXPECT_EQ(settle(broker->listNodesJson(NodePaths("/dev1/a"), 0)).unwrap().str(),
            "{\n\"/dev1/a\": {\n},\n\"/dev2/b\": {\n}\n}\n");
}

TEST_F(BrokerTest, UnsubscribingReachesEveryServingConnection) {
  kernels({"dev1"});
  manager->add("other");
  manager->routes["dev*"] = {1, 2};
  manager->kernel(1).nodes = {"/dev1/a"};
  manager->kernel(2).nodes = {"/dev1/b"};
  EXPECT_EQ(settle(broker->unsubscribe(NodePath("/dev*/x"))).unwrap(),
            (std::vector<std::string>{"/dev1/a", "/dev1/b"}));
  EXPECT_EQ(failureOf(settle(broker->unsubscribe(NodePath("/dev9/x")))), "No ClientConnection found for path /dev9/x");
  EXPECT_FALSE(settle(broker->subscribe(NodePath("/dev1/x"))).hasException());
  EXPECT_EQ(manager->kernel(1).calls.back(), "subscribe /dev1/x");
}

TEST_F(BrokerTest, RequestsOverAllDevicesConnectEveryListedDeviceFirst) {
  kernels({});
  char const list[] = "dev8123;dev8123,DEV2045 dev8123_x\0 7,";
  manager->kernel(0).binary = std::string(list, sizeof list - 1);
  testing::LogCapture capture;
  EXPECT_FALSE(settle(broker->listNodes(NodePaths(""), 0)).hasException());
  EXPECT_EQ(manager->kernel(0).calls.front(), "getBinaryData /qx/devices/connected");
  EXPECT_EQ(manager->asked,
            (std::vector<std::string>{"path /qx/devices/connected", "getServerFor dev8123", "getServerFor dev8123",
                                      "getServerFor dev2045", "getServerFor dev7", "paths /"}));
  auto const lines = debugLinesWith(capture, "Failed to convert");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("Failed to convert dev8123_x to device serial: ")) << lines[0];

  // Skipped empty paths need no device list; two wildcard paths read it once.
  manager->asked.clear();
  manager->kernel(0).calls.clear();
  EXPECT_FALSE(settle(broker->getNodes(NodePaths(""), 0)).hasException());
  EXPECT_EQ(manager->asked, (std::vector<std::string>{"paths / skip"}));
  EXPECT_EQ(manager->kernel(0).calls, std::vector<std::string>{"getNodes"});
  manager->kernel(0).binary = "";
  manager->kernel(0).calls.clear();
  EXPECT_FALSE(settle(broker->listNodesJson(NodePaths("/dev*/a,/*/b"), 0)).hasException());
  EXPECT_EQ(manager->kernel(0).calls,
            (std::vector<std::string>{"getBinaryData /qx/devices/connected", "listNodesJson"}));
}

TEST_F(BrokerTest, AFailedDeviceLookupFailsTheRequestAfterAllLookupsEnd) {
  kernels({});
  manager->kernel(0).binary = "dev1,dev2,dev3";
  manager->lookupFailures["dev2"] = failing("no kernel for dev2");
  auto gate = kj::newPromiseAndFulfiller<void>();
  manager->lookupGate = gate.promise.fork();
  manager->gatedSerial = "dev3";
  auto synced = broker->sync();
  EXPECT_FALSE(synced.poll(waitScope));
  gate.fulfiller->fulfill();
  EXPECT_EQ(failureOf(settle(std::move(synced))), "no kernel for dev2");
  EXPECT_EQ(manager->asked.back(), "getServerFor dev3");  // the paths were never asked for
}

TEST_F(BrokerTest, PollWithoutWaiting) {
  kernels({"dev1"});
  auto event = std::make_unique<QXEvent>();
  event->valueType = QXVT_DOUBLE_DATA;
  event->count = 3;
  EXPECT_FALSE(settle(broker->poll(*event, std::chrono::milliseconds(0))).hasException());
  EXPECT_EQ(event->valueType, 0u);
  EXPECT_EQ(event->count, 0u);

  // Two kernels that must be polled themselves: a queued value is taken
  // without asking them.
  manager->kernel(0).direct = true;
  manager->kernel(1).direct = true;
  push("/dev1/demods/0/sample", 10);
  EXPECT_FALSE(settle(broker->poll(*event, std::chrono::milliseconds(0))).hasException());
  EXPECT_EQ(event->valueType, QXVT_DOUBLE_DATA_TS);
  EXPECT_TRUE(manager->kernel(0).calls.empty());
  EXPECT_TRUE(manager->kernel(1).calls.empty());
}

// Kernels that must be polled themselves take turns, each poll starting after
// the one that filled the last event: none keeps the others' values waiting.
TEST_F(BrokerTest, KernelsPolledDirectlyTakeTurns) {
  kernels({"dev1", "dev2"});
  manager->kernel(0).direct = false;  // the data server's own kernel streams into the queue
  manager->kernel(1).direct = true;
  manager->kernel(2).direct = true;
  auto event = std::make_unique<QXEvent>();
  auto pollFrom = [&](std::chrono::milliseconds timeout) {
    EXPECT_FALSE(settle(broker->poll(*event, timeout)).hasException());
    return isValid(*event) ? std::string(event->path) : std::string("nothing");
  };
  std::vector<std::string> filled;
  for (int i = 0; i < 4; ++i) filled.push_back(pollFrom(std::chrono::milliseconds(0)));
  EXPECT_EQ(filled, (std::vector<std::string>{"dev1", "dev2", "dev1", "dev2"}));

  // Without waiting, one without a value passes the poll on to the next.
  manager->kernel(1).hasValue = false;
  manager->kernel(1).calls.clear();
  manager->kernel(2).calls.clear();
  EXPECT_EQ(pollFrom(std::chrono::milliseconds(0)), "dev2");
  EXPECT_EQ(manager->kernel(1).calls, std::vector<std::string>{"poll 0"});
  EXPECT_EQ(manager->kernel(2).calls, std::vector<std::string>{"poll 0"});
  manager->kernel(2).hasValue = false;
  EXPECT_EQ(pollFrom(std::chrono::milliseconds(0)), "nothing");

  // A waiting poll asks them the same way, and when none has a value it asks
  // them again after a pause: the first with a value then fills the event.
  manager->kernel(1).calls.clear();
  manager->kernel(2).calls.clear();
  auto waiting = broker->poll(*event, std::chrono::milliseconds(10000));
  EXPECT_FALSE(waiting.poll(waitScope));
  EXPECT_EQ(manager->kernel(1).calls, std::vector<std::string>{"poll 0"});
  EXPECT_EQ(manager->kernel(2).calls, std::vector<std::string>{"poll 0"});
  manager->kernel(2).hasValue = true;
  passTime(2 * kj::MILLISECONDS);
  EXPECT_FALSE(settle(std::move(waiting)).hasException());
  EXPECT_EQ(std::string(event->path), "dev2");
  EXPECT_EQ(manager->kernel(1).calls, (std::vector<std::string>{"poll 0", "poll 0"}));

  // A queued value ends the wait at once.
  manager->kernel(2).hasValue = false;
  auto queued = broker->poll(*event, std::chrono::milliseconds(10000));
  EXPECT_FALSE(queued.poll(waitScope));
  push("/dev1/demods/0/sample", 10);
  ASSERT_TRUE(queued.poll(waitScope));  // no time passes
  EXPECT_FALSE(settle(std::move(queued)).hasException());
  EXPECT_EQ(std::string(event->path), "/DEV1/DEMODS/0/SAMPLE");
}

// Two kernels polled directly with values ready in the same poll, whether it
// waits or not: each value comes once, the one that did not fill this event
// with a later poll.
TEST_F(BrokerTest, ValuesOfTwoKernelsReadyInOnePollEachComeOnce) {
  kernels({"dev1", "dev2"});
  for (std::size_t i : {1, 2}) {
    manager->kernel(i).direct = true;
    manager->kernel(i).hasValue = false;
  }
  manager->kernel(1).values = {"a1", "a2", "a3", "a4"};
  manager->kernel(2).values = {"b1", "b2", "b3", "b4"};
  auto event = std::make_unique<QXEvent>();
  std::vector<std::string> came;
  for (auto const timeout : {20, 0, 5, 0, 1, 20, 0, 1, 0, 5}) {
    EXPECT_FALSE(pollFor(*event, timeout).hasException());
    if (isValid(*event)) came.emplace_back(event->path);
  }
  EXPECT_EQ(came, (std::vector<std::string>{"a1", "b1", "a2", "b2", "a3", "b3", "a4", "b4"}));
}

// The queue is one of the sources that take turns: a kernel with values gets
// its turn however much the queue holds, also when the caller tries the queue
// first (pollQueued) as the blocking adapter does, and no take of many events
// goes out while a kernel waits for its turn.
TEST_F(BrokerTest, AKernelWithValuesGetsItsTurnWhileTheQueueIsNeverEmpty) {
  kernels({"dev1"});
  manager->kernel(1).direct = true;
  manager->kernel(1).values = {"k1", "k2", "k3"};
  auto event = std::make_unique<QXEvent>();
  std::uint64_t stamp = 10;
  TakenStreamValues taken;
  std::vector<std::string> came;
  for (int i = 0; i < 6; ++i) {
    push("/dev9/demods/0/sample", ++stamp);
    push("/dev9/demods/0/sample", ++stamp);
    EXPECT_FALSE(broker->takeQueued(taken, 1 << 20));
    if (i % 3 == 2) {
      if (!broker->pollQueued(*event).unwrap()) EXPECT_FALSE(pollFor(*event, 20).hasException());
    } else {
      EXPECT_FALSE(pollFor(*event, i % 2 == 0 ? 0 : 20).hasException());
    }
    came.emplace_back(event->path);
  }
  std::string const queued = "/DEV9/DEMODS/0/SAMPLE";
  EXPECT_EQ(came, (std::vector<std::string>{queued, "k1", queued, "k2", queued, "k3"}));
  EXPECT_TRUE(taken.empty());
}

// A kernel whose connection ended leaves the race: the poll goes on with the
// others and the queue instead of failing with it again and again; its
// devices' loss is told once, when the manager has it. A kernel that fails
// while its connection lives still fails the poll.
TEST_F(BrokerTest, AKernelWhoseConnectionEndedLeavesTheRace) {
  kernels({"dev1", "dev2"});
  manager->kernel(1).direct = true;
  manager->kernel(2).direct = true;
  manager->kernel(1).failure = std::make_exception_ptr(QXIOConnectionResetException(
      "During a Read, the connection to the device was closed. Low level error: (asio.misc:2) End of file"));
  manager->kernel(1).connected = false;
  auto event = std::make_unique<QXEvent>();
  for (auto const timeout : {0, 20, 0, 20}) {
    auto const record = pollFor(*event, timeout);
    EXPECT_EQ(failureOf(record), "no failure") << timeout;
    EXPECT_EQ(std::string(event->path), "dev2") << timeout;
  }

  manager->kernel(1).connected = true;
  manager->kernel(1).failure = failing("Corrupted data.");
  for (auto const timeout : {0, 20}) {
    EXPECT_EQ(failureOf(pollFor(*event, timeout)), "Corrupted data.");
  }

  // One that the manager drops while it is asked is not touched again; the
  // loss of its devices is told by the next poll, once.
  manager->kernel(1).failure = nullptr;
  manager->kernel(1).hold();
  auto waiting = broker->poll(*event, std::chrono::milliseconds(10000));
  EXPECT_FALSE(waiting.poll(waitScope));
  EXPECT_EQ(manager->kernel(1).calls.back(), "poll 0");
  manager->drop(1);
  manager->lost.lose({"dev1"});
  EXPECT_FALSE(settle(std::move(waiting)).hasException());
  EXPECT_EQ(std::string(event->path), "dev2");
  EXPECT_THAT(failureOf(pollFor(*event, 0)), ::testing::StartsWith("Lost connection to the kernel of DEV1."));
  for (auto const timeout : {0, 20}) {
    EXPECT_FALSE(pollFor(*event, timeout).hasException());
    EXPECT_EQ(std::string(event->path), "dev2");
  }
}

TEST_F(BrokerTest, AQueuedValueIsTakenAtOnceWithoutAPromiseOrAKernel) {
  kernels({"dev1"});
  manager->kernel(0).direct = true;
  auto event = std::make_unique<QXEvent>();
  event->valueType = QXVT_DOUBLE_DATA;
  event->count = 3;
  EXPECT_FALSE(broker->pollQueued(*event).unwrap());
  EXPECT_EQ(event->valueType, 0u);
  EXPECT_EQ(event->count, 0u);

  push("/dev1/demods/0/sample", 10);
  EXPECT_TRUE(broker->pollQueued(*event).unwrap());
  EXPECT_EQ(event->valueType, QXVT_DOUBLE_DATA_TS);
  EXPECT_EQ(event->count, 1u);
  EXPECT_FALSE(broker->pollQueued(*event).unwrap());  // it was taken
  EXPECT_TRUE(manager->kernel(0).calls.empty());      // a kernel polled directly is left to poll
}

TEST_F(BrokerTest, AWaitingPollFailsAtOnceOnceTheDataServerIsGone) {
  kernels({});
  auto event = std::make_unique<QXEvent>();
  for (auto const timeout : {std::chrono::milliseconds(10000), std::chrono::milliseconds(-1)}) {
    manager->selfGone = false;
    auto waiting = broker->poll(*event, timeout);
    // A deadline that has passed needs no turn of the timer.
    if (timeout.count() > 0) EXPECT_FALSE(waiting.poll(waitScope));
    timer.advanceTo(kj::systemPreciseMonotonicClock().now() + 11 * kj::SECONDS);
    EXPECT_FALSE(settle(std::move(waiting)).hasException()) << timeout.count();  // nothing in time
    EXPECT_EQ(event->valueType, 0u);

    manager->selfGone = true;
    auto lost = broker->poll(*event, timeout);
    ASSERT_TRUE(lost.poll(waitScope)) << timeout.count();  // no time passes
    auto const record = settle(std::move(lost));
    EXPECT_EQ(failureOf(record),
              "Lost connection to the data server. This usually means that the dataserver was either stopped or "
              "exited due to an error.");
    EXPECT_THROW(record.unwrap(), QXIOConnectionResetException);
  }
  // Not waiting, nothing watched.
  EXPECT_FALSE(settle(broker->poll(*event, std::chrono::milliseconds(0))).hasException());
}

TEST_F(BrokerTest, ALostDeviceKernelIsToldOnceThenTheOtherDevicesAreServed) {
  kernels({"dev1", "dev2"});
  auto event = std::make_unique<QXEvent>();
  push("/dev2/demods/0/sample", 10);
  manager->lost.lose({"dev1", "qx"});  // the data server's own token names no device
  TakenStreamValues taken;
  EXPECT_FALSE(broker->takeQueued(taken, 1 << 20));  // nothing is taken ahead of the news
  auto const told = broker->pollQueued(*event);
  EXPECT_EQ(failureOf(told),
            "Lost connection to the kernel of DEV1. The values this device streamed stopped there; the other devices "
            "go on. Connect it again to use it.");
  EXPECT_THROW(told.unwrap(), QXIOConnectionResetException);
  EXPECT_TRUE(broker->pollQueued(*event).unwrap());  // once told, the queue serves the others
  EXPECT_EQ(std::string(event->path), "/DEV2/DEMODS/0/SAMPLE");

  // A loss while a poll waits ends the wait; several are named together.
  auto waiting = broker->poll(*event, std::chrono::milliseconds(10000));
  EXPECT_FALSE(waiting.poll(waitScope));
  manager->lost.lose({"dev7"});
  manager->lost.lose({"dev8", "dev9"});
  ASSERT_TRUE(waiting.poll(waitScope));  // no time passes
  EXPECT_EQ(failureOf(settle(std::move(waiting))),
            "Lost connection to the kernel of DEV7, DEV8 and DEV9. The values these devices streamed stopped there; "
            "the other devices go on. Connect them again to use them.");
  EXPECT_FALSE(settle(broker->poll(*event, std::chrono::milliseconds(0))).hasException());
  manager->lost.lose({"dev1"});  // lost again after it was served again
  EXPECT_THROW(settle(broker->poll(*event, std::chrono::milliseconds(0))).unwrap(), QXIOConnectionResetException);

  // Requests over all devices leave the lost ones out.
  manager->kernel(0).binary = "dev1,dev2,dev7";
  manager->asked.clear();
  EXPECT_FALSE(settle(broker->sync()).hasException());
  EXPECT_EQ(manager->asked,
            (std::vector<std::string>{"path /qx/devices/connected", "getServerFor dev2", "paths /dev*"}));
}

TEST_F(BrokerTest, SyncDropsEachDevicesOlderQueuedValues) {
  kernels({"dev8123", "dev2045"});
  manager->kernel(0).binary = "dev8123,dev2045";
  std::uint64_t const t = 1000;
  push("/dev8123/demods/0/sample", t - 1);
  push("/dev8123/demods/0/sample", t);
  push("/dev8123/demods/1/sample", t - 1);
  push("/dev812/demods/0/sample", t - 1);
  push("/qx/stats/x", t - 1);
  push("/dev2045/demods/0/sample", t - 1);
  manager->kernel(1).syncAnswer = {{DeviceSerial(std::string("dev8123")), t}};
  // Kernel 2 answers for dev2045 but fails: its answer is not applied, the
  // first kernel's stays applied.
  manager->kernel(2).syncAnswer = {{DeviceSerial(std::string("dev2045")), t}};
  manager->kernel(2).failure = failing("sync failed");
  EXPECT_EQ(failureOf(settle(broker->sync())), "sync failed");
  EXPECT_EQ(queued("/dev8123/demods/0/sample"), 1u);  // stamped t: stays
  EXPECT_EQ(queued("/dev8123/demods/1/sample"), 0u);
  EXPECT_EQ(queued("/dev812/demods/0/sample"), 1u);
  EXPECT_EQ(queued("/qx/stats/x"), 1u);
  EXPECT_EQ(queued("/dev2045/demods/0/sample"), 1u);
  push("/dev8123/demods/1/sample", t - 1);  // refused from now on
  EXPECT_EQ(queued("/dev8123/demods/1/sample"), 0u);

  manager->kernel(2).failure = nullptr;
  auto const answers = settle(broker->sync()).unwrap();
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].device.toStringLowerCase(), "dev8123");
  EXPECT_EQ(answers[1].device.toStringLowerCase(), "dev2045");
  EXPECT_EQ(queued("/dev2045/demods/0/sample"), 0u);
  EXPECT_FALSE(settle(broker->echoDevice(DeviceSerial(std::string("dev99")))).hasException());
}

TEST_F(BrokerTest, SyncWithoutDeviceKernelsIsEmpty) {
  kernels({});
  manager->pathsServeNone = true;
  push("/dev1/x", 1);
  EXPECT_TRUE(settle(broker->sync()).unwrap().empty());
  EXPECT_EQ(manager->kernel(0).calls, std::vector<std::string>{"getBinaryData /qx/devices/connected"});
  EXPECT_EQ(queued("/dev1/x"), 1u);
}

TEST_F(BrokerTest, DisconnectingADeviceTheServerDoesNotKnowSucceeds) {
  kernels({"dev1"});
  manager->lookupKernel = 1;
  auto notFound = std::make_exception_ptr(QXDeviceNotFoundException("Device not found"));
  auto const device = DeviceSerial(std::string("dev1"));

  manager->kernel(1).failure = notFound;
  EXPECT_FALSE(settle(broker->disconnectDevice(device)).hasException());
  EXPECT_EQ(manager->kernel(1).calls.back(), "disconnectDevice dev1");
  manager->kernel(1).failure = failing("refused");
  EXPECT_EQ(failureOf(settle(broker->disconnectDevice(device))), "refused");
  manager->kernel(1).failure = nullptr;
  EXPECT_FALSE(settle(broker->disconnectDevice(device)).hasException());
  EXPECT_EQ(manager->getAllServers().size(), 2u);  // the kernel stays

  manager->lookupFailures["dev1"] = notFound;
  manager->kernel(1).calls.clear();
  EXPECT_FALSE(settle(broker->disconnectDevice(device)).hasException());
  manager->lookupFailures["dev1"] = failing("lookup failed");
  EXPECT_EQ(failureOf(settle(broker->disconnectDevice(device))), "lookup failed");
  EXPECT_TRUE(manager->kernel(1).calls.empty());
}

TEST_F(BrokerTest, ConnectingADeviceAsksItsKernelOnlyAfterTheLookup) {
  kernels({"dev1"});
  manager->lookupKernel = 1;
  auto const device = DeviceSerial(std::string("dev1"));
  EXPECT_FALSE(settle(broker->connectDevice(device, UnparsedDeviceInterface("1GbE"), "p=1")).hasException());
  EXPECT_EQ(manager->asked.back(), "connectDevice dev1 1GbE");
  EXPECT_EQ(manager->kernel(1).calls, std::vector<std::string>{"connectDevice dev1 1GbE p=1"});
  manager->lookupFailures["dev1"] = failing("lookup failed");
  EXPECT_EQ(failureOf(settle(broker->connectDevice(device, UnparsedDeviceInterface("1GbE"), ""))), "lookup failed");
  EXPECT_EQ(manager->kernel(1).calls.size(), 1u);
}

// Work still pending on a kernel connection ends before the connection goes:
// when the manager drops it, and when the Broker itself goes.
TEST_F(BrokerTest, PendingWorkEndsBeforeItsConnectionGoes) {
  kernels({"dev1", "dev2"});
  manager->kernel(1).hold();
  auto pending = broker->onConnectionFor(NodePath("/dev1/x"), "getDouble",
                                         [](AsyncClientConnection& c) { return c.getDoubleData(NodePath("/dev1/x")); });
  EXPECT_FALSE(pending.poll(waitScope));
  manager->drop(1);
  auto const dropped = settle(std::move(pending));
  EXPECT_THROW(dropped.unwrap(), QXIOConnectionResetException);

  auto& kernel = manager->kernel(1);  // dev2's
  kernel.hold();
  auto listed = broker->listNodes(NodePaths("/dev2/x"), 0);
  EXPECT_FALSE(listed.poll(waitScope));
  // A lookup the manager has not answered yet holds the manager itself.
  auto gate = kj::newPromiseAndFulfiller<void>();
  manager->lookupGate = gate.promise.fork();
  manager->gatedSerial = "dev7";
  auto disconnecting = broker->disconnectDevice(DeviceSerial(std::string("dev7")));
  EXPECT_FALSE(disconnecting.poll(waitScope));
  broker.reset();
  // Settled by the Broker's end, with their parts on the kernels and the
  // manager already gone.
  EXPECT_THROW(std::move(listed).wait(waitScope).unwrap(), QXIOConnectionResetException);
  EXPECT_THROW(std::move(disconnecting).wait(waitScope).unwrap(), QXIOConnectionResetException);
}

// A request whose lookup settled on a kernel connection that the manager
// drops before the request goes on (the kernel closed right after its hello)
// never touches the connection: it fails as a request for a lost device does.
TEST_F(BrokerTest, AConnectionDroppedBetweenItsLookupAndItsRequestIsNotTouched) {
  struct Case {
    char const* name;
    std::function<kj_asio::Hopefully<void>(Broker&)> request;
    char const* failure;
  };
  std::string const lost = "Lost connection to the kernel of DEV1. Connect the device again to use it.";
  std::string const closed = "The connection to the data server was closed.";
  for (auto const& c : std::vector<Case>{
           {"getDouble",
            [](Broker& b) {
              return b.onConnectionFor(NodePath("/dev1/x"), "getDouble", [](AsyncClientConnection& k) {
                return k.getDoubleData(NodePath("/dev1/x"));
              }).ignoreResult();
            },
            lost.c_str()},
           {"subscribe", [](Broker& b) { return b.subscribe(NodePath("/dev1/x")); }, lost.c_str()},
           {"unsubscribe", [](Broker& b) { return b.unsubscribe(NodePath("/dev1/x")).ignoreResult(); },
            closed.c_str()},
           {"listNodes", [](Broker& b) { return b.listNodes(NodePaths("/dev1/x"), 0).ignoreResult(); },
            closed.c_str()},
           {"disconnectDevice", [](Broker& b) { return b.disconnectDevice(DeviceSerial(std::string("dev1"))); },
            closed.c_str()},
           {"connectDevice",
            [](Broker& b) {
              return b.connectDevice(DeviceSerial(std::string("dev1")), UnparsedDeviceInterface("1GbE"), "");
            },
            closed.c_str()},
       }) {
    SCOPED_TRACE(c.name);
    rebuild();
    kernels({"dev1"});
    manager->lookupKernel = 1;
    auto pending = c.request(*broker);
    // The lookups are answered; the requests run when the loop gets to them.
    manager->drop(1);
    manager->lost.lose({"dev1"});
    EXPECT_EQ(failureOf(settle(std::move(pending))), c.failure);
  }
}

}  // namespace
}  // namespace tolva

// The handshakes between API threads and the module thread, the set queue
// and the stop of a module.

#include <unistd.h>

#include <cstdio>
#include <future>

#include "module_fixture.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"
#include "session/module_exit.h"
#include "support/thread_state.h"

namespace tolva::testing {
namespace {

using namespace std::chrono_literals;

using ModuleLifecycle = ModuleFixture;

TEST_F(ModuleLifecycle, ExecuteAfterASetSeesItAndFinishEndsTheRun) {
  module->set("m/x", 4.0);
  module->execute();
  EXPECT_FALSE(finishedOf(*module));
  EXPECT_EQ(module->resets.back(), 4.0);
  module->execute();  // again while running: the measurement restarts
  EXPECT_EQ(module->resetCount(), 2U);
  EXPECT_FALSE(finishedOf(*module));
  module->finish();
  EXPECT_TRUE(finishedOf(*module));
  EXPECT_EQ(module->finishes.load(), 1);
  module->finish();  // finished already: no handshake
  EXPECT_EQ(module->finishes.load(), 1);
}

// A set raises the interrupt flag for the work that runs when it comes, and
// the module thread lowers it before it applies the queued sets. A set must
// never raise it between the two, or the work the set itself starts (a compile
// asked for by setting its source) would be interrupted by that very set: while
// another thread sets on and on, no set is applied with the flag up.
TEST_F(ModuleLifecycle, NoSetIsAppliedWithTheInterruptFlagUp) {
  std::atomic<bool> done{false};
  std::thread setter([&] {
    for (int i = 0; i < 20000; ++i) module->set("m/x", static_cast<double>(i % 10));
    done = true;
  });
  ASSERT_TRUE(waitUntil("the sets made", [&] { return done.load(); }, [] { std::this_thread::yield(); }));
  setter.join();
  module->getDouble("m/x");  // the last ones applied
  EXPECT_EQ(module->interruptWhileApplying.load(), 0);
}

// A set raises the interrupt flag for the command that runs; one that lands
// just before an execute is served must not interrupt the command it starts
// (a settings save would end at once and write a file without its devices).
TEST_F(ModuleLifecycle, AnInterruptRaisedBeforeTheExecuteDoesNotReachTheNewCommand) {
  module->interruptOnReset = true;
  module->execute();
  ASSERT_TRUE(waitUntil("the command's first pass", [&] { return module->commandSeen.load(); }));
  EXPECT_FALSE(module->interruptAtCommandStart.load());
}

// An idle module thread pauses between passes; a caller's request ends the
// pause, so that it is served well within the handshake's time-out (5 s) even
// when the pause is an hour. The stop at the end wakes the pause too.
TEST_F(ModuleLifecycle, ARequestEndsTheIdlePauseOfTheModuleThread) {
  module->idlePause = std::chrono::hours(1);
  module->set("m/x", 2.0);
  EXPECT_EQ(module->getDouble("m/x"), 2.0);  // waits for the queued set to be applied
  module->subscribe("/dev1234/demods/0/sample.x");
  module->execute();
  EXPECT_EQ(module->resets.back(), 2.0);
  module->unsubscribe("/dev1234/demods/0/sample.x");
  module->finish();
  EXPECT_TRUE(finishedOf(*module));
  auto const details = module->detailLog();
  ASSERT_GE(details.size(), 2U);
  EXPECT_EQ(details[0], "sub /dev1234/demods/0/sample x");
  EXPECT_EQ(details[1], "unsub /dev1234/demods/0/sample x");
}

// A module thread whose pass waits in a poll of its session for data that does not come: a caller's request
// ends that wait as it ends an idle pause, so that it is served well within the handshake's time-out (5 s) even
// when the poll would wait an hour, and so does the stop. Over the orchestrator front, whose polls wait on the
// connection's event loop.
TEST(ModulePollWait, ARequestEndsThePollWaitOfTheModuleThread) {
  sim::SimOptions options;
  options.orchestrator.front = sim::Front::capnp;
  options.devices = {sim::parseDeviceSpec("dev1234:VTRLI:capnp")};
  sim::SimServer server(options);
  auto const ports = server.start();
  ClientSession session("127.0.0.1", ports.orchestrator, QX_API_VERSION_6, AdditionalSessionConfig{});
  session.connect();
  threading::ExceptionCarrier carrier{16};
  auto module = RecordingModule::makeShared(carrier, session);
  module->pollWait = std::chrono::hours(1);
  module->start();
  // Each request comes once the thread polls again after the one before, so that each must end a poll (two
  // requests in a row may otherwise be served in one pass).
  auto const polling = [&](int poll) {
    return waitUntil("the module thread's poll " + std::to_string(poll), [&] { return module->polls.load() >= poll; });
  };
  ASSERT_TRUE(polling(1));
  module->set("m/x", 2.0);
  ASSERT_TRUE(polling(2));
  module->subscribe("/dev1234/demods/0/sample.x");
  ASSERT_TRUE(polling(3));
  module->execute();
  EXPECT_EQ(module->resets.back(), 2.0);
  ASSERT_TRUE(polling(4));
  module->finish();
  EXPECT_TRUE(finishedOf(*module));
  module->stop();
  session.disconnect();
}

TEST_F(ModuleLifecycle, AModuleThatStopsServingTimesOutAndServesTheRequestLater) {
  module->setHandshakeTimeout(50ms);
  module->serving = false;
  try {
    module->execute();
    FAIL() << "no time-out";
  } catch (QXAPIException const& e) {
    EXPECT_STREQ(e.what(), "Timeout during execute in m module.");
  }
  EXPECT_EQ(module->resetCount(), 0U);
  module->serving = true;
  EXPECT_TRUE(waitUntil("the pending execute served", [&] { return module->resetCount() == 1; }));
  EXPECT_TRUE(waitUntil("the module running", [&] { return !finishedOf(*module); }));
}

TEST_F(ModuleLifecycle, FinishAndExecuteBothPendingEndRunning) {
  module->execute();
  module->setHandshakeTimeout(50ms);
  module->serving = false;
  EXPECT_THROW(module->execute(), QXAPIException);
  EXPECT_THROW(module->finish(), QXAPIException);
  module->serving = true;
  // Finish is served first and execute last, in one pass: running at the end.
  EXPECT_TRUE(waitUntil("both pending requests served",
                        [&] { return module->resetCount() == 2 && !finishedOf(*module); }));
  EXPECT_EQ(module->finishes.load(), 1);
}

TEST_F(ModuleLifecycle, HookFailuresReachTheWaitingCaller) {
  module->execute();
  module->finishFailure = "finish failed";
  try {
    module->finish();
    FAIL() << "finish did not throw";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "finish failed");
  }
  EXPECT_TRUE(finishedOf(*module));
  module->resetFailure = "reset failed";
  EXPECT_THROW(module->execute(), std::runtime_error);
  EXPECT_TRUE(finishedOf(*module));  // keeps its old value
  module->resetFailure = nullptr;
  module->execute();  // the next request discards nothing and proceeds
  EXPECT_FALSE(finishedOf(*module));
}

// A thread that ends on an exception leaves a module that reads as finished
// (a caller waiting for the end does not wait for a thread that is gone), that heard of the failure once (for the
// parameters that report its state) and that handed it to the carrier; started again, it runs the next execute.
TEST_F(ModuleLifecycle, AThreadThatEndsOnAnErrorReportsIt) {
  module->execute();
  ASSERT_FALSE(finishedOf(*module));
  module->runFailure = "the device went away";
  std::exception_ptr carried;
  ASSERT_TRUE(waitUntil("the carried failure", [&] { return static_cast<bool>(carried = carrier.popException()); }));
  for (int read = 0; read < 3; ++read) EXPECT_TRUE(finishedOf(*module));
  EXPECT_EQ(module->reportedThreadFailures(), std::vector<std::string>{"the device went away"});

  module->runFailure = nullptr;
  module->stop();
  module->start();
  module->execute();
  EXPECT_FALSE(finishedOf(*module));
  EXPECT_EQ(carrier.popException(), nullptr);
}

// A read that waits for the module thread when an error ends that thread returns then, with what the module
// held for its reads, and the error reaches the carrier.
TEST_F(ModuleLifecycle, AReadWaitingWhenTheThreadFailsTakesWhatTheModuleHeld) {
  auto const kept = std::make_shared<QxData<CoreDouble>>(true);
  module->held.insert("/m/result", kept);
  module->readsWait = true;
  module->readTimeout = 120s;
  module->execute();
  module->readFailure = "the device went away";
  LogCapture log;
  auto reading = std::async(std::launch::async, [&] {
    CoreNodeTree tree;
    module->readNodes(tree);
    return tree;
  });
  ASSERT_EQ(reading.wait_for(60s), std::future_status::ready) << "the read still waits for a thread that is gone";
  auto const tree = reading.get();
  auto const found = tree.find("/m/result");
  ASSERT_NE(found, tree.end());
  EXPECT_EQ(found->second, kept);
  EXPECT_TRUE(module->held.empty());
  EXPECT_NE(carrier.popException(), nullptr);
  EXPECT_TRUE(logged(log, "Thread exited during transfer lock of m."));
}

// The module's state shows the failure and the carrier gets it in one step, as callers see it: while the thread
// records the failure, nothing is carried yet and a read of the state waits; the read that then finds the module
// finished finds the failure carried.
TEST_F(ModuleLifecycle, AFailureReachesTheStateAndTheCarrierAsOneStep) {
  module->execute();
  std::promise<void> open;
  module->reportGate = open.get_future().share();
  module->runFailure = "the device went away";
  ASSERT_TRUE(waitUntil("the failure's report under way", [&] { return module->reportingFailure.load(); }));
  EXPECT_EQ(carrier.popException(), nullptr);
  std::atomic<bool> reading{false};
  auto read = std::async(std::launch::async, [&] {
    reading = true;
    bool const ended = finishedOf(*module);
    return std::make_pair(ended, carrier.popException());
  });
  // No return before the gate opens: the read waits for the report, and the future's end for the read.
  EXPECT_TRUE(waitUntil("the read under way", [&] { return reading.load(); }));
  open.set_value();
  auto const [ended, carried] = read.get();
  EXPECT_TRUE(ended);
  EXPECT_NE(carried, nullptr);
}

TEST_F(ModuleLifecycle, AFailedSetReachesTheNextCallerButNotFinish) {
  module->execute();
  module->set("device", 2.5);
  module->finish();
  try {
    module->getString("device");
    FAIL() << "no type mismatch";
  } catch (QXTypeMismatchException const& e) {
    EXPECT_STREQ(e.what(), "Cannot set a Double to a String module parameter for the node /device.");
  }
  EXPECT_EQ(module->getString("device"), "");  // thrown once
  module->set("x", CoreVectorData(std::vector<double>{1.0}));
  try {
    module->execute();
    FAIL() << "no type mismatch";
  } catch (QXTypeMismatchException const& e) {
    EXPECT_STREQ(e.what(), "Cannot set a Vector to a Double module parameter for the node /x.");
  }
}

TEST_F(ModuleLifecycle, RequestsAfterAStopRequestReturnAtOnce) {
  module->execute();
  module->requestStop();
  module->execute();
  module->finish();
  EXPECT_EQ(module->resetCount(), 1U);
  module->stop();
  EXPECT_FALSE(module->isRunning());
  // A restart after the stop serves handshakes again.
  module->start();
  module->finish();
  EXPECT_TRUE(finishedOf(*module));
  module->execute();
  EXPECT_EQ(module->resetCount(), 2U);
}

TEST_F(ModuleLifecycle, AStopWakesARequestThatWaits) {
  module->setHandshakeTimeout(std::chrono::hours(1));
  module->serving = false;
  LogCapture log;
  auto waiting = std::async(std::launch::async, [&] { module->execute(); });
  ASSERT_TRUE(waitUntil("the execute posted", [&] { return module->executePending(); }));
  module->stop();
  ASSERT_EQ(waiting.wait_for(20s), std::future_status::ready);
  EXPECT_NO_THROW(waiting.get());
  EXPECT_TRUE(logged(log, "Thread exited during locked execute of m module."));
  EXPECT_FALSE(module->isRunning());
  // The execute given up for the stop is withdrawn: started again, the module
  // does not run a measurement nobody asked for.
  module->serving = true;
  int const passes = module->passes.load();
  module->start();
  ASSERT_TRUE(waitUntil("two passes after the restart", [&] { return module->passes.load() >= passes + 2; }));
  EXPECT_EQ(module->resetCount(), 0U);
  EXPECT_TRUE(finishedOf(*module));
}

// A service that waits (a reset asking a server that stopped answering) holds no lock that a stop takes: the
// stop is asked for at once, and the caller of the execute still gets the reset's outcome once it ends.
TEST_F(ModuleLifecycle, AStopRequestDoesNotWaitForAServiceUnderWay) {
  std::promise<void> open;
  module->resetGate = open.get_future().share();
  module->resetFailure = "no answer";
  auto executing = std::async(std::launch::async, [&] { module->execute(); });
  ASSERT_TRUE(waitUntil("the reset under way", [&] { return module->resetting.load(); }));
  auto stopping = std::async(std::launch::async, [&] { module->requestStop(); });
  bool const asked = stopping.wait_for(20s) == std::future_status::ready;
  open.set_value();
  EXPECT_TRUE(asked) << "the stop request waited for the reset";
  ASSERT_EQ(executing.wait_for(20s), std::future_status::ready);
  try {
    executing.get();
    ADD_FAILURE() << "the execute did not get the reset's failure";
  } catch (std::runtime_error const& e) {
    EXPECT_STREQ(e.what(), "no answer");
  }
  stopping.get();
}

TEST_F(ModuleLifecycle, AStopWhoseFlushTimesOutIsRequestedAllTheSame) {
  module->serving = false;
  module->setFlushTimeout(50ms);
  module->set("x", 2.0);  // queued, never applied
  LogCapture log;
  EXPECT_NO_THROW(module->stop());
  EXPECT_TRUE(logged(log, "Timeout during set in m module."));
  EXPECT_FALSE(module->isRunning());
}

// A set that the module thread is applying waits (on a server that stopped answering, say): a further set is
// queued all the same, at once, and applied once the first is; so is one that comes just as the drain ends.
TEST_F(ModuleLifecycle, ASetIsQueuedAtOnceWhileTheModuleThreadAppliesAnother) {
  std::promise<void> open;
  module->applyGate = open.get_future().share();
  // The gate opens however the test ends, so that the module thread and the set below end too.
  std::shared_ptr<void> const opening(nullptr, [&open](void*) {
    try {
      open.set_value();
    } catch (std::future_error const&) {
      // Opened already.
    }
  });
  module->set("x", 2.0);
  ASSERT_TRUE(waitUntil("the set of x applied", [&] { return module->applyingX.load(); }));
  auto setting = std::async(std::launch::async, [&] { module->set("level", 3.0); });
  EXPECT_TRUE(waitUntil("the set of level queued", [&] { return setting.wait_for(0s) == std::future_status::ready; }));
  open.set_value();
  setting.get();
  EXPECT_EQ(module->getDouble("level"), 3.0);
  EXPECT_EQ(module->getDouble("x"), 2.0);
  EXPECT_EQ(module->interruptWhileApplying.load(), 0);
}

// A get whose set the module thread does not apply (a thread held by a request to a server that stopped
// answering, say), on a thread of its own, once it waits for the set; the flush time-out is beyond what the
// tests wait, so that a wait that nothing ends fails them rather than run out.
std::future<double> getWaitingForASet(RecordingModule& module) {
  module.serving = false;
  // The pass under way may have begun to serve.
  int const passes = module.passes.load();
  EXPECT_TRUE(waitUntil("two passes that serve nothing", [&] { return module.passes.load() >= passes + 2; }));
  module.setFlushTimeout(std::chrono::duration_cast<std::chrono::milliseconds>(2 * kPatience));
  module.set("x", 2.0);
  std::atomic<pid_t> getter{0};
  auto getting = std::async(std::launch::async, [&module, &getter] {
    getter = ::gettid();
    return module.getDouble("x");
  });
  EXPECT_TRUE(waitUntil(
      "the get waiting for the set", [&] { return getter != 0 && sleeping(getter); },
      [] { std::this_thread::sleep_for(1ms); }));
  return getting;
}

bool back(std::future<double> const& getting) {
  return waitUntil(
      "the get back", [&] { return getting.wait_for(0s) == std::future_status::ready; },
      [] { std::this_thread::sleep_for(1ms); });
}

// The stop the module thread asks for when its pass fails lets the get go at once, not at the end of its
// time-out; the set stays unapplied, and the log tells the caller why. (A stop asked for by an API thread first
// waits for the sets itself, up to the same time-out.)
TEST_F(ModuleLifecycle, AStopEndsTheWaitOfACallerForQueuedSets) {
  module->execute();
  LogCapture log;
  auto getting = getWaitingForASet(*module);
  module->runFailure = "the pass failed";
  ASSERT_TRUE(back(getting));
  EXPECT_EQ(getting.get(), 1.0);
  EXPECT_TRUE(logged(log, "Thread exited during locked set of m module."));
}

// The exit of the process stops the module so too, and the get is then refused as the calls after the exit's
// start are: nothing will apply the set it waits for. In a child process, since the exit refuses every module
// call from then on.
using ModuleLifecycleDeathTest = ModuleFixture;

TEST_F(ModuleLifecycleDeathTest, TheExitRefusesACallWaitingForQueuedSets) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto const registered = detail::stopAtExit(module);
        auto getting = getWaitingForASet(*module);
        detail::stopModulesForExit();
        if (!back(getting)) _exit(1);
        try {
          getting.get();
          std::fprintf(stderr, "the get returned\n");
        } catch (std::exception const& e) {
          std::fprintf(stderr, "refused: %s\n", e.what());
        }
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "refused: The process is exiting: no module call is made\\.");
}

TEST_F(ModuleLifecycle, TheSleepFunctionAndTheClockOfARunningModuleStayAsTheyAre) {
  EXPECT_THROW(module->setSleepFunction([](std::chrono::milliseconds) {}), QXInternalException);
  EXPECT_THROW(module->setSteadyClock([] { return std::chrono::steady_clock::time_point(); }), QXInternalException);
  // The module goes on as it was.
  module->set("x", 2.0);
  EXPECT_EQ(module->getDouble("x"), 2.0);
}

TEST_F(ModuleLifecycle, TwoApiThreadsSettingAndGettingAreServedOneAfterTheOther) {
  // The module thread calls its sleep function unguarded: it is replaced while the thread is stopped.
  module->stop();
  module->setSleepFunction([](std::chrono::milliseconds) { std::this_thread::yield(); });
  module->start();
  // Below every value the writer sets: a first read that came before the
  // writer's first set would otherwise see the default (3) and then 1.
  module->set("count", 0L);
  ASSERT_EQ(module->getInt("count"), 0);
  auto writer = std::async(std::launch::async, [&] {
    for (long i = 1; i <= 200; ++i) module->set("count", i);
  });
  long last = 0;
  bool ordered = true;
  for (int i = 0; i < 200; ++i) {
    long const now = module->getInt("count");
    ordered = ordered && now >= last;
    last = now;
  }
  writer.get();
  EXPECT_TRUE(ordered);
  EXPECT_EQ(module->getInt("count"), 200);
  EXPECT_EQ(module->countMember, 200);
}

}  // namespace
}  // namespace tolva::testing

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/exception_carrier.h"
#include "modules/sweeper/lockin_sweeper.h"
#include "modules/sweeper/sweeper.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_sweeper_wave.h"
#include "support/log_capture.h"
#include "support/manual_clock.h"
#include "support/wait_until.h"
#include "tests/modules/sweeper/lockin_sweep_fixture.h"
#include "tests/modules/sweeper/thread_failure.h"

namespace tolva::testing {
namespace {

using namespace std::chrono_literals;

struct LockinSweepTest : LockinSweepFixture {};

TEST_F(LockinSweepTest, TheRfLockInsGetTheLockinEngine) {
  auto engine = detail::makeSweeperModule({"dev2345"}, "sweep", carrier, session, "/tmp", "");
  EXPECT_NE(std::dynamic_pointer_cast<detail::LockinSweeper>(engine), nullptr);
  EXPECT_EQ(lockinFailure([&] { detail::makeSweeperModule({"dev2345", "dev1234"}, "sweep", carrier, session, "/tmp",
                                                          ""); }),
            "The sweep cannot sweep simultaneously a set of {VTR,RHV} devices.");
}

TEST_F(LockinSweepTest, ParametersAndRefusals) {
  LogCapture log;
  auto engine = makeEngine();
  EXPECT_EQ(engine->getString("device"), "dev2345");
  EXPECT_TRUE(std::isnan(engine->getDouble("remainingtime")));
  engine->set("sincfilter", std::int64_t{1});
  engine->flushSetQueue();
  EXPECT_TRUE(waitUntil("the warning", [&] {
    for (auto const& m : log.messages()) {
      if (m == "Ignored node setting in the sweep: sincfilter, the node is not supported for this device") return true;
    }
    return false;
  }));
  // A device of another kind: refused, and nothing of the subscription stays.
  EXPECT_EQ(lockinFailure([&] { engine->subscribe("/dev1234/demods/0/sample"); }),
            "The sweep does not support the device type: VTRLI.");
  // Only demodulator samples are swept: refused at once, the engine goes on.
  EXPECT_EQ(lockinFailure([&] { engine->subscribe("/dev2345/oscs/0/freq"); }),
            "The sweeper only supports demodulator data.");
  // An RF lock-in and another kind in one device list, or no device at all: refused, the list before stays.
  std::pair<char const*, char const*> const refusedLists[] = {
      {"dev2345,dev1234", "The sweep does not support the device type: VTRLI."},
      {"", "One or more device serials in device list '' is ill-formed"}};
  for (auto const& [list, message] : refusedLists) {
    engine->set("device", list);
    engine->flushSetQueue();
    EXPECT_EQ(lockinFailure([&] { engine->set("samplecount", std::int64_t{3}); }), message);
    EXPECT_EQ(engine->getString("device"), "dev2345") << list;
  }
  // A non-finite end: refused with the next set, the grid unchanged.
  engine->set("start", std::nan(""));
  engine->flushSetQueue();
  EXPECT_EQ(lockinFailure([&] { engine->set("samplecount", std::int64_t{3}); }),
            "Sweep start and stop values must be finite.");
}

TEST_F(LockinSweepTest, LoopsAreRecordingsWithProgressPerLoop) {
  // The progress at every grid point, seen on the module thread right after the engine's own handlers.
  std::mutex mutex;
  std::vector<double> seen;
  detail::ScopedSubscription watch;
  std::shared_ptr<detail::LockinSweeper> engine;
  auto made = makeEngine([&] {
    std::lock_guard lock(mutex);
    if (!seen.empty() || !engine) return;
    seen.push_back(-1.0);  // subscribed
    watch = engine->mutables().subscribeToGridPointIndex([&](std::uint64_t) {
      std::lock_guard inner(mutex);
      seen.push_back(engine->progress());
    });
  });
  {
    std::lock_guard lock(mutex);
    engine = made;
  }
  // The watch is made by a pass after the engine is known here; an execute
  // served in the same pass would move to the first point before it.
  ASSERT_TRUE(waitUntil("the watch on the grid point index", [&] {
    std::lock_guard lock(mutex);
    return !seen.empty();
  }));
  engine->set("loopcount", std::int64_t{3});
  engine->subscribe(kLockinDemod);
  engine->flushSetQueue();
  engine->execute();
  ASSERT_TRUE(stepUntil([&] { return api(*engine).finished(); }));
  EXPECT_EQ(engine->progress(), 1.0);
  std::vector<double> const loop{0.0, 1.0 / 3, 2.0 / 3, 1.0};
  std::vector<double> expected{-1.0};
  for (int i = 0; i < 3; ++i) expected.insert(expected.end(), loop.begin(), loop.end());
  // The engine is finished by its own handler of the last index, before the watch of the same index runs: the
  // watch asks for the progress under the module's API lock, which a read holds while the module thread serves
  // it, so the read waits until the watch has seen the last point.
  ASSERT_TRUE(waitUntil("the watch of the last grid point", [&] {
    std::lock_guard lock(mutex);
    return seen.size() >= expected.size();
  }));
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(seen, expected);
  }
  CoreNodeTree tree;
  engine->readNodes(tree);
  auto const found = recordings(tree, kLockinDemod);
  ASSERT_EQ(found.size(), 3u);
  for (auto const& wave : found) {
    EXPECT_EQ(wave.doubleSignal("grid"), (std::vector<double>{90e3, 100e3, 110e3}));
    EXPECT_EQ(wave.doubleSignal("frequency"), wave.doubleSignal("grid"));
    for (auto const count : wave.uint64Signal("count")) EXPECT_GE(count, 5u);
  }
  CoreNodeTree again;
  engine->readNodes(again);
  EXPECT_TRUE(recordings(again, kLockinDemod).empty());
  engine->stop();  // before the watch goes
}

TEST_F(LockinSweepTest, ARefusedDeviceListLeavesTheRunningSweepAsItWas) {
  auto engine = makeEngine();
  engine->subscribe(kLockinDemod);
  engine->flushSetQueue();
  engine->execute();
  ASSERT_TRUE(stepUntil([&] { return engine->progress() > 0.0; }));
  engine->set("device", "");
  engine->flushSetQueue();
  EXPECT_EQ(lockinFailure([&] { engine->getString("device"); }),
            "One or more device serials in device list '' is ill-formed");
  EXPECT_EQ(engine->getString("device"), "dev2345");
  ASSERT_TRUE(stepUntil([&] { return api(*engine).finished(); }));
  CoreNodeTree tree;
  engine->readNodes(tree);
  auto const found = recordings(tree, kLockinDemod);
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found.front().doubleSignal("grid"), (std::vector<double>{90e3, 100e3, 110e3}));
}

TEST_F(LockinSweepTest, APassWithNothingToSweepWaits) {
  // No device: an executed engine has nothing to poll. Every such pass must wait (here: the test's sleep,
  // which only counts) rather than come straight back.
  std::atomic<bool> executed{false};
  std::atomic<bool> slept{false};
  std::atomic<std::uint64_t> busyPasses{0};
  std::atomic<std::uint64_t> afterExecute{0};
  auto engine = detail::LockinSweeper::makeShared("sweep", carrier, session, "/tmp", "");
  engine->setSleepFunction([&](std::chrono::milliseconds) { slept = true; });
  engine->setPassHook([&] {
    if (executed) {
      if (!slept) ++busyPasses;
      ++afterExecute;
    }
    slept = false;
  });
  engines.push_back(engine);
  engine->start();
  engine->execute();
  executed = true;
  ASSERT_TRUE(waitUntil("passes after the execute", [&] { return afterExecute.load() >= 20; }));
  EXPECT_FALSE(api(*engine).finished());
  EXPECT_EQ(busyPasses.load(), 0u);
  engine->stop();  // before the hook's state goes
}

TEST_F(LockinSweepTest, NoHistoryStillReadsTheNewestAndFinishMovesTheUnfinishedOut) {
  auto engine = makeEngine();
  engine->set("historylength", std::int64_t{0});
  engine->subscribe(kLockinDemod);
  engine->flushSetQueue();
  engine->execute();
  ASSERT_TRUE(stepUntil([&] { return api(*engine).finished(); }));
  CoreNodeTree tree;
  engine->readNodes(tree);
  EXPECT_EQ(recordings(tree, kLockinDemod).size(), 1u);

  engine->set("loopcount", std::int64_t{2});
  engine->execute();
  ASSERT_TRUE(stepUntil([&] { return engine->progress() > 0.0; }));
  engine->finish();
  CoreNodeTree partial;
  engine->readNodes(partial);
  ASSERT_EQ(recordings(partial, kLockinDemod).size(), 1u);
  CoreNodeTree none;
  engine->readNodes(none);
  EXPECT_TRUE(recordings(none, kLockinDemod).empty());
}

TEST_F(LockinSweepTest, ReadersOnTwoThreadsShareTheResults) {
  auto engine = makeEngine();
  engine->subscribe(kLockinDemod);
  engine->flushSetQueue();
  engine->execute();
  ASSERT_TRUE(stepUntil([&] { return api(*engine).finished(); }));
  CoreNodeTree a;
  CoreNodeTree b;
  std::thread other([&] { engine->readNodes(b); });
  engine->readNodes(a);
  other.join();
  EXPECT_EQ(recordings(a, kLockinDemod).size() + recordings(b, kLockinDemod).size(), 1u);
}

// A subscribed demodulator that sends nothing, from the start or from mid-sweep, holds the point: the sweep
// waits for it, says so once it has sent nothing for the notice time-out, and goes on when it sends.
TEST_F(LockinSweepTest, ASubscribedDemodulatorThatSendsNothingHoldsThePointAndIsTold) {
  std::string const silent = "/dev2345/demods/1/sample";
  // The engine's thread uses the fixture's session: the demodulator is switched through a second one.
  ClientSession setup{"127.0.0.1", ports.binmsg, QX_API_VERSION_6, AdditionalSessionConfig{}};
  setup.connect();
  setup.setInt(NodePath("/dev2345/demods/1/oscselect"), 0);
  setup.setDouble(NodePath("/dev2345/demods/1/timeconstant"), 1e-4);
  setup.setInt(NodePath("/dev2345/demods/1/enable"), 0);
  ManualClock clock;
  auto engine = makeEngine({}, &clock);
  engine->subscribe(kLockinDemod);
  engine->subscribe(silent);
  engine->execute();
  stepUntil([] { return false; }, 3);
  EXPECT_EQ(engine->progress(), 0.0);
  EXPECT_EQ(engine->waitNoticeText(), "");
  clock.advance(std::chrono::seconds(5));
  std::string const told =
      "The sweep has received no data of its subscribed signal " + silent + " for 5 s. It goes on waiting.";
  EXPECT_TRUE(stepUntil([&] { return engine->waitNoticeText() == told; }, 50)) << engine->waitNoticeText();
  setup.setInt(NodePath("/dev2345/demods/1/enable"), 1);
  ASSERT_TRUE(stepUntil([&] { return engine->progress() > 0.0; }));
  EXPECT_EQ(engine->waitNoticeText(), "");
  // Stopped in the middle: the same wait, told again after the time-out.
  setup.setInt(NodePath("/dev2345/demods/1/enable"), 0);
  auto const held = engine->progress();
  ASSERT_LT(held, 1.0);
  stepUntil([] { return false; }, 3);
  clock.advance(std::chrono::seconds(5));
  EXPECT_TRUE(stepUntil([&] { return engine->waitNoticeText() == told; }, 50)) << engine->waitNoticeText();
  EXPECT_EQ(engine->progress(), held);
  engine->stop();  // before the clock's state goes
}

// The server goes away mid-sweep: the sweep stops and says why, and the points it recorded are read still,
// in a recording not marked finished.
TEST_F(LockinSweepTest, TheServerGoneMidSweepLeavesTheRecordedPointsToRead) {
  auto engine = makeEngine();
  engine->subscribe(kLockinDemod);
  engine->execute();
  ASSERT_TRUE(stepUntil([&] { return engine->progress() > 0.0; }));
  server.stop();
  auto const wave = unfinishedRecordingAfterFailure(*engine, kLockinDemod);
  ASSERT_TRUE(wave);
  EXPECT_GE(wave->uint64Signal("count")[0], 5u);
  CoreNodeTree again;
  engine->readNodes(again);
  EXPECT_TRUE(recordings(again, kLockinDemod).empty());
}

// A read that waits for the next pass when an error ends the thread returns then, with the points recorded so
// far (the read after the error would take them otherwise), in a recording not marked finished.
TEST_F(LockinSweepTest, AReadWaitingWhenAnErrorEndsTheThreadTakesTheRecordedPoints) {
  std::atomic<bool> failAtPassEnd{false};
  std::atomic<bool> holding{false};
  std::promise<void> open;
  std::shared_future<void> const gate = open.get_future().share();
  auto engine = makeEngine([&] {
    if (!failAtPassEnd) return;
    holding = true;
    gate.wait();
    throw std::runtime_error("the device went away");
  });
  engine->setTransferTimeout(120s);
  engine->subscribe(kLockinDemod);
  engine->execute();
  ASSERT_TRUE(stepUntil([&] { return engine->progress() > 0.0; }));
  failAtPassEnd = true;
  ASSERT_TRUE(waitUntil("the thread at the end of a pass", [&] { return holding.load(); }));
  auto const wave = recordingOfAReadWaitingAtTheFailure(
      *engine, kLockinDemod, [&] { return engine->readWaiting(); }, [&] { open.set_value(); });
  ASSERT_TRUE(wave);
  EXPECT_GE(wave->uint64Signal("count")[0], 5u);
  EXPECT_NE(carrier.popException(), nullptr);
}

}  // namespace
}  // namespace tolva::testing

// The multi-device synchronisation module against the simulated server,
// round by round: the device check, the group handshake with the server's
// lock, status and message reporting, and the node operations the
// strategies share. The family strategies are scripted by the tests.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/errors/exception.h"
#include "modules/mds/mds_fixture.h"
#include "support/log_capture.h"

namespace tolva::testing {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;

// Tests set a module's parameters, let it run a counted number of rounds through its gate, and
// compare its parameters, the group's nodes under /qx/mds/groups and the calls counted by the
// scripted strategy. The gate holds the module between steps, which is when tests change
// parameters, device nodes or scripted answers. A module from `executed` has ended its first
// round, so later step counts begin with the second. A prepareStrategy hook must be set before
// that call, since the strategy can be made in the first round. State 0 is idle, 1 synchronising,
// 2 error and 3 monitoring.
class MdsModuleTest : public MdsTest {
 protected:
  // The first three devices share the default type of device(), and dev2000 is of another family.
  // dev9999, used by tests below, is not started here and so stands for a device the server lacks.
  void SetUp() override {
    startServer({device("dev1234"), device("dev1235"), device("dev1236"), device("dev2000", DeviceTypeCode::JVIA)});
  }
  // A module of group 1 with the devices, executed; its first round has ended.
  Instance& executed(std::string const& devices, std::int64_t start = 0) {
    auto& instance = addModule();
    // The parameters go in before the execute: without a group the execute throws, and the first
    // round already acts on the devices and on start.
    instance.module->set("group", std::int64_t{1});
    instance.module->set("devices", devices);
    instance.module->set("start", start);
    instance.module->execute();
    // ASSERT_TRUE returns without a value, which a function returning a reference cannot do. A
    // first round that never ends is therefore recorded as a failure and the test carries on.
    EXPECT_TRUE(instance.gate->firstRound());
    return instance;
  }
};

// The empty item after the comma is dropped, which leaves one device. The round that finds the
// fault only reports it; the next one writes status -1, clears start, leaves the group unlocked
// and returns to state 0. Both faults are found before a strategy is made.
TEST_F(MdsModuleTest, OneDeviceIsTooFewAndTheErrorStateReturnsToIdle) {
  auto& mds = executed("dev1234,", 1);
  EXPECT_EQ(message(mds), "Error: Too few devices detected!");
  ASSERT_TRUE(mds.gate->step());
  EXPECT_EQ(mds.module->getInt("status"), -1);
  EXPECT_EQ(groupInt("status"), -1);
  EXPECT_EQ(mds.module->getInt("start"), 0);
  EXPECT_EQ(groupInt("locked"), 0);
  EXPECT_EQ(mds.module->state(), 0);
  EXPECT_EQ(mds.strategiesMade, 0);
}

TEST_F(MdsModuleTest, DevicesOfTwoFamiliesAreRefused) {
  auto& mds = executed("dev1234,dev2000", 1);
  EXPECT_EQ(message(mds), "Error: Devices are of incompatible types!");
  EXPECT_EQ(mds.strategiesMade, 0);
  // The second module can use the same group because the first was refused. A device that cannot
  // be connected has its own message, distinct from that of mixed families.
  auto& unknown = executed("dev1234,dev9999", 1);
  EXPECT_EQ(message(unknown), "Error: Could not connect all devices.");
}

// Identifiers as given, empty items dropped: two devices, synchronised with
// the lock taken and the group's status and devices written.
TEST_F(MdsModuleTest, StartTakesTheLockAndSynchronises) {
  auto& mds = executed("dev1234,,dev1235,", 1);
  // The count is of parsed devices, while the group's devices node below receives the string
  // exactly as given, with its empty items.
  EXPECT_EQ(mds.module->deviceCount(), 2u);
  EXPECT_EQ(message(mds), "Starting Multi-Device Sync.");
  EXPECT_EQ(groupInt("locked"), 1);
  EXPECT_EQ(groupInt("status"), 1);
  EXPECT_EQ(session->getString("/qx/mds/groups/1/devices"), "dev1234,,dev1235,");
  EXPECT_EQ(mds.module->state(), 1);
  // The starting round initialises the strategy but does not yet synchronise: after two more
  // rounds the count of synchronise calls is 2, not 3.
  EXPECT_EQ(mds.strategy->initCalls.load(), 1);
  // The module's timebase is that of the first device in the list.
  EXPECT_EQ(mds.module->timebaseSeconds(), session->getDouble("/dev1234/system/properties/timebase"));
  ASSERT_TRUE(mds.gate->step(2));
  EXPECT_EQ(mds.strategy->synchronizeCalls.load(), 2);
}

// A group status left at 2 costs one extra round. The first round only writes status 0 and leaves
// the group unlocked in state 0; the lock, status 1 and state 1 come with the second.
TEST_F(MdsModuleTest, GroupStatusIsResetBeforeTheStart) {
  session->setInt("/qx/mds/groups/1/status", 2);
  // The capture must exist before the module runs, since the status line it looks for is logged in
  // the first round.
  LogCapture log;
  auto& mds = executed("dev1234,dev1235", 1);
  EXPECT_THAT(log.messages(), Contains("New Status STATUS_NEW"));
  EXPECT_EQ(groupInt("status"), 0);
  EXPECT_EQ(message(mds), "Starting Multi-Device Sync.");
  EXPECT_EQ(mds.module->state(), 0);
  EXPECT_EQ(groupInt("locked"), 0);
  ASSERT_TRUE(mds.gate->step());
  EXPECT_EQ(mds.module->state(), 1);
  EXPECT_EQ(groupInt("locked"), 1);
  EXPECT_EQ(groupInt("status"), 1);
}

// Another session holds the group: this one reports it and takes the group's
// devices; a second module on the group is that other session.
TEST_F(MdsModuleTest, AGroupHeldElsewhereIsLeftAlone) {
  auto& holder = executed("dev1234,dev1235", 1);
  ASSERT_EQ(holder.module->state(), 1);
  // The two lists differ on purpose in their first device: the refused module ends up with the
  // holder's list and status 1 in its own parameters, makes no strategy and leaves the holder in
  // state 1.
  auto& other = executed("dev1236,dev1235", 1);
  EXPECT_EQ(message(other), "Devices are synchronized by another session.");
  EXPECT_EQ(other.module->getString("devices"), "dev1234,dev1235");
  EXPECT_EQ(other.module->getInt("status"), 1);
  EXPECT_EQ(other.strategiesMade, 0);
  EXPECT_EQ(holder.module->state(), 1);

  // A plain session holding another group.
  session->setInt("/qx/mds/groups/2/keepalive", 1);
  session->setString("/qx/mds/groups/2/devices", "dev7,dev8");
  // Neither devices nor start is set on this module. The held group is reported all the same, and
  // the device list it shows can only come from the group's node.
  auto& third = addModule();
  third.module->set("group", std::int64_t{2});
  third.module->execute();
  ASSERT_TRUE(third.gate->firstRound());
  EXPECT_EQ(message(third), "Devices are synchronized by another session.");
  EXPECT_EQ(third.module->getString("devices"), "dev7,dev8");
}

// With recover set and a group status of 2, the first round takes the lock, adopts the group's
// devices, sets start itself and goes straight to state 3 without a synchronisation. The
// strategy's first monitoring check follows one round later.
TEST_F(MdsModuleTest, RecoveryMonitorsAndStopReleases) {
  session->setInt("/qx/mds/groups/1/status", 2);
  session->setString("/qx/mds/groups/1/devices", "dev1234,dev1235");
  auto& mds = addModule();
  mds.module->set("group", std::int64_t{1});
  mds.module->set("recover", std::int64_t{1});
  mds.module->execute();
  ASSERT_TRUE(mds.gate->firstRound());
  EXPECT_EQ(groupInt("locked"), 1);
  EXPECT_EQ(mds.module->getString("devices"), "dev1234,dev1235");
  EXPECT_EQ(mds.module->getInt("start"), 1);
  EXPECT_EQ(message(mds), "Multi-Device Sync done. Monitoring...");
  EXPECT_EQ(mds.module->getInt("status"), 2);
  EXPECT_EQ(mds.module->state(), 3);
  EXPECT_EQ(mds.strategy->monitorCalls.load(), 0);
  ASSERT_TRUE(mds.gate->step());
  EXPECT_EQ(mds.strategy->monitorCalls.load(), 1);
  // The next check comes 21 rounds later.
  ASSERT_TRUE(mds.gate->step(20));
  EXPECT_EQ(mds.strategy->monitorCalls.load(), 1);
  // The first check ran in round 2. Rounds 3 to 22 pass without one, and round 23 brings the
  // second.
  ASSERT_TRUE(mds.gate->step());
  EXPECT_EQ(mds.strategy->monitorCalls.load(), 2);

  // Clearing start is a normal stop, not an error: one round disables the strategy, empties the
  // message, unlocks the group and leaves status 0 instead of -1.
  mds.module->set("start", std::int64_t{0});
  ASSERT_TRUE(mds.gate->step());
  EXPECT_EQ(message(mds), "");
  EXPECT_EQ(mds.module->getInt("status"), 0);
  EXPECT_EQ(groupInt("status"), 0);
  EXPECT_EQ(groupInt("locked"), 0);
  EXPECT_EQ(mds.strategy->disableCalls.load(), 1);
  EXPECT_EQ(mds.module->state(), 0);
}

// Status 1 means that the synchronisation never finished, so there is nothing to monitor. Recovery
// reports the error in the first round and releases the group with status -1 in the next.
TEST_F(MdsModuleTest, RecoveryOfAGroupStillSynchronisingIsAnError) {
  session->setInt("/qx/mds/groups/1/status", 1);
  session->setString("/qx/mds/groups/1/devices", "dev1234,dev1235");
  auto& mds = addModule();
  mds.module->set("group", std::int64_t{1});
  mds.module->set("recover", std::int64_t{1});
  mds.module->execute();
  ASSERT_TRUE(mds.gate->firstRound());
  EXPECT_EQ(message(mds), "Error during synchronization.");
  ASSERT_TRUE(mds.gate->step());
  EXPECT_EQ(groupInt("status"), -1);
  EXPECT_EQ(groupInt("locked"), 0);
}

// The keep-alive goes out on every 11th round while the module holds the
// group, counted by the server's log of writes.
TEST_F(MdsModuleTest, KeepAliveEveryElevenRounds) {
  auto& mds = executed("dev1234,dev1235", 1);
  // Counts the logged writes whose payload contains the path of the keep-alive node. The payload
  // is raw bytes, so it is copied to a string and searched as text.
  auto keepAlives = [&] {
    int count = 0;
    for (auto const& record : server->wireLog()) {
      std::string const payload(record.payload.begin(), record.payload.end());
      if (payload.find("/qx/mds/groups/1/keepalive") != std::string::npos) ++count;
    }
    return count;
  };
  // Drops what the first round wrote, including the keep-alive that took the lock, so that the
  // count starts from zero.
  server->clearWireLog();
  // The round that took the lock counted one.
  ASSERT_TRUE(mds.gate->step(9));
  EXPECT_EQ(keepAlives(), 0);
  // With the first round counted as one, rounds 2 to 10 send nothing and round 11 sends the first
  // keep-alive. Rounds 12 to 21 are quiet again, and round 22 sends the second.
  ASSERT_TRUE(mds.gate->step());
  EXPECT_EQ(keepAlives(), 1);
  ASSERT_TRUE(mds.gate->step(10));
  EXPECT_EQ(keepAlives(), 1);
  ASSERT_TRUE(mds.gate->step());
  EXPECT_EQ(keepAlives(), 2);
}

TEST_F(MdsModuleTest, SynchroniseResultsDriveTheState) {
  // The value that synchronise returns becomes the module's next state, so 3 moves it to
  // monitoring after a single call.
  prepareStrategy = [](ScriptedStrategy& strategy) { strategy.synchronizeResult = 3; };
  auto& mds = executed("dev1234,dev1235", 1);
  ASSERT_TRUE(mds.gate->step());
  EXPECT_EQ(mds.module->state(), 3);
  mds.strategy->monitorResult = false;
  // Checks are 21 rounds apart; raising the round counter to 100 through the returned reference
  // makes one due in the very next round. That check fails and leads to state 2, and the round
  // after it cleans up.
  mds.module->monitorRounds() = 100;
  ASSERT_TRUE(mds.gate->step());
  EXPECT_EQ(mds.module->state(), 2);
  ASSERT_TRUE(mds.gate->step());
  EXPECT_EQ(mds.module->state(), 0);
  EXPECT_EQ(groupInt("status"), -1);
  EXPECT_EQ(mds.module->getInt("start"), 0);
  EXPECT_EQ(groupInt("locked"), 0);
  EXPECT_EQ(mds.strategy->disableCalls.load(), 1);
}

TEST_F(MdsModuleTest, PhaseSyncRequest) {
  // Start stays 0 here, so this module never takes the group. Its request is cleared without a
  // phase synchronisation, and the second module can still lock group 1.
  auto& idle = executed("dev1234,dev1235");
  idle.module->set("phasesync", std::int64_t{1});
  ASSERT_TRUE(idle.gate->step());
  EXPECT_EQ(idle.module->getInt("phasesync"), 0);

  auto& mds = executed("dev1235,dev1236", 1);
  mds.module->set("phasesync", std::int64_t{1});
  ASSERT_TRUE(mds.gate->step());
  // The request is one-shot: the strategy is called once and the parameter goes back to 0 in the
  // same round.
  EXPECT_EQ(mds.strategy->phaseCalls.load(), 1);
  EXPECT_EQ(mds.module->getInt("phasesync"), 0);
}

// A group never set, or -1, names no group nodes: the execute is refused with a text that names "group", and
// nothing reaches the carrier.
TEST_F(MdsModuleTest, NoGroupRefusesTheExecute) {
  for (std::int64_t group : {std::int64_t{-2}, std::int64_t{-1}}) {
    auto& mds = addModule();
    // The value -2 only labels the case in which group is left untouched; it is never written to
    // the module.
    if (group == -1) mds.module->set("group", group);
    try {
      mds.module->execute();
      ADD_FAILURE() << "the execute of group " << group << " was taken";
    } catch (QXAPIException const& e) {
      EXPECT_THAT(e.what(), HasSubstr("set \"group\" to the number of a group")) << group;
    }
    // The refusal is thrown to the caller of execute. Finding it in the carrier as well would mean
    // that it had been reported twice.
    EXPECT_FALSE(carrier.popException());
  }
}

// A server that never reports the lock: the wait gives up in the error state.
TEST_F(MdsModuleTest, LockThatNeverComesEndsInTheErrorState) {
  // Writing the keep-alive is how a session asks for the lock. This handler answers each such
  // write by putting locked back to 0, so the module never sees the group as its own.
  server->store().onWrite("/qx/mds/groups/3/keepalive", [](sim::NodeStore& store, sim::NodeSnapshot const&) {
    store.set("/qx/mds/groups/3/locked", std::int64_t{0});
  });
  auto& mds = addModule();
  mds.module->set("group", std::int64_t{3});
  mds.module->set("devices", std::string("dev1234,dev1235"));
  mds.module->set("start", std::int64_t{1});
  mds.module->execute();
  // The whole wait takes place inside the first round, which therefore ends with the time-out
  // message and state 2. Status -1 follows in the next round.
  ASSERT_TRUE(mds.gate->firstRound());
  EXPECT_EQ(message(mds), "Timeout while waiting for the group lock.");
  EXPECT_EQ(mds.module->state(), 2);
  ASSERT_TRUE(mds.gate->step());
  EXPECT_EQ(groupInt("status", 3), -1);
  EXPECT_EQ(mds.module->getInt("start"), 0);
}

// A stop asked for while the module waits for the lock ends the wait: the
// module thread joins, and the group is not taken.
TEST_F(MdsModuleTest, StopEndsTheWaitForTheLock) {
  // Set by the store's write handler and read by the module's wait hook, which may run on
  // different threads, hence the atomic.
  std::atomic<bool> keepAliveWritten{false};
  server->store().onWrite("/qx/mds/groups/3/keepalive",
                          [&keepAliveWritten](sim::NodeStore& store, sim::NodeSnapshot const&) {
                            store.set("/qx/mds/groups/3/locked", std::int64_t{0});
                            keepAliveWritten = true;
                          });
  std::mutex mutex;
  std::condition_variable changed;
  bool polling = false;
  // The polls after the keep-alive wait here until the stop is asked for.
  auto& mds = addModule(true, [&](MultiDeviceSyncModule const& module, std::chrono::milliseconds duration) {
    // The hook stands in for the module's sleeps. Those of another length, or before the
    // keep-alive was written, return at once; only the 10 ms polls for the lock are held.
    if (duration != std::chrono::milliseconds(10) || !keepAliveWritten) {
      std::this_thread::yield();
      return;
    }
    // Tells the test that the module is now inside the lock wait, then blocks until a stop is
    // pending. Nothing signals the condition variable when the stop is requested, so the flag is
    // looked at again every 5 ms.
    std::unique_lock lock(mutex);
    polling = true;
    changed.notify_all();
    while (!module.stopPending()) changed.wait_for(lock, std::chrono::milliseconds(5));
  });
  auto* module = mds.module.get();
  module->set("group", std::int64_t{3});
  module->set("devices", std::string("dev1234,dev1235"));
  module->set("start", std::int64_t{1});
  module->execute();
  {
    // Stopping before the module polls would not test the wait. The inner scope gives the mutex
    // back before the stop, because the hook needs it to return from its own wait.
    std::unique_lock lock(mutex);
    ASSERT_TRUE(changed.wait_for(lock, kPatience, [&] { return polling; }));
  }
  module->stop();
  // A stopped wait is no error: the state is 0 and the group status 0, where the time-out above
  // gives 2 and then -1.
  EXPECT_EQ(module->state(), 0);
  EXPECT_EQ(groupInt("status", 3), 0);
  EXPECT_NE(message(mds), "Timeout while waiting for the group lock.");
}

// TEST_F takes the suite name from the fixture class, so an empty subclass gives these tests their
// own suite with the same set-up and `executed`.
class MdsOperationsTest : public MdsModuleTest {};

TEST_F(MdsOperationsTest, AllHaveStateAndDeviceErrors) {
  session->setInt("/dev1234/raw/mds/ready", 0);
  session->setInt("/dev1235/raw/mds/ready", 4);
  session->setInt("/dev1236/raw/mds/ready", 5);
  std::vector<bool> results;
  prepareStrategy = [&](ScriptedStrategy& strategy) {
    strategy.onSynchronize = [&](MultiDeviceSyncModule& module) {
      // The state is tested as a bit mask, so dev1236 with 5 (4 + 1) has state 4. dev1234 with 0
      // does not: the call passes with false, which leaves the first device out, and fails with
      // true, which includes it.
      results.push_back(module.allHaveState(4, false));
      results.push_back(module.allHaveState(4, true));
      return 1;
    };
  };
  auto& mds = executed("dev1234,dev1235,dev1236", 1);
  ASSERT_TRUE(mds.gate->step());
  EXPECT_EQ(results, (std::vector<bool>{true, false}));
  EXPECT_EQ(mds.module->state(), 1);

  // The error bit of one device ends the round in the error state, whatever
  // the strategy answered.
  session->setInt("/dev1235/raw/mds/ready", 12);
  // The value 12 is 8 + 4: dev1235 still has the bit asked for, and the added 8 is what counts as
  // the error.
  LogCapture log;
  ASSERT_TRUE(mds.gate->step());
  EXPECT_THAT(log.messages(), Contains("Error received from dev1235"));
  EXPECT_EQ(mds.module->state(), 2);
}

TEST_F(MdsOperationsTest, TimestampsAreComparedBeyondDoublePrecision) {
  // Both 2^52 and 2^52 + 1 are exact as doubles. Precision is lost only when they are multiplied
  // by the timebase, so the tick difference has to be taken in integers first.
  std::int64_t const base = std::int64_t{1} << 52;
  session->setInt("/dev1234/status/time", base + 1);
  session->setInt("/dev1235/status/time", base);
  std::vector<bool> results;
  double timebase = 0.0;
  prepareStrategy = [&](ScriptedStrategy& strategy) {
    strategy.onSynchronize = [&](MultiDeviceSyncModule& module) {
      timebase = module.timebaseSeconds();
      results.push_back(module.checkTsMismatch(timebase));
      // The result is true when the timestamps agree. A difference equal to the limit still
      // passes; the next smaller double as the limit makes the same single tick a mismatch.
      results.push_back(module.checkTsMismatch(std::nextafter(timebase, 0.0)));
      return 1;
    };
  };
  auto& mds = executed("dev1234,dev1235", 1);
  ASSERT_TRUE(mds.gate->step());
  // One tick apart: exactly one timebase, which double products would lose.
  ASSERT_NE(timebase * static_cast<double>(base + 1) - timebase * static_cast<double>(base), timebase);
  EXPECT_EQ(results, (std::vector<bool>{true, false}));
  // One timebase is too short to show in the six decimals of the message, so the reported
  // difference reads as zero.
  EXPECT_THAT(message(mds), HasSubstr("Timestamp mismatch detected (0.000000). "));
}

TEST_F(MdsOperationsTest, TimestampChecksWithOneDeviceOrAMissingOne) {
  std::vector<bool> results;
  prepareStrategy = [&](ScriptedStrategy& strategy) {
    strategy.onSynchronize = [&](MultiDeviceSyncModule& module) {
      results.push_back(module.checkTsMismatch(0.0));
      // Returning 1 keeps the module synchronising even after a failed check, so the same check
      // runs again in the next round with the changed device list.
      return 1;
    };
  };
  auto& mds = executed("dev1234,dev1235", 1);
  // A device the server does not have: no timestamp.
  mds.module->set("devices", std::string("dev1234,dev9999"));
  ASSERT_TRUE(mds.gate->step());
  EXPECT_EQ(message(mds), "Unable to get timestamp from all devices.");
  // One device left: nothing is read, even of a device the server lacks.
  mds.module->set("devices", std::string("dev9999"));
  ASSERT_TRUE(mds.gate->step());
  EXPECT_EQ(results, (std::vector<bool>{false, true}));
}

TEST_F(MdsOperationsTest, StatusRewrittenWhileInError) {
  auto& mds = executed("dev1234,dev1235", 1);
  server->clearWireLog();
  std::vector<long> statuses;
  prepareStrategy = nullptr;
  // The strategy already exists after the first round, so the script is put on it directly instead
  // of through the hook.
  mds.strategy->onSynchronize = [&](MultiDeviceSyncModule& module) {
    module.updateStatus(-1);
    module.updateStatus(-1);
    module.updateStatus(1);
    module.updateStatus(1);
    return 1;
  };
  LogCapture log;
  ASSERT_TRUE(mds.gate->step());
  int written = 0;
  // rfind with position 0 matches only at the start of the text, so this counts the messages that
  // begin with the prefix.
  for (auto const& message : log.messages()) written += message.rfind("New Status ", 0) == 0 ? 1 : 0;
  // -1 twice with start set, then 1 once.
  EXPECT_EQ(written, 3);
  EXPECT_EQ(groupInt("status"), 1);
}

// Each operation writes the start node of its devices, and the next one overwrites it, so the
// values are read back between the calls. The first device gets a code of its own in the phase
// sync (5 against 6) and in the arming (11 against 12).
TEST_F(MdsOperationsTest, NodeWritesOfTheSharedOperations) {
  std::vector<std::int64_t> starts;
  prepareStrategy = [&](ScriptedStrategy& strategy) {
    strategy.onSynchronize = [&](MultiDeviceSyncModule& module) {
      module.measurements()[0].delay = 3;
      module.measurements()[1].delay = 5;
      module.measurements()[2].delay = 7;
      module.prepareTimestampSync();
      for (auto const& id : {"dev1234", "dev1235", "dev1236"}) {
        starts.push_back(session->getInt(std::string("/") + id + "/raw/mds/start"));
      }
      module.startPhaseSync();
      for (auto const& id : {"dev1234", "dev1235", "dev1236"}) {
        starts.push_back(session->getInt(std::string("/") + id + "/raw/mds/start"));
      }
      module.armTimestampSync();
      starts.push_back(session->getInt("/dev1234/raw/mds/start"));
      starts.push_back(session->getInt("/dev1236/raw/mds/start"));
      module.handleFinalize();
      starts.push_back(session->getInt("/dev1235/raw/mds/start"));
      module.startOperation(MultiDeviceSyncModule::FW_OP_CONNECTIVITY_TEST);
      starts.push_back(session->getInt("/dev1236/raw/mds/start"));
      return 1;
    };
  };
  // A value other than 0 beforehand, so that the 0 expected at the end proves a write.
  session->setInt("/dev1234/raw/mds/trigdelay", 99);
  auto& mds = executed("dev1234,dev1235,dev1236", 1);
  ASSERT_TRUE(mds.gate->step());
  EXPECT_EQ(starts, (std::vector<std::int64_t>{10, 10, 10, 5, 6, 6, 11, 12, 9, 17}));
  // Visited from the last device: its delay is the first one's, the next adds the last one's.
  EXPECT_EQ(session->getInt("/dev1236/raw/mds/trigdelay"), 3);
  EXPECT_EQ(session->getInt("/dev1235/raw/mds/trigdelay"), 10);
  EXPECT_EQ(session->getInt("/dev1234/raw/mds/trigdelay"), 0);
}

TEST_F(MdsOperationsTest, ExternalClock) {
  session->setInt("/dev1235/system/extclk", 1);
  std::vector<bool> results;
  prepareStrategy = [&](ScriptedStrategy& strategy) {
    strategy.onSynchronize = [&](MultiDeviceSyncModule& module) {
      results.push_back(module.deviceExtClockLocked(0));
      results.push_back(module.deviceExtClockLocked(1));
      try {
        // Index 2 is past the two devices and must throw. The catch adds the third result, so a
        // call that returned normally would leave the list one short; it also keeps the exception
        // inside the script.
        module.deviceExtClockLocked(2);
      } catch (std::out_of_range const&) {
        results.push_back(false);
      }
      return 1;
    };
  };
  auto& mds = executed("dev1234,dev1235", 1);
  ASSERT_TRUE(mds.gate->step());
  EXPECT_EQ(results, (std::vector<bool>{false, true, false}));
}

}  // namespace
}  // namespace tolva::testing

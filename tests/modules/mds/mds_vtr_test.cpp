// The VTR synchronisation strategy against the simulated firmware of three
// instruments, round by round: the whole synchronisation with its reports,
// delays and timestamps, monitoring, and the faults that end it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "modules/mds/mds_fixture.h"
#include "sim/mds_firmware.h"
#include "support/log_capture.h"

namespace tolva::testing {
namespace {

using ::testing::ElementsAre;

constexpr std::int64_t vtrLead = 137438953472;  // 2^37 ticks

class MdsVtrTest : public MdsTest {
 protected:
  void SetUp() override {
    startServer({device("dev1234"), device("dev1235"), device("dev1236")});
    firmware = std::make_unique<sim::MdsFirmware>(server->store(), serials);
    firmware->setReadsUntilReady(2);
  }
  Instance& started() { return startedWith("dev1234,dev1235,dev1236"); }

  std::vector<std::string> serials{"dev1234", "dev1235", "dev1236"};
  std::unique_ptr<sim::MdsFirmware> firmware;
};

// The texts of `all` in the order of `wanted`, each once.
bool inOrder(std::vector<std::string> const& all, std::vector<std::string> const& wanted) {
  auto at = all.begin();
  for (auto const& text : wanted) {
    at = std::find(at, all.end(), text);
    if (at == all.end()) return false;
    ++at;
  }
  return true;
}

TEST_F(MdsVtrTest, ThreeDevicesAreSynchronisedAndMonitored) {
  server->setValue("/dev1234/raw/mds/measure", std::int64_t{7});
  server->setValue("/dev1235/raw/mds/measure", std::int64_t{5});
  server->setValue("/dev1236/raw/mds/measure", std::int64_t{9});
  server->setValue("/dev1234/status/time", std::int64_t{1000});
  server->setValue("/dev1235/status/time", std::int64_t{5000});
  server->setValue("/dev1236/status/time", std::int64_t{3000});
  LogCapture log;
  auto& mds = started();
  ASSERT_TRUE(runUntil(mds, [&] { return mds.module->getInt("status") == 2; }, 300)) << message(mds);

  EXPECT_EQ(message(mds), "Synchronization done. Monitoring...");
  EXPECT_TRUE(inOrder(log.messages(), {"Wait until all devices are locked to external clock...",
                                       "Trigger line delay calibration...", "Measuring trigger line delay...",
                                       "Got delay of 7 for device 0", "Got delay of 5 for device 1",
                                       "Got delay of 9 for device 2", "Synchronizing slower clocks...",
                                       "Preparing to synchronize timestamps...", "Arming trigger...",
                                       "Synchronizing timestamps...", "Starting monitoring...",
                                       "Synchronization done. Monitoring..."}));
  EXPECT_EQ(groupInt("status"), 2);
  EXPECT_EQ(groupInt("locked"), 1);
  for (std::size_t i = 0; i < serials.size(); ++i) {
    EXPECT_EQ(deviceInt(serials[i], "raw/mds/index"), static_cast<std::int64_t>(i));
    EXPECT_EQ(deviceInt(serials[i], "system/extclk"), 1);
  }
  EXPECT_EQ(deviceInt("dev1234", "raw/mds/timestamp"), 5000 + vtrLead + 16);
  EXPECT_EQ(deviceInt("dev1235", "raw/mds/timestamp"), 5000 + vtrLead + 0);
  EXPECT_EQ(deviceInt("dev1236", "raw/mds/timestamp"), 5000 + vtrLead + 8);
  // The measured delays were applied (5 and 14), then replaced by those of the
  // timestamp preparation, which counts from the ring's other end.
  EXPECT_EQ(deviceInt("dev1234", "raw/mds/trigdelay"), 0);
  EXPECT_EQ(deviceInt("dev1235", "raw/mds/trigdelay"), 16);
  EXPECT_EQ(deviceInt("dev1236", "raw/mds/trigdelay"), 7);
  EXPECT_THAT(firmware->operations("dev1234"), ElementsAre(0, 2, 3, 5, 10, 11, 7, 9));
  EXPECT_THAT(firmware->operations("dev1235"), ElementsAre(0, 2, 3, 6, 10, 12, 8, 9));
  EXPECT_THAT(firmware->operations("dev1236"), ElementsAre(0, 2, 3, 6, 10, 12, 8, 9));

  // Monitoring holds while the clocks are locked and the timestamps agree.
  ASSERT_TRUE(mds.gate->step(30));
  EXPECT_EQ(mds.module->getInt("status"), 2);
  EXPECT_EQ(mds.module->state(), 3);

  server->setValue("/dev1235/system/extclk", std::int64_t{0});
  ASSERT_TRUE(runUntil(mds, [&] { return message(mds) == "Lost external clock with dev1235."; }, 30));
  ASSERT_TRUE(runUntil(mds, [&] { return mds.module->getInt("status") == -1; }, 5));
  EXPECT_EQ(mds.module->getInt("start"), 0);
  EXPECT_EQ(groupInt("locked"), 0);
  EXPECT_EQ(firmware->operations("dev1236").back(), 0);
}

TEST_F(MdsVtrTest, AMeasurementThatNeverCompletesTimesOutAfter52Checks) {
  firmware->setNeverCompletes("dev1235", 3);
  auto& mds = started();
  ASSERT_TRUE(runUntil(mds, [&] { return message(mds) == "Timeout during delay measurement."; }, 200))
      << message(mds);
  EXPECT_EQ(firmware->readyReadsSinceStart("dev1235"), 52);
  ASSERT_TRUE(runUntil(mds, [&] { return mds.module->getInt("status") == -1; }, 5));
  EXPECT_EQ(mds.module->getInt("start"), 0);
  EXPECT_EQ(groupInt("locked"), 0);
  EXPECT_EQ(groupInt("status"), -1);
  for (auto const& serial : serials) EXPECT_EQ(firmware->operations(serial).back(), 0) << serial;
}

TEST_F(MdsVtrTest, ADeviceThatNeverLocksIsNamed) {
  firmware->setNeverLocks("dev1236");
  auto& mds = started();
  auto const wanted =
      "Timeout during external lock wait. The following device(s) did not lock in time:\nDevice dev1236";
  ASSERT_TRUE(runUntil(mds, [&] { return message(mds) == wanted; }, 80)) << message(mds);
  ASSERT_TRUE(runUntil(mds, [&] { return mds.module->getInt("status") == -1; }, 5));
  EXPECT_EQ(mds.module->getInt("start"), 0);
}

TEST_F(MdsVtrTest, AFirmwareErrorEndsTheWait) {
  firmware->setErrorOn("dev1235", 2);
  auto& mds = started();
  ASSERT_TRUE(runUntil(mds, [&] { return mds.module->getInt("status") == -1; }, 80)) << message(mds);
  EXPECT_EQ(groupInt("locked"), 0);
  EXPECT_EQ(firmware->operations("dev1235").back(), 0);
}

TEST_F(MdsVtrTest, StartClearedDuringAWaitStopsTheDevices) {
  firmware->setNeverCompletes("dev1234", 5);
  auto& mds = started();
  ASSERT_TRUE(runUntil(mds, [&] { return message(mds) == "Synchronizing slower clocks..."; }, 80));
  mds.module->set("start", std::int64_t{0});
  ASSERT_TRUE(mds.gate->step());
  ASSERT_TRUE(runUntil(mds, [&] { return mds.module->state() == 0; }, 5));
  EXPECT_EQ(mds.module->getInt("status"), 0);
  EXPECT_EQ(groupInt("locked"), 0);
  for (auto const& serial : serials) EXPECT_EQ(firmware->operations(serial).back(), 0) << serial;
  // Osc phase sync is not a VTR operation: it is only reported.
  mds.module->set("phasesync", std::int64_t{1});
  ASSERT_TRUE(mds.gate->step());
  ASSERT_TRUE(runUntil(mds, [&] { return message(mds) == "Osc sync not supported on VTR."; }, 5));
}

// The device list changed while the strategy runs (here during the wait for
// the external clock, which asks for each device's family): the strategy goes
// on with fewer devices, while a device beyond those checked, or none at all,
// ends the synchronisation with a report instead of failing the module thread.
TEST_F(MdsVtrTest, ADeviceListChangedMidSynchronisation) {
  for (std::string const devices : {"dev1234,dev1235,dev1236,dev1235", "", "dev1234,dev1235"}) {
    SCOPED_TRACE(devices);
    TearDown();
    SetUp();
    firmware->setNeverLocks("dev1236");
    auto& mds = started();
    ASSERT_TRUE(mds.gate->step(3));
    EXPECT_EQ(message(mds), "Wait until all devices are locked to external clock...");
    mds.module->set("devices", devices);
    ASSERT_TRUE(mds.gate->step());
    if (devices == "dev1234,dev1235") {
      // Without the device that does not lock.
      ASSERT_TRUE(runUntil(mds, [&] { return mds.module->getInt("status") == 2; }, 300)) << message(mds);
      EXPECT_EQ(firmware->operations("dev1235").back(), 9);
    } else {
      EXPECT_EQ(message(mds), "Error: The device list changed during synchronization.");
      ASSERT_TRUE(runUntil(mds, [&] { return mds.module->getInt("status") == -1; }, 5));
      EXPECT_EQ(mds.module->getInt("start"), 0);
      EXPECT_EQ(groupInt("locked"), 0);
    }
    EXPECT_EQ(carrier.popException(), nullptr);
  }
}

// A device that leaves the server mid-synchronisation or while the group is
// monitored fails the module thread with the failed request, handed to the
// module's next caller. On its way out the round gives the group back (status
// -1, unlocked) and clears "start", so that another session can take the
// group, and the module reads as stopped on that error for every later reader.
TEST_F(MdsVtrTest, ADeviceGoneEndsTheThreadAndReleasesTheGroup) {
  for (bool const monitoring : {false, true}) {
    SCOPED_TRACE(monitoring ? "while monitoring" : "mid-synchronisation");
    TearDown();
    SetUp();
    if (!monitoring) firmware->setNeverCompletes("dev1236", 3);
    auto& mds = started();
    if (monitoring) {
      ASSERT_TRUE(runUntil(mds, [&] { return mds.module->getInt("status") == 2; }, 300)) << message(mds);
    } else {
      ASSERT_TRUE(reaches(mds, "Measuring trigger line delay...", 200)) << message(mds);
    }
    ASSERT_EQ(groupInt("locked"), 1);
    server->store().remove("/dev1236");
    mds.gate->allow(100);
    std::string error;
    ASSERT_TRUE(waitUntil("the carried error", [&] {
      if (auto carried = carrier.popException()) {
        try {
          std::rethrow_exception(carried);
        } catch (std::exception const& e) {
          error = e.what();
        }
      }
      return !error.empty();
    }));
    EXPECT_NE(error.find("dev1236"), std::string::npos) << error;
    EXPECT_EQ(groupInt("locked"), 0);
    EXPECT_EQ(groupInt("status"), -1);
    for (int read = 0; read < 3; ++read) {
      EXPECT_EQ(mds.module->getInt("status"), -1);
      EXPECT_EQ(mds.module->getInt("start"), 0);
      EXPECT_EQ(message(mds), "Error: " + error);
      EXPECT_TRUE(static_cast<CoreModule&>(*mds.module).finished());
    }

    // The group is free for the next module.
    auto& next = startedWith("dev1234,dev1235");
    EXPECT_NE(message(next), "Devices are synchronized by another session.");
    EXPECT_EQ(groupInt("locked"), 1);
    EXPECT_EQ(carrier.popException(), nullptr);
  }
}

}  // namespace
}  // namespace tolva::testing

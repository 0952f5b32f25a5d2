// The JV synchronisation strategy against the simulated firmware of two
// instruments: the wait for the sync signal and the pulse, the common
// timestamp and the reset, the 52 rounds until done, the board revision
// warning, monitoring of the armed state and the oscillator reset.

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "modules/mds/mds_fixture.h"
#include "modules/mds/mds_strategy_jv.h"
#include "sim/mds_firmware.h"

namespace tolva::testing {
namespace {

// Two seconds of ticks at the JV clock of 60 MHz.
constexpr std::int64_t jvLead = 120000000;

class MdsJvTest : public MdsTest {
 protected:
  void SetUp() override {
    startServer({device("dev2000", DeviceTypeCode::JVIA), device("dev2001", DeviceTypeCode::JVIA)});
    firmware = std::make_unique<sim::MdsFirmware>(server->store(), serials);
    server->setValue("/dev2000/raw/mds/timestamp", std::int64_t{5000});
    server->setValue("/dev2001/raw/mds/timestamp", std::int64_t{7000});
  }
  // Runs a synchronisation from its start to "Sync Done. Monitoring..." (and
  // whatever the revision check appends).
  Instance& synchronised() {
    auto& mds = startedWith("dev2000,dev2001");
    EXPECT_TRUE(runUntil(mds, [&] { return message(mds).rfind("Sync Done. Monitoring...", 0) == 0; }, 200))
        << message(mds);
    return mds;
  }

  std::vector<std::string> serials{"dev2000", "dev2001"};
  std::unique_ptr<sim::MdsFirmware> firmware;
};

TEST_F(MdsJvTest, TwoDevicesAreSynchronisedOnThePulse) {
  firmware->setSyncSignal("dev2001", false);
  auto& mds = startedWith("dev2000,dev2001");
  ASSERT_TRUE(mds.gate->step());
  EXPECT_EQ(message(mds), "Waiting for sync pulse on all devices.");
  for (auto const& serial : serials) {
    SCOPED_TRACE(serial);
    EXPECT_EQ(deviceInt(serial, "raw/mds/enable"), 1);
    EXPECT_EQ(deviceInt(serial, "raw/mds/source"), 1);
    EXPECT_EQ(deviceInt(serial, "raw/mds/epsilonlow"), 15);
    EXPECT_EQ(deviceInt(serial, "raw/mds/epsilonhigh"), 15);
  }
  EXPECT_EQ(deviceInt("dev2000", "raw/mds/drive"), 1);
  EXPECT_EQ(deviceInt("dev2001", "raw/mds/drive"), 0);
  EXPECT_EQ(deviceInt("dev2000", "system/extclk"), 0);
  EXPECT_EQ(deviceInt("dev2001", "system/extclk"), 1);

  // Without the signal on one device the wait goes on, without limit.
  ASSERT_TRUE(mds.gate->step(60));
  EXPECT_EQ(message(mds), "Waiting for sync pulse on all devices.");
  EXPECT_EQ(firmware->timestampSubscriptions("dev2000"), 0);
  EXPECT_EQ(mds.module->state(), 1);

  firmware->setSyncSignal("dev2001", true);
  ASSERT_TRUE(mds.gate->step());
  EXPECT_EQ(message(mds), "Waiting for pulse to start sync.");
  EXPECT_EQ(firmware->timestampSubscriptions("dev2000"), 1);
  ASSERT_TRUE(reaches(mds, "Waiting for synchronization to complete.", 50));
  // Two seconds after the larger timestamp read before the pulse, on both.
  for (auto const& serial : serials) {
    SCOPED_TRACE(serial);
    EXPECT_EQ(deviceInt(serial, "raw/mds/dspreset"), 1);
    EXPECT_EQ(deviceInt(serial, "raw/mds/timestamp"), 7000 + jvLead);
    EXPECT_EQ(deviceInt(serial, "status/time"), 7000 + jvLead);
  }
  ASSERT_TRUE(mds.gate->step(51));
  EXPECT_EQ(message(mds), "Waiting for synchronization to complete.");
  ASSERT_TRUE(mds.gate->step());
  EXPECT_EQ(message(mds), "Sync Done. Monitoring...");
  ASSERT_TRUE(mds.gate->step());
  EXPECT_EQ(mds.module->getInt("status"), 2);

  // The oscillator reset: every bit of the mask, as a positive value.
  mds.module->set("phasesync", std::int64_t{1});
  ASSERT_TRUE(mds.gate->step());
  for (auto const& serial : serials) {
    SCOPED_TRACE(serial);
    EXPECT_EQ(deviceInt(serial, "raw/mds/oscresetmask"), 4294967295);
    EXPECT_EQ(deviceInt(serial, "raw/mds/oscreset"), 1);
  }
  EXPECT_EQ(mds.module->getInt("phasesync"), 0);

  // A device that is no longer armed ends the monitoring.
  server->setValue("/dev2001/raw/mds/armed", std::int64_t{0});
  ASSERT_TRUE(reaches(mds, "Device dev2001 not able to synchronize.", 30));
  ASSERT_TRUE(runUntil(mds, [&] { return mds.module->getInt("status") == -1; }, 5));
  EXPECT_EQ(mds.module->getInt("start"), 0);
  EXPECT_EQ(groupInt("locked"), 0);
  for (auto const& serial : serials) {
    SCOPED_TRACE(serial);
    EXPECT_EQ(deviceInt(serial, "raw/mds/enable"), 0);
    EXPECT_EQ(deviceInt(serial, "raw/mds/source"), 0);
    EXPECT_EQ(deviceInt(serial, "raw/mds/drive"), 0);
  }
}

// Start cleared while the strategy waits for the pulse: the devices are
// released and the subscription of the pulse dropped, so that nothing of this
// attempt reaches the next one, which then runs to the end.
TEST_F(MdsJvTest, AStopWhileWaitingForThePulseDropsItsSubscription) {
  firmware->setSendsPulse("dev2000", false);
  auto& mds = startedWith("dev2000,dev2001");
  ASSERT_TRUE(reaches(mds, "Waiting for pulse to start sync.", 5));
  ASSERT_TRUE(mds.gate->step(20));
  EXPECT_EQ(message(mds), "Waiting for pulse to start sync.");
  EXPECT_TRUE(server->store().hasSubscribers("/dev2000/raw/mds/timestamp"));

  mds.module->set("start", std::int64_t{0});
  ASSERT_TRUE(mds.gate->step());
  EXPECT_EQ(mds.module->state(), 0);
  EXPECT_EQ(mds.module->getInt("status"), 0);
  EXPECT_EQ(groupInt("locked"), 0);
  EXPECT_FALSE(server->store().hasSubscribers("/dev2000/raw/mds/timestamp"));
  for (auto const& serial : serials) {
    SCOPED_TRACE(serial);
    EXPECT_EQ(deviceInt(serial, "raw/mds/enable"), 0);
    EXPECT_EQ(deviceInt(serial, "raw/mds/drive"), 0);
  }

  firmware->setSendsPulse("dev2000", true);
  mds.module->set("start", std::int64_t{1});
  ASSERT_TRUE(mds.gate->step());
  ASSERT_TRUE(runUntil(mds, [&] { return mds.module->getInt("status") == 2; }, 200)) << message(mds);
  EXPECT_EQ(firmware->timestampSubscriptions("dev2000"), 2);
  EXPECT_EQ(deviceInt("dev2001", "raw/mds/timestamp"), 7000 + jvLead);
}

// The warning on older boards is given only when the revisions differ.
TEST_F(MdsJvTest, OlderBoardsAmongNewerOnesAreWarnedOf) {
  std::string const warning =
      "\nWarning: found 1 out of 2 devices with hardware revision < 1.4. Degraded precision is expected.";
  struct Case {
    char const* first;
    char const* second;
    bool warned;
  };
  for (auto const& c : {Case{"1.3", "1.4", true}, Case{"1.3", "1.3", false}, Case{"2.0", "1.4", false},
                        Case{"rev B", "1.4", true}}) {
    SCOPED_TRACE(std::string(c.first) + " " + c.second);
    TearDown();
    SetUp();
    server->setValue("/dev2000/system/boardrevisions/0", std::string(c.first));
    server->setValue("/dev2001/system/boardrevisions/0", std::string(c.second));
    auto& mds = synchronised();
    EXPECT_EQ(message(mds), "Sync Done. Monitoring..." + (c.warned ? warning : std::string()));
    ASSERT_TRUE(mds.gate->step());
    EXPECT_EQ(mds.module->getInt("status"), 2);
  }
}

TEST(MdsJvRevision, OnlyTwoDecimalNumbersAreARevision) {
  struct Case {
    char const* text;
    std::pair<int, int> parsed;
  };
  for (auto const& c : {Case{"1.4", {1, 4}}, Case{"1..3", {1, 3}}, Case{"2.0.7", {2, 0}}, Case{"1", {-1, -1}},
                        Case{"", {-1, -1}}, Case{"1.4b", {-1, -1}}, Case{" 1.4", {-1, -1}}, Case{"x.4", {-1, -1}},
                        Case{"1.", {-1, -1}}, Case{"99999999999.1", {-1, -1}}}) {
    EXPECT_EQ(MultiDeviceSyncStrategyJV::parseRevision(c.text), c.parsed) << c.text;
  }
}

}  // namespace
}  // namespace tolva::testing

// The KX4 synchronisation strategy against the simulated firmware of two
// instruments: the one-round synchronisation with its sync time, monitoring
// with a drift within and past the limit, and the oscillator request.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "modules/mds/mds_fixture.h"
#include "sim/mds_firmware.h"

namespace tolva::testing {
namespace {

class MdsKx4Test : public MdsTest {
 protected:
  void SetUp() override {
    startServer({device("dev3001", DeviceTypeCode::KX4LI), device("dev3002", DeviceTypeCode::KX4LI)});
    firmware = std::make_unique<sim::MdsFirmware>(server->store(), serials);
    // A millisecond per tick, so that the times below read as seconds.
    for (auto const& serial : serials) server->setValue("/" + serial + "/system/properties/timebase", 0.001);
    server->setValue("/dev3001/status/time", std::int64_t{1000});
    server->setValue("/dev3002/status/time", std::int64_t{3000});
  }
  double deviceDouble(std::string const& serial, std::string const& leaf) {
    return session->getDouble("/" + serial + "/" + leaf);
  }

  std::vector<std::string> serials{"dev3001", "dev3002"};
  std::unique_ptr<sim::MdsFirmware> firmware;
};

TEST_F(MdsKx4Test, TwoDevicesAreSynchronisedInOneRound) {
  auto& mds = startedWith("dev3001,dev3002");
  EXPECT_EQ(message(mds), "Starting Multi-Device Sync.");
  ASSERT_TRUE(mds.gate->step());
  EXPECT_EQ(message(mds), "Sync Done. Monitoring...");
  EXPECT_EQ(mds.module->state(), 3);
  // One second after the later device time (3.0 s) on both; only the second
  // device takes the external clock and the sync.
  EXPECT_EQ(deviceDouble("dev3001", "system/synctime"), 4.0);
  EXPECT_EQ(deviceDouble("dev3002", "system/synctime"), 4.0);
  EXPECT_EQ(deviceInt("dev3001", "system/extclk"), 0);
  EXPECT_EQ(deviceInt("dev3002", "system/extclk"), 1);
  EXPECT_EQ(deviceInt("dev3001", "system/syncenable"), 0);
  EXPECT_EQ(deviceInt("dev3002", "system/syncenable"), 1);
  EXPECT_EQ(deviceInt("dev3001", "system/syncreset"), 0);
  EXPECT_EQ(deviceInt("dev3001", "status/time"), 4000);
  EXPECT_EQ(deviceInt("dev3002", "status/time"), 4000);
  // The first check comes in the next round.
  ASSERT_TRUE(mds.gate->step());
  EXPECT_EQ(mds.module->getInt("status"), 2);
  EXPECT_EQ(groupInt("status"), 2);

  // Nothing to do for the oscillators: reported, no device written.
  mds.module->set("phasesync", std::int64_t{1});
  ASSERT_TRUE(mds.gate->step());
  EXPECT_EQ(message(mds), "Osc sync not supported on KX4.");
  EXPECT_EQ(mds.module->getInt("phasesync"), 0);
  EXPECT_EQ(deviceDouble("dev3002", "system/synctime"), 4.0);
  EXPECT_EQ(mds.module->state(), 3);
}

// The second device runs ahead after the synchronisation: 0.05 s is within
// the 0.1 s that neighbours may differ by, 0.15 s is not.
TEST_F(MdsKx4Test, MonitoringToleratesADriftUpToATenthOfASecond) {
  struct Case {
    std::int64_t driftTicks;
    bool holds;
  };
  for (auto const& c : {Case{50, true}, Case{150, false}}) {
    SCOPED_TRACE(c.driftTicks);
    TearDown();
    SetUp();
    firmware->setDrift("dev3002", c.driftTicks);
    auto& mds = startedWith("dev3001,dev3002");
    ASSERT_TRUE(mds.gate->step(2));
    EXPECT_EQ(deviceInt("dev3002", "status/time"), 4000 + c.driftTicks);
    if (c.holds) {
      EXPECT_EQ(mds.module->getInt("status"), 2);
      // Three more checks, 21 rounds apart.
      ASSERT_TRUE(mds.gate->step(63));
      EXPECT_EQ(mds.module->getInt("status"), 2);
      EXPECT_EQ(message(mds), "Sync Done. Monitoring...");
      EXPECT_EQ(mds.module->state(), 3);
    } else {
      EXPECT_EQ(message(mds), "Timestamp mismatch detected (0.150000). ");
      EXPECT_EQ(mds.module->state(), 2);
      ASSERT_TRUE(mds.gate->step());
      EXPECT_EQ(mds.module->getInt("status"), -1);
      EXPECT_EQ(groupInt("status"), -1);
      EXPECT_EQ(mds.module->getInt("start"), 0);
      EXPECT_EQ(groupInt("locked"), 0);
    }
  }
}

}  // namespace
}  // namespace tolva::testing

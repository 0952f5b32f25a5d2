// The TQAWG synchronisation strategy against the simulated firmware of four
// instruments: the chain found on the trigger lines, the delays and
// timestamps, the reference clock wait, the connectivity faults and the
// oscillator phase link.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "modules/mds/mds_fixture.h"
#include "sim/mds_firmware.h"

namespace tolva::testing {
namespace {

using ::testing::ElementsAre;

// Runs the real TQAWG strategy against a simulated firmware whose cabling, delays and faults each
// test sets before starting the module. The strategy first sends pulses to find out which device
// feeds which, then calibrates, sets timestamps and monitors, using the order found rather than
// the order listed. Tests advance the module until a message or status appears within a limit,
// then read the device nodes and the operations the firmware recorded. Cabling and faults belong
// to one firmware object, so they must be set again after each new SetUp.
constexpr std::int64_t tqawgLead = 137438953472;  // 2^37 ticks

class MdsTqawgTest : public MdsTest {
 protected:
  // The server has to run first, since the firmware works on its store. Some tests call TearDown
  // and SetUp again in their body; both objects are then replaced and the settings start afresh.
  void SetUp() override {
    std::vector<sim::DeviceSpec> specs;
    for (auto const& serial : serials) specs.push_back(device(serial, DeviceTypeCode::TQAWG8));
    startServer(specs);
    firmware = std::make_unique<sim::MdsFirmware>(server->store(), serials);
    firmware->setReadsUntilReady(1);
    for (auto const& serial : serials) server->setValue("/" + serial + "/status/time", std::int64_t{2000});
  }
  Instance& started(std::string const& devices = "dev8001,dev8002,dev8003,dev8004") { return startedWith(devices); }
  // First → third → second → fourth → first.
  void cableCrossed() { firmware->setCableRing({"dev8001", "dev8003", "dev8002", "dev8004"}); }

  // This is the order in which devices are listed to the module; the crossed cabling differs from
  // it on purpose in the second and third place.
  std::vector<std::string> serials{"dev8001", "dev8002", "dev8003", "dev8004"};
  std::unique_ptr<sim::MdsFirmware> firmware;
};

TEST_F(MdsTqawgTest, TheChainFoundOrdersTheDevices) {
  cableCrossed();
  // The measured delays rise along the cable, not along the serial numbers, so that delays
  // assigned in list order would give different trigger delays below.
  server->setValue("/dev8001/raw/mds/measure", std::int64_t{10});
  server->setValue("/dev8003/raw/mds/measure", std::int64_t{20});
  server->setValue("/dev8002/raw/mds/measure", std::int64_t{30});
  server->setValue("/dev8004/raw/mds/measure", std::int64_t{40});
  auto& mds = started();
  ASSERT_TRUE(runUntil(mds, [&] { return mds.module->getInt("status") == 2; }, 300)) << message(mds);
  EXPECT_EQ(message(mds), "Synchronization done. Monitoring...");

  EXPECT_EQ(deviceInt("dev8001", "raw/mds/index"), 0);
  EXPECT_EQ(deviceInt("dev8003", "raw/mds/index"), 1);
  EXPECT_EQ(deviceInt("dev8002", "raw/mds/index"), 2);
  EXPECT_EQ(deviceInt("dev8004", "raw/mds/index"), 3);
  // The order in which devices receive an operation also follows the chain, for the first
  // operation after the search as well as for the last.
  EXPECT_THAT(firmware->devicesGiven(2), ElementsAre("dev8001", "dev8003", "dev8002", "dev8004"));
  EXPECT_THAT(firmware->devicesGiven(9), ElementsAre("dev8001", "dev8003", "dev8002", "dev8004"));
  // Chain delays 10, 20, 30, 40 (total 100): device k gets the total less the
  // delays of devices 1 .. k, plus 3333 per remaining position.
  EXPECT_EQ(deviceInt("dev8001", "raw/mds/trigdelay"), 0);
  // In numbers: 100 - 20 = 80 and 9999 give 10079; 100 - 20 - 30 = 50 and 6666 give 6716; 100 - 20
  // - 30 - 40 = 10 and 3333 give 3343. The first device starts the pulse and gets 0.
  EXPECT_EQ(deviceInt("dev8003", "raw/mds/trigdelay"), 80 + 3 * 3333);
  EXPECT_EQ(deviceInt("dev8002", "raw/mds/trigdelay"), 50 + 2 * 3333);
  EXPECT_EQ(deviceInt("dev8004", "raw/mds/trigdelay"), 10 + 1 * 3333);
  for (auto const& serial : serials) {
    // All devices stood at 2000, so the common timestamp is that time plus the lead, and the
    // device clocks must have taken it over.
    EXPECT_EQ(deviceInt(serial, "raw/system/mds/timestamp"), 2000 + tqawgLead) << serial;
    EXPECT_EQ(deviceInt(serial, "status/time"), 2000 + tqawgLead) << serial;
    EXPECT_EQ(deviceInt(serial, "raw/system/mds/mode"), 1) << serial;
    EXPECT_EQ(deviceInt(serial, "system/clocks/referenceclock/source"), 1) << serial;
  }
  // The leading 17s are the connectivity test. Codes 10, 11 and 9 are those the module's shared
  // operations write to prepare, arm and finalise, with 11 reserved for the first device.
  EXPECT_THAT(firmware->operations("dev8001"), ElementsAre(17, 17, 17, 2, 3, 10, 11, 7, 9));

  // Oscillator link while monitoring: every device got the pulse.
  mds.module->set("phasesync", std::int64_t{1});
  ASSERT_TRUE(mds.gate->step());
  ASSERT_TRUE(reaches(mds, "Osc phase sync done.\nMonitoring...", 5));
  auto const linked = firmware->operations("dev8003");
  // Stepping back from end() is only valid with enough elements, so a shorter list must stop the
  // test here.
  ASSERT_GE(linked.size(), 2u);
  EXPECT_THAT(std::vector<std::int64_t>(linked.end() - 2, linked.end()), ElementsAre(14, 9));

  // One device misses the next pulse: the link is abandoned, then monitoring resumes.
  firmware->setMissesSyncPulse("dev8002");
  mds.module->set("phasesync", std::int64_t{1});
  ASSERT_TRUE(mds.gate->step());
  ASSERT_TRUE(reaches(mds, "Not all devices received sync. pulse, review cabling and retry!\nMonitoring...", 5));
  for (auto const& serial : serials) {
    auto const ops = firmware->operations(serial);
    ASSERT_GE(ops.size(), 3u);
    // The first device sends the pulse with 15 and the others wait for it with 14. After the miss
    // all of them, not just dev8002, get 18 and then return to 9.
    EXPECT_THAT(std::vector<std::int64_t>(ops.end() - 3, ops.end()),
                ElementsAre(serial == "dev8001" ? 15 : 14, 18, 9))
        << serial;
  }
  // A failed oscillator link does not undo the synchronisation: the status stays 2.
  EXPECT_EQ(mds.module->getInt("status"), 2);

  // A lost reference clock ends monitoring.
  server->setValue("/dev8004/system/clocks/referenceclock/source", std::int64_t{0});
  // Monitoring checks are 21 rounds apart, so the limit of 30 is sure to include one.
  ASSERT_TRUE(reaches(mds, "Lost external clock with dev8004.", 30));
  ASSERT_TRUE(runUntil(mds, [&] { return mds.module->getInt("status") == -1; }, 5));
  EXPECT_EQ(deviceInt("dev8001", "raw/system/mds/mode"), 0);
}

TEST_F(MdsTqawgTest, ConnectivityFaultsAreReported) {
  struct Case {
    char const* name;
    std::function<void(sim::MdsFirmware&)> cable;
    char const* report;
  };
  std::vector<Case> const cases{
      {"no cable", [](sim::MdsFirmware&) {}, "Error: Check if devices are correctly connected! (no activity found)"},
      {"one pulse seen twice",
       [](sim::MdsFirmware& f) { f.setCable("dev8001", {"dev8002", "dev8003"}); },
       "Error: Check if devices are correctly connected! (activity found at more than 1 device)"},
      {"a device reached twice",
       [](sim::MdsFirmware& f) {
         // The pulse comes back to dev8001 when only two of the four devices have been found, so
         // the chain can never reach the rest.
         f.setCable("dev8001", {"dev8002"});
         f.setCable("dev8002", {"dev8001"});
       },
       "Error: Check if devices are correctly connected! (device dev8001 found twice)"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // The test framework has already called SetUp once and will call TearDown at the end, so
    // tearing down first keeps the calls paired in each pass.
    TearDown();
    SetUp();
    c.cable(*firmware);
    auto& mds = started();
    ASSERT_TRUE(reaches(mds, c.report, 20)) << message(mds);
    ASSERT_TRUE(runUntil(mds, [&] { return mds.module->getInt("status") == -1; }, 5));
    EXPECT_EQ(groupInt("locked"), 0);
    // A failed search must not leave chain positions on the devices.
    for (auto const& serial : serials) EXPECT_EQ(deviceInt(serial, "raw/mds/index"), 0) << serial;
  }
}

TEST_F(MdsTqawgTest, TheClosingCheckNeedsTheLoopClosed) {
  // Three devices chained first → second → third, the third's cable back to
  // the second: the chain is found, the closing pulse reaches the wrong device.
  firmware->setCable("dev8001", {"dev8002"});
  firmware->setCable("dev8002", {"dev8003"});
  firmware->setCable("dev8003", {"dev8002"});
  // Only three devices are listed, so all are found before the third one's pulse reaches dev8002.
  // The repeat is therefore reported as an open loop and not as a device found twice.
  auto& mds = started("dev8001,dev8002,dev8003");
  ASSERT_TRUE(reaches(mds, "Error: Check if devices are correctly connected! (loop not closed)", 20))
      << message(mds);
}

TEST_F(MdsTqawgTest, TheReferenceClockMayBeBusyFor100Reads) {
  cableCrossed();
  firmware->setReferenceBusyReads("dev8001", 100);
  auto& mds = started();
  // The limit here is higher than in the other full runs, to leave room for the busy reads.
  ASSERT_TRUE(runUntil(mds, [&] { return mds.module->getInt("status") == 2; }, 400)) << message(mds);

  TearDown();
  SetUp();
  cableCrossed();
  // One read more than the case above is past the limit, and the first device's clock source is
  // left at 0.
  firmware->setReferenceBusyReads("dev8001", 101);
  auto& late = started();
  ASSERT_TRUE(reaches(late, "Timeout while waiting for extclock to be ready.", 400)) << message(late);
  ASSERT_TRUE(runUntil(late, [&] { return late.module->getInt("status") == -1; }, 5));
  EXPECT_EQ(deviceInt("dev8001", "system/clocks/referenceclock/source"), 0);
}

TEST_F(MdsTqawgTest, PhaseSyncWhileNotMonitoringChangesNothing) {
  cableCrossed();
  // Operation 2 never finishes on dev8004, which holds the synchronisation in the calibration, a
  // point where it is running but not yet monitoring.
  firmware->setNeverCompletes("dev8004", 2);
  auto& mds = started();
  ASSERT_TRUE(reaches(mds, "Trigger line delay calibration...", 300)) << message(mds);
  // A copy taken before the request; an equal list afterwards shows that no operation was started.
  auto const before = firmware->operations("dev8001");
  mds.module->set("phasesync", std::int64_t{1});
  ASSERT_TRUE(mds.gate->step());
  ASSERT_TRUE(reaches(mds, "Not all devices were ready for oscillator linking, stopped\n", 5));
  EXPECT_EQ(firmware->operations("dev8001"), before);
  EXPECT_EQ(mds.module->getInt("phasesync"), 0);
}

// A stop while the strategy waits for a busy reference clock ends the wait at
// once (without it the wait would run its 101 polls to the time-out); a new
// start takes the step up again.
TEST_F(MdsTqawgTest, AStopEndsTheReferenceClockWaitAndAStartResumesIt) {
  cableCrossed();
  // Far more busy reads than the wait allows, so the clock cannot become ready and end the wait by
  // itself.
  firmware->setReferenceBusyReads("dev8001", 1000000);
  auto& mds = started();
  ASSERT_TRUE(mds.gate->step(3));
  mds.module->stop();
  // The message is still that of the wait and the state still 1, so the stop was taken neither as
  // a time-out nor as an error, and the later start can go on from there.
  EXPECT_EQ(message(mds), "Wait until all devices are locked to external clock...");
  EXPECT_EQ(mds.module->state(), 1);
  EXPECT_EQ(deviceInt("dev8001", "system/clocks/referenceclock/source"), 0);

  firmware->setReferenceBusyReads("dev8001", 0);
  mds.module->start();
  ASSERT_TRUE(runUntil(mds, [&] { return mds.module->getInt("status") == 2; }, 400)) << message(mds);
  EXPECT_EQ(deviceInt("dev8001", "system/clocks/referenceclock/source"), 1);
  EXPECT_EQ(deviceInt("dev8003", "raw/mds/index"), 1);
}

}  // namespace
}  // namespace tolva::testing

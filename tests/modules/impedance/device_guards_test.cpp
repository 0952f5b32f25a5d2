// The guards that change an analyzer's settings for one compensation measurement and put them back, against
// the simulated JVIA.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors/client_exceptions.h"
#include "connection/additional_session_config.h"
#include "modules/impedance/device_guards.h"
#include "session/client_session.h"
#include "sim/sim_server.h"
#include "support/failure_of.h"
#include "support/log_capture.h"

namespace tolva::detail {
namespace {

struct DeviceGuards : ::testing::Test {
  static sim::SimOptions options() {
    sim::SimOptions o;
    o.devices.push_back(sim::parseDeviceSpec("dev7000:JVIA"));
    return o;
  }
  DeviceGuards() { session.connect(); }
  std::int64_t integer(std::string const& path) { return session.getInt(NodePath("/dev7000/" + path)); }
  double real(std::string const& path) { return session.getDouble(NodePath("/dev7000/" + path)); }

  sim::SimServer server{options()};
  sim::SimPorts ports = server.start();
  ClientSession session{"127.0.0.1", ports.binmsg, QX_API_VERSION_6, AdditionalSessionConfig{}};
};

TEST_F(DeviceGuards, TheVoltageInputIsOffWhileHeldOnJvOnly) {
  {
    DisableInputVoltage guard(DeviceFamily::JV, "dev7000", session);
    EXPECT_EQ(integer("sigins/0/on"), 0);
  }
  EXPECT_EQ(integer("sigins/0/on"), 1);
  session.setInt(NodePath("/dev7000/sigins/0/on"), 0);
  { DisableInputVoltage inert(DeviceFamily::KX4, "dev7000", session); }
  EXPECT_EQ(integer("sigins/0/on"), 0);  // neither written nor restored
}

TEST_F(DeviceGuards, TwoTerminalModeIsReleasedIntoFourTerminalMode) {
  session.setInt(NodePath("/dev7000/imps/0/mode"), 1);
  {
    Set2TMode guard("dev7000", session);
    EXPECT_EQ(integer("imps/0/mode"), 1);
  }
  EXPECT_EQ(integer("imps/0/mode"), 0);
}

TEST_F(DeviceGuards, ManualCurrentRangeTurnsOnlyTheUnitsRangingBackOn) {
  {
    SetCurrentManualVoltageAuto guard("dev7000", session);
    EXPECT_EQ(integer("imps/0/auto/inputrange"), 0);
  }
  EXPECT_EQ(integer("imps/0/auto/inputrange"), 1);
}

TEST_F(DeviceGuards, OpenLimitsAreWrittenAndTheSavedOnesRestored) {
  session.setDouble(NodePath("/dev7000/raw/impedance/calib/freqlimit4T/1/freq"), 750000.0);
  session.setDouble(NodePath("/dev7000/raw/impedance/calib/freqlimit2T/5/range"), 3e-7);
  std::vector<double> before;
  for (char const* terminals : {"freqlimit4T", "freqlimit2T"}) {
    for (int i = 0; i < 8; ++i) {
      for (char const* leaf : {"range", "freq"}) {
        before.push_back(real("system/impedance/" + std::string(terminals) + "/" + std::to_string(i) + "/" + leaf));
      }
    }
  }
  {
    SetOpenFreqLimits guard("dev7000", session);
    EXPECT_EQ(real("raw/impedance/calib/freqlimit2T/3/freq"), 2000.0);
    EXPECT_EQ(real("raw/impedance/calib/freqlimit2T/3/range"), 1e-5);
    EXPECT_EQ(real("raw/impedance/calib/freqlimit4T/3/freq"), 0.0);
    EXPECT_EQ(real("raw/impedance/calib/freqlimit4T/1/freq"), 300000.0);
    EXPECT_EQ(real("raw/impedance/calib/freqlimit2T/5/range"), 0.0);
  }
  std::vector<double> after;
  for (char const* terminals : {"freqlimit4T", "freqlimit2T"}) {
    for (int i = 0; i < 8; ++i) {
      for (char const* leaf : {"range", "freq"}) {
        after.push_back(real("raw/impedance/calib/" + std::string(terminals) + "/" + std::to_string(i) + "/" + leaf));
      }
    }
  }
  EXPECT_EQ(after, before);
}

TEST_F(DeviceGuards, AFailingRestoreIsLoggedAndSwallowed) {
  testing::LogCapture log;
  {
    SetOpenFreqLimits guard("dev7000", session);
    server.stop();
  }
  bool warned = false;
  for (auto const& m : log.messages()) warned = warned || m == "SetOpenFreqLimits: Could not restore original Frequency Limits to nodes.";
  EXPECT_TRUE(warned);
  // A firmware without limit tables: the guard cannot save them, and throws before it writes anything.
  sim::SimServer other{options()};
  auto const otherPorts = other.start();
  other.removeImpedanceFrequencyLimits("dev7000");
  ClientSession second{"127.0.0.1", otherPorts.binmsg, QX_API_VERSION_6, AdditionalSessionConfig{}};
  second.connect();
  EXPECT_EQ(testing::failureOfType<ApiNotFoundException>([&] { SetOpenFreqLimits("dev7000", second); }),
            "QXAPINotFoundException with status code: 16387 - Value or node not found. Extended information: Path "
            "'/dev7000/system/impedance/freqlimit4t/0/range'.");
}

}  // namespace
}  // namespace tolva::detail

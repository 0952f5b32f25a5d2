// The impedance module's parameters and their change handlers, and the set-up by device family, against the
// simulated JVIA and KX4LI.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/errors/exception.h"
#include "modules/factory/module_factory.h"
#include "modules/impedance/impedance_fixture.h"
#include "support/capi_module_fixture.h"
#include "tolva/qxapi.h"

namespace tolva::testing {
namespace {

// Checks how an impedance module's parameters act on one another and what the choice of a device
// puts into its working state. Tests that start the module set parameters as a client would and
// compare the getters with the struct reached through Inspect. Tests that leave it unstarted write
// that struct or run the device handler on their own thread. Where the instrument itself has to
// change, the tests use the second session, setup, or the simulated server's store, and a running
// module has to notice the change in a later pass, so those checks wait.
struct ImpedanceModuleTest : ImpedanceFixture {
  // A running module on dev7000, executed so that its passes publish "message" and "status".
  std::shared_ptr<ImpedanceModule> runningOnJv() {
    auto module = startModule();
    module->set("device", std::string("dev7000"));
    module->execute();
    return module;
  }
  // Waits for a pass after the sets so far, then for "message" to read `text`.
  static ::testing::AssertionResult messageIs(ImpedanceModule& module, std::string const& text) {
    // Yielding between looks is enough here: the text depends on the module's own passes, not on
    // the instrument's clock, so nothing has to be advanced.
    return waitUntil("the message \"" + text + "\"", [&] { return module.getString("message") == text; },
                     [] { std::this_thread::yield(); });
  }
};

TEST_F(ImpedanceModuleTest, TheParametersStartAtTheirDefaultsWhileTheModuleWorksWithItsOwnValues) {
  auto module = startModule();
  EXPECT_EQ(module->getDouble("freq/start"), 0.0);
  EXPECT_EQ(module->getDouble("freq/stop"), 0.0);
  EXPECT_EQ(module->getInt("freq/samplecount"), 201);
  EXPECT_EQ(module->getDouble("loads/2/c"), 6.57e-15);
  EXPECT_EQ(module->getInt("validation"), 1);
  EXPECT_EQ(module->getString("directory"), "/tmp");
  // The struct is compared with the parameters before a device is chosen: 21 points stand against
  // the parameter's 201, and load 2 has no capacitance against 6.57e-15.
  auto& p = Inspect::params(*module);
  EXPECT_EQ(p.frequencyStart, 1000.0);
  EXPECT_EQ(p.frequencyStop, 10000.0);
  EXPECT_EQ(p.sampleCount, 21);
  EXPECT_EQ(p.loads[2].second, 0.0);
  // A JV device makes them agree: 80 Hz up to the instrument's maximum of 5 MHz, 201 points.
  module->set("device", std::string("dev7000"));
  EXPECT_EQ(module->getDouble("freq/start"), 80.0);
  EXPECT_EQ(module->getDouble("freq/stop"), 5e6);
  EXPECT_EQ(p.frequencyStart, 80.0);
  EXPECT_EQ(p.frequencyStop, 5e6);
  EXPECT_EQ(p.sampleCount, 201);
  // Read-only results and the documented leaf the module does not have.
  EXPECT_THROW(module->set("status", std::int64_t{3}), Exception);
  EXPECT_THROW(module->set("openstep", std::int64_t{1}), Exception);
}

TEST_F(ImpedanceModuleTest, MoreThan1500PointsAreCutTo1500WithAMessage) {
  auto module = runningOnJv();
  // The limit is inclusive: 1500 leaves the message empty, and 1501 is the first count to be cut,
  // in the parameter and in the working struct alike.
  module->set("freq/samplecount", std::int64_t{1500});
  ASSERT_TRUE(messageIs(*module, ""));
  EXPECT_EQ(module->getInt("freq/samplecount"), 1500);
  module->set("freq/samplecount", std::int64_t{1501});
  ASSERT_TRUE(messageIs(*module, "Maximum 1500 points are allowed for the user compensation."));
  EXPECT_EQ(module->getInt("freq/samplecount"), 1500);
  EXPECT_EQ(Inspect::params(*module).sampleCount, 1500);
}

TEST_F(ImpedanceModuleTest, AStopFrequencyAboveTheMaximumIsKeptWithAMessage) {
  auto module = runningOnJv();
  module->set("freq/stop", 2e7);
  ASSERT_TRUE(messageIs(*module, "Please choose a stop frequency below 5 MHz."));
  // Unlike the point count, the frequency is not cut: the getter still returns the 20 MHz that was
  // asked for, and the message alone tells the user.
  EXPECT_EQ(module->getDouble("freq/stop"), 2e7);
}

TEST_F(ImpedanceModuleTest, TheInternalModeSetsTheLoadCapacitancesAndLeavingItClearsThem) {
  auto module = startModule();
  auto capacitances = [&] {
    std::vector<double> out;
    for (char const* leaf : {"loads/0/c", "loads/1/c", "loads/2/c", "loads/3/c"}) out.push_back(module->getDouble(leaf));
    return out;
  };
  // A capacitance of the user's own, so that the next two modes can be told apart: mode 7 leaves
  // it alone, mode 16 overwrites it with 0.
  module->set("loads/0/c", 1e-12);
  module->set("mode", std::int64_t{7});
  EXPECT_EQ(capacitances(), (std::vector<double>{1e-12, 6.57e-15, 6.57e-15, 6.57e-15}));  // between two others
  module->set("mode", std::int64_t{16});
  EXPECT_EQ(capacitances(), (std::vector<double>{0, 6.57e-15, 6.57e-15, 6.57e-15}));
  // The expected status has one bit per step: 13 is 1 + 4 + 8, so steps 0, 2 and 3 are expected
  // and step 1 is not.
  EXPECT_EQ(module->getInt("expectedstatus"), 13);
  EXPECT_EQ(module->getInt("step"), 0);
  module->set("mode", std::int64_t{3});
  // Leaving mode 16 clears the three values it had set, in the parameters and, as the next check
  // shows for load 1, in the struct.
  EXPECT_EQ(capacitances(), (std::vector<double>{0, 0, 0, 0}));
  EXPECT_EQ(Inspect::params(*module).loads[1].second, 0.0);
}

TEST_F(ImpedanceModuleTest, ModeStepAndPrecisionTakeTheirDocumentedKeywords) {
  auto module = startModule();
  module->set("mode", std::string("short_open"));
  EXPECT_EQ(module->getInt("mode"), 3);
  EXPECT_EQ(module->getInt("expectedstatus"), 3);
  // Steps count from zero, so the third load is step 2.
  module->set("step", std::string("third_load"));
  EXPECT_EQ(module->getInt("step"), 2);
  module->set("precision", std::string("high"));
  EXPECT_EQ(module->getInt("precision"), 1);
  EXPECT_EQ(Inspect::params(*module).precision, 1);
  EXPECT_THROW(module->set("mode", std::string("short_short")), Exception);
}

// The high impedance load is bit 3, worth 8. Mode 7 goes from 7 to 15 and mode 4 from 4 to 12,
// while modes 3 and 8 stay as they are and mode 16 already contains the bit in its 13.
TEST_F(ImpedanceModuleTest, TheHighImpedanceLoadAddsTheFourthStepToLoadModesOnly) {
  auto module = startModule();
  struct Case {
    std::int64_t mode;
    std::int64_t withoutHigh;
    std::int64_t withHigh;
  };
  for (auto const& c : {Case{7, 7, 15}, Case{8, 7, 7}, Case{16, 13, 13}, Case{4, 4, 12}, Case{3, 3, 3}, Case{12, 0, 8}}) {
    // Switched off before the mode is set, because the case before left it at 1 and the first
    // check needs the value without it.
    module->set("highimpedanceload", std::int64_t{0});
    module->set("mode", c.mode);
    EXPECT_EQ(module->getInt("expectedstatus"), c.withoutHigh) << c.mode;
    module->set("highimpedanceload", std::int64_t{1});
    EXPECT_EQ(module->getInt("expectedstatus"), c.withHigh) << c.mode;
  }
}

TEST_F(ImpedanceModuleTest, AModeSetToItsValueKeepsTheStatusAndAChangedLoadClearsOnlyItsStep) {
  auto module = startModule();
  module->set("mode", std::int64_t{7});
  // The result is dropped on purpose: the get stands between the set and the direct write to the
  // struct, so that handling the set does not overwrite the status written below.
  module->getInt("mode");
  auto& p = Inspect::params(*module);
  p.status = 7;  // a finished compensation
  module->set("mode", std::int64_t{7});
  // Load 2 belongs to step 2, so bit 2 goes: 7 without 4 leaves 3. Changing load 0 afterwards
  // takes bit 0 and leaves 2, and a really different mode clears the rest.
  module->set("loads/2/r", 470.0);
  EXPECT_EQ(module->getInt("mode"), 7);
  EXPECT_EQ(p.status, 3);
  module->set("loads/0/c", 1e-15);
  module->getInt("mode");
  EXPECT_EQ(p.status, 2);
  module->set("mode", std::int64_t{8});
  module->getInt("mode");
  EXPECT_EQ(p.status, 0);
}

TEST_F(ImpedanceModuleTest, EachFamilyReplacesTheRangeListsOfThePreviousOne) {
  auto module = makeModule();
  Inspect::setDevice(*module, "dev7000");
  EXPECT_EQ(Inspect::family(*module), DeviceFamily::JV);
  Inspect::setDevice(*module, "dev2000");
  EXPECT_EQ(Inspect::family(*module), DeviceFamily::KX4);
  // Had the lists been appended to, this one would hold 52 entries, the 36 of the JV family and
  // these 16.
  EXPECT_EQ(Inspect::internalRanges(*module).size(), 16u);
  EXPECT_EQ(Inspect::userRanges(*module).size(), 1u);
  EXPECT_TRUE(Inspect::highLoadRanges(*module).empty());
  EXPECT_EQ(module->getDouble("freq/stop"), 1e8);
  EXPECT_EQ(Inspect::params(*module).internalOpenResistance, 5e10);
  EXPECT_TRUE(Inspect::params(*module).openReference.empty());
  Inspect::setDevice(*module, "dev7000");
  EXPECT_EQ(Inspect::internalRanges(*module).size(), 36u);
  EXPECT_EQ(Inspect::userRanges(*module).size(), 3u);
  EXPECT_EQ(Inspect::highLoadRanges(*module).size(), 6u);
  // The simulated board revision "1.0" takes the later table.
  EXPECT_EQ(Inspect::params(*module).internalOpenCapacitance, 3.33e-13);
  EXPECT_EQ(Inspect::params(*module).openReference.size(), 201u);
  EXPECT_EQ(Inspect::params(*module).internalOpenResistance, 1e14);
}

TEST_F(ImpedanceModuleTest, TheJvStopFrequencyFollowsTheInstrumentsMaximumUpTo10MHz) {
  for (double const maximum : {5e6, 5e8}) {
    // The maximum has to be in the store before the device is set, since the device handler takes
    // it from there.
    server.store().set("/dev7000/system/properties/maxfreq", maximum);
    auto module = makeModule();
    Inspect::setDevice(*module, "dev7000");
    // With 5e8 the stop frequency is held at 1e7, yet the module still remembers the instrument's
    // full maximum, as the next line checks.
    EXPECT_EQ(module->getDouble("freq/stop"), maximum == 5e6 ? 5e6 : 1e7) << maximum;
    EXPECT_EQ(Inspect::maxFrequency(*module), maximum);
  }
}

TEST_F(ImpedanceModuleTest, AnEmptyDeviceResetsTheStatusOnly) {
  auto module = makeModule();
  Inspect::setDevice(*module, "dev7000");
  Inspect::params(*module).status = 3;
  // The status goes from 3 to 0, while family, range lists and frequencies stay those of the
  // device set before.
  Inspect::setDevice(*module, "");
  EXPECT_EQ(Inspect::params(*module).status, 0);
  EXPECT_EQ(Inspect::family(*module), DeviceFamily::JV);
  EXPECT_EQ(Inspect::userRanges(*module).size(), 3u);
  EXPECT_EQ(module->getDouble("freq/stop"), 5e6);
}

// The result is the lowest bit set in the expected status and missing in the status. For 13 and 1
// the bits 4 and 8 remain, so step 2 is next. When nothing is missing, as for 7 and 7 or 0 and 0,
// the current step is kept.
TEST_F(ImpedanceModuleTest, TheNextStepIsTheLowestExpectedStepNotDone) {
  auto module = startModule();
  auto& p = Inspect::params(*module);
  struct Case {
    std::int64_t expected;
    std::int64_t status;
    std::int64_t step;
    std::int64_t next;
  };
  for (auto const& c : {Case{7, 0, 2, 0}, Case{7, 1, 0, 1}, Case{7, 3, 1, 2}, Case{7, 7, 2, 2}, Case{15, 7, 2, 3},
                        Case{13, 1, 0, 2}, Case{0, 0, 2, 2}, Case{2, 1, 0, 1}}) {
    module->set("expectedstatus", c.expected);
    module->getInt("expectedstatus");
    p.status = c.status;
    p.step = c.step;
    EXPECT_EQ(module->getCalibNextStep(), c.next) << c.expected << " " << c.status;
  }
}

TEST_F(ImpedanceModuleTest, TheReferenceLoadOfAStepDependsOnTheMode) {
  auto module = makeModule();
  auto& p = Inspect::params(*module);
  p.loads = {{{1, 1e-12}, {2, 2e-12}, {3, 3e-12}, {4, 4e-12}}};
  p.internalOpenResistance = 5e10;
  p.internalOpenCapacitance = 2e-14;
  using L = std::pair<double, double>;
  p.mode = ImpedanceCalibMode::lll;
  EXPECT_EQ(module->getLoad(0), (L{1, 1e-12}));
  EXPECT_EQ(module->getLoad(3), (L{4, 4e-12}));
  // A step past the four loads yields a pair of zeros instead of reading beyond the array.
  EXPECT_EQ(module->getLoad(4), (L{0, 0}));
  p.mode = ImpedanceCalibMode::internal;
  EXPECT_EQ(module->getLoad(0), (L{0, 0}));
  // In the internal mode the open is the device's own resistance, with the 6.57e-15 added to its
  // capacitance; step 0 is an ideal short and step 2 still comes from the list.
  EXPECT_EQ(module->getLoad(1), (L{5e10, 2e-14 + 6.57e-15}));
  EXPECT_EQ(module->getLoad(2), (L{3, 3e-12}));
  p.mode = ImpedanceCalibMode::sol;
  // For SOL the open is ideal, 1e18 ohms without capacitance, so the list's second entry is
  // ignored.
  EXPECT_EQ(module->getLoad(1), (L{1e18, 0}));
  EXPECT_EQ(module->getLoad(2), (L{3, 3e-12}));
  EXPECT_EQ(module->getUserCalibJsonFileName(), "UserCalibration_.json");
}

TEST_F(ImpedanceModuleTest, TheThirdLoadsDefaultFollowsTheTerminalModeButAChosenValueStays) {
  auto module = runningOnJv();
  setup.setInt(NodePath("/dev7000/imps/0/mode"), 1);
  EXPECT_TRUE(waitUntil("the 2-terminal default", [&] { return module->getDouble("loads/2/r") == 100000.0; },
                        [] { std::this_thread::yield(); }));
  setup.setInt(NodePath("/dev7000/imps/0/mode"), 0);
  EXPECT_TRUE(waitUntil("the 4-terminal default", [&] { return module->getDouble("loads/2/r") == 1000.0; },
                        [] { std::this_thread::yield(); }));
  module->set("loads/2/r", 470.0);
  module->getDouble("loads/2/r");
  setup.setInt(NodePath("/dev7000/imps/0/mode"), 1);
  // Set after the terminal mode as a marker: once the module shows input 8, the earlier mode
  // change has had its chance to replace the 470 ohms, and the last check is not made too early.
  setup.setInt(NodePath("/dev7000/imps/0/current/inputselect"), 8);
  EXPECT_TRUE(waitUntil("the current input", [&] { return Inspect::params(*module).currentInput == 8; },
                        [] { std::this_thread::yield(); }));
  EXPECT_EQ(module->getDouble("loads/2/r"), 470.0);
}

TEST_F(ImpedanceModuleTest, TheFactoryCreatesTheModuleAsType9) {
  // The qualifier names the namespace although the fixture has a member called modules, because a
  // name before :: is looked up among namespaces and types alone.
  auto module = modules::makeModule(CoreModuleType::Impedance, carrier, session, "/tmp", "");
  EXPECT_EQ(module->name(), "impedanceModule");
  EXPECT_EQ(module->getInt("freq/samplecount"), 201);
  // This module is not in the fixture's list, which the destructor goes through, so the test stops
  // it itself.
  module->stop();
}

TEST_F(ImpedanceModuleTest, TheCInterfaceCreatesTheModuleByName) {
  CapiModule capi;
  ASSERT_TRUE(capi.connect(ports.binmsg));
  ASSERT_TRUE(capi.create("impedanceModule"));
  ASSERT_EQ(qxAPIModSetString(capi.conn, capi.handle, "device", "dev7000"), QX_SUCCESS);
  double stop = 0.0;
  ASSERT_EQ(qxAPIModGetDouble(capi.conn, capi.handle, "freq/stop", &stop), QX_SUCCESS);
  // The get comes straight after the set and already sees the instrument's maximum, so the device
  // handler has run by then.
  EXPECT_EQ(stop, 5e6);
  EXPECT_EQ(capi.clear(), QX_SUCCESS);
}

}  // namespace
}  // namespace tolva::testing

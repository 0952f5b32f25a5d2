// The impedance module's checks: the user's load values, each measured reference trace, and the instrument's
// impedance settings between and during the steps of a compensation (against the simulated JVIA).

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/errors/exception.h"
#include "modules/impedance/impedance_fixture.h"

namespace tolva::testing {
namespace {

using detail::ImpMessageType;

struct ImpedanceChecks : ImpedanceFixture {
  ImpedanceChecks() : module(makeModule()), p(Inspect::params(*module)), messages(Inspect::messages(*module)) {}

  std::vector<std::string> texts() const {
    std::vector<std::string> out;
    for (auto const& item : messages.items) out.push_back(item.second);
    return out;
  }
  // The trace of a load at 1 kHz to 1 MHz (log spaced, `points`), the real part `re` up to 100 kHz and
  // above it the reactance of `capacitance` in parallel; flags 0.
  struct Trace {
    std::vector<double> f, re, im;
    std::vector<std::uint64_t> flags;
  };
  static Trace seriesTrace(double rs, double ls, int points = 31) {
    Trace t;
    for (int i = 0; i < points; ++i) {
      double const f = 1e3 * std::pow(1e3, i / double(points - 1));
      t.f.push_back(f);
      t.re.push_back(rs);
      t.im.push_back(2 * M_PI * f * ls);
      t.flags.push_back(0);
    }
    return t;
  }
  static Trace parallelTrace(double rp, double cp, int points = 31) {
    Trace t;
    for (int i = 0; i < points; ++i) {
      double const f = 1e3 * std::pow(1e3, i / double(points - 1));
      auto const z = 1.0 / std::complex<double>(1.0 / rp, 2 * M_PI * f * cp);
      t.f.push_back(f);
      t.re.push_back(z.real());
      t.im.push_back(z.imag());
      t.flags.push_back(0);
    }
    return t;
  }
  void validate(Trace const& t, std::pair<double, double> load, bool twoTerminal = false, bool check = true) {
    module->validateTrace(t.f, t.re, t.im, load, t.flags, twoTerminal, check);
  }

  std::shared_ptr<ImpedanceModule> module;
  detail::ImpedanceParams& p;
  detail::Messages& messages;
};

TEST_F(ImpedanceChecks, LoadValuesOfLllMustBeApartFromShortOpenAndEachOther) {
  struct Case {
    double r1, r2, r3;
    std::vector<std::string> expected;
  };
  std::vector<Case> const cases{
      {10, 100, 1000, {}},
      {10, 50, 1000, {"Load values R1 and R2 are too close to each other."}},
      {0.1, 1e8, 1000, {}},
      {0.05, 1e9, 1000,
       {"Load R1 is too close to the Short. Please set it above 100m&#8486;.",
        "Load R2 is too close to the Open. Please set it below 100M&#8486;."}},
      {1000, 1e6, 2000, {"Load values R1 and R3 are too close to each other."}},
  };
  p.mode = ImpedanceCalibMode::lll;
  for (auto const& c : cases) {
    messages.clear();
    p.loads = {{{c.r1, 0}, {c.r2, 0}, {c.r3, 0}, {1e6, 0}}};
    EXPECT_EQ(module->validateLoadValues(), c.expected.empty()) << c.r1 << " " << c.r2;
    EXPECT_EQ(texts(), c.expected) << c.r1 << " " << c.r2;
  }
  // A capacitance above 100 pF skips the checks; other modes have none.
  p.loads = {{{10, 0}, {50, 2e-10}, {1000, 0}, {1e6, 0}}};
  messages.clear();
  EXPECT_TRUE(module->validateLoadValues());
  p.mode = ImpedanceCalibMode::sol;
  p.loads = {{{10, 0}, {50, 0}, {1000, 0}, {1e6, 0}}};
  EXPECT_TRUE(module->validateLoadValues());
  EXPECT_TRUE(messages.items.empty());
}

TEST_F(ImpedanceChecks, TheHighImpedanceLoadMustBeAtLeast98k) {
  p.mode = ImpedanceCalibMode::sol;
  p.highImpedanceLoad = true;
  p.loads[3] = {97000, 0};
  EXPECT_FALSE(module->validateLoadValues());
  EXPECT_EQ(texts(), std::vector<std::string>{"Second load is too small. Please use a resistor >= 100k&#8486; for second load."});
  p.loads[3] = {98000, 0};
  EXPECT_TRUE(module->validateLoadValues());
}

TEST_F(ImpedanceChecks, AShortAbove10Point5OhmIsRejected) {
  p.mode = ImpedanceCalibMode::sol;
  p.step = 0;
  validate(seriesTrace(10.5, 1e-9), {0, 0});
  ASSERT_EQ(messages.items.size(), 1u);
  EXPECT_EQ(messages.items[0].second.substr(0, 19), "Measurement Rs = 10");
  EXPECT_NE(messages.items[0].second.find("(target 0 &#8486;), Ls = "), std::string::npos) << messages.items[0].second;
  try {
    validate(seriesTrace(10.6, 1e-9), {0, 0});
    FAIL() << "a short of 10.6 Ohm passed";
  } catch (Exception const& e) {
    EXPECT_STREQ(e.what(), "Too big measurement value during calibration.");
  }
  // Unchecked, it is only reported.
  EXPECT_NO_THROW(validate(seriesTrace(10.6, 1e-9), {0, 0}, false, false));
}

TEST_F(ImpedanceChecks, ALoadOutOfToleranceIsRejectedAndTheInternalTwoTerminalOffsetCounts) {
  p.mode = ImpedanceCalibMode::sol;
  p.step = 2;
  EXPECT_NO_THROW(validate(parallelTrace(1040, 1e-13), {1000, 0}));
  try {
    validate(parallelTrace(1060, 1e-13), {1000, 0});
    FAIL();
  } catch (Exception const& e) {
    EXPECT_STREQ(e.what(), "Measurement value out of tolerance. ");
  }
  try {
    validate(seriesTrace(60, 0), {50, 0});
    FAIL();
  } catch (Exception const& e) {
    EXPECT_STREQ(e.what(), "Measurement value out of tolerance. Try to use a calibration resistor > 1k&#8486;.");
  }
  p.mode = ImpedanceCalibMode::internal;
  messages.clear();
  EXPECT_NO_THROW(validate(parallelTrace(1154, 1e-13), {1000, 0}, true));
  EXPECT_THROW(validate(parallelTrace(1156, 1e-13), {1000, 0}, true), Exception);
  EXPECT_EQ(messages.items[0].second.substr(0, 19), "2T measurement Rp =");
}

TEST_F(ImpedanceChecks, ASmallOpenCapacitanceDropsTheOpenFromTheTransferredMode) {
  p.mode = ImpedanceCalibMode::sol;
  p.step = 1;
  Inspect::traces(*module).header.mode = ImpedanceCalibMode::sol;
  // An open of 1e12 Ω ∥ 3 pF: the capacitance is read between 2 kHz and 20 kHz.
  validate(parallelTrace(1e12, 3e-12), {1e18, 0});
  ASSERT_EQ(messages.items.size(), 2u);
  EXPECT_EQ(messages.items[1].first, ImpMessageType::Warning);
  EXPECT_EQ(messages.items[1].second, "Will ignore Open of User Compensation as Cp = 3.000 pF is small.");
  EXPECT_EQ(Inspect::traces(*module).header.mode, ImpedanceCalibMode::sl);
  EXPECT_EQ(p.mode, ImpedanceCalibMode::sol);
  // 10 pF and more is no reference trace to judge: no message at all.
  messages.clear();
  validate(parallelTrace(1e12, 3e-12), {1e18, 1e-11});
  EXPECT_TRUE(messages.items.empty());
}

TEST_F(ImpedanceChecks, AVoltageUnderflowOnAnOpenTerminalIsRejected) {
  p.mode = ImpedanceCalibMode::sol;
  p.step = 2;
  auto t = parallelTrace(1000, 1e-13);
  t.flags[3] = 0x40;
  EXPECT_THROW(validate(t, {1000, 0}), Exception);
  // A flag list shorter than the points it is read at is refused, not read past its end.
  t.flags.resize(2);
  EXPECT_THROW(validate(t, {1000, 0}), std::out_of_range);
}

struct SettingsCheck : ImpedanceChecks {
  SettingsCheck() {
    p.device = "dev7000";
    module->storeGlobalParams();
  }
};

TEST_F(SettingsCheck, ASettingChangedBetweenStepsIsPutBackAndReported) {
  setup.setDouble(NodePath("/dev7000/system/impedance/calib/cablelength"), 2.0);
  setup.setInt(NodePath("/dev7000/imps/0/auto/inputrange"), 0);
  EXPECT_FALSE(module->checkParamsChanged(true));
  EXPECT_EQ(texts(), std::vector<std::string>{
                         "Reseted following parameters as they were changed between compensation steps:\n"
                         "Please do not enable or disable autoranging during compensation.\n"
                         "Please do not change the cable length during compensation."});
  EXPECT_EQ(real("/dev7000/system/impedance/calib/cablelength"), 1.0);
  EXPECT_EQ(integer("/dev7000/imps/0/auto/inputrange"), 1);
  EXPECT_FALSE(module->checkParamsChanged(false));
}

TEST_F(SettingsCheck, ASettingChangedDuringAStepInvalidatesTheCompensation) {
  p.status = 3;
  messages.add(ImpMessageType::Info, "earlier");
  setup.setInt(NodePath("/dev7000/imps/0/mode"), 1);
  EXPECT_TRUE(module->checkParamsChanged(false));
  EXPECT_EQ(texts(), std::vector<std::string>{"Calibration data were invalidated as some settings changed during "
                                              "compensation.\nPlease do not change 2T/4T mode during compensation."});
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(integer("/dev7000/imps/0/mode"), 1);
}

TEST_F(SettingsCheck, TheInputsArePutBackToTheWorkingCopiesAndTheCurrentInputHasItsOwnText) {
  // The working current input follows the instrument (every pass reads it); the invert flags keep the first step's.
  setup.setInt(NodePath("/dev7000/imps/0/current/inputselect"), 8);
  setup.setInt(NodePath("/dev7000/imps/0/voltage/invert"), 1);
  p.currentInput = 8;
  EXPECT_FALSE(module->checkParamsChanged(true));
  EXPECT_EQ(texts(), std::vector<std::string>{
                         "Reseted following parameters as they were changed between compensation steps:\n"
                         "Please do not enable or disable voltage invert during compensation.\n"
                         "Please do not change the current input during compensation."});
  EXPECT_EQ(integer("/dev7000/imps/0/voltage/invert"), 0);
  EXPECT_EQ(integer("/dev7000/imps/0/current/inputselect"), 8);
  EXPECT_TRUE(module->checkParamsChanged(false));
}

TEST_F(SettingsCheck, TheCableLengthComparesRelativeToItsStoredValue) {
  setup.setDouble(NodePath("/dev7000/system/impedance/calib/cablelength"), 1e-15);
  EXPECT_TRUE(module->checkParamsChanged(false));
  setup.setDouble(NodePath("/dev7000/system/impedance/calib/cablelength"), 5.0);
  module->storeGlobalParams();
  setup.setDouble(NodePath("/dev7000/system/impedance/calib/cablelength"), 5.0 + 1e-12);
  EXPECT_FALSE(module->checkParamsChanged(false));
}

}  // namespace
}  // namespace tolva::testing

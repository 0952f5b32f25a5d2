// The calibration traces: names of modes, inputs and steps, the checks and calculation rules that complete
// traces, the default limit frequencies and the complex PCHIP interpolator.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <string>
#include <vector>

#include "base/errors/exception.h"
#include "modules/impedance/calib_traces.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

using Mode = ImpedanceCalibMode;
using Data = ImpedanceCalibrationData;
using C = std::complex<double>;

int count(testing::LogCapture const& log, std::string const& text) {
  int n = 0;
  for (auto const& m : log.messages()) n += m == text ? 1 : 0;
  return n;
}

TEST(CalibNames, ModesInputsAndStepsHaveTheirTexts) {
  EXPECT_EQ(impedanceCalibrationModeToString(Mode::so), "SO");
  EXPECT_EQ(impedanceCalibrationModeToString(Mode::internal), "INTERNAL");
  EXPECT_EQ(impedanceCalibrationModeToString(Mode::none), "NONE");
  EXPECT_THROW(impedanceCalibrationModeToString(static_cast<Mode>(9)), Exception);
  EXPECT_EQ(impedanceCurrentInputNumberToString(0), "CURRENTINPUT1");
  EXPECT_EQ(impedanceVoltageInputNumberToString(0), "VOLTAGEINPUT1");
  EXPECT_EQ(impedanceVoltageInputNumberToString(9), "AUXIN2");
  try {
    impedanceCurrentInputNumberToString(1);
    ADD_FAILURE();
  } catch (Exception const& e) {
    EXPECT_STREQ(e.what(), "Invalid number for impedance input.");
  }
  EXPECT_EQ(impedanceStep2String(Mode::lll, Data::shortData), "LOAD0");
  EXPECT_EQ(impedanceStep2String(Mode::sol, Data::shortData), "SHORT");
  EXPECT_EQ(impedanceStep2String(Mode::sol, Data::loadData), "LOAD");
  EXPECT_EQ(impedanceStep2String(Mode::sol, Data::short2PtData), "SHORT2PT");
  try {
    impedanceStep2String(Mode::sol, static_cast<Data>(5));
    ADD_FAILURE();
  } catch (Exception const& e) {
    EXPECT_STREQ(e.what(), "Unhandled zIndex when making POINTS XY identifier.");
  }
}

TEST(CalibTrace, ANewTraceHoldsNaNAndDefaultsAreZeroWithUnitGains) {
  CalibTraces::CalibTrace trace("x", 3);
  ASSERT_EQ(trace.frequency.size(), 3u);
  EXPECT_TRUE(std::isnan(trace.frequency[2]));
  EXPECT_TRUE(std::isnan(trace.load2PtData[0].imag()));
  EXPECT_EQ(trace.label, "x");
  CalibTraces set;
  set.resize(2);
  EXPECT_EQ(set.traces[1].extCurrentGain, 1.0f);
  EXPECT_TRUE(set.traces[1].frequency.empty());
  set.resize(1);
  EXPECT_EQ(set.traces.size(), 1u);
}

TEST(CalibTrace, CheckPadsTheListsAndNeedsFrequenciesAndRanges) {
  testing::LogCapture log;
  CalibTraces::CalibTrace empty("", 0);
  EXPECT_FALSE(CalibTraces::checkCalibTrace(empty));
  EXPECT_EQ(count(log, "Calib trace is invalid as some data is missing."), 0);

  CalibTraces::CalibTrace trace;
  trace.frequency = {1, 2, 3, 4, 5};
  trace.loadData = {C(1, 1), C(2, 2), C(3, 3)};
  trace.shortData.assign(5, C(7, 0));
  trace.voltageRanges = {3.0f};
  EXPECT_FALSE(CalibTraces::checkCalibTrace(trace));  // no current range
  EXPECT_EQ(count(log, "Calib trace is invalid as some data is missing."), 1);
  // The load list that does not match the frequencies is named; the absent ones are not.
  EXPECT_EQ(count(log, "The load data of a compensation trace hold 3 values for its 5 frequencies: they are dropped."),
            1);
  EXPECT_EQ(log.messages().size(), 2u);
  ASSERT_EQ(trace.loadData.size(), 5u);
  ASSERT_EQ(trace.openData.size(), 5u);
  EXPECT_TRUE(std::isnan(trace.loadData[0].real()));
  EXPECT_EQ(trace.shortData[4], C(7, 0));  // a list of the grid's length is kept
  trace.currentRanges = {0.01f};
  EXPECT_TRUE(CalibTraces::checkCalibTrace(trace));
}

// A set of four traces of two points whose data identify trace and list.
CalibTraces ruleSet() {
  CalibTraces set;
  set.resize(4);
  for (size_t t = 0; t < 4; ++t) {
    auto& trace = set.traces[t];
    double const base = 10.0 * static_cast<double>(t + 1);
    trace.frequency = {base, base + 1};
    for (auto* list : {&trace.shortData, &trace.openData, &trace.loadData, &trace.commonModeData, &trace.short2PtData,
                       &trace.load2PtData}) {
      *list = {C(base, 1), C(base + 2, -1)};
    }
    trace.shortRL = trace.openRC = trace.loadRC = trace.short2TRL = trace.load2TRC = {base, 0.5};
  }
  return set;
}

TEST(CalibRules, ARuleOfOneCopiesAndARuleOfThreeDerivesByRatio) {
  auto set = ruleSet();
  set.calculateLoad4T(2, {0});
  EXPECT_EQ(set.traces[2].frequency, set.traces[0].frequency);
  EXPECT_EQ(set.traces[2].loadData, set.traces[0].loadData);
  EXPECT_EQ(set.traces[2].loadRC, set.traces[0].loadRC);
  EXPECT_EQ(set.traces[2].flags, 0x40u);
  EXPECT_NE(set.traces[2].openData, set.traces[0].openData);  // other lists stay

  auto other = ruleSet();
  auto const before = other.traces[2].loadData;
  other.calculateLoad4T(2, {2});
  EXPECT_EQ(other.traces[2].loadData, before);
  EXPECT_EQ(other.traces[2].flags, 0x40u);

  auto ratio = ruleSet();
  auto const source = ratio.traces;
  ratio.calculateOpen4T(1, {0, 2, 3});
  EXPECT_EQ(ratio.traces[1].flags, 0x2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(ratio.traces[1].openData[i], source[0].openData[i] * (source[2].openData[i] / source[3].openData[i]));
  }
  ratio.calculateShort4T(1, {0, 2, 3});
  EXPECT_EQ(ratio.traces[1].commonModeData, source[0].commonModeData);  // copied, never scaled
  EXPECT_EQ(ratio.traces[1].flags, 0x3u);

  auto twoTerminal = ruleSet();
  twoTerminal.calculateShort2T(0, {1});
  EXPECT_EQ(twoTerminal.traces[0].flags, 0x4000u);
  EXPECT_EQ(twoTerminal.traces[0].frequency, ruleSet().traces[0].frequency);  // 2-terminal rules keep the grid
  twoTerminal.calculateLoad2T(0, {1, 2, 3});
  EXPECT_EQ(twoTerminal.traces[0].flags, 0x4400u);

  auto empty = ruleSet();
  empty.calculateLoad4T(1, {});
  EXPECT_EQ(empty.traces[1].flags, 0u);
}

TEST(CalibRules, IllegalRulesThrowAndIndicesAreChecked) {
  auto set = ruleSet();
  try {
    set.calculateLoad4T(1, {0, 2});
    ADD_FAILURE();
  } catch (Exception const& e) {
    EXPECT_STREQ(e.what(), "Illegal calculation rule for impedance trace.");
  }
  // The copies of a rule of two have taken effect.
  EXPECT_EQ(set.traces[1].loadData, set.traces[0].loadData);
  EXPECT_EQ(set.traces[1].flags, 0u);

  auto checked = ruleSet();
  auto const before = checked.traces;
  EXPECT_THROW(checked.calculateLoad4T(1, {7}), Exception);
  EXPECT_THROW(checked.calculateLoad4T(9, {0}), Exception);
  EXPECT_THROW(checked.calculateLoad4T(1, {0, 2, 5}), Exception);
  EXPECT_EQ(checked.traces[1].loadData, before[1].loadData);  // nothing touched
  checked.traces[3].loadData.resize(1);
  EXPECT_THROW(checked.calculateLoad4T(1, {0, 2, 3}), Exception);  // a divisor with fewer points
}

TEST(CalibTraces, DefaultLimitsAreEightPairsEachAndOpenModelLooksAtTheFirstOpen) {
  CalibTraces set;
  set.header.freqLimit4T.assign(10, {1, 1});
  set.writeDefaultFreqLimitsMinimumCurrentRange();
  ASSERT_EQ(set.header.freqLimit4T.size(), 8u);
  ASSERT_EQ(set.header.freqLimit2T.size(), 8u);
  EXPECT_EQ(set.header.freqLimit4T[2], (CalibTraces::Pair{1e-5, 1000}));
  EXPECT_EQ(set.header.freqLimit2T[2], (CalibTraces::Pair{1e-4, 50000}));
  EXPECT_EQ(set.header.freqLimit2T[3], (CalibTraces::Pair{1e-5, 1000}));
  EXPECT_EQ(set.header.freqLimit4T[3], (CalibTraces::Pair{0, 0}));

  EXPECT_TRUE(set.isOpenModel());
  set.traces.emplace_back("", 2);
  EXPECT_TRUE(set.isOpenModel());
  set.traces[0].openData[0] = C(1e9, -1e6);
  EXPECT_FALSE(set.isOpenModel());
}

TEST(ComplexPchip, SlopesFollowTheShapePreservingRules) {
  ComplexPchip pchip;
  std::vector<double> const x{0, 1, 2};
  std::vector<C> const y{C(0, 0), C(1, 0), C(1, 0)};
  pchip.precalc(x, y);
  ASSERT_EQ(pchip.slopes().size(), 3u);
  EXPECT_EQ(pchip.slopes()[0], C(1.5, 0));
  EXPECT_EQ(pchip.slopes()[1], C(0, 0));
  EXPECT_EQ(pchip.slopes()[2], C(0, 0));
  for (double xq = 0; xq <= 2.0; xq += 0.125) {
    auto const v = pchip.interpolateImpl(x, y, xq <= 1.0 ? 1 : 2, xq);
    EXPECT_GE(v.real(), -1e-12) << xq;
    EXPECT_LE(v.real(), 1.0 + 1e-12) << xq;
  }
  EXPECT_EQ(pchip.interpolateImpl(x, y, 1, 1.0), C(1, 0));

  // Two points: zero slopes, the mean halfway; prepared on first use.
  ComplexPchip two;
  std::vector<double> const x2{10, 20};
  std::vector<C> const y2{C(1, 2), C(3, -2)};
  auto const mid = two.interpolateImpl(x2, y2, 1, 15.0);
  EXPECT_NEAR(std::abs(mid - C(2, 0)), 0.0, 1e-12);
  EXPECT_EQ(two.slopes()[0], C(0, 0));
  // Fewer than two points prepare nothing.
  ComplexPchip one;
  one.precalc({1.0}, {C(1, 1)});
  EXPECT_TRUE(one.slopes().empty());

  // A secant at or below the double epsilon counts as sign zero at the ends.
  EXPECT_EQ(ComplexPchip::pchipend(1, 1, C(1e-17, 0), C(1, 0)), C(0, 0));
  // The three-point end estimate, kept; set to 0 against the first secant's sign; limited to three secants
  // where the secants change sign.
  EXPECT_NEAR(std::abs(ComplexPchip::pchipend(1, 10, C(1, 0), C(-0.01, 0)) - C(12.01 / 11.0, 0)), 0.0, 1e-15);
  EXPECT_EQ(ComplexPchip::pchipend(1, 1, C(1, 0), C(10, 0)), C(0, 0));
  EXPECT_EQ(ComplexPchip::pchipend(1, 1, C(1, 0), C(-10, 0)), C(3, 0));
  // NaN parts compare unequal: the sign differs and the end slope is 0.
  EXPECT_EQ(ComplexPchip::pchipend(1, 1, C(std::nan(""), 0), C(1, 0)), C(0, 0));
}

}  // namespace
}  // namespace tolva

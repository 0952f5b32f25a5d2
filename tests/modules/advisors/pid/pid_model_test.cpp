// The PID advisor's calculations without a module: the device rows, the
// five-block loop model, the simplex search and the optimizer's reference and
// first guess.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/errors/exception.h"
#include "control/frequency_response.h"
#include "modules/advisors/pid/pid_fitting.h"
#include "modules/advisors/pid/pid_model.h"
#include "modules/advisors/pid/pid_params.h"
#include "modules/advisors/pid/pid_simplex.h"
#include "support/log_capture.h"

namespace tolva::testing {
namespace {

using detail::DeviceParams;
using detail::PidAdvisorParams;
using detail::PidModel;

// Checks the numbers behind the PID advisor without a module or a server. Device rows and
// parameters go into a PidModel, which turns them into five blocks in a loop. The optimizer builds
// on that model to pick a working target, a reference step and a first guess, and is itself the
// cost function that maps a vector of gains to one number. The simplex search is tested apart from
// it, on a plain parabola whose minimum is known. Expected values are mostly closed forms, so a
// changed constant or formula shows up as a failed comparison.
constexpr double kModelNaN = std::numeric_limits<double>::quiet_NaN();

// An unknown name throws from here, so a test that expects a refusal calls setDeviceType itself.
DeviceParams device(std::string const& type) {
  DeviceParams params;
  params.setDeviceType(type);
  return params;
}

bool logged(LogCapture const& log, std::string const& text) {
  for (auto const& m : log.messages()) {
    if (m.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(PidDeviceParams, RowsByTypeName) {
  struct Case {
    char const* type;
    double pidClock;
    char const* row;
  };
  // "VTRLI" and "VTR" share a clock, and so do "KX4LI" and "KX4", but "kx4pll" must not fall into
  // the KX4 row: 1842105 Hz against 426000 Hz. That name is accepted in lower case.
  for (auto const& c : {Case{"VTRLI", 14062500.0, "VTR"}, Case{"VTR", 14062500.0, "VTR"},
                        Case{"JVIA", 2142857.1428571427, "JV"}, Case{"kx4pll", 1842105.2631578948, "KX4PLL"},
                        Case{"KX4LI", 426000.0, "KX4"}, Case{"KX4", 426000.0, "KX4"},
                        Case{"default", 426000.0, "DEFAULT"}}) {
    DeviceParams const params = device(c.type);
    EXPECT_EQ(params.pidClock, c.pidClock) << c.type;
    // The name is kept as it was given, not replaced by the row's name or changed in case.
    EXPECT_EQ(params.deviceType, c.type);
    EXPECT_FALSE(params.inputSignalTypes.empty()) << c.type;
  }
  DeviceParams const kx4 = device("KX4LI");
  EXPECT_EQ(kx4.demodulatorDelay, 4.8e-06);
  // at() throws on a missing key, so a selector dropped from the row fails the test instead of
  // reading as a default entry.
  EXPECT_EQ(kx4.outputSignalTypes.at(3), detail::PidOutputFiltered);
  EXPECT_EQ(kx4.inputSignalTypes.at(10), detail::PidInputDemodulated7);
  DeviceParams const pll = device("KX4PLL");
  EXPECT_FALSE(pll.negativePhaseGain);
  EXPECT_EQ(pll.inputSignalTypes.size(), 1u);
  // count() is used because the point is that the key is absent.
  EXPECT_EQ(device("JVIA").outputSignalTypes.count(1), 0u);
  EXPECT_EQ(device("VTRLI").outputSignalTypes.at(11), detail::PidOutputDirect);
}

TEST(PidDeviceParams, UnknownNamesAreRefused) {
  LogCapture log;
  // Case matters for these names: "vtrli" and "jv" are refused. The empty name is refused as well
  // and does not select the default row.
  for (char const* type : {"vtrli", "", "jv", "QZ2LI"}) {
    DeviceParams params;
    try {
      params.setDeviceType(type);
      ADD_FAILURE() << "accepted " << type;
    } catch (QXAPIException const& e) {
      EXPECT_STREQ(e.what(), "Unknown device type.");
    }
    // A refused name leaves the object without input signals and with the clock at 14062500, so no
    // row has been half applied.
    EXPECT_TRUE(params.inputSignalTypes.empty());
    EXPECT_EQ(params.pidClock, 14062500.0);
  }
  EXPECT_TRUE(logged(log, "Device has unknown device type 'vtrli'."));
}

TEST(PidModel, DemodulatorBlock) {
  PidAdvisorParams params;
  params.demodOrder = 4;
  params.demodTimeConstant = 1e-4;
  PidModel const model(device("VTRLI"), params);
  // The fourth root of 1/sqrt(2): 0.917004^4 = 0.70711. Each of the four filter stages carries one
  // factor, and together they give the DC gain of 1/sqrt(2) checked below.
  double const g = 0.9170040432046712;
  ASSERT_EQ(model.demodulator.num.size(), 5u);
  EXPECT_DOUBLE_EQ(model.demodulator.num.back(), std::pow(g, 4));
  // (1e-4 s + 1)^4, highest power first.
  std::vector<double> const den{1e-16, 4e-12, 6e-8, 4e-4, 1.0};
  // The coefficients span 16 decades, so the tolerance is relative to each one; a fixed tolerance
  // would let the 1e-16 term pass with any small value.
  for (std::size_t k = 0; k < den.size(); ++k) EXPECT_NEAR(model.demodulator.den[k], den[k], den[k] * 1e-12) << k;
  EXPECT_NEAR(control::dcgain(model.demodulator), 1.0 / std::sqrt(2.0), 1e-15);
  EXPECT_EQ(model.demodulator.properties.name, "Demodulator");
  EXPECT_EQ(model.demodulator.properties.delay, 1.2e-06);
  EXPECT_EQ(model.timeConstantSum, 1e-4);
  EXPECT_EQ(model.dominantTimeConstant, 1e-4);
  EXPECT_EQ(model.dominantOrder, 4u);

  params.pidInput = 3;
  // With input 3 the demodulator has unit gain at DC, without the 1/sqrt(2) of the default input.
  EXPECT_DOUBLE_EQ(control::dcgain(PidModel(device("VTRLI"), params).demodulator), 1.0);
  // A filtered input: no demodulator, the input's own low-pass counts.
  params.pidInput = 4;
  PidModel const filtered(device("VTRLI"), params);
  EXPECT_EQ(filtered.demodulator.num, std::vector<double>{1.0});
  EXPECT_EQ(filtered.demodulator.properties.delay, 0.0);
  // A 100 kHz low-pass gives about 1.59 us, and the demodulator's 100 us no longer enters the sum.
  EXPECT_DOUBLE_EQ(filtered.timeConstantSum, 1.0 / (2 * M_PI * 100000.0));
}

TEST(PidModel, PidBlockAndPaths) {
  PidAdvisorParams params;
  params.p = 1.0;
  params.i = 0.0;
  params.d = 0.0;
  PidModel const model(device("VTRLI"), params);
  double const tauD = 1.1368210220849667e-8;
  EXPECT_EQ(model.pid.den, (std::vector<double>{tauD, 1.0, 0.0}));
  EXPECT_EQ(model.pid.num, (std::vector<double>{tauD, 1.0, 0.0}));
  // The PID adds half a period of its update rate, about 35.6 ns.
  EXPECT_DOUBLE_EQ(model.pid.properties.delay, 0.5 / 14060000.0);

  auto const open = model.openPathTf(true);
  auto const back = model.feedbackPathTf(true);
  // With true the whole loop is opened: the forward path holds all five blocks, so the feedback
  // path is a plain 1 without delay.
  double delays = 0.0;
  for (std::size_t k = 0; k < 5; ++k) delays += model.getSystemByIdx(k).properties.delay;
  EXPECT_DOUBLE_EQ(open.properties.delay, delays);
  EXPECT_EQ(back.num, std::vector<double>{1.0});
  EXPECT_EQ(back.den, std::vector<double>{1.0});
  EXPECT_EQ(back.properties.delay, 0.0);
  EXPECT_TRUE(open.properties.name.empty());

  // From the PID output to the DUT output: output and DUT forward, the rest back.
  params.tfInput = 2;
  params.tfOutput = 4;
  PidModel const part(device("VTRLI"), params);
  // With false the paths follow tfInput and tfOutput. From 2 to 4 the forward path holds blocks 3
  // and 4, and blocks 0, 1 and 2 close the loop.
  EXPECT_DOUBLE_EQ(part.openPathTf(false).properties.delay, 2e-07);
  EXPECT_DOUBLE_EQ(part.feedbackPathTf(false).properties.delay, 2e-07 + 1.2e-06 + 0.5 / 14060000.0);
  // Block indices run from 0 to 4.
  EXPECT_THROW(part.getSystemByIdx(5), Exception);
}

TEST(PidModel, Ranges) {
  struct Case {
    unsigned long from;
    unsigned long to;
    std::vector<unsigned long> forward;
    std::vector<unsigned long> feedback;
  };
  // The forward range starts at the block after "from" and walks round the ring of five up to and
  // including "to"; the feedback range goes on from there to "from". For 0 to 3 that is 1, 2, 3
  // and then 4, 0. Equal ends mean one full turn forward and an empty feedback, not the reverse.
  for (auto const& c : {Case{2, 2, {3, 4, 0, 1, 2}, {}}, Case{1, 1, {2, 3, 4, 0, 1}, {}}, Case{1, 4, {2, 3, 4}, {0, 1}},
                        Case{4, 1, {0, 1}, {2, 3, 4}}, Case{0, 3, {1, 2, 3}, {4, 0}}}) {
    EXPECT_EQ(PidModel::getForwardRange(c.from, c.to), c.forward) << c.from << "->" << c.to;
    EXPECT_EQ(PidModel::getFeedbackRange(c.from, c.to), c.feedback) << c.from << "->" << c.to;
  }
}

TEST(PidModel, DevicesUnderTestAndLoopFigures) {
  struct Case {
    long source;
    double dominant;
    unsigned long order;
    unsigned long integrators;
  };
  double const demodTau = 1e-4;
  // The slowest block sets the dominant time constant and order. The demodulator has 100 us at
  // order 4; a 1 kHz device under test has 1 / (2 pi 1000) = 159 us and takes over with its own
  // order. Sources 4 and 5 add an integrator but leave the demodulator dominant.
  for (auto const& c : {Case{0, demodTau, 4, 0}, Case{1, 1.0 / (2 * M_PI * 1000.0), 1, 0},
                        Case{2, 1.5915494309189535e-4, 2, 0}, Case{3, demodTau, 4, 0},
                        Case{4, demodTau, 4, 1}, Case{5, demodTau, 4, 1}}) {
    PidAdvisorParams params;
    params.dutSource = c.source;
    PidModel const model(device("VTRLI"), params);
    EXPECT_DOUBLE_EQ(model.dominantTimeConstant, c.dominant) << c.source;
    EXPECT_EQ(model.dominantOrder, c.order) << c.source;
    EXPECT_EQ(model.integratorCount, c.integrators) << c.source;
  }
  PidAdvisorParams params;
  params.dutSource = 5;
  PidModel const vco(device("VTRLI"), params);
  // A zero constant term in the denominator is a pole at 0, which is what makes this source count
  // as an integrator.
  EXPECT_EQ(vco.dut.den.back(), 0.0);
  EXPECT_EQ(vco.dut.num.back(), 360.0);
  // The resonator's phase slope turns negative on a family with negative phase gain.
  params.dutSource = 3;
  EXPECT_LT(PidModel(device("VTRLI"), params).dut.num.back(), 0.0);
  PidAdvisorParams pll = params;
  // The KX4PLL row has a single input selector, so the model can be built with input 3 but not
  // with the default one.
  pll.pidInput = 3;
  EXPECT_GT(PidModel(device("KX4PLL"), pll).dut.num.back(), 0.0);
  // A demodulator as slow as the DUT stays dominant (strict comparison).
  params.dutSource = 1;
  // About 1591.5 Hz, chosen so that the device's time constant equals the demodulator's 1e-4 s.
  params.dutBw = 1.0 / (2 * M_PI * 1e-4);
  PidModel const tie(device("VTRLI"), params);
  EXPECT_EQ(tie.dominantOrder, 4u);
  // The resonator amplitude model replaces a centre frequency of 0.
  params.dutSource = 6;
  params.dutFcenter = 0.0;
  PidModel const amplitude(device("VTRLI"), params);
  // The replacement shows in the model's own params; the caller's copy keeps its 0.
  EXPECT_EQ(amplitude.params.dutFcenter, 1e-6);
  // About 3.18e6 s, so the resonator is by far the slowest block here.
  EXPECT_DOUBLE_EQ(amplitude.dominantTimeConstant, 2 * 10.0 / (2 * M_PI * 1e-6));
}

TEST(PidModel, RefusesWhatWouldGiveInfiniteCoefficients) {
  struct Case {
    long source;
    double bw;
    double fcenter;
    double p;
    char const* message;
  };
  // The three zero cases would divide by 0, and NaN or infinity in P would spread into the
  // coefficients. Each message names the setting at fault.
  for (auto const& c : {Case{1, 0.0, 1e5, 1.0, "PID model: dut/bw must not be 0 for dut/source 1."},
                        Case{5, 0.0, 1e5, 1.0, "PID model: dut/bw must not be 0 for dut/source 5."},
                        Case{3, 1e3, 0.0, 1.0, "PID model: dut/fcenter must not be 0 for dut/source 3."},
                        Case{0, 1e3, 1e5, kModelNaN, "PID model: pid/p is not a finite number."},
                        Case{0, 1e3, 1e5, std::numeric_limits<double>::infinity(),
                             "PID model: pid/p is not a finite number."}}) {
    PidAdvisorParams params;
    params.dutSource = c.source;
    params.dutBw = c.bw;
    params.dutFcenter = c.fcenter;
    params.p = c.p;
    try {
      PidModel const model(device("VTRLI"), params);
      ADD_FAILURE() << "built " << c.message;
    } catch (Exception const& e) {
      EXPECT_STREQ(e.what(), c.message);
    }
  }
  PidAdvisorParams params;
  params.rate = 0.0;
  // The PID's delay is half a period, 0.5 / rate, which has no finite value at rate 0.
  EXPECT_THROW(PidModel(device("VTRLI"), params), Exception);
  // Back to the defaults, so that the zero rate cannot be what makes the next models fail.
  params = PidAdvisorParams();
  params.pidInput = 0;
  try {
    PidModel const model(device("KX4PLL"), params);
    ADD_FAILURE() << "built an unsupported selector";
  } catch (Exception const& e) {
    EXPECT_STREQ(e.what(), "Invalid or not yet supported pid input signal index 0 for device type KX4PLL.");
  }
  // The input has to be a valid one here, so that the refusal comes from the output selector.
  params.pidInput = 3;
  params.pidOutput = 4;
  try {
    PidModel const model(device("VTRLI"), params);
    ADD_FAILURE() << "built an unsupported selector";
  } catch (Exception const& e) {
    EXPECT_STREQ(e.what(), "Invalid or not yet supported pid output signal index 4 for device type VTRLI.");
  }
}

// ---- the simplex search

struct Recorder {
  // A pointer, so that copies of the functor record into the same vector, which the test can read
  // after the search.
  std::vector<std::vector<double>>* calls;
  double operator()(std::vector<double> const& x) {
    calls->push_back(x);
    // The empty vector has no x[0] to read; the search is also run without parameters.
    if (x.empty()) return 0.0;
    // The minimum is 0, at x[0] = 3 and, with a second entry, x[1] = -1.
    return (x[0] - 3.0) * (x[0] - 3.0) + (x.size() > 1 ? (x[1] + 1.0) * (x[1] + 1.0) : 0.0);
  }
};

TEST(PidSimplex, InitialSimplexAndLimits) {
  LogCapture log;
  std::vector<std::vector<double>> calls;
  auto const result = Simplex<double, Recorder>(Recorder{&calls}, {2.0, 0.0}, 2.220446049250313e-8, {}, 1, {});
  ASSERT_GE(calls.size(), 3u);
  // Each starting vertex scales one entry by 1.05 and the plain start comes last. For (2, 0) that
  // gives (2.1, 0), then (2, 0) because 5 % of 0 is 0, then the start itself.
  EXPECT_EQ(calls[0], (std::vector<double>{2.1, 0.0}));
  EXPECT_EQ(calls[1], (std::vector<double>{2.0, 0.0}));
  EXPECT_EQ(calls[2], (std::vector<double>{2.0, 0.0}));
  EXPECT_TRUE(logged(log, "Iteration limit achieves, result may not be optimal."));
  // The entry that starts at 0 never moves.
  for (auto const& x : calls) EXPECT_EQ(x[1], 0.0);
  EXPECT_EQ(result[1], 0.0);

  calls.clear();
  auto const none = Simplex<double, Recorder>(Recorder{&calls}, {2.0, 0.0}, 1e-8, {}, 0, {});
  // With no iterations allowed the first vertex comes back without having been evaluated, so the
  // result is 2.1 and not the 2.0 that was passed in.
  EXPECT_EQ(none, (std::vector<double>{2.1, 0.0}));
  EXPECT_TRUE(calls.empty());
}

TEST(PidSimplex, ConvergesWithProgress) {
  LogCapture log;
  std::vector<std::vector<double>> calls;
  std::vector<double> progress;
  auto const result = Simplex<double, Recorder>(Recorder{&calls}, {1.0, 1.0}, 2.220446049250313e-8, {}, 100000,
                                                [&](double x) { progress.push_back(x); });
  EXPECT_NEAR(result[0], 3.0, 1e-6);
  EXPECT_NEAR(result[1], -1.0, 1e-6);
  EXPECT_FALSE(logged(log, "Iteration limit achieves"));
  // Must stop the test if nothing was reported, because front() on an empty vector is undefined.
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), 0.0);
  for (double p : progress) EXPECT_LE(p, 1.0);
  // An empty vector never converges (0/0): every iteration evaluates its one vertex and the reflection.
  calls.clear();
  Simplex<double, Recorder>(Recorder{&calls}, {}, 1e-8, {}, 5, {});
  EXPECT_EQ(calls.size(), 10u);
}

// ---- the optimizer

TEST(PidOptimizer, ReducesAFarTargetAndChoosesTheFitOrder) {
  std::atomic<bool> cancel{false};
  PidAdvisorParams params;
  params.dutSource = 1;  // first-order DUT at 1 kHz, slower than the demodulator
  params.targetBw = 1e6;
  {
    LogCapture log;
    detail::Optimizer const optimizer(device("VTRLI"), params, cancel, true);
    // The target may lie at most a factor of 100 above the dominant bandwidth: 1 kHz here, so 1
    // MHz is cut to 100 kHz. The cut goes into workingTargetBw.
    EXPECT_NEAR(optimizer.params.workingTargetBw, 1e5, 1e-6);
    EXPECT_TRUE(logged(log, "Reducing target BW to 100000 Hz because it is too far above dominant BW in the system."));
    EXPECT_TRUE(logged(log, "Using PID fit with dominant order 1."));
  }
  params.targetBw = 1e3;
  {
    LogCapture log;
    detail::Optimizer const optimizer(device("VTRLI"), params, cancel, true);
    EXPECT_EQ(optimizer.params.workingTargetBw, 1e3);
    EXPECT_FALSE(logged(log, "Reducing target BW"));
    EXPECT_TRUE(logged(log, "Using PID fit with dominant order 1."));
    EXPECT_EQ(optimizer.reference.size(), 250u);
    EXPECT_GE(optimizer.stopTime, 3e-5);
  }
  // An integrating DUT raises the fit order by one and the reference start by 1 %.
  params.dutSource = 4;
  params.targetBw = 1e5;
  {
    LogCapture log;
    detail::Optimizer const optimizer(device("VTRLI"), params, cancel, true);
    // The demodulator's order 4 plus one for the integrator in the device under test.
    EXPECT_TRUE(logged(log, "Using PID fit with dominant order 5."));
  }
  // No target: a first-order reference of the loop's time-constant sum, no log.
  params.dutSource = 0;
  params.targetBw = 0.0;
  {
    LogCapture log;
    detail::Optimizer const optimizer(device("VTRLI"), params, cancel, true);
    EXPECT_FALSE(logged(log, "Target BW: "));
    // A target of 0 is not copied into the working target, which still reads 10000.
    EXPECT_EQ(optimizer.params.workingTargetBw, 10000.0);
    // Twenty time constants, each the 1e-4 s demodulator plus the loop delay, and two more delays:
    // 2 ms plus 22 loop delays in total.
    EXPECT_DOUBLE_EQ(optimizer.stopTime, 20.0 * (1e-4 + optimizer.loopDelay) + 2.0 * optimizer.loopDelay);
  }
  params.targetBw = kModelNaN;
  // The constructor itself throws on a NaN target, so no optimizer with such a target comes to
  // exist.
  EXPECT_THROW(detail::Optimizer(device("VTRLI"), params, cancel, true), Exception);
}

TEST(PidOptimizer, FirstGuessInitVectorAndCost) {
  std::atomic<bool> cancel{false};
  PidAdvisorParams params;
  params.dutSource = 4;  // the internal PLL: gain -360 on this family, so the guess is negative
  params.mode = 3;
  params.targetBw = 1e4;
  detail::Optimizer optimizer(device("VTRLI"), params, cancel, true);
  optimizer.guessInitVector();
  EXPECT_LT(optimizer.params.p, 0.0);
  EXPECT_DOUBLE_EQ(optimizer.params.i, 2.0 * optimizer.params.p * 1e4);
  EXPECT_EQ(optimizer.params.d, 0.0);
  // The guess's magnitude: 0.6 over the unit-PID loop gain at the target.
  PidAdvisorParams unit = params;
  // A plain P of 1 makes the loop's magnitude at the target that of the other blocks alone.
  unit.p = 1.0;
  unit.i = 0.0;
  double const magnitude = control::bode(PidModel(device("VTRLI"), unit).openPathTf(true), {1e4}, true).mag[0];
  // The guess aims at an open-loop gain of 0.6 at the target: a magnitude of 3 would give P =
  // -0.2. A magnitude carries no sign, so the minus has to come from the negative gain of the
  // device under test.
  EXPECT_DOUBLE_EQ(optimizer.params.p, -0.6 / magnitude);

  auto const init = optimizer.getInitVector();
  EXPECT_EQ(init, (std::vector<double>{optimizer.params.p, optimizer.params.i}));
  double const cost = optimizer(init);
  EXPECT_TRUE(std::isfinite(cost));
  EXPECT_GE(cost, 0.0);
  // Mode 3 needs two entries; a shorter vector throws instead of being read past its end.
  EXPECT_THROW(optimizer({1.0}), std::out_of_range);

  optimizer.params.mode = 8;
  optimizer.params.dLimitTimeConstant = 0.0;
  // Modes work as bit sets: 3 is P and I, 5 is P and D, 8 is the D limit time constant. A limit of
  // 0 is replaced by 1e-4, in the params too, because a simplex entry that starts at 0 would never
  // move.
  EXPECT_EQ(optimizer.getInitVector(), std::vector<double>{1e-4});
  EXPECT_EQ(optimizer.params.dLimitTimeConstant, 1e-4);
  optimizer.params.mode = 5;
  std::vector<double> const pd{2.0, 3.0};
  // The vector holds just the fitted gains in order, so in mode 5 the second entry goes to D and
  // not to I.
  detail::writeSelectedSettings(optimizer.params, 5, pd);
  EXPECT_EQ(optimizer.params.p, 2.0);
  EXPECT_EQ(optimizer.params.d, 3.0);

  cancel = true;
  // Two entries suit mode 5, so the exception comes from the cancel flag, which the optimizer sees
  // although it was set after construction.
  EXPECT_THROW(optimizer({1.0, 1.0}), QXInterruptException);
}

}  // namespace
}  // namespace tolva::testing

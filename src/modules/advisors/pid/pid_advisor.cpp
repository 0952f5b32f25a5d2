/*
 * Advises on and tunes a PID loop: settings come in as parameters, and the results go out as
 * parameters and waves. Handlers on the loop settings adjust a value where needed and restart the
 * module, in many cases also asking for a new starting guess. Each call of run() does at most one
 * step of a small state machine, then chooses the next state from the request flags. Calculated
 * results collect in plain members and reach the parameters together in publish(), while
 * stateMutex is held.
 */
#include "modules/advisors/pid/pid_advisor.h"

#include <algorithm>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <mutex>

#include <boost/algorithm/string/predicate.hpp>

#include "base/errors/try_and_catch.h"
#include "base/logging/log_record.h"
#include "base/utils/pather.h"
#include "control/transfer_fn.h"
#include "modules/advisors/pid/pid_fitting.h"
#include "modules/advisors/pid/pid_simplex.h"
#include "nodes/samples/core_result_waves.h"

namespace tolva {

namespace {

constexpr ModuleParamTraits pidWritable = 1;
// Has no NaN refusal; it serves only the read-only results, not the settings.
ParamLimits<double> const pidAnyDouble{-DBL_MAX, DBL_MAX};
// A setting of the loop model or of its display: a NaN passes the clamp and would fail every later calculation
// without a word, or give waves of NaN, so it is refused and the parameter keeps its value.
template <double Min, double Max>
ParamLimits<double> const pidSetting{.min = Min, .max = Max, .refusal = [](double value, std::string const& path) {
                                       // Min and Max are template arguments so that this lambda,
                                       // which captures nothing, can still pass the bounds on to
                                       // the refusal.
                                       return nanRefusal(value, path, Min, Max);
                                     }};
auto const& pidAnySetting = pidSetting<-DBL_MAX, DBL_MAX>;
auto const& pidNonNegative = pidSetting<0.0, DBL_MAX>;
auto const& pidUpTo1e9 = pidSetting<0.0, 1e9>;
auto const& pidUpTo1e6 = pidSetting<0.0, 1e6>;
// The lower bound keeps zero and negative frequencies out, because updateGrids() takes the
// logarithm of both ends.
auto const& pidDisplayFreq = pidSetting<1e-15, 1e15>;
auto const& pidDisplayTime = pidSetting<0.0, 1e15>;
ParamLimits<long> const pidFlag{0, 1};
ParamLimits<long> const pidAnyInt{};
constexpr double twoPi = 6.283185307179586;

}  // namespace

PidAdvisor::PidAdvisor(threading::ExceptionCarrier& carrier, ClientSession& session, std::string const& directory,
                       std::string const& sessionName)
    : BasicCoreModule("pidAdvisor", carrier, session, directory, sessionName) {
  registerParams();
}

// Each row ties a parameter to its limits, its default and, for settings, usually a field of
// params and a change handler. The rows marked paramReadOnly are results that this module sets
// itself.
void PidAdvisor::registerParams() {
  auto factory = paramFactory();
  using P = PidAdvisor;
  factory.makeParam<ModuleParamInt>(tfInputParam, "tf/input", ParamLimits<long>{0, 4}, 1L, &params.tfInput, this,
                                    &P::forceGuessRestart, pidWritable);
  factory.makeParam<ModuleParamInt>(tfOutputParam, "tf/output", ParamLimits<long>{0, 4}, 1L, &params.tfOutput, this,
                                    &P::forceGuessRestart, pidWritable);
  factory.makeParam<ModuleParamInt>(closedLoopParam, "tf/closedloop", pidFlag, 1L, &params.closedLoop, this,
                                    &P::forceGuessRestart, pidWritable);
  factory.makeParam<ModuleParamString>(pidTypeParam, "pid/type", {}, std::string("pid"), &params.pidType, this,
                                       &P::onChangeType, pidWritable);
  // The three gains have handlers of their own because a PLL accepts them only in steps; those
  // handlers restart without asking for a new guess.
  factory.makeParam<ModuleParamDouble>(pParam, "pid/p", pidAnySetting, 1.0, &params.p, this, &P::onChangeP,
                                       pidWritable);
  factory.makeParam<ModuleParamDouble>(iParam, "pid/i", pidAnySetting, 100000.0, &params.i, this, &P::onChangeI,
                                       pidWritable);
  factory.makeParam<ModuleParamDouble>(dParam, "pid/d", pidAnySetting, 0.0, &params.d, this, &P::onChangeD,
                                       pidWritable);
  factory.makeParam<ModuleParamDouble>(dLimitParam, "pid/dlimittimeconstant", pidNonNegative, 0.0,
                                       &params.dLimitTimeConstant, this, &P::onChangeT, pidWritable);
  factory.makeParam<ModuleParamDouble>(rateParam, "pid/rate", pidUpTo1e9, 14060000.0, &params.rate, this,
                                       &P::forceGuessRestart, pidWritable);
  factory.makeParam<ModuleParamInt>(modeParam, "pid/mode", ParamLimits<long>{1, 15}, 3L, &params.mode, this,
                                    &P::forceGuessRestart, pidWritable);
  factory.makeParam<ModuleParamDouble>(targetBwParam, "pid/targetbw", pidUpTo1e9, 10000.0, &params.targetBw, this,
                                       &P::forceGuessRestart, pidWritable);
  factory.makeParam<ModuleParamInt>(autoBwParam, "pid/autobw", pidFlag, 1L, &params.autoBw, this,
                                    &P::forceGuessRestart, pidWritable);
  factory.makeParam<ModuleParamInt>(autoLimitParam, "pid/autolimit", pidFlag, 1L, &params.autoLimit, this,
                                    &P::forceGuessRestart, pidWritable);
  factory.makeParam<ModuleParamDouble>(demodTimeConstantParam, "demod/timeconstant", pidUpTo1e6, 0.0001,
                                       &params.demodTimeConstant, this, &P::forceGuessRestart, pidWritable);
  factory.makeParam<ModuleParamInt>(demodOrderParam, "demod/order", ParamLimits<long>{0, 8}, 4L, &params.demodOrder,
                                    this, &P::forceGuessRestart, pidWritable);
  factory.makeParam<ModuleParamInt>(demodHarmonicParam, "demod/harmonic", ParamLimits<long>{1, 1023}, 1L,
                                    &params.demodHarmonic, this, &P::forceGuessRestart, pidWritable);
  factory.makeParam<ModuleParamInt>(dutSourceParam, "dut/source", ParamLimits<long>{0, 6}, 0L, &params.dutSource, this,
                                    &P::forceGuessRestart, pidWritable);
  factory.makeParam<ModuleParamDouble>(dutDelayParam, "dut/delay", pidUpTo1e6, 0.0, &params.dutDelay, this,
                                       &P::forceGuessRestart, pidWritable);
  factory.makeParam<ModuleParamDouble>(dutGainParam, "dut/gain", pidAnySetting, 1.0, &params.dutGain, this,
                                       &P::forceGuessRestart, pidWritable);
  factory.makeParam<ModuleParamDouble>(dutBwParam, "dut/bw", pidAnySetting, 1000.0, &params.dutBw, this,
                                       &P::forceGuessRestart, pidWritable);
  factory.makeParam<ModuleParamDouble>(dutFcenterParam, "dut/fcenter", pidAnySetting, 100000.0, &params.dutFcenter,
                                       this, &P::forceGuessRestart, pidWritable);
  factory.makeParam<ModuleParamDouble>(dutDampingParam, "dut/damping", pidAnySetting, 0.707, &params.dutDamping, this,
                                       &P::forceGuessRestart, pidWritable);
  factory.makeParam<ModuleParamDouble>(dutQParam, "dut/q", pidAnySetting, 10.0, &params.dutQ, this,
                                       &P::forceGuessRestart, pidWritable);
  // The display range names no handler, so publish() can write the range actually used back into
  // these parameters without causing a restart through one.
  factory.makeParam<ModuleParamDouble>(freqStartParam, "display/freqstart", pidDisplayFreq, 0.01, &params.freqStart,
                                       pidWritable);
  factory.makeParam<ModuleParamDouble>(freqStopParam, "display/freqstop", pidDisplayFreq, 10000.0, &params.freqStop,
                                       pidWritable);
  factory.makeParam<ModuleParamDouble>(timeStartParam, "display/timestart", pidDisplayTime, 0.0, &params.timeStart,
                                       pidWritable);
  factory.makeParam<ModuleParamDouble>(timeStopParam, "display/timestop", pidDisplayTime, 60.0, &params.timeStop,
                                       pidWritable);
  factory.makeParam<ModuleParamDouble>(bwParam, "bw", pidAnyDouble, 0.0, paramReadOnly);
  factory.makeParam<ModuleParamInt>(targetFailParam, "targetfail", pidAnyInt, 0L, paramReadOnly);
  // The waves take the mutex and a name directly instead of limits and a default, so they are
  // built here and registered by hand.
  for (auto* wave : {&bodeParam, &impulseParam, &stepParam}) {
    char const* name = wave == &bodeParam ? "bode" : wave == &impulseParam ? "impulse" : "step";
    *wave = std::make_shared<ModuleParamCoreAdvisorWave>(paramMutex, name, paramReadOnly);
    factory.registerParam(*wave);
  }
  factory.makeParam<ModuleParamDouble>(pmParam, "pm", pidAnyDouble, 0.0, paramReadOnly);
  factory.makeParam<ModuleParamDouble>(pmFreqParam, "pmfreq", pidAnyDouble, 0.0, paramReadOnly);
  factory.makeParam<ModuleParamInt>(stableParam, "stable", pidAnyInt, 0L, paramReadOnly);
  // On by default, so run() calculates a response after a parameter change without any request
  // flag being set.
  factory.makeParam<ModuleParamInt>(autoParam, "auto", pidFlag, 1L, pidWritable);
  factory.makeParam<ModuleParamInt>(calculateParam, "calculate", pidFlag, 0L, pidWritable);
  factory.makeParam<ModuleParamInt>(tuneParam, "tune", pidFlag, 0L, pidWritable);
  factory.makeParam<ModuleParamString>(deviceParam, "device", {}, std::string(), this, &P::readDeviceNodes,
                                       pidWritable);
  factory.makeParam<ModuleParamInt>(indexParam, "index", ParamLimits<long>{0, 4}, 0L, this, &P::readDeviceNodes,
                                    pidWritable);
  factory.makeParam<ModuleParamDouble>(progressParam, "progress", pidAnyDouble, 0.0, paramReadOnly);
  factory.makeParam<ModuleParamInt>(advancedModeParam, "advancedmode", pidFlag, 0L, &params.advancedMode,
                                    pidWritable);
  factory.makeParam<ModuleParamInt>(responseParam, "response", pidFlag, 0L, pidWritable);
  factory.makeParam<ModuleParamInt>(toDeviceParam, "todevice", pidFlag, 0L, pidWritable);
  factory.makeParam<ModuleParamInt>(tunerModeParam, "tuner/mode", ParamLimits<long>{0, 15}, 3L, &params.tunerMode,
                                    pidWritable);
  factory.makeParam<ModuleParamDouble>(tunerAverageTimeParam, "tuner/averagetime", ParamLimits<double>{0.0, 3600.0},
                                       0.05, &params.tunerAverageTime, pidWritable);
}

PidAdvisor::~PidAdvisor() {
  // The thread works on the members below; it ends before they go.
  try {
    stop();
  } catch (...) {
    // A destructor is noexcept by default, so an exception leaving it would end the process.
    logException(logging::Severity::debug, std::current_exception(), "PidAdvisor dtor");
  }
}

double PidAdvisor::doProgress() const { return progressParam->getDouble(); }

// Only raises the flag; run() acts on it once it is idle, no request is pending and auto is on.
void PidAdvisor::resetState() { paramsChanged = true; }

// A calculate request takes three passes: the first moves from idle to advising, the second runs
// advise(), and the third runs response() and publishes in the same pass. Splitting the work this
// way lets external requests and device nodes be handled between the steps.
void PidAdvisor::run() {
  handleExternalRequests();
  readDeviceNodes();
  // While finished is set, the pass ends before the state machine, so request flags stay set and
  // are not acted on.
  if (finished) {
    sleepFor(std::chrono::milliseconds(10));
    sleepFor(std::chrono::milliseconds(5));
    return;
  }
  switch (runState) {
    case RunState::idle:
      sleepFor(std::chrono::milliseconds(10));
      break;
    case RunState::tuning:
      runState = tune() ? RunState::idle : RunState::failed;
      break;
    case RunState::advising:
      runState = advise() ? RunState::computingResponse : RunState::failed;
      break;
    case RunState::computingResponse:
      runState = response() ? RunState::publishing : RunState::failed;
      break;
    case RunState::autoResponse:
      // A failure here goes straight to idle rather than to failed, since no request flag needs
      // clearing. The same settings are not tried again until paramsChanged is raised.
      runState = response() ? RunState::publishing : RunState::idle;
      break;
    case RunState::writingToDevice:
      runState = toDevice() ? RunState::idle : RunState::failed;
      break;
    // Both states are resolved in the second half of the pass that reaches them, so there is no
    // work for them here.
    case RunState::publishing:
    case RunState::failed:
      break;
  }
  // The calculations above run without the lock; it covers the choice of the next state and the
  // publishing.
  std::unique_lock lock(stateMutex);
  if (runState == RunState::idle) {
    // The order of the tests is the priority: tune, calculate, response, todevice, and the
    // automatic response last.
    if (tuneParam->getInt() == 1) {
      runState = RunState::tuning;
    } else if (calculateParam->getInt() == 1) {
      runState = RunState::advising;
      // Remembers which flag started the run, so that publish() clears that one only. A response
      // request made while a calculate request is being served stays set and gets its own run.
      calculateRequested = true;
    } else if (responseParam->getInt() == 1) {
      runState = RunState::computingResponse;
      responseRequested = true;
    } else if (toDeviceParam->getInt() == 1) {
      // Cleared on pickup, not at the end, so a second request made during the write is kept and a
      // failed write leaves no flag to reset.
      toDeviceParam->set(0L);
      runState = RunState::writingToDevice;
    } else if (autoParam->getInt() != 0) {
      if (paramsChanged) {
        TOLVA_LOG(debug) << "Detected advisor parameter change. Will calculate frequency response.";
        runState = RunState::autoResponse;
        // Cleared before the calculation starts, so a change that arrives while it runs raises the
        // flag again and leads to another response.
        paramsChanged = false;
        // Released before sleeping so that others waiting for stateMutex are not held up.
        lock.unlock();
        sleepFor(std::chrono::milliseconds(5));
      } else {
        paramsChanged = false;
        lock.unlock();
        sleepFor(std::chrono::milliseconds(100));
      }
      return;
    }
  } else if (runState == RunState::failed) {
    responseParam->set(0L);
    responseRequested = false;
    calculateParam->set(0L);
    calculateRequested = false;
    tuneParam->set(0L);
    runState = RunState::idle;
  } else if (runState == RunState::publishing) {
    publish();
    runState = RunState::idle;
  }
  lock.unlock();
  sleepFor(std::chrono::milliseconds(5));
}

// Called from run() with stateMutex held, after response() has succeeded. Both grids must hold at
// least one point, because their first and last entries are read.
void PidAdvisor::publish() {
  bwParam->set(resultBw);
  // Shows the range that was really used, which outside advanced mode is derived in updateGrids()
  // and not taken from the user.
  freqStartParam->set(frequencyGrid.front());
  freqStopParam->set(frequencyGrid.back());
  timeStartParam->set(timeGrid.front());
  timeStopParam->set(timeGrid.back());
  std::vector<double> real;
  std::vector<double> imag;
  for (auto const& value : frequencyResponse) {
    real.push_back(value.real());
    imag.push_back(value.imag());
  }
  bodeParam->set(CoreAdvisorWave(CoreAdvisorWave::ADVISOR_FREQUENCY_RESPONSE, 0, frequencyGrid, real, imag));
  std::vector<double> times;
  std::vector<double> values;
  for (auto const& [t, y] : stepResponse) {
    times.push_back(t);
    values.push_back(y);
  }
  // A time response is real, so the second data column is zeros of the same length as the times.
  stepParam->set(CoreAdvisorWave(CoreAdvisorWave::ADVISOR_TIME_RESPONSE, 0, times, values,
                                 std::vector<double>(times.size(), 0.0)));
  targetFailParam->set(resultTargetFail ? 1L : 0L);
  pmParam->set(resultPm);
  pmFreqParam->set(resultPmFreq);
  stableParam->set(resultStable ? 1L : 0L);
  if (responseRequested) {
    responseParam->set(0L);
    responseRequested = false;
  }
  if (calculateRequested) {
    calculateParam->set(0L);
    calculateRequested = false;
  }
}

// Returns true when the search ends without an exception, which says nothing about how good the
// result is. On false, run() goes through failed and clears the tune request.
bool PidAdvisor::tune() {
  TOLVA_LOG(status) << "PID tuning ...";
  try {
    detail::Tuner tuner(session(), deviceParam->getString(), static_cast<unsigned long>(indexParam->getInt()),
                        getDeviceParams(), params, interruptRequested);
    // The start vector comes from the same copy that the search then works on.
    detail::Tuner copy(tuner);
    std::vector<double> const init = copy.getInitVector();
    Simplex<double, detail::Tuner>(copy, init, 2.220446049250313e-8, {}, 100000, {});
    return true;
  } catch (QXInterruptException const&) {
    // An interruption is a normal way to end, so it is logged at debug level while real failures
    // are warnings.
    TOLVA_LOG(debug) << "PID Advisor: tuning interrupted";
  } catch (std::exception const& e) {
    TOLVA_LOG(warning) << "PID Advisor: calculation was incomplete - tuning aborted. " << e.what();
  } catch (...) {
    TOLVA_LOG(warning) << "PID Advisor: calculation was incomplete - tuning aborted";
  }
  return false;
}

void PidAdvisor::forceGuessRestart() {
  // Set ahead of restart() so that work begun by the restart already finds it.
  params.guessNeeded = true;
  restart();
}

// The comparison ignores case, so "PLL" and "pll" both count.
bool PidAdvisor::pllType() const { return boost::algorithm::iequals(pidTypeParam->getString(), "pll"); }

// Rounding depends on the type, so every gain handler runs again. Changing to a PLL rounds the
// gains already set; changing away leaves them at their rounded values.
void PidAdvisor::onChangeType() {
  readDeviceNodes();
  onChangeP();
  onChangeI();
  onChangeD();
  onChangeT();
  params.guessNeeded = true;
  restart();
}

// Rounds the gain to a step only for a PLL; for other types the value stays as entered. The
// restart follows in both cases.
void PidAdvisor::quantiseForPll(ModuleParamDouble& param, void (*quantise)(double&)) {
  if (pllType()) {
    double value = param.getDouble();
    quantise(value);
    param.set(value);
  }
  restart();
}

void PidAdvisor::onChangeP() { quantiseForPll(*pParam, &PidAdvisor::kx4P); }
void PidAdvisor::onChangeI() { quantiseForPll(*iParam, &PidAdvisor::kx4I); }
void PidAdvisor::onChangeD() { quantiseForPll(*dParam, &PidAdvisor::kx4D); }

// Unlike the gains, this limit is applied for every type.
void PidAdvisor::onChangeT() {
  double value = dLimitParam->getDouble();
  // Zero is left alone and not raised to the lower limit.
  if (value != 0.0) {
    try {
      double const clock = getDeviceParams().pidClock;
      // The limits scale with the clock period. At a clock of 1e6, for example, the range runs
      // from about 1.44e-6 to 0.0327675, so 1.0 becomes 0.0327675 and 1e-9 becomes 1.44e-6.
      value = std::min(32767.499997457 / clock, std::max(1.4426950408889 / clock, value));
      params.dLimitTimeConstant = value;
      dLimitParam->set(value);
    } catch (std::exception const& e) {
      // The entered value stays in place when the clock cannot be had, and the restart below still
      // happens.
      TOLVA_LOG(warning) << "PID Advisor: Parameter could not be clamped and might be invalid. " << e.what();
    } catch (...) {
      TOLVA_LOG(warning) << "PID Advisor: Parameter could not be clamped and might be invalid.";
    }
  }
  params.guessNeeded = true;
  restart();
}

// Rounds to multiples of 1/920.35, with steps 256 times coarser for large gains. Negative and
// vanishing values become 0, while a small positive gain is lifted to one full step so that it
// does not round away to nothing.
void PidAdvisor::kx4P(double& v) {
  if (v < 1e-20) {
    v = 0.0;
  } else if (v < 0.0010865431629271472) {
    v = 0.0010865431629271472;
  } else if (v <= 142.4142989080241) {
    // A gain of 1.0 gives 920.35, rounds to 920 and comes back as about 0.99962.
    v = std::round(v * 920.35) / 920.35;
  } else if (v <= 36458.06052045417) {
    // A gain of 1000 is 3595.1 coarse steps; 3595 of them give about 999.967.
    v = std::round(v * 920.35 / 256.0) * 256.0 / 920.35;
  } else {
    v = 36458.06052045417;
  }
}

// Has three step sizes instead of two: 1/65536 of the base step below about 1.95, the base step
// 1/1.02322 in the middle, and 64 base steps above that. The ends behave as in kx4P.
void PidAdvisor::kx4I(double& v) {
  if (v < 1e-20) {
    v = 0.0;
  } else if (v < 1.4912520340200542e-05) {
    v = 1.4912520340200542e-05;
  } else if (v < 1.9546138660307655) {
    // The divisor is 1.02322 times 65536, so 1.0 becomes 67058 steps, or about 1.0000038.
    v = std::round(v * 1.02322 * 65536.0) / 67057.74592;
  } else if (v <= 128096.59701725924) {
    // 100 becomes 102 steps, or about 99.685; the default of 100000 falls on a step and stays as
    // it is.
    v = std::round(v * 1.02322) / 1.02322;
  } else if (v < 8198182.209104591) {
    // 200000 is 3197.56 coarse steps, so it rounds up to 3198 and becomes about 200027.4.
    v = std::round(v * 1.02322 / 64.0) * 64.0 / 1.02322;
  } else {
    v = 8198182.209104591;
  }
}

// Below about 3.77e-8, which is 256 base steps, the step is 256 times finer; above that it is
// 1/6781527100.
void PidAdvisor::kx4D(double& v) {
  if (v < 1e-20) {
    v = 0.0;
  } else if (v < 5.760133289152527e-13) {
    v = 5.760133289152527e-13;
  } else if (v < 3.774960952379e-08) {
    // 1e-9 is 1736.07 fine steps, so it becomes 1736 of them, about 9.9996e-10.
    v = std::round(v * 6781527100.0 * 256.0) / 1736070937600.0;
  } else if (v <= 1.932765261676828e-05) {
    // 1e-6 is 6781.53 steps, so it rounds up to 6782 and becomes about 1.00007e-6.
    v = std::round(v * 6781527100.0) / 6781527100.0;
  } else {
    v = 1.932765261676828e-05;
  }
}

// Chooses the frequencies and times at which the responses are shown: the user's range in advanced
// mode, otherwise one derived from the last bandwidth, the delays and the time constants.
void PidAdvisor::updateGrids(double delaySum, double timeConstantSum) {
  double lowerFreq;
  double upperFreq;
  double lowerTime;
  double upperTime;
  if (params.advancedMode) {
    // The ends may be entered in either order.
    lowerFreq = std::min(params.freqStart, params.freqStop);
    upperFreq = std::max(params.freqStart, params.freqStop);
    // Equal ends would give a grid of one repeated point; 1000 and 1000 become 1000 to 1100.
    if (upperFreq == lowerFreq) upperFreq = 1.1 * lowerFreq;
    lowerTime = std::min(params.timeStart, params.timeStop);
    upperTime = std::max(params.timeStart, params.timeStop);
    if (upperTime == lowerTime) upperTime = 1.1 * lowerTime;
  } else {
    double const fmax = deviceParams.maxFrequency;
    double tau;
    // Without a usable bandwidth a wide fixed range is taken, and tau = 10 makes the time axis at
    // least 200 long.
    if (!std::isfinite(resultBw) || resultBw == 0.0) {
      lowerFreq = 0.01;
      upperFreq = fmax;
      tau = 10.0;
    } else {
      // Goes to 100 times the bandwidth but not beyond fmax, and starts five decades lower. A
      // bandwidth of 10000 with fmax at 1e8 gives 10 to 1e6.
      upperFreq = 100.0 * std::min(resultBw, fmax / 100.0);
      lowerFreq = upperFreq / 100000.0;
      tau = 1.0 / (twoPi * resultBw);
    }
    lowerTime = 0.0;
    // Twenty time constants plus 22 times the delay, and never less than 3e-5. The time constant
    // is the larger of tau and a hundredth of the sum, capped at 60. A bandwidth of 10000 with
    // both sums at zero gives about 3.2e-4.
    upperTime = std::max(3e-5, 20.0 * (std::min(std::max(timeConstantSum / 100.0, tau), 60.0) + delaySum) +
                                   2.0 * delaySum);
  }
  // logspace gets exponents, hence the log10 of both ends. The time grid is linear because it may
  // start at 0, which has no logarithm.
  frequencyGrid = control::logspace(std::log10(lowerFreq), std::log10(upperFreq), 500);
  timeGrid = control::linspace(lowerTime, upperTime, 250);
}

}  // namespace tolva

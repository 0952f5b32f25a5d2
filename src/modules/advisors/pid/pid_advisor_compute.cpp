// The work behind the PID advisor's requests: the device constants and
// selectors, the fit ("calculate"), the loop's responses and the transfer of
// the values into the instrument.

#include <algorithm>
#include <array>
#include <cmath>
#include <mutex>
#include <string>
#include <utility>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/paths/node_path.h"
#include "base/utils/pather.h"
#include "control/frequency_response.h"
#include "control/margins.h"
#include "control/state_space.h"
#include "control/time_response.h"
#include "modules/advisors/pid/pid_advisor.h"
#include "modules/advisors/pid/pid_fitting.h"
#include "modules/advisors/pid/pid_model.h"
#include "modules/advisors/pid/pid_simplex.h"
#include "modules/framework/demodulator_filter.h"
#include "session/client_session.h"

namespace tolva {

namespace {

// Logs a failed calculation the way every calculation request reports it.
void logCalculationFailure() {
  try {
    throw;
  } catch (QXInterruptException const&) {
    TOLVA_LOG(debug) << "PID Advisor: calculation interrupted";
  } catch (std::exception const& e) {
    TOLVA_LOG(warning) << "PID Advisor: calculation was incomplete - no result produced. " << e.what();
  } catch (...) {
    TOLVA_LOG(warning) << "PID Advisor: calculation was incomplete - no result produced";
  }
}

}  // namespace

std::string PidAdvisor::devicePath(char const* pathTemplate) const {
  std::string const index = std::to_string(indexParam->getInt());
  return Pather("device", deviceParam->getString()).arg("index", index).arg("pid", index).arg("pll", index).str(
      pathTemplate);
}

detail::DeviceParams& PidAdvisor::getDeviceParams() {
  if (cachedDeviceType.empty()) {
    cachedDeviceType = session().getString(NodePath(devicePath("/$device$/features/devtype")));
    if (boost::algorithm::istarts_with(cachedDeviceType, "KX4") && pllType()) cachedDeviceType = "KX4PLL";
    deviceParams.setDeviceType(cachedDeviceType);
  }
  return deviceParams;
}

void PidAdvisor::readDeviceNodes() {
  if (deviceParam->getString().empty()) return;
  bool changed = false;
  try {
    if (pllType()) {
      changed = !(params.pidInput == 3 && params.pidOutput == 0);
      bool const autoTc = session().getInt(NodePath(devicePath("/$device$/plls/$pll$/autotimeconstant"))) != 0;
      changed = changed || params.pllAutoTimeConstant != autoTc;
      params.pllAutoTimeConstant = autoTc;
      params.pidInput = 3;
      params.pidOutput = 0;
    } else {
      double const tc = session().getDouble(NodePath(devicePath("/$device$/system/properties/mintimeconstant")));
      changed = tc != params.minTimeConstant;
      std::int64_t const in = session().getInt(NodePath(devicePath("/$device$/pids/$pid$/input")));
      changed = changed || in != params.pidInput;
      std::int64_t const out = session().getInt(NodePath(devicePath("/$device$/pids/$pid$/output")));
      changed = changed || out != params.pidOutput;
      auto const outputType = deviceParams.outputSignalTypes.find(params.pidOutput);
      if (outputType != deviceParams.outputSignalTypes.end() && outputType->second == detail::PidOutputSigned &&
          params.pidInput == 3) {
        std::int64_t const oc = session().getInt(NodePath(devicePath("/$device$/pids/$pid$/outputchannel")));
        std::int64_t const ic = session().getInt(NodePath(devicePath("/$device$/pids/$pid$/inputchannel")));
        changed = changed || params.sameInOutChannel != (oc == ic);
        params.sameInOutChannel = oc == ic;
      }
      changed = changed || params.pllAutoTimeConstant;
      params.pidInput = in;
      params.pidOutput = out;
      params.minTimeConstant = tc;
    }
  } catch (Exception const&) {
    TOLVA_LOG(warning) << "Could not access device in PID advisor.";
    if (changed) restart();
    return;
  }
  params.guessNeeded = params.guessNeeded || changed;
  if (changed) restart();
}

bool PidAdvisor::advise() {
  try {
    TOLVA_LOG(status) << "PID Advisor advise ...";
    // The progress of this fit: one that fails must not read as the last one that completed.
    progressParam->set(0.0);
    detail::DeviceParams const& device = getDeviceParams();
    if (std::isnan(params.targetBw)) BOOST_THROW_EXCEPTION(Exception("pid/targetbw is not a number."));
    if (params.autoBw != 0 && params.pidInput <= 3) {
      DemodulatorFilter const filter(static_cast<std::uint64_t>(params.demodOrder));
      double const bwMax = filter.tc2bw3dB(params.minTimeConstant);
      double const bw = std::min(5.0 * params.targetBw, bwMax);
      double const tc = filter.bw3dB2tc(bw);
      params.demodTimeConstant = tc;
      demodTimeConstantParam->set(tc);
    }
    {
      std::lock_guard lock(stateMutex);
      double rate = device.pidClock;
      if (!boost::algorithm::iequals(device.deviceType, "KX4PLL")) {
        double const n = std::floor(std::log(device.pidClock / (params.targetBw * 10000.0)) / std::log(2.0));
        rate = device.pidClock / std::pow(2.0, std::clamp(n, 0.0, 7.0));
      }
      rateParam->set(rate);
      params.rate = rateParam->getDouble();
    }
    // Neither a loop of no bandwidth nor one without gain can be fitted: the search would never settle and would
    // run its whole iteration count, minutes of thread time, with its progress standing still. The rate and the
    // demodulator written above stay, as for any failure of the calculation.
    if (params.targetBw <= 0.0) BOOST_THROW_EXCEPTION(Exception("pid/targetbw must be above 0."));
    if (params.dutGain == 0.0)
      BOOST_THROW_EXCEPTION(Exception("dut/gain must not be 0: a loop without gain has nothing to tune."));
    detail::Optimizer optimizer(device, params, interruptRequested, true);
    auto const mode = params.mode;
    if (params.guessNeeded || ((mode & 1) && params.p == 0.0) || ((mode & 2) && params.i == 0.0) ||
        ((mode & 4) && params.d == 0.0)) {
      optimizer.guessInitVector();
      params.guessNeeded = false;
    }
    detail::Optimizer copy(optimizer);
    std::vector<double> const init = copy.getInitVector();
    std::vector<double> const result = Simplex<double, detail::Optimizer>(
        copy, init, 2.220446049250313e-8, {}, 100000, [this](double x) { progressParam->set(0.9 * x + 0.05); });
    {
      std::lock_guard lock(stateMutex);
      std::size_t k = 0;
      bool const pll = pllType();
      std::array<std::pair<ModuleParamDouble*, void (*)(double&)>, 3> const gains{
          {{pParam.get(), &PidAdvisor::kx4P}, {iParam.get(), &PidAdvisor::kx4I}, {dParam.get(), &PidAdvisor::kx4D}}};
      for (unsigned bit = 0; bit < 3; ++bit) {
        if (!((mode >> bit) & 1)) continue;
        double v = result.at(k++);
        if (pll) gains[bit].second(v);
        gains[bit].first->set(v);
      }
      if (mode & 8) {
        double v = result.at(k++);
        if (v != 0.0) v = std::min(32767.499997457 / device.pidClock, std::max(1.4426950408889 / device.pidClock, v));
        dLimitParam->set(v);
        params.dLimitTimeConstant = v;
      }
      progressParam->set(1.0);
    }
    return true;
  } catch (...) {
    logCalculationFailure();
  }
  return false;
}

bool PidAdvisor::response() {
  try {
    detail::PidModel const model(getDeviceParams(), params);
    control::TransferFn const open = model.openPathTf(true);
    control::TransferFn const back = model.feedbackPathTf(true);
    control::TransferFn const openPade = control::pade(open);
    control::TransferFn const closed = control::feedback(openPade, control::pade(back));
    resultBw = control::bandwidth(closed, true);
    control::Margins const margins = control::margin(openPade);
    if (margins.phaseMargins.empty()) {
      resultPm = 0.0;
      resultPmFreq = 0.0;
      resultStable = false;
      TOLVA_LOG(status) << "No margins.";
    } else {
      pmThreshold = params.dutModel() == detail::PidDutModel::internalPll ? 45.0 : 60.0;
      resultPm = margins.phaseMargins.back();
      resultPmFreq = margins.phaseMarginFreqs.back();
      resultStable = (std::isinf(resultPm) && resultPm > 0.0) || resultPm >= pmThreshold ? margins.stable : false;
    }
    control::TransferFn const open2 = model.openPathTf(false);
    control::TransferFn const back2 = model.feedbackPathTf(false);
    control::TransferFn const openPade2 = control::pade(open2);
    double const delaySum = open2.properties.delay + back2.properties.delay;
    double const v = 100.0 * delaySum;
    double const l = model.timeConstantSum;
    control::TransferFn const closed2 = v == 0.0 || l > v || 1.0 / v > params.targetBw
                                            ? control::feedback(open2, back2)
                                            : control::feedback(openPade2, control::pade(back2));
    control::TransferFn const shown(params.closedLoop != 0 ? closed2 : openPade2);
    resultTargetFail = params.targetBw > resultBw;
    updateGrids(delaySum, l);
    frequencyResponse = control::freqresp(shown, frequencyGrid, true);
    stepResponse = control::integrateStateSpace(control::StateSpace(shown), timeGrid.front(), timeGrid.back(),
                                                timeGrid.size(), 0.0, interruptRequested);
    return true;
  } catch (...) {
    logCalculationFailure();
  }
  return false;
}

bool PidAdvisor::toDevice() {
  try {
    auto const setDouble = [this](char const* path, double value) {
      session().setDouble(NodePath(devicePath(path)), value);
    };
    auto const setInt = [this](char const* path, std::int64_t value) {
      session().setInt(NodePath(devicePath(path)), value);
    };
    if (pllType()) {
      setInt("/$device$/plls/$index$/autotimeconstant", 0);
      setInt("/$device$/plls/$index$/autopid", 0);
      setDouble("/$device$/plls/$index$/p", pParam->getDouble());
      setDouble("/$device$/plls/$index$/i", iParam->getDouble());
      setDouble("/$device$/plls/$index$/d", dParam->getDouble());
      setDouble("/$device$/plls/$index$/timeconstant", demodTimeConstantParam->getDouble());
      setInt("/$device$/plls/$index$/order", demodOrderParam->getInt());
      setInt("/$device$/plls/$index$/harmonic", demodHarmonicParam->getInt());
      return true;
    }
    bool const kx4 = boost::algorithm::istarts_with(cachedDeviceType, "kx4");
    setDouble("/$device$/pids/$index$/p", pParam->getDouble());
    setDouble("/$device$/pids/$index$/i", iParam->getDouble());
    setDouble("/$device$/pids/$index$/d", dParam->getDouble());
    if (!kx4) {
      setDouble("/$device$/pids/$index$/rate", rateParam->getDouble());
      setDouble("/$device$/pids/$index$/dlimittimeconstant", dLimitParam->getDouble());
    }
    setInt("/$device$/pids/$index$/demod/order", demodOrderParam->getInt());
    setDouble("/$device$/pids/$index$/demod/timeconstant", demodTimeConstantParam->getDouble());
    setInt("/$device$/pids/$index$/demod/harmonic", demodHarmonicParam->getInt());
    if (detail::toPidDutModel(dutSourceParam->getInt()) == detail::PidDutModel::internalPll) {
      setDouble("/$device$/pids/$index$/center", dutFcenterParam->getDouble());
      if (params.autoLimit != 0) {
        double const bw = bwParam->getDouble();
        if (kx4) {
          setDouble("/$device$/pids/$index$/range", 2.0 * bw);
        } else {
          setDouble("/$device$/pids/$index$/limitlower", -2.0 * bw);
          setDouble("/$device$/pids/$index$/limitupper", 2.0 * bw);
        }
      }
    }
    return true;
  } catch (Exception const&) {
    TOLVA_LOG(warning) << "Could not access device in PID advisor during 'To Device' command.";
  }
  return false;
}

}  // namespace tolva

/*
 * Scores PID settings by how far the simulated response of the closed loop lies from a reference
 * response. The constructor fixes the time window and the reference once; each call then writes
 * the search vector into the optimizer's own params, rebuilds the loop model from them and
 * simulates it over that window. guessInitVector leaves its guess in the same params, so it has to
 * run before getInitVector to affect the start vector. The cancel flag is held by pointer and must
 * outlive the optimizer.
 */
#include <algorithm>
#include <cmath>
#include <stdexcept>

#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/utils/numeric.h"
#include "control/frequency_response.h"
#include "control/roots.h"
#include "control/state_space.h"
#include "control/time_response.h"
#include "modules/advisors/pid/pid_fitting.h"
#include "modules/advisors/pid/pid_model.h"
#include "modules/framework/demodulator_filter.h"

namespace tolva::detail {

namespace {

// The fields of the search vector in mask order.
double PidAdvisorParams::*const settingFields[] = {&PidAdvisorParams::p, &PidAdvisorParams::i, &PidAdvisorParams::d,
                                                   &PidAdvisorParams::dLimitTimeConstant};

}  // namespace

std::vector<double> selectedSettings(PidAdvisorParams const& params, std::int64_t mask) {
  std::vector<double> x;
  for (unsigned bit = 0; bit < 4; ++bit) {
    // Unselected settings take no slot: mask 5 gives {p, d}, so a position in x is not a bit
    // number.
    if ((mask >> bit) & 1) x.push_back(params.*settingFields[bit]);
  }
  return x;
}

void writeSelectedSettings(PidAdvisorParams& params, std::int64_t mask, std::vector<double> const& x) {
  std::size_t k = 0;
  for (unsigned bit = 0; bit < 4; ++bit) {
    // A vector shorter than the number of selected bits throws std::out_of_range; surplus entries
    // are ignored.
    if ((mask >> bit) & 1) params.*settingFields[bit] = x.at(k++);
  }
}

Optimizer::Optimizer(DeviceParams const& deviceParams, PidAdvisorParams const& params,
                     std::atomic<bool> const& cancel, bool fullLoop)
    : deviceParams(deviceParams), params(params), cancel(&cancel), fullLoop(fullLoop) {
  if (std::isnan(this->params.targetBw)) {
    BOOST_THROW_EXCEPTION(Exception("PID fit: pid/targetbw is not a number."));
  }
  PidModel const model(this->deviceParams, this->params);
  control::TransferFn const open = model.openPathTf(fullLoop);
  control::TransferFn const back = model.feedbackPathTf(fullLoop);
  loopDelay = open.properties.delay + back.properties.delay;
  double const tauDominant = model.dominantTimeConstant;
  unsigned long const dominantOrder = model.dominantOrder;
  unsigned long const integrators = model.integratorCount;

  double tauRef = 0.0;
  unsigned long fitOrder = 1;
  double const target = this->params.targetBw;
  if (std::isinf(target) || floatEqual(target, 0.0)) {
    tauRef = model.timeConstantSum;
  } else {
    double const dominantBw = DemodulatorFilter(dominantOrder).tc2bw3dB(tauDominant);
    TOLVA_LOG(status) << "Target BW: " << target << ", dominant: " << dominantBw << ", order: " << dominantOrder;
    this->params.workingTargetBw = target;
    if (target > 100.0 * dominantBw) {
      TOLVA_LOG(warning) << "Reducing target BW to " << 100.0 * dominantBw
                         << " Hz because it is too far above dominant BW in the system.";
      this->params.workingTargetBw = 100.0 * dominantBw;
    }
    // With a dominant block of 1000 Hz and order 4 and no integrator, a target of 2000 Hz is
    // fitted with order 1, one of 3000 Hz with order 4.
    fitOrder = target < 2.1 * dominantBw ? integrators + 1 : integrators + dominantOrder;
    TOLVA_LOG(status) << "Using PID fit with dominant order " << fitOrder << ".";
    tauRef = DemodulatorFilter(std::min<unsigned long>(fitOrder, 8)).bw3dB2tc(1.05 * this->params.workingTargetBw);
  }
  auto const source = this->params.dutModel();
  bool const firstOrder = source == PidDutModel::lowPass1stOrder || source == PidDutModel::resonatorFrequency ||
                          source == PidDutModel::resonatorAmplitude;
  // For these models a slow device under test hardly stretches the window: a sum of 1 ms counts as
  // 10 µs, so a tauRef of 20 µs sets the scale.
  double const scale =
      firstOrder ? std::max(model.timeConstantSum / 100.0, tauRef) : std::max(model.timeConstantSum, tauRef);
  startTime = 2.0 * loopDelay;
  // A delay of 1 µs and a scale of 10 µs give 20 * 11 + 2 = 222 µs; very fast loops still get 30
  // µs.
  stopTime = std::max(20.0 * (scale + loopDelay) + 2.0 * loopDelay, 3e-5);

  if (tauRef > 0.0 && loopDelay >= 0.0) {
    control::TransferFn target1({1.0}, {tauRef, 1.0}, control::TFProperties());
    target1.pow(fitOrder);
    // The reference filter has no delay of its own, so sampling it loopDelay earlier makes it lag
    // like the loop.
    reference = control::integrateStateSpace(control::StateSpace(target1), startTime - loopDelay,
                                             stopTime - loopDelay, pointCount, 0.0, cancel);
    if (integrators == 1) {
      double const count = static_cast<double>(reference.size());
      for (std::size_t k = 0; k < reference.size(); ++k) {
        // Lifts the first point by 1 % and fades the lift linearly towards the end of the window.
        reference[k].second *= 1.0 + 0.01 * (count - static_cast<double>(k)) / count;
      }
    }
  } else {
    // Without a usable time constant the reference is a constant 1.
    reference.clear();
    for (unsigned long k = 0; k < pointCount; ++k) {
      reference.emplace_back(startTime + static_cast<double>(k) * (stopTime - startTime) /
                                             static_cast<double>(pointCount + 1),
                             1.0);
    }
  }
}

void Optimizer::guessInitVector() {
  PidAdvisorParams unit = params;
  unit.p = 1.0;
  unit.i = 0.0;
  unit.d = 0.0;
  unit.dLimitTimeConstant = 0.0;
  control::TransferFn const open = PidModel(deviceParams, unit).openPathTf(fullLoop);
  double const w = params.workingTargetBw;
  double const magnitude = control::bode(open, {w}, true).mag.at(0);
  double const gain = control::zpk(open).gain;
  if (floatEqual(magnitude, 0.0) || floatEqual(w, 0.0)) return;
  // Scales P so that the open loop has magnitude 0.6 at the working target, with the sign of the
  // loop gain. A unit-P magnitude of 3 gives P = 0.2, and at a target of 10000 then I = 4000 and D
  // = 6.25e-7.
  params.p = gain >= 0.0 ? 0.6 / magnitude : -0.6 / magnitude;
  if (params.mode & 2) params.i = 2.0 * params.p * w;
  if (params.mode & 4) params.d = params.p * 0.03125 / w;
}

std::vector<double> Optimizer::getInitVector() {
  // Simplex steps an entry by a twentieth of itself, so a limit starting at 0 would never move.
  if ((params.mode & 8) && floatEqual(params.dLimitTimeConstant, 0.0)) params.dLimitTimeConstant = 1e-4;
  return selectedSettings(params, params.mode);
}

double Optimizer::operator()(std::vector<double> const& x) {
  writeSelectedSettings(params, params.mode, x);
  PidModel const model(deviceParams, params);
  control::TransferFn const open = model.openPathTf(fullLoop);
  control::TransferFn const back = model.feedbackPathTf(fullLoop);
  // Delay counts as negligible when the loop is slow against it: 1 µs gives o = 1e-4, so the sum
  // must exceed 100 µs and the target stay below 10 kHz. Otherwise a Padé approximation puts the
  // delay into the simulated loop.
  double const o = std::max(1e-8, 100.0 * loopDelay);
  control::TransferFn const closed = model.timeConstantSum > o && params.workingTargetBw < 1.0 / o
                                         ? control::feedback(open, back)
                                         : control::feedback(control::pade(open), control::pade(back));
  auto const simulated =
      control::integrateStateSpace(control::StateSpace(closed), startTime, stopTime, pointCount, 0.0, *cancel);
  double sum = 0.0;
  for (std::size_t k = 0; k < simulated.size(); ++k) {
    // Points are paired by index, not by time, which relies on both runs using the same
    // pointCount.
    sum += std::abs(reference.at(k).second - simulated[k].second);
  }
  return sum / static_cast<double>(simulated.size());
}

}  // namespace tolva::detail

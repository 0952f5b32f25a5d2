#include "modules/advisors/pid/pid_model.h"

#include <array>
#include <cmath>
#include <string>
#include <utility>

#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"

namespace tolva::detail {

namespace {

constexpr double twoPi = 6.283185307179586;
constexpr double pi = 3.141592653589793;

control::TFProperties named(char const* name, double delay) {
  return control::TFProperties(0.0, delay, {}, {}, name);
}

// Second-order low-pass of unit DC gain at `frequency`, damping 0.706.
control::TransferFn lowPass2(double frequency, double delay, char const* name) {
  double const w = twoPi * frequency;
  return control::TransferFn({w * w}, {1.0, 2.0 * 0.706 * w, w * w}, named(name, delay));
}

bool finiteBlock(control::TransferFn const& block) {
  for (auto const* coefficients : {&block.num, &block.den}) {
    for (double c : *coefficients) {
      if (!std::isfinite(c)) return false;
    }
  }
  return std::isfinite(block.properties.delay);
}

// The settings the blocks are built from, by parameter name: a NaN or an
// infinite value would reach the control maths as a coefficient or a delay.
void requireFiniteSettings(PidAdvisorParams const& p) {
  std::array<std::pair<char const*, double>, 12> const settings{{{"pid/p", p.p},
                                                                 {"pid/i", p.i},
                                                                 {"pid/d", p.d},
                                                                 {"pid/dlimittimeconstant", p.dLimitTimeConstant},
                                                                 {"pid/rate", p.rate},
                                                                 {"demod/timeconstant", p.demodTimeConstant},
                                                                 {"dut/delay", p.dutDelay},
                                                                 {"dut/gain", p.dutGain},
                                                                 {"dut/bw", p.dutBw},
                                                                 {"dut/fcenter", p.dutFcenter},
                                                                 {"dut/damping", p.dutDamping},
                                                                 {"dut/q", p.dutQ}}};
  for (auto const& [name, value] : settings) {
    if (!std::isfinite(value)) {
      BOOST_THROW_EXCEPTION(Exception(std::string("PID model: ") + name + " is not a finite number."));
    }
  }
  if (!(p.rate > 0.0)) BOOST_THROW_EXCEPTION(Exception("PID model: pid/rate must be above 0."));
  // These devices under test divide by their bandwidth or centre frequency.
  auto const dut = p.dutModel();
  if ((dut == PidDutModel::lowPass1stOrder || dut == PidDutModel::vco) && p.dutBw == 0.0) {
    BOOST_THROW_EXCEPTION(Exception("PID model: dut/bw must not be 0 for dut/source " +
                                    std::to_string(p.dutSource) + "."));
  }
  if (dut == PidDutModel::resonatorFrequency && p.dutFcenter == 0.0) {
    BOOST_THROW_EXCEPTION(Exception("PID model: dut/fcenter must not be 0 for dut/source 3."));
  }
}

}  // namespace

PidModel::PidModel(DeviceParams const& deviceParams, PidAdvisorParams const& params)
    : deviceParams(deviceParams), params(params) {
  requireFiniteSettings(this->params);
  timeConstantSum = 0.0;
  dominantTimeConstant = 1.0 / (twoPi * this->deviceParams.maxFrequency);
  dominantOrder = 1;
  integratorCount = 0;
  PidInputSignalType_enum const inputType = getInputSignalType(this->params.pidInput);
  buildInput(inputType);
  buildDemodulator(inputType);
  buildPid();
  buildOutput(getOutputSignalType(this->params.pidOutput));
  buildDut();
  for (std::size_t k = 0; k < 5; ++k) {
    if (!finiteBlock(getSystemByIdx(k))) {
      BOOST_THROW_EXCEPTION(Exception("PID model: the " + getSystemByIdx(k).properties.name +
                                      " block has a coefficient or delay that is not a finite number."));
    }
  }
}

void PidModel::takeDominant(double timeConstant, unsigned long order) {
  if (timeConstant > dominantTimeConstant) {
    dominantTimeConstant = timeConstant;
    dominantOrder = order;
    integratorCount = 0;
  }
}

void PidModel::buildInput(PidInputSignalType_enum type) {
  if (type == PidInputFiltered) {
    input = lowPass2(deviceParams.inputBandwidth, deviceParams.inputDelay, "Input");
    timeConstantSum += 1.0 / (twoPi * deviceParams.inputBandwidth);
  } else if (type == PidInputDirect) {
    input = control::TransferFn({1.0}, {1.0}, named("Input", deviceParams.inputDelayType10));
  } else {
    input = control::TransferFn({1.0}, {1.0}, named("Input", deviceParams.demodInputDelay));
  }
}

void PidModel::buildDemodulator(PidInputSignalType_enum type) {
  if (type == PidInputFiltered || type == PidInputDirect) {
    demodulator = control::TransferFn({1.0}, {1.0}, named("Demodulator", 0.0));
    return;
  }
  auto const n = static_cast<unsigned long>(params.demodOrder);
  double const tau = params.demodTimeConstant;
  double const gain = params.pidInput == 3 ? 1.0 : std::pow(2.0, -0.5 / static_cast<double>(n));
  demodulator = control::TransferFn({gain}, {tau, 1.0}, named("Demodulator", 0.0));
  demodulator.pow(n);
  demodulator.properties.name = "Demodulator";
  demodulator.properties.delay = deviceParams.demodulatorDelay;
  timeConstantSum += tau;
  takeDominant(tau, n);
}

void PidModel::buildPid() {
  double const tauD = std::max(1.0 / (twoPi * deviceParams.derivativeBandwidth), params.dLimitTimeConstant);
  pid = control::TransferFn({tauD * params.p + params.d, tauD * params.i + params.p, params.i}, {tauD, 1.0, 0.0},
                            named("PID", 0.5 / params.rate));
}

void PidModel::buildOutput(PidOutputSignalType_enum type) {
  double const harmonic = static_cast<double>(params.demodHarmonic);
  double const extraDelay = deviceParams.outputDelay + deviceParams.outputExtraDelay;
  switch (type) {
    case PidOutputDirect:
    case PidOutputDirect4:
      output = control::TransferFn({1.0}, {1.0}, named("Output", deviceParams.outputDelay));
      break;
    case PidOutputFiltered:
      output = lowPass2(deviceParams.outputFilterBandwidth, deviceParams.outputFilterDelay, "Output");
      break;
    case PidOutputSigned: {
      double const k = params.pidInput == 3 && params.sameInOutChannel ? -harmonic : harmonic;
      output = control::TransferFn({k}, {1.0}, named("Output", extraDelay));
      break;
    }
    case PidOutputScaled:
      output = control::TransferFn({harmonic}, {1.0}, named("Output", extraDelay));
      break;
    case PidOutputNone:
      output = control::TransferFn({1.0}, {1.0}, named("Output", 0.0));
      break;
  }
}

void PidModel::buildDut() {
  auto const props = named("DUT", params.dutDelay);
  double const gain = params.dutGain;
  double const phaseGain = deviceParams.negativePhaseGain ? -360.0 : 360.0;
  auto const model = params.dutModel();
  if (!model) {
    dut = control::TransferFn({1.0}, {1.0}, props);
    return;
  }
  switch (*model) {
    case PidDutModel::gain:
      dut = control::TransferFn({gain}, {1.0}, props);
      break;
    case PidDutModel::lowPass1stOrder: {
      double const tau = 1.0 / (twoPi * params.dutBw);
      dut = control::TransferFn({gain}, {tau, 1.0}, props);
      timeConstantSum += tau;
      takeDominant(tau, 1);
      break;
    }
    case PidDutModel::lowPass2ndOrder: {
      double const w = twoPi * params.dutBw;
      dut = control::TransferFn({gain * w * w}, {1.0, 2.0 * params.dutDamping * w, w * w}, props);
      timeConstantSum += 1.0 / w;
      takeDominant(1.0 / w, 2);
      break;
    }
    case PidDutModel::resonatorFrequency: {
      double const tau = 2.0 * params.dutQ / (twoPi * params.dutFcenter);
      dut = control::TransferFn({phaseGain * params.dutQ / (pi * params.dutFcenter)}, {tau, 1.0}, props);
      timeConstantSum += tau;
      takeDominant(tau, 1);
      break;
    }
    case PidDutModel::internalPll:
      dut = control::TransferFn({phaseGain}, {1.0, 0.0}, props);
      integratorCount += 1;
      break;
    case PidDutModel::vco: {
      double const tau = 1.0 / (twoPi * params.dutBw);
      dut = control::TransferFn({gain * 360.0}, {tau, 1.0, 0.0}, props);
      integratorCount += 1;
      break;
    }
    case PidDutModel::resonatorAmplitude: {
      if (!(params.dutFcenter > 0.0)) params.dutFcenter = 1e-6;
      double const tau = 2.0 * params.dutQ / (twoPi * params.dutFcenter);
      dut = control::TransferFn({gain}, {tau, 1.0}, props);
      timeConstantSum += tau;
      takeDominant(tau, 1);
      break;
    }
  }
}

control::TransferFn const& PidModel::getSystemByIdx(std::size_t index) const {
  switch (index) {
    case 0:
      return input;
    case 1:
      return demodulator;
    case 2:
      return pid;
    case 3:
      return output;
    case 4:
      return dut;
    default:
      BOOST_THROW_EXCEPTION(Exception("Unknown system index in PID model."));
  }
}

std::vector<unsigned long> PidModel::getForwardRange(unsigned long from, unsigned long to) {
  unsigned long const end = to > from ? to : to + 5;
  std::vector<unsigned long> blocks;
  for (unsigned long i = from + 1; i <= end; ++i) blocks.push_back(i % 5);
  return blocks;
}

std::vector<unsigned long> PidModel::getFeedbackRange(unsigned long from, unsigned long to) {
  unsigned long const start = (to > from ? to : to + 5) + 1;
  std::vector<unsigned long> blocks;
  for (unsigned long i = start; i <= from + 5; ++i) blocks.push_back(i % 5);
  return blocks;
}

PidInputSignalType_enum PidModel::getInputSignalType(std::int64_t selector) const {
  auto const found = deviceParams.inputSignalTypes.find(selector);
  if (found == deviceParams.inputSignalTypes.end()) {
    BOOST_THROW_EXCEPTION(Exception("Invalid or not yet supported pid input signal index " + std::to_string(selector) +
                                    " for device type " + deviceParams.deviceType + "."));
  }
  return found->second;
}

PidOutputSignalType_enum PidModel::getOutputSignalType(std::int64_t selector) const {
  auto const found = deviceParams.outputSignalTypes.find(selector);
  if (found == deviceParams.outputSignalTypes.end()) {
    BOOST_THROW_EXCEPTION(Exception("Invalid or not yet supported pid output signal index " +
                                    std::to_string(selector) + " for device type " + deviceParams.deviceType + "."));
  }
  return found->second;
}

control::TransferFn PidModel::pathOver(std::vector<unsigned long> const& blocks) const {
  control::TransferFn path({1.0}, {1.0}, control::TFProperties());
  for (unsigned long k : blocks) path = control::mult(path, getSystemByIdx(k));
  return path;
}

control::TransferFn PidModel::openPathTf(bool fullLoop) const {
  if (fullLoop) return pathOver(getForwardRange(1, 1));
  return pathOver(getForwardRange(static_cast<unsigned long>(params.tfInput),
                                  static_cast<unsigned long>(params.tfOutput)));
}

control::TransferFn PidModel::feedbackPathTf(bool fullLoop) const {
  if (fullLoop) return pathOver(getFeedbackRange(1, 1));
  return pathOver(getFeedbackRange(static_cast<unsigned long>(params.tfInput),
                                   static_cast<unsigned long>(params.tfOutput)));
}

}  // namespace tolva::detail

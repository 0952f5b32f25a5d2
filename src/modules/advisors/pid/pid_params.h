#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace tolva::detail {

// The model of the device under test; the values are those of "dut/source".
enum class PidDutModel : std::int64_t {
  gain = 0,
  lowPass1stOrder = 1,
  lowPass2ndOrder = 2,
  resonatorFrequency = 3,
  internalPll = 4,
  vco = 5,
  resonatorAmplitude = 6,
};

// The model a "dut/source" number names; none for a number without one (the parameter clamps into the models;
// the loop model takes such a device under test as a unit gain).
inline std::optional<PidDutModel> toPidDutModel(std::int64_t value) {
  if (value < 0 || value > static_cast<std::int64_t>(PidDutModel::resonatorAmplitude)) return std::nullopt;
  return static_cast<PidDutModel>(value);
}

// How the loop model treats the signal a PID input selector picks (PidModel).
enum PidInputSignalType_enum : std::int32_t {
  PidInputDemodulated = 0,
  PidInputFiltered = 1,
  PidInputDemodulated2 = 2,
  PidInputDemodulated3 = 3,
  PidInputDemodulated4 = 4,
  PidInputDemodulated5 = 5,
  PidInputDemodulated6 = 6,
  PidInputDemodulated7 = 7,
  PidInputDemodulated8 = 8,
  PidInputDemodulated9 = 9,
  PidInputDirect = 10,
};

// How the loop model treats the signal a PID output selector drives (PidModel).
enum PidOutputSignalType_enum : std::int32_t {
  PidOutputDirect = 0,
  PidOutputScaled = 1,
  PidOutputSigned = 2,
  PidOutputFiltered = 3,
  PidOutputDirect4 = 4,
  PidOutputNone = 5,
};

// The timing of the signal path around an instrument's PID or PLL unit and
// the meaning of its selector values, per instrument family. Times in
// seconds, frequencies in Hz.
struct DeviceParams {
  DeviceParams() = default;

  // Fills the constants and selector maps of the family whose name `type`
  // is; throws QXAPIException "Unknown device type." for any other name
  // (the constants then stay, the maps are empty).
  void setDeviceType(std::string const& type);

  double inputDelay = 1e-06;
  double inputBandwidth = 100000.0;
  double outputFilterDelay = 1.1e-06;
  double outputFilterBandwidth = 7000000.0;
  double demodInputDelay = 2e-07;
  double inputDelayType10 = 2e-08;
  double demodulatorDelay = 1.2e-06;
  double outputDelay = 4.6e-07;
  double outputExtraDelay = 1e-07;
  double derivativeBandwidth = 14000000.0;
  double pidClock = 14062500.0;
  double maxFrequency = 600000000.0;
  bool negativePhaseGain = true;
  std::string deviceType;
  std::map<std::int64_t, PidInputSignalType_enum> inputSignalTypes;
  std::map<std::int64_t, PidOutputSignalType_enum> outputSignalTypes;
};

// Every setting the PID loop model, the fit and the tuner read: the module's
// parameters (bound to these fields), the selectors read from the device and
// two flags of the module.
struct PidAdvisorParams {
  std::int64_t tfInput = 1;
  std::int64_t tfOutput = 1;
  std::int64_t closedLoop = 1;
  std::string pidType = "pid";
  double p = 1.0;
  double i = 100000.0;
  double d = 0.0;
  double dLimitTimeConstant = 0.0;
  double rate = 14060000.0;
  std::int64_t pidInput = 0;
  std::int64_t pidOutput = 0;
  bool sameInOutChannel = false;
  std::int64_t mode = 3;
  double targetBw = 10000.0;
  // The target the fit works with (the optimizer lowers it in its own copy).
  double workingTargetBw = 10000.0;
  std::int64_t autoBw = 1;
  std::int64_t autoLimit = 1;
  // The next calculation starts from a fresh first guess.
  bool guessNeeded = true;
  bool pllAutoTimeConstant = false;
  std::int64_t dutSource = 0;  // the parameter's number; dutModel() names it
  double dutDelay = 0.0;
  double dutGain = 1.0;
  double dutBw = 1000.0;
  double dutFcenter = 100000.0;
  double dutDamping = 0.707;
  double dutQ = 10.0;
  std::int64_t demodHarmonic = 1;
  double demodTimeConstant = 0.0001;
  std::int64_t demodOrder = 4;
  double minTimeConstant = 1e-08;
  double timeStart = 0.0;
  double timeStop = 60.0;
  double freqStart = 0.01;
  double freqStop = 10000.0;
  bool advancedMode = false;
  std::int64_t tunerMode = 3;
  double tunerAverageTime = 0.05;

  std::optional<PidDutModel> dutModel() const { return toPidDutModel(dutSource); }
};

}  // namespace tolva::detail

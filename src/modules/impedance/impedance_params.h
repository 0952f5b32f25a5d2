#pragma once

// The values the impedance module works with: the bound parameter values, the device settings it reads and
// the snapshot of the instrument's impedance settings it compares between compensation steps.

#include <array>
#include <complex>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "modules/impedance/calib_traces.h"

namespace tolva::detail {

struct ImpedanceParams {
  std::string device;
  std::vector<std::complex<double>> openReference;
  bool calibrateFlag = false;
  std::int64_t status = 0;
  ImpedanceCalibMode mode = ImpedanceCalibMode::none;
  std::int64_t step = 0;
  // (resistance in Ω, capacitance in F) of the loads of steps 0 to 3.
  std::array<std::pair<double, double>, 4> loads{{{10.0, 0.0}, {100000.0, 0.0}, {1000.0, 0.0}, {1000000.0, 0.0}}};
  bool toDeviceFlag = false;
  double frequencyStart = 1000.0;
  double frequencyStop = 10000.0;
  std::int64_t sampleCount = 21;
  double internalOpenCapacitance = 6.3e-14;
  double internalOpenCapacitanceOffset = 6.57e-15;
  double internalResistanceOffset = 0.0;
  double internalOpenResistance = 1e10;
  std::int32_t voltageInput = 0;
  std::int32_t currentInput = 0;
  bool currentInputAux = false;
  bool voltageInputAux = false;
  std::int32_t outputChannel = 0;
  bool voltageInvert = false;
  bool currentInvert = false;
  std::int64_t voltageDemod = 2;
  std::int64_t currentDemod = 0;
  std::int64_t outputDemod = 0;
  std::int64_t outputSelect = 0;
  bool validation = true;
  std::int64_t impsMode = 0;
  std::int32_t precision = 0;
  bool highImpedanceLoad = false;
  std::int64_t storedImpsMode = 0;
  std::int64_t storedAutoInputRange = 0;
  std::int64_t storedInternalCalibEnable = 1;
  std::int64_t storedUserCalibEnable = 0;
  double storedCableLength = 0.0;
  bool storedVoltageInvert = false;
  bool storedCurrentInvert = false;
  std::int32_t storedVoltageInput = 0;
  std::int32_t storedCurrentInput = 0;
};

// The mode has a load step (bit 2), an open step (bit 1).
inline bool modeHasLoad(ImpedanceCalibMode mode) { return (static_cast<std::int32_t>(mode) & 4) != 0; }
inline bool modeHasOpen(ImpedanceCalibMode mode) { return (static_cast<std::int32_t>(mode) & 2) != 0; }

}  // namespace tolva::detail

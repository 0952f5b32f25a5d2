#include <boost/algorithm/string/predicate.hpp>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "modules/advisors/pid/pid_params.h"

namespace tolva::detail {

namespace {

enum class Family { vtr, jv, kx4pll, kx4 };

// One column of the family table.
struct FamilyConstants {
  double inputDelay;
  double inputBandwidth;
  double outputFilterDelay;
  double outputFilterBandwidth;
  double demodInputDelay;
  double inputDelayType10;
  double demodulatorDelay;
  double outputDelay;
  double outputExtraDelay;
  double derivativeBandwidth;
  double pidClock;
  double maxFrequency;
  bool negativePhaseGain;
};

constexpr FamilyConstants vtrConstants{1e-06,   100000.0, 1.1e-06,    7000000.0,  2e-07,      2e-08, 1.2e-06,
                                       2e-07,   1.6e-07,  14000000.0, 14062500.0, 600000000.0, true};
constexpr FamilyConstants jvConstants{8e-07,   5000000.0, 4e-06,     120000.0,           2.5e-07,   5.5e-08, 8.5e-07,
                                      5e-07,   3.1e-07,   4280000.0, 2142857.1428571427, 5000000.0, true};
constexpr FamilyConstants kx4PllConstants{4.89e-06, 100000.0, 1.1e-06,   200000.0,           1.01e-07,   2.4e-08,
                                          1.533e-06, 2e-06,   2e-07,     1000000.0, 1842105.2631578948, 50000000.0,
                                          false};
constexpr FamilyConstants kx4Constants{1e-06,   100000.0, 1.1e-06,   200000.0, 2e-07,      2.4e-08, 4.8e-06,
                                       2e-06,   3e-07,    1000000.0, 426000.0, 50000000.0, true};

}  // namespace

void DeviceParams::setDeviceType(std::string const& type) {
  deviceType = type;
  inputSignalTypes.clear();
  outputSignalTypes.clear();
  Family family;
  if (type.starts_with("VTR")) {
    family = Family::vtr;
  } else if (type.starts_with("JV")) {
    family = Family::jv;
  } else if (boost::algorithm::iequals(type, "KX4PLL")) {
    family = Family::kx4pll;
  } else if (boost::algorithm::istarts_with(type, "KX4") || boost::algorithm::iequals(type, "DEFAULT")) {
    family = Family::kx4;
  } else {
    TOLVA_LOG(error) << "Device has unknown device type '" << type << "'.";
    BOOST_THROW_EXCEPTION(QXAPIException("Unknown device type."));
  }
  FamilyConstants const& c = family == Family::vtr      ? vtrConstants
                             : family == Family::jv     ? jvConstants
                             : family == Family::kx4pll ? kx4PllConstants
                                                        : kx4Constants;
  inputDelay = c.inputDelay;
  inputBandwidth = c.inputBandwidth;
  outputFilterDelay = c.outputFilterDelay;
  outputFilterBandwidth = c.outputFilterBandwidth;
  demodInputDelay = c.demodInputDelay;
  inputDelayType10 = c.inputDelayType10;
  demodulatorDelay = c.demodulatorDelay;
  outputDelay = c.outputDelay;
  outputExtraDelay = c.outputExtraDelay;
  derivativeBandwidth = c.derivativeBandwidth;
  pidClock = c.pidClock;
  maxFrequency = c.maxFrequency;
  negativePhaseGain = c.negativePhaseGain;

  auto const in = [](std::int64_t value) { return static_cast<PidInputSignalType_enum>(value); };
  auto const out = [](std::int64_t value) { return static_cast<PidOutputSignalType_enum>(value); };
  switch (family) {
    case Family::vtr:
    case Family::jv:
      inputSignalTypes = {{0, in(0)}, {1, in(0)}, {2, in(0)}, {3, in(0)},
                          {4, in(1)}, {5, in(2)}, {6, in(8)}, {7, in(9)}};
      if (family == Family::vtr) {
        outputSignalTypes = {{0, out(0)}, {1, out(0)}, {2, out(1)}, {3, out(2)},
                             {5, out(3)}, {7, out(4)}, {11, out(0)}};
      } else {
        outputSignalTypes = {{0, out(0)}, {2, out(1)}, {3, out(2)}, {5, out(3)}, {7, out(4)}};
      }
      break;
    case Family::kx4pll:
      inputSignalTypes = {{3, in(0)}};
      outputSignalTypes = {{0, out(1)}};
      break;
    case Family::kx4:
      inputSignalTypes = {{0, in(0)}, {1, in(0)}, {2, in(0)}, {3, in(0)},  {4, in(1)}, {5, in(2)},
                          {6, in(3)}, {7, in(4)}, {8, in(5)}, {9, in(6)}, {10, in(7)}};
      outputSignalTypes = {{0, out(0)}, {1, out(0)}, {2, out(1)}, {3, out(3)}, {4, out(5)}};
      break;
  }
}

}  // namespace tolva::detail

// The impedance module's device-dependent set-up (run when "device" changes) and the check of the
// instrument's impedance settings between the steps of a compensation.

#include <cmath>
#include <string>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>

#include "base/logging/log_record.h"
#include "device/device_type_lookup.h"
#include "modules/impedance/calib_conditions.h"
#include "modules/impedance/impedance_module.h"
#include "session/client_session.h"

namespace tolva {

namespace {

constexpr char const* kVtrText = "Impedance Analyzer not implemented for VTR device family";
constexpr char const* kIllegalText = "Illegal device type";

}  // namespace

namespace detail {

ImpedanceFamily impedanceFamilyOf(DeviceFamily family) {
  switch (family) {
    case DeviceFamily::KX4:
      return ImpedanceFamily::kx4;
    case DeviceFamily::JV:
      return ImpedanceFamily::jv;
    case DeviceFamily::VTR:
      return ImpedanceFamily::vtr;
    case DeviceFamily::NONE:
    case DeviceFamily::TQAWG:
    case DeviceFamily::RHV:
    case DeviceFamily::BQTR:
    case DeviceFamily::SIMDV:
    case DeviceFamily::RHVACC:
    case DeviceFamily::WRN:
    case DeviceFamily::WOBN:
    case DeviceFamily::UNKNOWN:
      return ImpedanceFamily::other;
  }
  return ImpedanceFamily::other;  // a mask of several families
}

}  // namespace detail

void ImpedanceModule::onChangeDevice() {
  params.status = 0;
  transferPrepared = false;
  // Without a device there is nothing to read and nothing to set up: the conditions of the previous device stay.
  if (params.device.empty()) return;
  deviceFamily = getDeviceType(session(), params.device).family();
  if (deviceFamily == DeviceFamily::JV) {
    auto const bytes = session().getByte(NodePath(path("/$device$/system/boardrevisions/0")));
    boardRevision.assign(bytes.begin(), bytes.end());
  }
  initialzeCalibCondition();
  initialzeDevTypeDependingNodes();
}

void ImpedanceModule::initialzeCalibCondition() {
  auto& p = params;
  switch (detail::impedanceFamilyOf(deviceFamily)) {
    case detail::ImpedanceFamily::kx4:
      p.frequencyStart = 1000.0;
      p.frequencyStop = 1e8;
      p.sampleCount = 201;
      p.internalOpenCapacitance = 2e-14;
      p.internalOpenCapacitanceOffset = 6.57e-15;
      p.internalResistanceOffset = 0.0;
      p.internalOpenResistance = 5e10;
      p.voltageInput = 1;
      p.currentInput = 0;
      p.outputChannel = 0;
      p.openReference.clear();
      internalCalibRanges = detail::kx4InternalCalibRanges();
      userCalibRanges = detail::kx4UserCalibRanges();
      highLoadCalibRanges.clear();
      break;
    case detail::ImpedanceFamily::jv:
      p.frequencyStart = 80.0;
      p.frequencyStop = 1e7;
      p.sampleCount = 201;
      p.openReference.clear();
      if (boost::algorithm::istarts_with(boardRevision, "1.3")) {
        p.internalOpenCapacitance = 3.09e-13;
        p.openReference = detail::jvOpenReference(true);
      } else if (boost::algorithm::istarts_with(boardRevision, "1.5")) {
        TOLVA_LOG(warning) << "Found hardware version 1.5. This should not happen. Please report.";
      } else {
        p.internalOpenCapacitance = 3.33e-13;
        p.openReference = detail::jvOpenReference(false);
      }
      p.internalOpenCapacitanceOffset = 6.57e-15;
      p.internalResistanceOffset = 0.0;
      p.internalOpenResistance = 1e14;
      p.voltageInput = 0;
      p.currentInput = 0;
      p.outputChannel = 0;
      internalCalibRanges = detail::jvInternalCalibRanges();
      userCalibRanges = detail::jvUserCalibRanges();
      highLoadCalibRanges = detail::jvHighLoadCalibRanges();
      break;
    case detail::ImpedanceFamily::vtr:
      TOLVA_LOG(warning) << kVtrText;
      break;
    case detail::ImpedanceFamily::other:
      TOLVA_LOG(error) << kIllegalText;
      break;
  }
}

void ImpedanceModule::initialzeDevTypeDependingNodes() {
  maxFrequency = session().getDouble(NodePath(path("/$device$/system/properties/maxfreq")));
  double start = 1000.0;
  double stop = 1e8;
  switch (detail::impedanceFamilyOf(deviceFamily)) {
    case detail::ImpedanceFamily::kx4:
      break;
    case detail::ImpedanceFamily::jv:
      start = 80.0;
      stop = std::min(1e7, maxFrequency);
      break;
    case detail::ImpedanceFamily::vtr:
      TOLVA_LOG(warning) << kVtrText;
      break;
    case detail::ImpedanceFamily::other:
      TOLVA_LOG(error) << kIllegalText;
      break;
  }
  freqStartParam->set(start);
  freqStopParam->set(stop);
  expectedStatusParam->set(expectedStatus(modeParam->getInt(), params.highImpedanceLoad));
}

// The settings check.

namespace {

struct Setting {
  char const* node;
  char const* text;
};

// In the order the check handles them.
Setting const kSettings[9] = {
    {"/$device$/imps/0/mode", "\nPlease do not change 2T/4T mode during compensation."},
    {"/$device$/imps/0/auto/inputrange", "\nPlease do not enable or disable autoranging during compensation."},
    {"/$device$/system/impedance/calib/cablelength", "\nPlease do not change the cable length during compensation."},
    {"/$device$/imps/0/calib/internal/enable",
     "\nPlease do not enable or disable internal calibration during compensation."},
    {"/$device$/imps/0/calib/user/enable", "\nPlease do not enable or disable user compensation during compensation."},
    {"/$device$/imps/0/voltage/invert", "\nPlease do not enable or disable voltage invert during compensation."},
    {"/$device$/imps/0/current/invert", "\nPlease do not enable or disable current invert during compensation."},
    {"/$device$/imps/0/voltage/inputselect", "\nPlease do not change the voltage input during compensation."},
    {"/$device$/imps/0/current/inputselect", "\nPlease do not change the current input during compensation."},
};

bool differs(double stored, double present) { return std::abs(present - stored) > 1e-12 * stored; }

}  // namespace

void ImpedanceModule::storeGlobalParams() {
  auto& s = session();
  auto const readInt = [&](int k) { return s.getInt(NodePath(path(kSettings[k].node))); };
  auto& p = params;
  p.storedImpsMode = readInt(0);
  p.storedAutoInputRange = readInt(1);
  p.storedCableLength = s.getDouble(NodePath(path(kSettings[2].node)));
  p.storedInternalCalibEnable = readInt(3);
  p.storedUserCalibEnable = readInt(4);
  p.storedVoltageInvert = readInt(5) != 0;
  p.storedCurrentInvert = readInt(6) != 0;
  p.storedCurrentInput = static_cast<std::int32_t>(readInt(8));
  p.storedVoltageInput = static_cast<std::int32_t>(readInt(7));
  handleMeasurementInputChanges();
}

bool ImpedanceModule::checkParamsChanged(bool restore) {
  auto& s = session();
  auto& p = params;
  std::string texts;
  bool restored = false;
  bool changed = false;
  for (int k = 0; k < 9; ++k) {
    NodePath const node(path(kSettings[k].node));
    bool different = false;
    if (k == 2) {
      different = differs(p.storedCableLength, s.getDouble(node));
    } else {
      auto const present = s.getInt(node);
      switch (k) {
        case 0: different = differs(static_cast<double>(p.storedImpsMode), static_cast<double>(present)); break;
        case 1: different = differs(static_cast<double>(p.storedAutoInputRange), static_cast<double>(present)); break;
        case 3:
          different = differs(static_cast<double>(p.storedInternalCalibEnable), static_cast<double>(present));
          break;
        case 4:
          different = differs(static_cast<double>(p.storedUserCalibEnable), static_cast<double>(present));
          break;
        case 5: different = (present != 0) != p.storedVoltageInvert; break;
        case 6: different = (present != 0) != p.storedCurrentInvert; break;
        case 7: different = present != p.storedVoltageInput; break;
        default: different = present != p.storedCurrentInput; break;
      }
    }
    if (!different) continue;
    texts += kSettings[k].text;
    if (!restore) {
      changed = true;
      continue;
    }
    switch (k) {
      case 0: s.setInt(node, p.storedImpsMode); break;
      case 1: s.setInt(node, p.storedAutoInputRange); break;
      case 2: s.setDouble(node, p.storedCableLength); break;
      case 3: s.setInt(node, p.storedInternalCalibEnable); break;
      case 4: s.setInt(node, p.storedUserCalibEnable); break;
      case 5: s.setInt(node, p.voltageInvert ? 1 : 0); break;
      case 6: s.setInt(node, p.currentInvert ? 1 : 0); break;
      case 7: s.setInt(node, p.voltageInput); break;
      default: s.setInt(node, p.currentInput); break;
    }
    restored = true;
  }
  if (texts.empty()) return false;
  if (changed) {
    messages.clear();
    p.status = 0;
    transferPrepared = false;
    report(detail::ImpMessageType::Info,
           "Calibration data were invalidated as some settings changed during compensation." + texts,
           logging::Severity::status);
    return true;
  }
  if (restored) {
    report(detail::ImpMessageType::Info,
           "Reseted following parameters as they were changed between compensation steps:" + texts,
           logging::Severity::status);
  }
  return false;
}

}  // namespace tolva

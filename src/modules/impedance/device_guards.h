#pragma once

// Scoped changes of an impedance analyzer's settings for one compensation measurement: made when a guard is
// constructed, put back when it goes, also when the measurement ends with an exception. A failing write in a
// constructor throws (the guard never came into being); a failing restore is logged and swallowed.

#include <string>

#include "base/utils/pather.h"
#include "device/device_family.h"
#include "modules/impedance/calib_traces.h"

namespace tolva {

class ClientSession;

namespace detail {

// The voltage input off during a 2-terminal compensation (JV only; inert for other families).
class DisableInputVoltage {
 public:
  DisableInputVoltage(DeviceFamily family, std::string const& device, ClientSession& session);
  ~DisableInputVoltage();
  DisableInputVoltage(DisableInputVoltage const&) = delete;
  DisableInputVoltage& operator=(DisableInputVoltage const&) = delete;

 private:
  std::string path_;
  ClientSession& session_;
  bool switchedOff_ = false;
};

// The impedance unit in 2-terminal mode; released into 4-terminal mode.
class Set2TMode {
 public:
  Set2TMode(std::string const& device, ClientSession& session);
  ~Set2TMode();
  Set2TMode(Set2TMode const&) = delete;
  Set2TMode& operator=(Set2TMode const&) = delete;

 private:
  std::string path_;
  ClientSession& session_;
};

// Manual current range (the unit's automatic input ranging off), automatic voltage range.
class SetCurrentManualVoltageAuto {
 public:
  SetCurrentManualVoltageAuto(std::string const& device, ClientSession& session);
  ~SetCurrentManualVoltageAuto();
  SetCurrentManualVoltageAuto(SetCurrentManualVoltageAuto const&) = delete;
  SetCurrentManualVoltageAuto& operator=(SetCurrentManualVoltageAuto const&) = delete;

 private:
  ClientSession& session_;
  Pather pather_;
};

// The frequency limits of the current ranges widened for an open measurement; the instrument's own limits are
// saved first and written back on release.
class SetOpenFreqLimits {
 public:
  SetOpenFreqLimits(std::string const& device, ClientSession& session);
  ~SetOpenFreqLimits();
  SetOpenFreqLimits(SetOpenFreqLimits const&) = delete;
  SetOpenFreqLimits& operator=(SetOpenFreqLimits const&) = delete;

 private:
  void saveOriginalLimits();
  void restoreOriginalLimits();

  ClientSession& session_;
  Pather pather_;
  CalibTraces saved_;
};

}  // namespace detail
}  // namespace tolva

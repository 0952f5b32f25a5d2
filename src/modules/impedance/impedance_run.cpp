// The impedance module's worker loop: the device reads of every pass, the request parameters turned into
// compensation steps, transfers, saves and loads, and the preparation of the instrument and the traces when a
// compensation starts.

#include <chrono>
#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "base/logging/log_record.h"
#include "base/utils/pather.h"
#include "modules/impedance/impedance_module.h"
#include "modules/sweeper/sweeper.h"
#include "session/client_session.h"

namespace tolva {

namespace {

using detail::ImpMessageType;

}  // namespace

void ImpedanceModule::transferAndHandleDeviceNodeChanges() {
  if (params.device.empty()) return;
  auto& s = session();
  auto const impsMode = s.getInt(NodePath(path("/$device$/imps/0/mode")));
  if (impsMode != params.impsMode) {
    params.impsMode = impsMode;
    double const third = loadR2Param->getDouble();
    if (impsMode == 1 && std::abs(third - 1000.0) <= 1e-12) {
      loadR2Param->set(100000.0);
    } else if (impsMode == 0 && std::abs(third - 100000.0) <= 1e-12) {
      loadR2Param->set(1000.0);
    }
  }
  params.voltageInput = static_cast<std::int32_t>(s.getInt(NodePath(path("/$device$/imps/0/voltage/inputselect"))));
  params.currentInput = static_cast<std::int32_t>(s.getInt(NodePath(path("/$device$/imps/0/current/inputselect"))));
}

bool ImpedanceModule::checkCompensationSettings() {
  bool ok = true;
  auto const refuse = [&](std::string const& text) {
    report(ImpMessageType::Error, text, logging::Severity::error);
    ok = false;
  };
  for (std::size_t k = 0; k < params.loads.size(); ++k) {
    auto const [r, c] = params.loads[k];
    if (!std::isfinite(r) || !std::isfinite(c) || r < 0.0 || c < 0.0) {
      refuse("Load " + std::to_string(k) + " must have a finite, non-negative resistance and capacitance.");
    }
  }
  double const start = params.frequencyStart;
  double const stop = params.frequencyStop;
  if (!std::isfinite(start) || !std::isfinite(stop) || start <= 0.0 || start >= stop) {
    refuse("The start frequency must be positive and below the stop frequency.");
  }
  if (params.sampleCount < 2) refuse("A compensation needs at least 2 points.");
  return ok;
}

void ImpedanceModule::run() {
  handleExternalRequests();
  transferAndHandleDeviceNodeChanges();
  if (finished || params.device.empty()) {
    tellSweeperFailures();
    sleepFor(std::chrono::milliseconds(10));
    return;
  }
  switch (runState) {
    case 0:
      sleepFor(std::chrono::milliseconds(10));
      break;
    case 1:
    case 3:
      measureRequestedStep();
      break;
    case 5:
      runState = toDevice() ? 6 : 11;
      break;
    case 7:
      saveToFile();
      runState = 8;
      break;
    case 9:
      loadFromFile();
      runState = 10;
      break;
    default:
      break;
  }

  std::lock_guard lock(stateMutex);
  switch (runState) {
    case 0:
      if (calibrateParam->getInt() == 1) {
        messages.clear();
        if (!checkCompensationSettings() || !validateLoadValues()) {
          runState = 11;
        } else {
          progressParam->set(progress.load());
          runState = modeParam->getInt() == modeNumber(ImpedanceCalibMode::internal) ? 1 : 3;
        }
      } else if (toDeviceParam->getInt() == 1) {
        TOLVA_LOG(status) << "Status " << params.status << ", expected " << expectedStatusParam->getInt();
        runState = params.status == expectedStatusParam->getInt() ? 5 : 11;
      } else if (saveParam->getInt() == 1) {
        runState = 7;
      } else if (loadParam->getInt() == 1) {
        runState = 9;
      }
      break;
    case 1:
    case 3:
      progressParam->set(progress.load());
      messages.add(progress.load());
      if (calibrateParam->getInt() == 0) {
        finishSweeper();
        calibrateParam->set(0L);
        runState = 0;
      }
      break;
    case 2:
    case 4:
      progressParam->set(progress.load());
      messages.add(progress.load());
      calibrateParam->set(0L);
      runState = 0;
      params.status |= std::int64_t{1} << (params.step & 63);
      transferPrepared = false;
      stepParam->set(static_cast<long>(getCalibNextStep()));
      break;
    case 6:
      toDeviceParam->set(0L);
      runState = 0;
      break;
    case 8:
      saveParam->set(0L);
      runState = 0;
      break;
    case 10:
      loadParam->set(0L);
      runState = 0;
      break;
    case 11:
      finishSweeper();
      calibrateParam->set(0L);
      toDeviceParam->set(0L);
      runState = 0;
      break;
    default:
      break;
  }
  messageParam->set(messages.getStr(false));
  statusParam->set(static_cast<long>(params.status));
  tellSweeperFailures();
}

void ImpedanceModule::measureRequestedStep() {
  bool const internal = runState == 1;
  auto& s = session();
  auto const step = params.step;
  if (step >= 0 && step < 63) params.status &= ~(std::int64_t{1} << step);
  Pather pather("device", params.device);
  if (params.status == 0) {
    transferPrepared = false;
    params.voltageDemod = s.getInt(NodePath(pather.str("/$device$/imps/0/voltage/demodselect")));
    params.currentDemod = s.getInt(NodePath(pather.str("/$device$/imps/0/current/demodselect")));
    params.outputDemod = s.getInt(NodePath(pather.str("/$device$/imps/0/output/demod")));
    params.outputSelect = s.getInt(NodePath(pather.str("/$device$/imps/0/output/select")));
    std::vector<double> delays;
    if (deviceFamily != DeviceFamily::KX4) {
      delays.push_back(s.getDouble(NodePath(pather.str("/$device$/system/compdelay/delays/0"))));
      delays.push_back(s.getDouble(NodePath(pather.str("/$device$/system/compdelay/delays/1"))));
    }
    s.setInt(NodePath(pather.str("/$device$/imps/0/enable")), 1);
    if (s.getInt(NodePath(pather.str("/$device$/system/impedance/filter"))) == 0) {
      s.setInt(NodePath(pather.str("/$device$/system/impedance/application")), 0);
    }
    params.frequencyStart = std::min(params.frequencyStart, maxFrequency - 10.0);
    params.frequencyStop = std::min(params.frequencyStop, maxFrequency);
    params.voltageInvert = s.getInt(NodePath(pather.str("/$device$/imps/0/voltage/invert"))) != 0;
    params.currentInvert = s.getInt(NodePath(pather.str("/$device$/imps/0/current/invert"))) != 0;
    traces = CalibTraces();
    traces.header.device = params.device;
    traces.header.compDelay = delays;
    traces.writeDefaultFreqLimitsMinimumCurrentRange();
    std::size_t count = 0;
    if (internal) {
      for (char const* node : {"/$device$/imps/0/mode", "/$device$/imps/0/auto/inputrange", "/$device$/imps/0/auto/bw"}) {
        s.setInt(NodePath(pather.str(node)), 0);
      }
      traces.header.mode = ImpedanceCalibMode::internal;
      count = internalCalibRanges.size();
    } else {
      handleMeasurementInputChanges();
      s.setInt(NodePath(pather.str("/$device$/imps/0/auto/inputrange")), 1);
      s.setInt(NodePath(pather.str("/$device$/imps/0/auto/bw")), 0);
      traces.header.mode = params.mode;
      bool const single = params.mode == ImpedanceCalibMode::so || params.mode == ImpedanceCalibMode::lll ||
                          params.currentInputAux;
      count = single ? 1 : selectedRanges().size();
    }
    traces.resize(count);
    for (auto& trace : traces.traces) {
      CalibTraces::CalibTrace fresh("", static_cast<unsigned long>(std::max<std::int64_t>(params.sampleCount, 0)));
      fresh.shortRL = getLoad(0);
      fresh.openRC = getLoad(1);
      fresh.loadRC = getLoad(2);
      fresh.short2TRL = getLoad(0);
      fresh.open2TRC = getLoad(1);
      fresh.load2TRC = getLoad(2);
      trace = std::move(fresh);
    }
  }
  pather.multipleArgs("sigout", params.outputSelect).multipleArgs("amplitude", params.outputDemod);
  s.setInt(NodePath(pather.str("/$device$/sigouts/$sigout$/enables/$amplitude$")), 1);
  NodePath const amplitudeNode(pather.str("/$device$/sigouts/$sigout$/amplitudes/$amplitude$"));
  NodePath const rangeNode(pather.str("/$device$/sigouts/$sigout$/range"));
  if (params.status == 0) {
    savedAmplitude = s.getDouble(amplitudeNode);
    savedOutputRange = s.getDouble(rangeNode);
  }
  if (internal) {
    s.setInt(NodePath(pather.str("/$device$/imps/0/calib/internal/enable")), 0);
    s.setInt(NodePath(pather.str("/$device$/imps/0/calib/user/enable")), 0);
  } else {
    if (!params.voltageInputAux && !params.currentInputAux) {
      s.setInt(NodePath(pather.str("/$device$/imps/0/calib/internal/enable")), 1);
    }
    s.setInt(NodePath(pather.str("/$device$/imps/0/calib/user/enable")), 0);
  }
  bool const ok = calibrate(static_cast<CalibrationStep>(step), interruptRequested);
  runState = ok ? (internal ? 2 : 4) : 11;
  if (savedAmplitude != 0.0) {
    s.setDouble(rangeNode, savedOutputRange);
    s.setDouble(amplitudeNode, savedAmplitude);
  }
}

}  // namespace tolva

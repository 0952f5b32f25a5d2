// One compensation step of the impedance module: for every current range measured in the step, the
// instrument is set for the range, the internal sweeper runs one logarithmic sweep and the measured impedance
// and demodulator data go into the range's trace.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <complex>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <boost/format.hpp>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/utils/numeric.h"
#include "base/utils/pather.h"
#include "modules/impedance/device_guards.h"
#include "modules/impedance/impedance_module.h"
#include "modules/sweeper/sweeper.h"
#include "nodes/core_node_tree.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_sweeper_wave.h"
#include "session/client_session.h"

namespace tolva {

namespace {

using detail::ImpMessageType;
using Complexes = std::vector<std::complex<double>>;

void fill(Complexes& target, std::vector<double> const& re, std::vector<double> const& im) {
  for (std::size_t i = 0; i < target.size(); ++i) target[i] = {re.at(i), im.at(i)};
}

void fill(Complexes& target, double scale, std::vector<double> const& x, std::vector<double> const& y) {
  for (std::size_t i = 0; i < target.size(); ++i) {
    target[i] = std::complex<double>(scale, 0.0) / std::complex<double>(x.at(i), y.at(i));
  }
}


// The first sweep wave of the last chunk of a result node, if the node holds one.
CoreSweeperWave const* firstWave(CoreNodeTree const& tree, std::string const& path) {
  auto const found = tree.find(path);
  if (found == tree.end() || !found->second) return nullptr;
  auto const* node = dynamic_cast<QxData<CoreSweeperWave> const*>(found->second.get());
  if (node == nullptr || node->begin() == node->end()) return nullptr;
  auto const chunk = node->back();
  if (!chunk || chunk->data.empty()) return nullptr;
  return &chunk->data.front();
}

}  // namespace

std::vector<detail::CalibRange> const& ImpedanceModule::selectedRanges() const {
  if (isHighLoadCompensation()) return highLoadCalibRanges;
  if (params.mode == ImpedanceCalibMode::internal) return internalCalibRanges;
  return userCalibRanges;
}

bool ImpedanceModule::calibrate(CalibrationStep step, std::atomic<bool> const& interrupt) {
  try {
    if (params.status == 0) {
      storeGlobalParams();
    } else {
      checkParamsChanged(true);
    }
    progressParam->set(0.0);
    std::string const stepName =
        impedanceStep2String(params.mode, static_cast<ImpedanceCalibrationData>(static_cast<std::int32_t>(step)));
    // Without its demodulators or a drive a step would sweep every range to its time-out and measure none.
    if (auto const missing = missingForStep(); !missing.empty()) {
      std::string text = "Calibration step " + stepName + " cannot start:";
      for (auto const& reason : missing) text += " " + reason;
      report(ImpMessageType::Error, text, logging::Severity::error);
      return false;
    }
    report(ImpMessageType::Info, "Started calibration step " + stepName + ".", logging::Severity::status);
    messages.add(progressParam->getDouble());
    renderMessages(true);

    auto const& ranges = selectedRanges();
    Pather pather("device", params.device);
    pather.multipleArgs("vDemod", params.voltageDemod).multipleArgs("cDemod", params.currentDemod);
    auto& s = session();
    auto const startMode = s.getInt(NodePath(pather.str("/$device$/imps/0/mode")));
    // A sweeper stopped, or whose thread ended on an error in an earlier step, sweeps again.
    if (sweeper->isStopRequested() || !sweeper->isRunning()) sweeper->start();

    bool const high = params.precision == 1;
    sweeper->set("sweep/device", params.device);
    sweeper->set("sweep/gridnode", std::string("oscs/0/freq"));
    sweeper->set("sweep/start", params.frequencyStart);
    sweeper->set("sweep/stop", params.frequencyStop);
    sweeper->set("sweep/samplecount", static_cast<std::int64_t>(params.sampleCount));
    sweeper->set("sweep/loopcount", std::int64_t{1});
    sweeper->set("sweep/xmapping", std::int64_t{1});
    sweeper->set("sweep/scan", std::int64_t{0});
    sweeper->set("sweep/bandwidth", 0.0);
    sweeper->set("sweep/maxbandwidth", high ? 2.0 : 10.0);
    sweeper->set("sweep/bandwidthoverlap", std::int64_t{1});
    sweeper->set("sweep/omegasuppression", high ? 200.0 : 160.0);
    sweeper->set("sweep/settling/time", 0.001);
    sweeper->set("sweep/settling/inaccuracy", high ? 4.5e-6 : 4.5e-5);
    sweeper->set("sweep/averaging/tc", high ? 50.0 : 20.0);
    sweeper->set("sweep/averaging/sample", std::int64_t{20});
    sweeper->set("sweep/averaging/time", high ? 0.5 : 0.1);
    for (char const* node :
         {"/$device$/imps/0/sample", "/$device$/demods/$vDemod$/sample", "/$device$/demods/$cDemod$/sample"}) {
      sweeper->subscribe(pather.str(node));
    }

    bool const internal = params.mode == ImpedanceCalibMode::internal;
    bool const jv = deviceFamily == DeviceFamily::JV;
    auto const stepNumber = static_cast<std::uint64_t>(step);
    std::size_t total = 0;
    if (params.mode == ImpedanceCalibMode::lll || params.currentInputAux) {
      total = 1;
    } else {
      total = static_cast<std::size_t>(std::count_if(
          ranges.begin(), ranges.end(), [&](auto const& range) { return range.isStepCalibrated4T(stepNumber); }));
    }
    if (internal && jv) {
      total += static_cast<std::size_t>(std::count_if(
          ranges.begin(), ranges.end(), [&](auto const& range) { return range.isStepCalibrated2T(stepNumber); }));
    }
    if (internal) s.setInt(NodePath(pather.str("/$device$/imps/0/mode")), 0);

    std::size_t measured = 0;
    std::size_t filled = 0;
    bool const twoTerminalStart = startMode == 1;
    for (std::size_t k = 0; k < ranges.size(); ++k) {
      if (!ranges[k].isStepCalibrated4T(stepNumber)) continue;
      if (step == secondLoad && detail::modeHasOpen(params.mode)) {
        detail::SetOpenFreqLimits guard(params.device, s);
        filled += measureCalibrationTrace(step, k, ranges[k], twoTerminalStart, measured, total, interrupt, true);
      } else if ((step == thirdLoad || step == fourthLoad) && jv && detail::modeHasLoad(params.mode) && !params.currentInputAux) {
        detail::SetCurrentManualVoltageAuto guard(params.device, s);
        filled += measureCalibrationTrace(step, k, ranges[k], twoTerminalStart, measured, total, interrupt, true);
      } else {
        filled += measureCalibrationTrace(step, k, ranges[k], twoTerminalStart, measured, total, interrupt, true);
        if (step == thirdLoad && (params.mode == ImpedanceCalibMode::lll || params.currentInputAux)) break;
      }
    }
    if (jv && internal) {
      detail::DisableInputVoltage voltageOff(deviceFamily, params.device, s);
      detail::Set2TMode twoTerminal(params.device, s);
      for (std::size_t k = 0; k < ranges.size(); ++k) {
        if (!ranges[k].isStepCalibrated2T(stepNumber)) continue;
        filled += measureCalibrationTrace(step, k, ranges[k], true, measured, total, interrupt, true);
      }
    }

    // A step that measured no range has nothing to compensate with: it is no success.
    if (filled == 0) {
      report(ImpMessageType::Error, "Calibration step " + stepName + " failed. No current range was measured.",
             logging::Severity::error);
      return false;
    }
    bool const changed = checkParamsChanged(false);
    if (!changed) {
      report(ImpMessageType::Info, "Calibration step " + stepName + " successfully finished.",
             logging::Severity::status);
    }
    return !changed;
  } catch (QXInterruptException const&) {
    messages.add(ImpMessageType::Info, "Calibration interrupted.");
    TOLVA_LOG(debug) << "Impedance module: Calibration interrupted.";
  } catch (Exception const& e) {
    report(ImpMessageType::Error, std::string("Calibration failed. ") + e.what(), logging::Severity::error);
  } catch (...) {
    messages.add(ImpMessageType::Error, "Calibration failed.");
    TOLVA_LOG(warning) << "Impedance module: Calibration failed.";
  }
  return false;
}

bool ImpedanceModule::measureCalibrationTrace(CalibrationStep step, std::size_t rangeIndex,
                                              detail::CalibRange const& range, bool twoTerminal, std::size_t& measured,
                                              std::size_t total, std::atomic<bool> const& interrupt, bool validate) {
  Pather pather("device", params.device);
  pather.multipleArgs("vDemod", params.voltageDemod).multipleArgs("cDemod", params.currentDemod);
  auto const load = getLoad(step);
  double const amplitude = setCalibSettings(range, load.first);
  sleepFor(std::chrono::milliseconds(500));
  sweeper->execute();
  double const base = total == 0 ? 0.0 : static_cast<double>(measured) / static_cast<double>(total);
  ++measured;
  double published = 0.0;
  for (std::uint64_t poll = 0;; ++poll) {
    if (sweeper->finished()) break;
    if (interrupt || callerWaiting()) BOOST_THROW_EXCEPTION(QXInterruptException());
    // A sweeper whose thread ended on an error will not finish this sweep: the step fails with that error, which
    // the pass hands to the caller once "message" tells it.
    if (!sweeper->isRunning()) {
      auto const failure = sweeperFailures.popException();
      stepFailure = failure ? sweepStopped(failure)
                            : std::make_exception_ptr(Exception("The impedance sweep stopped and will not finish."));
      std::rethrow_exception(stepFailure);
    }
    sleepFor(std::chrono::milliseconds(100));
    double const sweepProgress = sweeper->progress();
    double const q = (total == 0 ? 0.0 : sweepProgress / static_cast<double>(total)) + base;
    progress = q;
    if (poll % 128 == 0) {
      TOLVA_LOG(debug) << (boost::format("Calibration progress %0.0f%% (%0.0f%%)") % (q * 100.0) %
                           (sweepProgress * 100.0))
                              .str();
    }
    if (q - published > 0.01) {
      progressParam->set(q);
      messages.add(q);
      renderMessages(true);
      published = q;
    }
  }

  CoreNodeTree results;
  sweeper->readNodes(results);
  auto const* impedance = firstWave(results, pather.str("/$device$/imps/0/sample"));
  auto const* voltage = firstWave(results, pather.str("/$device$/demods/$vDemod$/sample"));
  auto const* current = firstWave(results, pather.str("/$device$/demods/$cDemod$/sample"));
  if (impedance == nullptr || voltage == nullptr || current == nullptr) return false;
  if (rangeIndex >= traces.traces.size()) {
    BOOST_THROW_EXCEPTION(Exception("No compensation trace for current range " + std::to_string(rangeIndex) + "."));
  }
  auto const& realz = impedance->doubleSignal("realz");
  auto const& imagz = impedance->doubleSignal("imagz");
  auto const& grid = impedance->doubleSignal("grid");
  std::vector<std::uint64_t> flags(grid.size(), 0);
  if (impedance->hasUint64Signal("flags")) flags = impedance->uint64Signal("flags");
  auto const& vx = voltage->doubleSignal("x");
  auto const& vy = voltage->doubleSignal("y");
  auto const& cx = current->doubleSignal("x");
  auto const& cy = current->doubleSignal("y");

  auto& t = traces.traces[rangeIndex];
  t.frequency = grid;
  // Every list follows the sweep's grid: a sweep that brought fewer points than planned does not leave a
  // list longer than its frequencies.
  auto const points = grid.size();
  bool const internal = params.mode == ImpedanceCalibMode::internal;
  double gain = amplitude * static_cast<double>(range.currentGain) * static_cast<double>(range.voltageGain);
  if (params.currentInvert) gain = -gain;
  auto const impedanceList = [&](Complexes& target) {
    target.assign(points, {});
    fill(target, realz, imagz);
  };
  auto const currentList = [&](Complexes& target) {
    target.assign(points, {});
    fill(target, gain, cx, cy);
  };
  auto const subtractOffset = [&](Complexes& target) {
    for (auto& value : target) value -= params.internalResistanceOffset;
  };
  auto const illegal = [&] {
    report(ImpMessageType::Error, "Illegal impedance calibration step.", logging::Severity::error);
  };
  if (twoTerminal && internal) {
    switch (step) {
      case firstLoad:
        impedanceList(t.short2PtData);
        subtractOffset(t.short2PtData);
        t.short2TRL = load;
        break;
      case secondLoad: break;
      case thirdLoad:
      case fourthLoad:
        impedanceList(t.load2PtData);
        t.load2TRC = load;
        break;
      default: illegal(); break;
    }
  } else {
    switch (step) {
      case firstLoad:
        impedanceList(t.shortData);
        if (internal) subtractOffset(t.shortData);
        t.commonModeData.assign(points, {});
        fill(t.commonModeData, vx, vy);
        if (params.voltageInvert) {
          for (auto& value : t.commonModeData) value = -value;
        }
        t.shortRL = load;
        t.short2TRL = load;
        currentList(t.short2PtData);
        break;
      case secondLoad:
        impedanceList(t.openData);
        t.openRC = load;
        break;
      case thirdLoad:
      case fourthLoad:
        impedanceList(t.loadData);
        t.loadRC = load;
        t.load2TRC = load;
        currentList(t.load2PtData);
        break;
      default: illegal(); break;
    }
  }
  if (validate) {
    bool const check = params.validation && !params.currentInputAux && !params.voltageInputAux;
    validateTrace(grid, realz, imagz, load, flags, twoTerminal, check);
  }
  return true;
}

bool ImpedanceModule::callerWaiting() const {
  return interruptRequested || stopPending() || finishLock.requested || executeLock.requested ||
         subscribeLock.requested || unsubscribeLock.requested;
}

std::vector<std::string> ImpedanceModule::missingForStep() {
  Pather pather("device", params.device);
  pather.multipleArgs("sigout", params.outputSelect).multipleArgs("amplitude", params.outputDemod);
  auto& s = session();
  std::vector<std::string> missing;
  struct Demod {
    char const* role;
    std::int64_t index;
  };
  for (auto const& [role, index] : {Demod{"voltage", params.voltageDemod}, Demod{"current", params.currentDemod}}) {
    std::string const base = "/" + params.device + "/demods/" + std::to_string(index);
    if (s.getInt(NodePath(base + "/enable")) == 0) {
      missing.push_back("The " + std::string(role) + " demodulator " + std::to_string(index) + " does not stream (" +
                        base + "/enable is 0).");
    }
  }
  // An internal compensation drives with its own amplitude.
  if (params.mode != ImpedanceCalibMode::internal) {
    std::string const amplitude = pather.str("/$device$/sigouts/$sigout$/amplitudes/$amplitude$");
    double const value = s.getDouble(NodePath(amplitude));
    if (!(std::isfinite(value) && value != 0.0)) {
      std::ostringstream text;
      text << "There is no drive amplitude (" << amplitude << " is " << value << ").";
      missing.push_back(text.str());
    }
  }
  return missing;
}

double ImpedanceModule::setCalibSettings(detail::CalibRange const& range, double loadResistance) {
  Pather pather("device", params.device);
  pather.multipleArgs("sigout", params.outputSelect).multipleArgs("amplitude", params.outputDemod);
  auto& s = session();
  NodePath const amplitudeNode(pather.str("/$device$/sigouts/$sigout$/amplitudes/$amplitude$"));
  double amplitude = s.getDouble(amplitudeNode);
  bool const internal = params.mode == ImpedanceCalibMode::internal;
  if (internal) amplitude = 0.3;
  double const r = loadResistance;
  switch (detail::impedanceFamilyOf(deviceFamily)) {
    case detail::ImpedanceFamily::jv: {
      s.setDouble(NodePath(pather.str("/$device$/currins/0/range")), range.currentRange);
      s.setDouble(NodePath(pather.str("/$device$/sigins/0/range")), range.voltageRange);
      lastCurrentRange = range.inputRange;
      lastVoltageRange = range.voltageRange;
      if (internal) {
        std::ostringstream line;
        line << "Current input range set to " << range.currentRange << ", voltage input range set to "
             << range.voltageRange << ".";
        TOLVA_LOG(status) << line.str();
      }
      amplitude = std::min(amplitude, 0.9 * (100.0 + r) * range.currentRange);
      if (!floatEqual(r, 0.0)) amplitude = std::min(amplitude, 0.9 * range.voltageRange * (100.0 + r) / r);
      s.setDouble(amplitudeNode, amplitude);
      s.setDouble(NodePath(pather.str("/$device$/sigouts/$sigout$/range")), amplitude / 0.9);
      break;
    }
    case detail::ImpedanceFamily::kx4: {
      NodePath const currentGain(pather.str("/$device$/zivira/0/tamp/0/currentgain"));
      if (s.getInt(currentGain) != range.currentGain) {
        s.setInt(currentGain, range.currentGain);
        sleepFor(std::chrono::milliseconds(500));
      }
      NodePath const voltageGain(pather.str("/$device$/zivira/0/tamp/0/voltagegain"));
      if (s.getInt(voltageGain) != range.voltageGain) {
        s.setInt(voltageGain, range.voltageGain);
        sleepFor(std::chrono::milliseconds(500));
      }
      NodePath const offsetNode(pather.str("/$device$/zivira/0/tamp/0/offset"));
      double const offset = s.getDouble(offsetNode);
      if (std::abs(offset - range.taOffset) > 1e-7) {
        s.setDouble(offsetNode, range.taOffset);
        std::ostringstream line;
        line << "Changed TA offset from " << offset << " to " << range.taOffset;
        TOLVA_LOG(status) << line.str();
        sleepFor(std::chrono::milliseconds(500));
      }
      s.setDouble(NodePath(pather.str("/$device$/sigins/0/range")), range.inputRange);
      s.setDouble(NodePath(pather.str("/$device$/sigins/1/range")), range.voltageRange);
      lastCurrentRange = range.inputRange;
      lastVoltageRange = range.voltageRange;
      if (internal) {
        std::ostringstream line;
        line << "Current input range set to " << range.inputRange << ", voltage input range set to "
             << range.voltageRange << ".";
        TOLVA_LOG(status) << line.str();
      }
      amplitude = std::min(amplitude, 0.5 * (50.0 + r) * range.currentRange);
      if (!floatEqual(r, 0.0)) amplitude = std::min(amplitude, 0.5 * range.voltageRange * (50.0 + r) / r);
      s.setDouble(amplitudeNode, amplitude);
      break;
    }
    case detail::ImpedanceFamily::vtr:
      TOLVA_LOG(warning) << "Impedance Analyzer not implemented for VTR device family.";
      break;
    case detail::ImpedanceFamily::other:
      TOLVA_LOG(error) << "Illegal device type.";
      break;
  }
  return amplitude;
}

}  // namespace tolva

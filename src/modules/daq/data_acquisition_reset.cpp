// Start of an acquisition (reset, trigger source, spectrum settings on the
// device), the hand-over of finished grids to a reader, progress and saving.
#include <algorithm>
#include <cmath>

#include <boost/algorithm/string/case_conv.hpp>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/paths/node_path.h"
#include "base/utils/path_utils.h"
#include "base/utils/pather.h"
#include "device/device_type_lookup.h"
#include "modules/daq/data_acquisition_module.h"
#include "modules/framework/clock_base.h"
#include "modules/framework/demodulator_filter.h"
#include "session/client_session.h"

namespace tolva {

namespace {

std::string daqDemodNode(std::string const& device, std::size_t index, char const* leaf) {
  return Pather("device", device).arg("demod", std::to_string(index)).str(std::string("/$device$/demods/$demod$/") +
                                                                          leaf);
}

}  // namespace

void DataAcquisitionModule::resetState() {
  if (triggerTransferActive) return;
  if (!setting.nodePath.empty()) {
    auto const device = extractDeviceFromPath(setting.nodePath);
    if (!device.empty()) deviceParam->set(device);
  }
  // Before anything is reset: a refused start leaves the module as it was.
  if (hasTimebase()) detail::refuseOtherClockBases(session(), name(), subscriptions, deviceSerial, deviceTimebase);
  transferTriggerSettings();
  updateColSize();
  rowFraction = 0.0;
  gridsDone = 0;
  gridsStarted = 0;
  rowsDone = 0;
  clearRecordsInFlight();
  gridWriter.reset();
  gridTree.clear();
  recordingTree.clear();
  exactIntervalKnown = false;
  newestTimestamp = 1;
  scheduler.restartContinuous();
  scheduler.resetStreams();
  rateChecked = false;
  forcedTrigger = 0;
  triggerTimes.clear();
  frameAfterGap = 0;
  triggers.clear();
  loadFactor = 1.0;
  enabled = true;
  enableParam->set(1L);
  rhvProcessor.clearHoldOffState();
  if (!deviceSerial.empty()) {
    auto& infos = demodInfos[deviceSerial];
    for (std::size_t i = 0; i < infos.size(); ++i) {
      if (!infos[i].subscribed) continue;
      infos[i].timeConstant = session().getDouble(NodePath(daqDemodNode(deviceSerial, i, "timeconstant")));
      infos[i].order = static_cast<std::uint64_t>(session().getInt(NodePath(daqDemodNode(deviceSerial, i, "order"))));
    }
  }
  forceSpectrumSettings();
  if (!deviceSerial.empty()) session().echoDevice(deviceSerial);
}

void DataAcquisitionModule::recordAgainFrom(std::string const& path, std::uint64_t newest, std::uint64_t came) {
  // The grids and rows made so far are kept, and so is the grid being filled; the ring and the schedule start
  // again with the event that told it.
  warnDeviceTimeWentBack(path, newest, came, deviceTimebase);
  recordingTree.clear();
  newestTimestamp = 1;
  scheduler.restartContinuous();
  scheduler.resetStreams();
  std::fill(bufferRing.begin(), bufferRing.end(), 1);
  rateChecked = false;
  forcedTrigger = 0;
  triggerTimes.clear();
  frameAfterGap = 0;
  triggers.clear();
  rhvProcessor.clearHoldOffState();
  if (!deviceSerial.empty())
    addNode(Pather("device", deviceSerial).str("/$device$/trigger/lowpass"), QXVT_DOUBLE_DATA_TS, false);
  addNode(path, pollEvent->valueType, true);
}

void DataAcquisitionModule::transferTriggerSettings() {
  triggerTransferActive = true;
  try {
    auto const oldPath = setting.nodePath;
    if (!setting.nodeSignal.empty()) {
      PathSignalPair pair(setting.nodeSignal);
      pair.path = boost::algorithm::to_lower_copy(pair.path);
      if (pair.path.empty() || pair.path.front() != '/') {
        BOOST_THROW_EXCEPTION(QXAPIException("The parameter 'trigger/triggernode' must be an absolute path."));
      }
      auto const source = signalIndexFromNode(pair);
      auto const mask = source == kHardwareTriggerSignal ? hwTriggerIndexFromNode(pair) : 0;
      setting.nodePath = pair.path;
      setting.source = static_cast<std::int64_t>(source);
      if (source == kTriggerIndexSignal && setting.delay < 0) {
        TOLVA_LOG(warning) << "Clamping 'delay' to 0 as negative delays are not supported in burst mode.";
        setting.delay = 0.0;
        delayParam->set(0.0);
      }
      setting.hwTriggerMask = static_cast<std::int64_t>(mask);
      subscribeSignal(setting.nodePath, true);
    } else {
      setting.nodePath.clear();
    }
    if (!oldPath.empty() && oldPath != setting.nodePath) unsubscribeSignal(oldPath, true);
    if (setting.is(TriggerType::trackingEdge) || setting.is(TriggerType::trackingPulse)) {
      auto const lowpass = Pather("device", deviceSerial).str("/$device$/trigger/lowpass");
      if (!subscriptions.contains(lowpass)) {
        PathSubscriptionInfo record(lowpass);
        auto [changed, signal] = record.subscribeSignal("", true);
        signal.info = detail::getDummySigInfo("");
        record.aggregate();
        subscriptions.emplace(lowpass, std::move(record));
      }
    }
  } catch (...) {
    triggerTransferActive = false;
    throw;
  }
  triggerTransferActive = false;
}

void DataAcquisitionModule::forceSpectrumSettings() {
  if (!spectrumEnable) return;
  try {
    for (auto const& [device, infos] : demodInfos) {
      for (std::size_t i = 0; i < infos.size(); ++i) {
        if (!infos[i].subscribed && !infos[i].active) continue;
        session().setDouble(NodePath(daqDemodNode(device, i, "rate")), spectrumFrequencySpan);
      }
    }
  } catch (QXAPIException const&) {
    TOLVA_LOG(warning) << "Failed to force device nodes for spectrum operation.";
  }
}

void DataAcquisitionModule::autoBandwidth() {
  if (!spectrumEnable || !spectrumAutoBandwidth) return;
  try {
    for (auto const& [device, infos] : demodInfos) {
      for (std::size_t i = 0; i < infos.size(); ++i) {
        if ((!infos[i].subscribed && !infos[i].active) || infos[i].order == 0) continue;
        auto const order = infos[i].order;
        DemodulatorFilter const filter(order);
        double const tc =
            filter.bw3dB2tc(spectrumFrequencySpan / (4.0 * std::pow(2.0, 40.0 / (6.0 * static_cast<double>(order)))));
        session().setDouble(NodePath(daqDemodNode(device, i, "timeconstant")), tc);
        TOLVA_LOG(status) << "Forcing tc " << tc << "s, order " << order << ", rate " << spectrumFrequencySpan
                          << "Hz.";
      }
    }
  } catch (QXAPIException const&) {
    TOLVA_LOG(warning) << "Failed to force device nodes for spectrum operation.";
  }
}

void DataAcquisitionModule::readSpecifics(CoreNodeTree& tree) {
  std::lock_guard reader(readerMutex_);
  // After a failure the first read takes every grid, the last one as far as it was filled (its header says it
  // is not finished).
  readHandOver(tree, readTree, gridTree, readTimeout_,
               "Thread exited during transfer lock of data acquisition module.");
}

void DataAcquisitionModule::serveRead() {
  if (!transferRequested) return;
  saver_->handleSaveOnRead(gridTree, LazyDeviceType(deviceType_));
  {
    std::lock_guard lock(transferMutex);
    // Withdrawn by a reader that gave up.
    if (!transferRequested) return;
    readTree.swap(gridTree);
    gridTree.clear();
    for (auto const& [path, node] : readTree) {
      if (!node || node->size() == 0) continue;
      auto const header = node->getLastChunkHeader();
      if (!isFinished(*header) || (endless && gridOverwrite)) gridTree.insert(path, node->copyLastDataChunk());
    }
    if (finished) clearGrids();
    transferDone = true;
    transferRequested.exchange(false);
  }
  transferCondition.notify_one();
}

void DataAcquisitionModule::clearGrids() {
  for (auto const& [path, node] : gridTree) {
    if (node) node->resize(0);
  }
  clearRecordsInFlight();
  gridWriter.startOver();
}

double DataAcquisitionModule::doProgress() const {
  double const perGrid = static_cast<double>(std::max<std::uint64_t>(gridRepetitions, 1)) *
                         static_cast<double>(std::max<std::int32_t>(setting.gridRows, 1));
  double const p = (static_cast<double>(rowsDone.load()) + rowFraction.load()) / perGrid;
  if (endless) return std::min(p, 1.0);
  auto const count = static_cast<double>(std::max<std::int64_t>(setting.count, 1));
  return std::min((p + static_cast<double>(gridsDone.load())) / count, 1.0);
}

void DataAcquisitionModule::onFinish() {
  handOutHeldRows();
  if (!setting.nodePath.empty()) unsubscribeSignal(setting.nodePath, true);
}

void DataAcquisitionModule::pre() {
  BasicCoreModule::pre();
  addStartChild(fftCalc);
  saver_->addStart(*this);
}

bool DataAcquisitionModule::finalizeLastChunk(std::uint64_t timestamp, bool isFinished) {
  bool counted = !gridTree.empty();
  for (auto const& [path, node] : gridTree) {
    if (!node || node->size() == 0 || tolva::isFinished(*node->getLastChunkHeader())) {
      counted = false;
      break;
    }
  }
  if (counted) {
    for (auto const& [path, node] : gridTree) {
      auto const header = node->getLastChunkHeader();
      setFlags(*header, CHUNK_FINISHED, isFinished);
      header->changedTimestamp = timestamp;
    }
    rowsDone = 0;
    gridsStarted += 1;
    if (gridsDone < gridsStarted) gridsDone += 1;
  }
  return !endless && gridsDone >= static_cast<std::uint64_t>(std::max<std::int64_t>(setting.count, 1));
}

std::optional<DeviceType> DataAcquisitionModule::savedNodesDeviceType(DeviceType const&) { return deviceType_; }

}  // namespace tolva

// The general engine's writes on every device, its full auto range, the recording of a point, and what API
// threads call while a sweep runs: the result hand-over, progress, the change query and the save hooks.

#include <chrono>
#include <cmath>
#include <limits>
#include <mutex>
#include <string>
#include <utility>

#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/utils/pather.h"
#include "device/device_type_lookup.h"
#include "modules/sweeper/general_sweeper.h"
#include "session/client_session.h"

namespace tolva::detail {

namespace {
// Calls `write(path)` with "/<device>/<relativePath>" for every device, in order; the first failure ends it.
template <class Write>
void writeOnAllDevices(std::vector<DeviceProp> const& devices, std::string const& relativePath, Write&& write) {
  Pather pather("relativePath", relativePath);
  for (auto const& device : devices) {
    pather.arg("device", device.name);
    write(device, NodePath(pather.str("/$device$/$relativePath$")));
  }
}
}  // namespace

void GeneralSweeper::setDoubleAllDevices(std::string const& relativePath, double value) {
  writeOnAllDevices(devices, relativePath, [&](DeviceProp const&, NodePath const& p) { session().setDouble(p, value); });
}

void GeneralSweeper::asyncSetDoubleAllDevices(std::string const& relativePath, double value) {
  writeOnAllDevices(devices, relativePath,
                [&](DeviceProp const&, NodePath const& p) { session().asyncSetDouble(p, value); });
}

void GeneralSweeper::setIntAllDevices(std::string const& relativePath, int64_t value) {
  writeOnAllDevices(devices, relativePath, [&](DeviceProp const&, NodePath const& p) { session().setInt(p, value); });
}

void GeneralSweeper::asyncSetIntAllDevices(std::string const& relativePath, int64_t value) {
  writeOnAllDevices(devices, relativePath, [&](DeviceProp const&, NodePath const& p) { session().asyncSetInt(p, value); });
}

void GeneralSweeper::syncSetDoubleAllDevices(std::string const& relativePath, double value) {
  writeOnAllDevices(devices, relativePath, [&](DeviceProp const& device, NodePath const& p) {
    if (device.echoSync) {
      session().setDouble(p, value);
      session().echoDevice(device.name);
      session().getAsEvent(p);
    } else {
      session().syncSetDouble(p, value);
    }
  });
}

void GeneralSweeper::executeFullAutoRange() {
  for (auto const& device : devices) {
    if (device.family == DeviceFamily::KX4) continue;
    Pather pather("device", device.name);
    try {
      if (pointsDone == 0) {
        if (device.family == DeviceFamily::JV) session().setDouble(pather.str("/$device$/currins/0/range"), 1e-6);
        session().setInt(pather.str("/$device$/raw/impedance/minmaxreset"), 1);
      }
      if (currentInputAutoRange) session().setInt(pather.str("/$device$/currins/0/autorange"), 1);
      if (voltageInputAutoRange) session().setInt(pather.str("/$device$/sigins/0/autorange"), 1);
    } catch (Exception const&) {
      // A device without these inputs: the others still range.
    }
  }
}

// ---- recording

void GeneralSweeper::saveSweepPoint(std::string const& path, uint64_t gridIndex,
                                    std::map<std::string, std::shared_ptr<EventStatistics>>::iterator entry) {
  auto const& statistics = *entry->second;
  SweeperDataSaver::StatisticsMetaData meta;
  meta.timeBase = devices.empty() ? 1.0 / 210e6 : devices.front().timebase;
  meta.gridValue = grid[gridIndex];
  meta.bandwidth = pointBandwidths[gridIndex];
  meta.lastTimestamp = statistics.lastTimestamp();
  meta.nextTimestamp = validTimestamps[gridIndex];
  meta.gridSize = grid.size();
  meta.gridIndex = gridIndex;
  meta.scan = settings.scan;
  meta.bandwidthControl = settings.bandwidthControl;
  meta.sincFilter = settings.sincFilter;
  meta.phaseUnwrap = settings.phaseUnwrap;
  auto const valueType = streamBuffer.buffer().valueType;
  meta.demodOrImpedance = valueType == QXVT_DEMOD_SAMPLE || valueType == QXVT_IMPEDANCE_SAMPLE;
  fillOptionalParameters(meta, gridIndex);
  correctForManualBandwidth(meta, entry);
  dataSaver.append(path, statistics.statistics(), meta);
}

void GeneralSweeper::fillOptionalParameters(SweeperDataSaver::StatisticsMetaData& meta, uint64_t gridIndex) const {
  auto const valueType = streamBuffer.buffer().valueType;
  if (valueType != QXVT_DEMOD_SAMPLE && valueType != QXVT_IMPEDANCE_SAMPLE) return;
  meta.tc = pointTimeConstants[gridIndex];
  meta.tcMeas = pointTimeConstants[gridIndex];
  meta.settling = pointSettlingTimes[gridIndex];
  meta.setTimestamp = setTimestamps[gridIndex];
}

void GeneralSweeper::correctForManualBandwidth(
    SweeperDataSaver::StatisticsMetaData& meta,
    std::map<std::string, std::shared_ptr<EventStatistics>>::iterator entry) const {
  auto const valueType = streamBuffer.buffer().valueType;
  if ((valueType != QXVT_DEMOD_SAMPLE && valueType != QXVT_IMPEDANCE_SAMPLE) ||
      settings.control() != BandwidthControl::Manual) {
    return;
  }
  auto const& statistics = *entry->second;
  DemodInfo const* demod = nullptr;
  if (statistics.deviceIndex() < devices.size()) {
    auto const& device = devices[statistics.deviceIndex()];
    if (valueType == QXVT_DEMOD_SAMPLE) {
      if (statistics.demodIndex() < device.demods.size()) demod = &device.demods[statistics.demodIndex()];
    } else {
      demod = impedanceDemod(device, statistics.demodIndex());
    }
  }
  // A channel whose demodulator index names none has no filter of its own to report.
  meta.bandwidth = demod ? demod->bandwidth : std::numeric_limits<double>::quiet_NaN();
  meta.tc = demod ? demod->timeConstant : std::numeric_limits<double>::quiet_NaN();
}

// ---- API threads

void GeneralSweeper::reportThreadFailure(std::string const& text) {
  waitNotice.nothingToMeasure("The sweep stopped after an error and will not finish: " + text);
  // No pass is left to hand the results over: the next read takes them as far as they came (the last recording
  // is not marked finished).
  std::lock_guard saver(saverMutex);
  dataSaver.moveDataTo(heldAfterFailure, false);
}

void GeneralSweeper::readSpecifics(CoreNodeTree& target) {
  if (takeHeldAfterFailure(target, heldAfterFailure)) return;
  {
    std::lock_guard lock(transferMutex);
    if (abandonedTransfer && transferDone) {
      // A hand-over that came after its reader had given up: this reader takes it.
      for (auto const& [path, node] : readTree) target[path] = node;
      readTree.clear();
      transferDone = false;
      abandonedTransfer = false;
      return;
    }
  }
  if (finished) {
    std::lock_guard saver(saverMutex);
    std::lock_guard lock(stateMutex);
    if (clearHistory) {
      dataSaver.keepOnlyLastRecordings(0);
      clearHistory = false;
    }
    // Under the saver's lock, which the passes take around their saves: the read leaves what it takes for a
    // later save (and saves it when asked to on a read).
    if (!deviceTypes.empty()) dataSaver.saveOnRead(saver_, LazyDeviceType(deviceTypes.front()));
    dataSaver.moveDataTo(target, false);
    return;
  }
  std::unique_lock lock(transferMutex);
  if (isStopRequested()) return;
  target.swap(readTree);
  transferRequested = true;
  wakeModuleThread();
  // A stop ends the wait too: the thread's end (post) or its failure report (wakeReaders) wakes it.
  bool const timedOut =
      !transferCondition.wait_for(lock, transferTimeout, [this] { return transferDone || stopPending(); });
  if (stopPending()) {
    TOLVA_LOG(warning) << "Thread exited during transfer lock of sweeper.";
    bool const handedOver = std::exchange(transferDone, false);
    target.swap(readTree);
    lock.unlock();
    // An error that ended the thread during the wait left the results to this reader.
    if (!handedOver) takeHeldAfterFailure(target, heldAfterFailure);
    return;
  }
  if (timedOut) {
    abandonedTransfer = true;
    BOOST_THROW_EXCEPTION(QXAPIException("Timeout during read."));
  }
  transferDone = false;
  abandonedTransfer = false;
  target.swap(readTree);
}

double GeneralSweeper::doProgress() const {
  auto const size = publishedGridSize.load();
  if (size == 0) return 0.0;
  return static_cast<double>(publishedPointsDone.load()) / static_cast<double>(size);
}

bool GeneralSweeper::doTimestamp(std::uint64_t& timestamp) {
  if (!publishedAwgControl && !finished && timestampCalls > 10) {
    auto const lastUpdate = std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(publishedLastUpdate.load()));
    double const elapsed = std::chrono::duration<double>(now() - lastUpdate).count();
    double const remaining = publishedRemainingTime;
    if (elapsed < remaining) {
      remainingTimeParam->set(remaining * publishedRateFactor - elapsed);
      ++moduleTimestamp;
    }
    timestampCalls = 0;
  }
  ++timestampCalls;
  return getTimeStampImpl(timestamp, moduleTimestamp);
}

std::optional<DeviceType> GeneralSweeper::savedNodesDeviceType(DeviceType const& callerType) { return callerType; }

}  // namespace tolva::detail

// The general engine's sweep loop: one pass of run() polls one event and lets it drive the state machine of
// the sweep (select a point, set it, wait for it to take effect, measure, end the loop), then saves and hands
// results over to a reader.

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/predicate.hpp>
#include <boost/lexical_cast.hpp>
#include <boost/throw_exception.hpp>

#include "base/errors/assertion.h"
#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/utils/pather.h"
#include "base/utils/regex.h"
#include "device/device_type_lookup.h"
#include "modules/framework/saturating_cast.h"
#include "modules/sweeper/general_sweeper.h"
#include "modules/sweeper/sweeper_nodes.h"
#include "nodes/event/event_access.h"
#include "session/client_session.h"

namespace tolva::detail {

namespace {
constexpr std::chrono::milliseconds kFinishedPass{10};
constexpr std::chrono::milliseconds kEmptyPass{1};

// The size of the records of the timed kinds the statistics accumulate, each starting with its 64-bit
// timestamp; 0 for the other kinds.
size_t timedRecordSize(uint32_t valueType) {
  switch (valueType) {
    case QXVT_DEMOD_SAMPLE:
      return sizeof(QXDemodSample);
    case QXVT_IMPEDANCE_SAMPLE:
      return sizeof(QXImpedanceSample);
    case QXVT_AUXIN_SAMPLE:
      return sizeof(QXAuxInSample);
    case QXVT_DOUBLE_DATA_TS:
      return sizeof(QXDoubleDataTS);
    case QXVT_INTEGER_DATA_TS:
      return sizeof(QXIntegerDataTS);
    case QXVT_CNT_SAMPLE:
      return sizeof(QXCntSample);
    default:
      return 0;
  }
}

enum SweepPhase : uint32_t {
  selectPointPhase = 0,
  setPointPhase = 1,
  awaitFrequencyPhase = 2,
  awaitDataPhase = 3,
  awaitAwgIndexPhase = 4,
  measurePhase = 5,
  loopDonePhase = 6,
};

}  // namespace

void GeneralSweeper::run() {
  handleExternalRequests();
  clearHistoryIfAsked();
  if (finished) {
    idleWhileFinished();
  } else {
    handleEvent();
  }
  saveAndHandOver();
}

void GeneralSweeper::idleWhileFinished() {
  // A caller's set, execute, subscription, finish or read ends the pause: it is served on the next pass, not
  // after the whole pause (an execute that waited for it would begin its sweep up to two pauses late).
  idleFor(kFinishedPass);
}

void GeneralSweeper::clearHistoryIfAsked() {
  if (!clearHistory) return;
  std::lock_guard saver(saverMutex);
  std::lock_guard lock(stateMutex);
  if (!dataSaver.empty()) dataSaver.keepOnlyLastRecordings(0);
  clearHistory = false;
  clearHistoryParam->set(0L);
}

void GeneralSweeper::handleEvent() {
  streamBuffer.poll(session());
  auto const& event = streamBuffer.buffer();
  if (event.valueType == 0 || event.count == 0) {
    noteWaits({}, false);
    sleepFor(kEmptyPass);
    return;
  }
  if (event.valueType == QXVT_DEMOD_SAMPLE && event.value.untyped != nullptr &&
      event.count <= QX_EVENT_DATA_SIZE / sizeof(QXDemodSample)) {
    polledUpTo = static_cast<QXDemodSample const*>(event.value.untyped)[event.count - 1].timestamp;
  }
  auto const path = boost::algorithm::to_lower_copy(std::string(event.path, strnlen(event.path, sizeof event.path)));
  auto entry = nodeStatistics.find(path);
  if (entry == nodeStatistics.end() && !updateStatsList(path, entry)) {
    noteWaits({}, false);
    handleGridEvent(path);
    return;
  }
  noteWaits(path, isCallerSubscribed(path));
  auto& statistics = *entry->second;
  // The statistics carry the index of their device as found from the path; a device list changed since is
  // not trusted to still hold it.
  if (statistics.deviceIndex() >= devices.size()) return;
  auto& device = devices[statistics.deviceIndex()];
  auto const jump = findDeviceTimeJump(statistics);
  if (jump) measureAnewFrom(entry, device, *jump);
  if (statistics.hasTimestamp()) {
    if (event.valueType == QXVT_DEMOD_SAMPLE) lastTimestamp = statistics.lastTimestamp();
  } else {
    statistics.setLastTimestamp(lastTimestamp);
  }
  stepPhase(entry, device);
  if (jump) {
    // A point set from the old records ahead of the jump in this event moves to the new time too, and the
    // node's next event is read from its start again.
    movePointInFlightTo(jump->came, device.timebase);
    statistics.setNextProcessingIndex(0);
  }
  if (fastMode && !device.imps.empty() && !grid.empty() && grid[gridIndex] < 10.0 &&
      statistics.lastTimestamp() >= device.nextAutoRangeSuppress) {
    suppressAutoRange(device, statistics.lastTimestamp());
  }
}

std::optional<GeneralSweeper::DeviceTimeJump> GeneralSweeper::findDeviceTimeJump(EventStatistics& statistics) const {
  auto const& event = streamBuffer.buffer();
  auto const size = timedRecordSize(event.valueType);
  if (size == 0 || event.value.untyped == nullptr || event.count == 0 ||
      static_cast<uint64_t>(event.count) * size > QX_EVENT_DATA_SIZE) {
    return std::nullopt;
  }
  auto const* bytes = static_cast<unsigned char const*>(event.value.untyped);
  std::optional<DeviceTimeJump> jump;
  uint64_t before = statistics.newestTimestamp();
  for (uint64_t i = 0; i < event.count; ++i) {
    uint64_t timestamp = 0;
    std::memcpy(&timestamp, bytes + i * size, sizeof timestamp);
    if (timestamp < before && !jump) jump = DeviceTimeJump{before, timestamp, i};
    before = timestamp;
  }
  statistics.setNewestTimestamp(before);
  return jump;
}

void GeneralSweeper::measureAnewFrom(std::map<std::string, std::shared_ptr<EventStatistics>>::iterator entry,
                                     DeviceProp& device, DeviceTimeJump const& jump) {
  warnDeviceTimeWentBack(entry->first, jump.newest, jump.came, device.timebase,
                         "settles and measures the point in flight anew from there");
  auto& statistics = *entry->second;
  statistics.setLastTimestamp(jump.came);
  device.nextAutoRangeSuppress = std::min(device.nextAutoRangeSuppress, jump.came);
  movePointInFlightTo(jump.came, device.timebase);
  if (statistics.nextSweepIndex() < startedCount) {
    // What the node took of the point in the old time goes; it takes the point from the new time's records.
    statistics.reset();
    statistics.setNextProcessingIndex(jump.index);
  }
}

void GeneralSweeper::movePointInFlightTo(uint64_t came, double timebase) {
  // Under AWG control the device steps through the points by itself: the points in flight are not the one set.
  if (settings.awgControl || startedCount <= pointsDone) return;
  TOLVA_ASSERT(startedCount == pointsDone + 1 && sequence[pointsDone] == gridIndex,
               "one point at a time is in flight, the one set");
  if (setTimestamps[gridIndex] <= came) return;
  setTimestamps[gridIndex] = came;
  calculateNextTimeStamp(timebase);
}

void GeneralSweeper::handleGridEvent(std::string const& path) {
  if (gridNode.empty() || !boost::algorithm::iends_with(path, gridNode) || phase != awaitFrequencyPhase) return;
  boost::smatch match;
  if (!boost::regex_search(path, match, reOscs) || !match[1].matched || !match[2].matched || !match[3].matched) {
    return;
  }
  uint64_t oscillator = 0;
  try {
    oscillator = boost::lexical_cast<uint64_t>(match[3].str());
  } catch (boost::bad_lexical_cast const&) {
    return;
  }
  auto found = std::find_if(devices.begin(), devices.end(),
                            [&](DeviceProp const& d) { return boost::algorithm::iequals(d.name, match[2].str()); });
  if (found == devices.end()) found = devices.begin();
  if (found == devices.end()) return;
  bool const changed = checkFrequencyChange(streamBuffer, gridReadback, oscillator, *found);
  TOLVA_LOG(debug) << "Oscillator " << oscillator << " on device " << match[2].str() << " result "
                   << (changed ? 1 : 0);
}

void GeneralSweeper::stepPhase(std::map<std::string, std::shared_ptr<EventStatistics>>::iterator entry,
                               DeviceProp& device) {
  switch (static_cast<SweepPhase>(phase)) {
    case selectPointPhase: selectPoint(entry, device); break;
    case setPointPhase: setPoint(entry, device); break;
    case awaitFrequencyPhase:
      if (checkFrequencyChange(streamBuffer, gridReadback, entry->second->demodIndex(), device)) {
        measure(entry, device);
      }
      break;
    case awaitDataPhase: awaitData(entry, device); break;
    case awaitAwgIndexPhase:
      findAwgIndex(device.timebase);
      measure(entry, device);
      break;
    case measurePhase: measure(entry, device); break;
    case loopDonePhase:
      loopDone();
      break;
  }
}

void GeneralSweeper::selectPoint(std::map<std::string, std::shared_ptr<EventStatistics>>::iterator entry,
                                 DeviceProp& device) {
  if (pointsDone < grid.size()) {
    gridIndex = sequence[pointsDone];
    phase = setPointPhase;
    setPoint(entry, device);
    return;
  }
  // The end of the sweep keeps the last point's valid timestamp, taken before the lists are cleared.
  endTimestamp = validTimestamps[gridIndex];
  std::fill(setTimestamps.begin(), setTimestamps.end(), 0);
  std::fill(validTimestamps.begin(), validTimestamps.end(), 0);
  std::fill(skipPoint.begin(), skipPoint.end(), 0);
  phase = loopDonePhase;
  // The loop ends with its last point, not with the next event.
  loopDone();
}

void GeneralSweeper::writePointRanges(double value) {
  try {
    if (useRangeLimits && currentInputAutoRange && !frequencyLimits.empty()) {
      auto const applies = std::find_if(frequencyLimits.begin(), frequencyLimits.end(),
                                        [&](auto const& limit) { return limit.second < value; });
      if (applies != frequencyLimits.end()) {
        bool write = pointsDone == 0 || !(currentGridValue > applies->second);
        if (!write && applies != frequencyLimits.begin()) write = currentGridValue > std::prev(applies)->second;
        if (write) {
          asyncSetDoubleAllDevices("raw/currins/0/rangestep/minrange", applies->first == 0.0 ? 1e-7 : applies->first);
        }
      }
    }
    if (fullAutoRange && pointsDone != 0) {
      if (currentInputAutoRange && voltageInputAutoRange) {
        asyncSetIntAllDevices("raw/impedance/rangesteptrigger", 1);
      } else if (currentInputAutoRange) {
        asyncSetIntAllDevices("currins/0/rangestep/trigger", 1);
      } else if (voltageInputAutoRange) {
        asyncSetIntAllDevices("sigins/0/rangestep/trigger", 1);
      }
    }
  } catch (Exception const&) {
    // A device without these ranges: the point goes on.
  }
}

void GeneralSweeper::writePointFilters(double value) {
  if (!fastMode || settings.control() == BandwidthControl::Manual) return;
  auto const g = gridIndex;
  auto const forMeasured = [this](auto&& body) {
    for (auto& device : devices) {
      Pather pather("device", device.name);
      for (size_t i = 0; i < device.demods.size(); ++i) {
        if (!activeForSweep(device.demods[i])) continue;
        pather.arg("demod", std::to_string(i));
        body(pather);
      }
    }
  };
  bool const sinc = pointSinc[g] != 0;
  if (sinc != sincActive) {
    forMeasured([&](Pather& pather) { session().setInt(pather.str("/$device$/demods/$demod$/sinc"), sinc ? 1 : 0); });
    echoAllDevices();
    sincActive = sinc;
  }
  if (pointTimeConstants[g] != lastSetTimeConstant) {
    if (settings.logAutoBandwidth && value > currentGridValue) asyncSetDoubleAllDevices(gridNode, value * 1.01);
    forMeasured([&](Pather& pather) {
      session().asyncSetDouble(pather.str("/$device$/demods/$demod$/timeconstant"), pointTimeConstants[g]);
    });
    lastSetTimeConstant = pointTimeConstants[g];
  }
}

void GeneralSweeper::setPoint(std::map<std::string, std::shared_ptr<EventStatistics>>::iterator entry,
                              DeviceProp& device) {
  auto const g = gridIndex;
  double const value = grid[g];
  for (auto& d : devices) {
    d.frequencyChanged = false;
    for (auto& demod : d.demods) {
      if (!activeForSweep(demod)) continue;
      // Huge averaging settings saturate instead of overflowing the count.
      auto const byTime = saturatingCast<uint64_t>(std::floor(settings.averagingTime * demod.rate));
      auto const byTc = saturatingCast<uint64_t>(std::floor(pointAveragingTcs[g] * settings.averagingTc * demod.rate + 0.5));
      demod.averagingSamples = std::max({settings.averagingSample, byTime, byTc, uint64_t{1}});
      if (demod.usedByImpedance && pointOnePeriod[g] && settings.filterMode == 0) demod.averagingSamples = 1;
    }
  }
  writePointRanges(value);
  writePointFilters(value);
  uint32_t next = awaitDataPhase;
  if (settings.awgControl) {
    if (!settings.awgIndexGrid) asyncSetDoubleAllDevices("raw/awgs/0/sweeps/0/value", value);
    next = awaitAwgIndexPhase;
  } else if (fastMode) {
    if (fullAutoRange && pointsDone == 0) {
      syncSetDoubleAllDevices(gridNode, value * 1.01);
      executeFullAutoRange();
    }
    if (sincActive) {
      syncSetDoubleAllDevices(gridNode, value);
    } else {
      asyncSetDoubleAllDevices(gridNode, value);
    }
    gridReadbackValid = false;
    gridReadback = value;
    next = awaitFrequencyPhase;
  } else {
    if (!devices.empty()) {
      Pather pather("device", devices.front().name);
      pather.arg("grid", gridNode);
      session().setDouble(pather.str("/$device$/$grid$"), value);
    }
    if (fullAutoRange && pointsDone == 0) executeFullAutoRange();
    echoAllDevices();
  }
  phase = next;
  currentGridValue = value;
  auto const& statistics = *entry->second;
  if (fastMode && !device.imps.empty() && statistics.lastTimestamp() >= device.nextAutoRangeSuppress) {
    suppressAutoRange(device, statistics.lastTimestamp());
  }
}

void GeneralSweeper::awaitData(std::map<std::string, std::shared_ptr<EventStatistics>>::iterator entry,
                               DeviceProp& device) {
  auto const& event = streamBuffer.buffer();
  if (event.valueType == 0 || streamBuffer.processed()) return;
  switch (event.valueType) {
    case QXVT_DOUBLE_DATA:
    case QXVT_INTEGER_DATA:
    case QXVT_SCOPE_WAVE_BASIC:
    case QXVT_BYTE_ARRAY:
    case QXVT_TREE_CHANGE: return;
    case QXVT_DEMOD_SAMPLE:
    case QXVT_AUXIN_SAMPLE:
    case QXVT_DIO_SAMPLE:
    case QXVT_PWA_WAVE:
    case QXVT_DOUBLE_DATA_TS:
    case QXVT_INTEGER_DATA_TS:
    case QXVT_SCOPE_WAVE:
    case QXVT_SCOPE_WAVE_EX:
    case QXVT_BYTE_ARRAY_TS:
    case QXVT_CNT_SAMPLE:
    case QXVT_TREE_CHANGE_DATA:
    case QXVT_ASYNC_REPLY:
    case QXVT_VECTOR_DATA:
    case QXVT_IMPEDANCE_SAMPLE: {
      // Every record kind of these starts with its 64-bit timestamp.
      uint64_t first = 0;
      std::memcpy(&first, event.value.untyped ? event.value.untyped : event.data, sizeof first);
      setTimestamps[gridIndex] = first;
      calculateNextTimeStamp(device.timebase);
      ++startedCount;
      phase = measurePhase;
      measure(entry, device);
      return;
    }
    default: BOOST_THROW_EXCEPTION(Exception(unknownEventTypeMessage(entry->first, event.valueType)));
  }
}

uint64_t GeneralSweeper::samplesWanted(EventStatistics const& statistics, DeviceProp const& device) const {
  auto const valueType = streamBuffer.buffer().valueType;
  DemodInfo const* demod = nullptr;
  if (valueType == QXVT_DEMOD_SAMPLE) {
    if (statistics.demodIndex() < device.demods.size()) demod = &device.demods[statistics.demodIndex()];
  } else if (valueType == QXVT_IMPEDANCE_SAMPLE) {
    demod = impedanceDemod(device, statistics.demodIndex());
  }
  // A channel whose demodulator index names none averages "averaging/sample" samples.
  return demod ? demod->averagingSamples : settings.averagingSample;
}

void GeneralSweeper::measure(std::map<std::string, std::shared_ptr<EventStatistics>>::iterator entry,
                             DeviceProp& device) {
  auto& statistics = *entry->second;
  uint64_t k = statistics.nextSweepIndex();
  if (k >= startedCount) return;
  bool recorded = false;
  while (k < startedCount) {
    auto const p = sequence[k];
    if ((skipPoint[p] & 1) == 0) {
      // A point completed by the event's last sample is recorded now, not when the next event comes.
      auto const wanted = samplesWanted(statistics, device);
      if (!statistics.process(streamBuffer.buffer(), validTimestamps[p], wanted) && statistics.size() < wanted) break;
      saveSweepPoint(entry->first, p, entry);
      recorded = true;
    }
    statistics.reset();
    ++k;
    statistics.setNextSweepIndex(k);
    statistics.setNextProcessingIndex(0);
  }
  if (!recorded) return;
  uint64_t done = startedCount;
  for (auto const& [path, other] : nodeStatistics) {
    if (holdsProgress(*other)) done = std::min(done, other->nextSweepIndex());
  }
  if (done <= pointsDone) return;
  updateRemainingTime(done);
  moduleTimestamp = validTimestamps[sequence[done - 1]];
  dataSaver.updateTimestamp(entry->first, moduleTimestamp);
  pointsDone = done;
  publishProgress();
  phase = selectPointPhase;
  selectPoint(entry, device);
}

void GeneralSweeper::loopDone() {
  ++loopsDone;
  dataSaver.markFinished();
  if (settings.endless || loopsDone < settings.loopCount) {
    pointsDone = 0;
    gridIndex = sequence.front();
    startedCount = 0;
    lastAwgTimestamp = 0;
    std::fill(setTimestamps.begin(), setTimestamps.end(), 0);
    std::fill(validTimestamps.begin(), validTimestamps.end(), 0);
    std::fill(skipPoint.begin(), skipPoint.end(), 0);
    for (auto& [path, statistics] : nodeStatistics) {
      statistics->setNextSweepIndex(0);
      statistics->setNextProcessingIndex(0);
    }
    if (settings.control() == BandwidthControl::Manual) {
      for (auto& device : devices) {
        Pather pather("device", device.name);
        for (size_t i = 0; i < device.demods.size(); ++i) {
          auto const& demod = device.demods[i];
          if (!demod.subscribed) continue;
          pather.arg("demod", std::to_string(i));
          session().asyncSetInt(pather.str("/$device$/demods/$demod$/order"), static_cast<int64_t>(demod.order));
          session().asyncSetDouble(pather.str("/$device$/demods/$demod$/timeconstant"), demod.timeConstant);
        }
      }
    }
    phase = selectPointPhase;
    remainingTime = sweepTimeEstimate;
    if (settings.awgControl) {
      restartAwg();
    } else {
      rateFactor = 1.0;
      sweepStartTime = lastUpdateTime = now();
    }
    dataSaver.startNewRecording();
    publishProgress();
    return;
  }
  moduleTimestamp = endTimestamp;
  finished = true;
  noteSilentSignals({}, true);
}

bool GeneralSweeper::holdsProgress(EventStatistics const& statistics) const {
  // A demodulator the sweep measures only for an impedance channel does not hold the points back.
  if (auto const* demod = dynamic_cast<BasicEventStatistics<CoreDemodSample> const*>(&statistics)) {
    auto const deviceIndex = demod->deviceIndex();
    auto const demodIndex = demod->demodIndex();
    if (deviceIndex < devices.size() && demodIndex < devices[deviceIndex].demods.size() &&
        !devices[deviceIndex].demods[demodIndex].subscribed) {
      return false;
    }
  }
  return true;
}

void GeneralSweeper::noteWaits(std::string const& eventPath, bool dataCame) {
  // The point in flight is held by the measured nodes that have not completed it while another has: those of
  // them that sent nothing in this pass are what the sweep waits for (a source silent for the notice time-out
  // is told). Without such a node the subscribed signals as a whole are.
  std::vector<std::string> holding;
  bool anyAhead = false;
  for (auto const& [path, statistics] : nodeStatistics) {
    if (!holdsProgress(*statistics)) continue;
    if (statistics->nextSweepIndex() >= startedCount) {
      anyAhead = true;
    } else if (path != eventPath && isCallerSubscribed(path)) {
      holding.push_back(path);
    }
  }
  if (anyAhead && !holding.empty()) {
    noteWaitingFor(holding);
  } else {
    noteSourceData(dataCame);
  }
  noteSilentSignals(dataCame ? eventPath : std::string());
}

void GeneralSweeper::saveAndHandOver() {
  if (!deviceTypes.empty()) {
    // A read of a finished module takes the results on its own thread: the save reads them under the same lock.
    std::lock_guard saver(saverMutex);
    dataSaver.save(saver_, LazyDeviceType(deviceTypes.front()));
  }
  if (!transferRequested) return;
  if (!deviceTypes.empty()) {
    std::lock_guard saver(saverMutex);
    dataSaver.saveOnRead(saver_, LazyDeviceType(deviceTypes.front()));
  }
  {
    std::lock_guard lock(transferMutex);
    std::lock_guard saver(saverMutex);
    dataSaver.moveDataTo(readTree, !finished);
    transferDone = true;
    transferRequested = false;
  }
  transferCondition.notify_one();
}

void GeneralSweeper::publishProgress() {
  publishedGridSize = grid.size();
  publishedPointsDone = pointsDone;
  publishedRemainingTime = remainingTime;
  publishedRateFactor = rateFactor;
  publishedLastUpdate = lastUpdateTime.time_since_epoch().count();
  publishedAwgControl = settings.awgControl;
}

}  // namespace tolva::detail

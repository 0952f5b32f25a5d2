// The data acquisition module's trigger handling: forced, burst, continuous
// and found triggers are resampled once per buffer period and handed to the
// spectrum worker, with the load adapted to the pass time.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <limits>

#include <fmt/format.h>
#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/predicate.hpp>

#include "base/logging/log_record.h"
#include "base/utils/pather.h"
#include "modules/daq/daq_arithmetic.h"
#include "modules/daq/data_acquisition_module.h"
#include "modules/daq/data_resampler.h"
#include "modules/framework/grid_limits.h"
#include "nodes/qx_data.h"

namespace tolva {

namespace {

// A non-negative count of ticks from a double, truncated and saturated.
std::uint64_t daqTickCount(double value) {
  if (!(value > 0)) return 0;
  if (value >= 1.8446744073709552e19) return std::numeric_limits<std::uint64_t>::max();
  return static_cast<std::uint64_t>(value);
}

// What the spectrum of a signal of this kind is computed from: a value's is that of one real signal.
SpectrumSource spectrumSource(DaqSignalKind kind) {
  auto source = SpectrumSource::real;
  switch (kind) {
    case DaqSignalKind::value:
      break;
    case DaqSignalKind::complex:
      source = SpectrumSource::complex;
      break;
    case DaqSignalKind::phase:
      source = SpectrumSource::phase;
      break;
    case DaqSignalKind::frequencyDeviation:
      source = SpectrumSource::deltaFreq;
      break;
  }
  return source;
}

}  // namespace

void DataAcquisitionModule::handleTrigger() {
  // Without the device's time base no time converts into ticks: nothing is placed (the wait notice says so).
  if (!hasTimebase()) return;
  if (forceTriggerPending) {
    triggerTimes.push_back(TriggerTime{newestTimestamp, 0});
    forcedTrigger = newestTimestamp;
    forceTriggerPending = false;
  }
  if (setting.is(TriggerType::burst)) {
    if (pendingRhvHeader && pendingRhvHeader->first == setting.nodePath &&
        rhvProcessor.checkHoldOff(*pendingRhvHeader, setting)) {
      auto const& header = pendingRhvHeader->second;
      triggerTimes.push_back(TriggerTime{header.timestamp, header.triggerSource});
    }
    pendingRhvHeader.reset();
  }
  // In the exact grid mode the first rate check may change the duration, and with it the schedule's step: the
  // schedule starts after it, so that its rows follow each other one sample apart from the first on.
  bool const scheduleMayStart = gridMode != GridMode::exact || rateChecked;
  if (setting.is(TriggerType::continuous) && scheduleMayStart) {
    if (!scheduler.continuousStarted()) {
      auto const columnTicks = daqTickCount(setting.duration / (setting.gridCols * deviceTimebase) + 0.5);
      std::uint64_t frames = static_cast<std::uint64_t>(std::max(setting.gridCols, 1));
      if (spectrumEnable && spectrumOverlapped) {
        frames = columnTicks == 0
                     ? 1
                     : std::max<std::uint64_t>(
                           daqTickCount(bufferSize / (static_cast<double>(columnTicks) * deviceTimebase) + 0.5), 1);
      }
      scheduler.startContinuous(newestTimestamp, detail::saturatingProduct(columnTicks, frames));
    } else {
      extendContinuousSchedule();
    }
  }
  if (!triggeredFlag && !triggerTimes.empty()) {
    triggeredFlag = true;
    triggeredParam->set(1L);
  }
  auto const delayTicks = toSignedTicks(setting.delay);
  passTime = steadyNow();
  if (passTime <= bufferDeadline) return;

  if (!deviceSerial.empty()) {
    auto const lowpassPath = Pather("device", deviceSerial).str("/$device$/trigger/lowpass");
    auto const lowpass = recordingTree.find(lowpassPath);
    if (lowpass != recordingTree.end()) {
      if (auto* node = dynamic_cast<QxData<CoreDouble>*>(lowpass->second.get())) {
        for (auto const& [path, trigger] : triggers) trigger->appendLowpass(node->getLastDataChunk());
      }
    }
  }

  bool anyNode = false;
  std::uint64_t minDelta = std::numeric_limits<std::uint64_t>::max();
  for (auto const& [path, node] : recordingTree) {
    if (!node || boost::algorithm::iends_with(path, "lowpass")) continue;
    anyNode = true;
    minDelta = std::min<std::uint64_t>(minDelta, node->getTimeStampDelta());
    // The chunks the ring added or a changed rate or buffer size need: their room for a period.
    reserveRecordingRoom(*node);
  }
  if (anyNode) {
    rateChecked = true;
    if (minDelta == 0) {
      TOLVA_LOG(status) << "Rate change detected.";
    } else if (!exactIntervalKnown || minDelta != exactSampleInterval) {
      exactIntervalKnown = true;
      exactSampleInterval = minDelta;
      // A duration whose columns already step by the interval keeps its grids: starting them over would cut
      // the rows already on their way, and a continuous schedule would begin anew, a part of a row later.
      auto const stepInUse =
          daqTickCount(setting.duration / (static_cast<double>(std::max(setting.gridCols, 1)) * deviceTimebase));
      if (gridMode == GridMode::exact && stepInUse != minDelta) {
        setting.duration = static_cast<double>(minDelta) * setting.gridCols * deviceTimebase;
        lastDuration = setting.duration;
        TOLVA_LOG(status) << "Updating duration to " << setting.duration << "s (" << minDelta << ")"
                          << " to get samples on grid.";
        durationParam->set(setting.duration);
        clearRecordsInFlight();
        gridWriter.startOver();
        onChangeDuration();
      }
    }
  }

  auto const tolerance = static_cast<std::int64_t>(std::min<std::uint64_t>(toTicks(minBufferSize), INT64_MAX));
  auto const boundary = bufferRing.empty() ? 0 : bufferRing[bufferRingPos % bufferRing.size()];
  auto const frameColumns = static_cast<std::uint64_t>(std::max(setting.gridCols, 1));
  auto const columnTicks = daqTickCount(setting.duration / (static_cast<double>(frameColumns) * deviceTimebase));
  auto const frameTicks = detail::saturatingProduct(columnTicks, frameColumns);
  // A due row is cut once every stream has delivered past its end (a column beyond it, which the delay's
  // rounding to whole columns may reach); while one has not, the ring keeps the oldest buffer, which holds
  // the row's start, for a period more.
  measureStreamReach();
  scheduler.boundLag(toTicks(kMostStreamLag));
  auto const decision = scheduler.decide(
      triggerTimes, detail::FrameShape{delayTicks, frameTicks + columnTicks, tolerance}, boundary, streamReach);
  std::uint64_t ready = decision.ready;
  auto const rows = static_cast<std::uint64_t>(std::max(setting.gridRows, 1));
  auto const product = detail::saturatingProduct(detail::saturatingProduct(rows, historyLength), std::max<std::uint64_t>(gridRepetitions, 1));
  auto cap = std::max<std::uint64_t>(5, daqTickCount(static_cast<double>(product) * loadFactor));
  auto const recordsThatFit = this->recordsThatFit();
  // The rows of a continuous acquisition follow each other: one dropped here would leave a gap in a grid that
  // does not show it. The schedule lets no more of them wait than twice the frames the buffers hold, so every
  // one that is ready is cut, as far as the records fit.
  if (setting.is(TriggerType::continuous)) cap = std::max(cap, std::min(ready, recordsThatFit));
  cap = std::min(cap, recordsThatFit);
  if (ready > cap) {
    TOLVA_LOG(warning) << "The " << name() << " cannot keep up: it drops the " << (ready - cap) << " oldest of "
                       << ready << " triggers ready in this buffer period.";
    triggerTimes.erase(triggerTimes.begin(), triggerTimes.begin() + static_cast<std::ptrdiff_t>(ready - cap));
    ready = cap;
    if (setting.is(TriggerType::continuous) && !triggerTimes.empty()) frameAfterGap = triggerTimes.front().timestamp;
  }
  bool const previewPass = preview && ready == 0 && rowsDone == 0 && gridsStarted == 0 && !triggerTimes.empty();
  if (ready > 0 || previewPass) processTriggers(std::max<std::uint64_t>(ready, 1), previewPass, cap, decision.shortRows);

  bufferStartTime = bufferDeadline;
  bufferDeadline = passTime + detail::bufferPeriod(bufferSize);
  if (!decision.holdRing) {
    shiftChunks(recordingTree);
    if (!bufferRing.empty()) {
      bufferRing[bufferRingPos % bufferRing.size()] = newestTimestamp;
      bufferRingPos = (bufferRingPos + 1) % bufferRing.size();
    }
  }
  triggeredParam->set(triggeredFlag ? 1L : 0L);
  triggeredFlag = false;

  auto const elapsed = steadyNow() - passTime;
  if (elapsed >= std::chrono::milliseconds(101)) {
    auto const ms = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
    loadFactor = std::max(0.001, loadFactor * 50.0 / ms);
  } else if (elapsed < std::chrono::milliseconds(50)) {
    loadFactor = std::min(1.0, loadFactor * 1.1);
  }
}

void DataAcquisitionModule::extendContinuousSchedule() {
  // The frames the buffers hold, and those that may wait for a stream behind the others: one that lags within
  // the bound, or one that has sent nothing for the periods after which it counts as stopped. The frames queued
  // are those that wait; the ring holds their data as long.
  auto const held =
      detail::saturatingProduct(2, std::max<std::uint64_t>(bufferCount, daqTickCount(bufferSize / setting.duration)));
  auto const longestWait = toTicks(kMostStreamLag + detail::TriggerScheduler::idlePeriods * bufferSize);
  auto const waiting = longestWait / std::max<std::uint64_t>(scheduler.continuousStep(), 1) + 1;
  auto const limit = held + std::min(waiting, std::numeric_limits<std::uint64_t>::max() - held);
  if (auto const loss = scheduler.scheduleContinuous(newestTimestamp, limit, triggerTimes); loss.frames > 0) {
    auto const text = "The " + name() + " cannot keep up: " + std::to_string(loss.frames) + " frames of its " +
                      "continuous acquisition waited longer than its buffers hold and are left out; a grid " +
                      "they leave a gap in is not flagged finished.";
    TOLVA_LOG(warning) << text;
    tellReader(text);
    frameAfterGap = loss.nextFrame;
  }
}

std::uint64_t DataAcquisitionModule::recordsThatFit() const {
  // Each record holds a row of every recorded signal and its timestamps: the records on their way to the output
  // hold no more values than the largest grid.
  std::uint64_t recordValues = 0;
  for (auto const& [path, node] : recordingTree) {
    auto const record = subscriptions.find(path);
    if (!node || record == subscriptions.end()) continue;
    auto const values = detail::saturatingProduct(record->second.signals.size() + 1,
                                                  static_cast<std::uint64_t>(std::max(setting.gridCols, 1)));
    recordValues = std::min(values, std::numeric_limits<std::uint64_t>::max() - recordValues) + recordValues;
  }
  return std::max<std::uint64_t>(static_cast<std::uint64_t>(kMaxGridCells) / std::max<std::uint64_t>(recordValues, 1),
                                 1);
}

void DataAcquisitionModule::handOutHeldRows() {
  if (!hasTimebase() || newestTimestamp <= 1) return;
  if (setting.is(TriggerType::continuous) && scheduler.continuousStarted()) extendContinuousSchedule();
  // Every queued row whose window begins where a stream has delivered goes out, with what came: the finish ends
  // the wait for the streams behind.
  measureStreamReach();
  std::uint64_t lead = 0;
  for (auto const& stream : streamReach) {
    if (stream.started && stream.newest != detail::kReachesEverything.newest) lead = std::max(lead, stream.newest);
  }
  if (lead == 0) lead = newestTimestamp;
  finishLead_ = lead;
  auto const delayTicks = toSignedTicks(setting.delay);
  std::uint64_t ready = 0;
  for (auto const& trigger : triggerTimes) {
    if (detail::addSignedTicks(trigger.timestamp, delayTicks) > lead) break;
    ++ready;
  }
  ready = std::min(ready, recordsThatFit());
  finishing_ = true;
  finishCutShort_.clear();
  if (ready > 0) processTriggers(ready, false, std::max<std::uint64_t>(ready, 5), true);
  // The records that went to the spectrum worker come back and are written as well.
  auto const count = static_cast<std::uint64_t>(std::max<std::int64_t>(setting.count, 1));
  auto const countDone = [&] { return !endless && gridsDone >= count; };
  auto const deadline = steadyNow() + kFinishDrain;
  while (recordsAtWorker > 0 && !countDone()) {
    outputData();
    if (recordsAtWorker == 0) break;
    if (steadyNow() >= deadline) {
      TOLVA_LOG(warning) << "The " << name() << " finished with " << recordsAtWorker
                         << " rows still at its spectrum worker: they are left out.";
      break;
    }
    sleepFor(std::chrono::milliseconds(1));
  }
  finishing_ = false;
  if (!finishCutShort_.empty()) {
    std::sort(finishCutShort_.begin(), finishCutShort_.end());
    finishCutShort_.erase(std::unique(finishCutShort_.begin(), finishCutShort_.end()), finishCutShort_.end());
    tellReader("The " + name() + " finished before its subscribed signal " +
               boost::algorithm::join(finishCutShort_, ", ") +
               " had sent its samples of the last rows: those rows are handed out with NaN where the samples "
               "had not come, and their grids are not flagged finished.");
  }
}

void DataAcquisitionModule::measureStreamReach() {
  streamReach.clear();
  streamPaths.clear();
  for (auto const& [path, record] : subscriptions) {
    if (!record.external) continue;
    streamPaths.push_back(&path);
    auto const found = recordingTree.find(path);
    if (boost::algorithm::iends_with(path, "lowpass") || !movesDeviceTime(path)) {
      streamReach.push_back(detail::kReachesEverything);
    } else if (found == recordingTree.end() || !found->second) {
      // Subscribed, not delivered yet: waited for until it counts as stopped.
      streamReach.push_back(detail::StreamReach{0, 0, false});
    } else if (!found->second->isTimestamped()) {
      streamReach.push_back(detail::kReachesEverything);
    } else {
      auto const& node = *found->second;
      streamReach.push_back(detail::StreamReach{node.getLatestTimeStamp(), node.getTimeStampDelta(), true});
    }
  }
}

void DataAcquisitionModule::warnCutShort(detail::TriggerMetaData& record, std::uint64_t gridStart,
                                         std::uint64_t spacing, std::uint64_t columns) {
  auto const gridEnd = static_cast<__int128>(gridStart) + static_cast<__int128>(columns) * spacing;
  for (std::size_t i = 0; i < streamReach.size() && i < streamPaths.size(); ++i) {
    auto const& stream = streamReach[i];
    auto const streamSpacing = scheduler.spacing(i);
    // While the module runs, a stream that has not delivered yet, or whose spacing is not known yet, is one
    // whose rows the scheduler let go for lack of it (its rows are not cut short for it); a finish hands out
    // every row with what came.
    if (!finishing_ && (!stream.started || streamSpacing == 0)) continue;
    if (stream.started && static_cast<__int128>(stream.newest) + streamSpacing >= gridEnd) continue;
    // Named are the streams behind the others: the row the finish fell in lacks the samples to come of all.
    if (finishing_ && (!stream.started || stream.newest + toTicks(minBufferSize) < finishLead_)) {
      finishCutShort_.push_back(*streamPaths[i]);
    }
    if (!stream.started) {
      TOLVA_LOG(warning) << "The stream '" << *streamPaths[i] << "' delivered no samples: the row of the trigger at "
                         << record.triggerTime().timestamp << " holds none of it.";
      record.setCutShort();
      continue;
    }
    auto const firstMissing = stream.newest < gridStart || spacing == 0
                                  ? 0
                                  : std::min<std::uint64_t>((stream.newest - gridStart) / spacing + 1, columns);
    TOLVA_LOG(warning) << "The stream '" << *streamPaths[i] << "' delivered no samples past " << stream.newest
                       << ": columns " << firstMissing << " to " << columns - 1 << " of the row of the trigger at "
                       << record.triggerTime().timestamp << " hold no sample.";
    if (scheduler.pastLagBound(i)) {
      tellReader(
          fmt::format("The {}'s subscribed signal {} lags the others by more than {} s: its rows are "
                      "handed out with NaN where its samples have not come, and their grids are not "
                      "flagged finished.",
                      name(), *streamPaths[i], kMostStreamLag));
    }
    record.setCutShort();
  }
}

void DataAcquisitionModule::processTriggers(std::uint64_t count, bool previewPass, std::uint64_t cap,
                                            bool shortRows) {
  auto const columns = static_cast<std::uint64_t>(std::max(setting.gridCols, 1));
  gridWriter.limitSpareRecords(static_cast<std::size_t>(cap));
  // Once an output ends its pass, the rest goes to the worker, for the passes after this one.
  bool outputDirectly = true;
  for (std::uint64_t i = 0; i < count && !triggerTimes.empty(); ++i) {
    auto const spacing = daqTickCount(setting.duration / (static_cast<double>(columns) * deviceTimebase));
    double const delayColumns =
        setting.duration > 0 ? static_cast<double>(columns) * setting.delay / setting.duration : 0.0;
    std::int64_t shift = 0;
    if (gridMode == GridMode::exact) {
      double const rounded = delayColumns >= 0 ? std::trunc(delayColumns + 0.5) : std::trunc(delayColumns - 0.5);
      shift = static_cast<std::int64_t>(std::clamp(rounded * static_cast<double>(spacing), -9.2e18, 9.2e18));
    } else {
      shift = static_cast<std::int64_t>(std::clamp(std::trunc(static_cast<double>(spacing) * delayColumns), -9.2e18,
                                                   9.2e18));
    }
    auto const front = triggerTimes.front();
    auto const gridStart = detail::addSignedTicks(front.timestamp, shift);
    auto meta = gridWriter.takeSpareRecord();
    if (meta) {
      meta->renew(front, spacing, delayColumns);
    } else {
      meta = std::make_shared<detail::TriggerMetaData>(front, spacing, delayColumns);
    }
    // Set by a continuous acquisition only.
    if (frameAfterGap != 0 && front.timestamp >= frameAfterGap) {
      meta->setFollowsGap();
      frameAfterGap = 0;
    }
    bool const preview = previewPass && i == 0;
    bool beforeFirstSample = false;
    for (auto const& [path, node] : recordingTree) {
      auto const record = subscriptions.find(path);
      if (!node || record == subscriptions.end()) continue;
      auto const& signals = record->second.signals;
      auto& nodeMeta = meta->getByPath(path, signals.size(), columns);
      double centerFrequency = 0.0;
      detail::DataResampler resampler;
      resampler.nodeMeta = &nodeMeta;
      resampler.signalIndices = &signals;
      resampler.gridStart = gridStart;
      resampler.columnSpacing = spacing;
      resampler.columns = columns;
      resampler.gridMode = gridMode;
      resampler.frequencyOut = &centerFrequency;
      resampler.preview = preview;
      resampler.triggerType = static_cast<TriggerType>(setting.type);
      node->accept(resampler);
      // A stream that has shown one sample so far counts as well: a row whose window starts before that
      // sample is no more whole than one before the first of many.
      if (!preview && node->isTimestamped() && movesDeviceTime(path) &&
          !boost::algorithm::iends_with(path, "lowpass")) {
        beforeFirstSample = beforeFirstSample || resampler.firstSample > gridStart;
      }
      for (auto const& [name, signal] : record->second.signalTable) {
        if (signal.state == 0) continue;
        auto const& info = DataAcquisitionModuleSigInfo::get(signal.info);
        if (!info.fft) continue;
        double tc = std::numeric_limits<double>::quiet_NaN();
        std::uint64_t order = 0;
        auto const [isDemod, index] = detail::demodIndexFromPath(path);
        if (isDemod) {
          auto const infos = demodInfos.find(extractDeviceFromPath(path));
          if (infos != demodInfos.end() && index < infos->second.size()) {
            tc = infos->second[index].timeConstant;
            order = infos->second[index].order;
          }
        }
        auto const x = detail::signalPosition(signals, info.signalIndex);
        auto const kind = info.signalKind();
        auto const y = kind == DaqSignalKind::complex ? detail::signalPosition(signals, info.secondIndex) : 0;
        nodeMeta.addFFTReq(info.signalName, node->getTimeBase(), spacing, x, y, spectrumSource(kind), fftWindow, tc,
                           order, centerFrequency);
      }
    }
    if (!preview) triggerTimes.pop_front();
    if (beforeFirstSample && front.timestamp != forcedTrigger && !setting.is(TriggerType::burst)) {
      // The trigger's window starts before the first sample the module holds of a stream: the trigger is not
      // taken, so that every grid holds a sample in every cell; the next one is. A forced trigger is the
      // caller's, which has no next one: it is taken as it is.
      gridWriter.keepSpareRecord(std::move(meta));
      continue;
    }
    if (shortRows && !preview) warnCutShort(*meta, gridStart, spacing, columns);
    // A record without spectra gives the worker nothing to do: while it holds none of those before, the
    // record goes to the output at once, in the order the worker would have handed it back, and its rows
    // are still in the caches.
    bool const spectra = std::any_of(meta->getNodesMap().begin(), meta->getNodesMap().end(),
                                     [](auto const& node) { return node.second && !node.second->getFFTReqs().empty(); });
    if (!spectra && recordsAtWorker == 0 && !workerMayHoldRecord && (!finished || finishing_) && outputDirectly) {
      outputDirectly = outputRecord(*meta);
      outputPassEnded = !outputDirectly;
      gridWriter.keepSpareRecord(std::move(meta));
      continue;
    }
    auto const dropped = metaDataQueues.processing->push(meta, static_cast<std::size_t>(cap));
    recordsAtWorker = recordsAtWorker + 1 - std::min<std::uint64_t>(recordsAtWorker, dropped);
    if (workerMayHoldRecord) drainMarker = meta.get();
  }
}

}  // namespace tolva

// The end of a recording period: the trigger instants whose frames lie in the
// two-chunk ring are cut into the history, one chunk per frame or resampled
// onto grid rows; then the ring turns.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <memory>

#include "base/errors/assertion.h"
#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "modules/framework/saturating_cast.h"
#include "modules/recorder/recorder_module.h"
#include "nodes/chunk_header.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"

namespace tolva {

namespace {

// A tick position moved by a signed offset, kept within 0 ... 2^64 - 1.
std::uint64_t moveTicks(std::uint64_t base, std::int64_t offset) {
  if (offset >= 0) {
    auto const sum = base + static_cast<std::uint64_t>(offset);
    return sum < base ? UINT64_MAX : sum;
  }
  auto const magnitude = static_cast<std::uint64_t>(-(offset + 1)) + 1;
  return base > magnitude ? base - magnitude : 0;
}

std::uint64_t saturatingProduct(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
}

// What a path's grid storage keeps at the least: what a read of grids made at full rate gives back (a reader
// that takes them every 50 ms lets go of about 45 MB of demodulator samples a path at once).
constexpr std::size_t kGridStorageBytes = std::size_t{64} << 20;

}  // namespace

bool RecorderModule::hasTimebase() const { return std::isfinite(deviceTimebase) && deviceTimebase > 0; }

std::int64_t RecorderModule::toTicks(double seconds) const {
  return detail::saturatingCast<std::int64_t>(seconds / deviceTimebase);
}

double RecorderModule::gridDelay(std::int64_t colTicks) const {
  auto const cols = static_cast<double>(std::max<std::int32_t>(triggerSetting.gridCols, 1));
  return cols * (triggerSetting.delay / triggerSetting.duration) * static_cast<double>(colTicks);
}

std::int64_t RecorderModule::columnTicks() const {
  auto const cols = static_cast<double>(std::max<std::int32_t>(triggerSetting.gridCols, 1));
  return detail::saturatingCast<std::int64_t>(triggerSetting.duration / (cols * deviceTimebase));
}

void RecorderModule::processRecordingPeriod() {
  // 1. The low-pass copy of the trigger signal.
  if (auto [lowpass, position] = getLowpassNode(); position != recordingTree.end() && position->second) {
    if (auto* node = dynamic_cast<QxData<CoreDouble>*>(position->second.get()); node && node->size() > 0) {
      for (auto const& [path, trigger] : triggersByPath) trigger->appendLowpass(node->getLastDataChunk());
    }
    position->second->updateTimeStamp(lastTimestamp);
  }
  RingReach const reach = ringReach();
  if (hasTimebase()) {
    // 2.-3. The instants whose frames started before the end of the previous period. Such a frame waits
    // until the samples of every path have passed its end, so that a path whose data come later than
    // another's (a poll behind, a consumer slower than the device) fills it too; but it waits no longer
    // than the ring keeps its start: one that begins in the older chunk, which this turn drops, is cut now.
    std::int64_t const delayTicks = toTicks(triggerSetting.delay);
    std::int64_t const halfMargin = toTicks(minBufferSize) / 2;
    std::uint64_t ready = 0;
    for (auto const& instant : triggerTimes) {
      if (finishing_) {
        // Nothing comes after a finish: a frame is cut with what came, down to the first one no sample reached.
        if (!reach.any || frameWindow(instant).start > reach.anyPath) break;
        ++ready;
        continue;
      }
      if (moveTicks(moveTicks(instant.timestamp, delayTicks), -halfMargin) > bufferEndTimestamp) break;
      if (reach.any) {
        auto const [start, end] = frameWindow(instant);
        bool const arrived = reach.everyPath > end;
        // The sample before the start belongs to the frame as well.
        bool const kept = start > olderChunkEnd && start - olderChunkEnd > reach.spacing;
        if (!arrived && kept) break;
      }
      ++ready;
    }
    // 4. At most rows x historylength instants per period: the oldest are dropped.
    auto const maxCut =
        saturatingProduct(static_cast<std::uint64_t>(std::max<std::int32_t>(triggerSetting.gridRows, 1)), historyLength);
    if (ready > maxCut) {
      triggerTimes.erase(triggerTimes.begin(), triggerTimes.begin() + static_cast<std::ptrdiff_t>(ready - maxCut));
      ready = maxCut;
    }
    cutReady(ready);
    // A period cuts its grids at once, and a reader gives them back at once: each path's storage keeps as
    // much as the grids of its last periods took, so that the next period's take the same memory again
    // instead of memory the allocator gave back to the system and faults in anew (at full rate a period of
    // 0.2 s cuts about 180 MB a path).
    for (auto const& [path, storage] : gridStorage) {
      if (storage) storage->fitBoundToUse(kGridStorageBytes);
    }
  } else {
    // Without the device's time base no frame can be placed: the instants are dropped (the wait notice says so).
    triggerTimes.clear();
  }
  // 6. The ring turns (with the room a changed period or rate needs).
  for (auto const& [path, node] : recordingTree) {
    if (!node) continue;
    node->reserveChunksFor(2.0 * bufferSize);
    if (node->size() > 1) node->shiftBuffer();
  }
  if (reach.any) olderChunkEnd = reach.anyPath;
  // 7. Continuous recording without a grid: the period just ended goes to the history.
  if (triggerSetting.is(TriggerType::continuous) && triggerSetting.gridModeKind() == GridMode::off)
    transferContinuous();
  // 8. Roll over.
  bufferStartTime = bufferDeadline;
  bufferDeadline = lastWakeTime + bufferPeriod();
  bufferEndTimestamp = lastTimestamp;
  triggeredParam->setWithoutCallback(triggeredReported ? 1L : 0L);
  chunkCountAtBufferEnd = chunkCount;
  triggeredReported = false;
}

void RecorderModule::onFinish() {
  // What the recording ring holds goes out as at the end of a recording period: the frames and grid rows
  // queued (a path behind the others holds what came, flagged so), and the samples of a continuous recording.
  finishing_ = true;
  processRecordingPeriod();
  finishing_ = false;
}

RecorderModule::RingReach RecorderModule::ringReach() const {
  RingReach reach;
  for (auto const& [path, node] : recordingTree) {
    if (!node || !keepsDeviceTime(path, *node) || node->emptyChunks()) continue;
    auto const newest = node->getLatestTimeStamp();
    reach.any = true;
    reach.everyPath = std::min(reach.everyPath, newest);
    reach.anyPath = std::max(reach.anyPath, newest);
    if (auto const oldest = node->getOldestTimeStamp()) reach.oldest = std::min(reach.oldest, *oldest);
    reach.spacing = std::max(reach.spacing, node->getTimeStampDelta());
  }
  return reach;
}

RecorderModule::FrameWindow RecorderModule::frameWindow(TriggerTime const& instant) const {
  auto const& s = triggerSetting;
  if (s.gridModeKind() == GridMode::off) {
    auto const start = moveTicks(instant.timestamp, toTicks(s.delay));
    return {start, moveTicks(start, toTicks(s.duration))};
  }
  auto const cols = static_cast<std::uint64_t>(std::max<std::int32_t>(s.gridCols, 1));
  std::int64_t const colTicks = columnTicks();
  auto const start = moveTicks(instant.timestamp, detail::saturatingCast<std::int64_t>(gridDelay(colTicks)));
  auto const span = saturatingProduct(cols, static_cast<std::uint64_t>(std::max<std::int64_t>(colTicks, 0)));
  auto const end = start + span;
  return {start, end < start ? UINT64_MAX : end};
}

void RecorderModule::cutReady(std::uint64_t ready) {
  std::int64_t const delayTicks = toTicks(triggerSetting.delay);
  for (std::uint64_t k = 0; k < ready && !triggerTimes.empty(); ++k) {
    TriggerTime const instant = triggerTimes.front();
    CutResult result;
    for (auto const& [path, recording] : recordingTree) {
      if (!recording) continue;
      auto history = historyNodeFor(path, *recording);
      if (triggerSetting.gridModeKind() != GridMode::off) {
        cutGrid(path, *recording, *history, instant, result);
      } else {
        cutPlain(path, *recording, *history, instant, moveTicks(instant.timestamp, delayTicks), k == 0, result);
      }
      if (!history->empty()) history->setNodeLastTimeStamp(bufferEndTimestamp);
    }
    rowIndex += 1;
    triggerTimes.pop_front();
    if (result.produced) {
      historySize += 1;
      chunkCount += 1;
    }
    reportedTimestamp = lastTimestamp;
    if (result.complete) {
      if (triggersDone < chunkCount) triggersDone += 1;
      if (!endless && triggersDone >= static_cast<std::uint64_t>(std::max<std::int64_t>(triggerSetting.count, 0))) {
        finished = true;
        noteSilentSignals({}, true);
        break;
      }
    }
  }
}

std::shared_ptr<QxNode> RecorderModule::historyNodeFor(std::string const& path, QxNode& recording) {
  if (auto found = historyTree.find(path); found != historyTree.end() && found->second) return found->second;
  auto history = recording.copyEmpty();
  history->resize(historySize);
  history->setChunked(true);
  history->setEquiSampled(true);
  historyTree.insert(path, history);
  return history;
}

std::weak_ptr<GridStorage> RecorderModule::gridStorageFor(std::string const& path, QxNode const& history) {
  auto [entry, isNew] = gridStorage.try_emplace(path);
  if (isNew) entry->second = history.makeGridStorage(kGridStorageBytes);
  return entry->second;
}

void RecorderModule::cutPlain(std::string const& path, QxNode& recording, QxNode& history, TriggerTime const& instant,
                              std::uint64_t frameStart, bool first, CutResult& result) {
  rowIndex = 0;
  std::uint64_t const end = moveTicks(frameStart, toTicks(triggerSetting.duration));
  bool const started = first || !triggerSetting.retrigger
                           ? history.makeDataChunk(&recording, frameStart, end, instant.timestamp, true)
                           : history.appendToDataChunk(&recording, frameStart, end, instant.timestamp, true);
  result.complete = true;
  result.produced = true;
  // A frame cut before the path's samples reached its end (a path that stopped, or lagged until the ring let
  // the frame's start go) holds what came, and says so: its finished bit stays clear.
  bool const whole = reaches(path, recording, end);
  if (!started) {
    if (!whole && history.size() > 0) setFlags(*history.getLastChunkHeader(), CHUNK_FINISHED, false);
    return;
  }
  auto header = std::make_shared<ChunkHeader>(frameStart, chunkNameGenerator->get(frameStart));
  header->triggerNumber = chunkCount;
  setFlags(*header, CHUNK_FINISHED, whole);
  header->gridRows = 0;
  header->gridCols = 0;
  header->gridMode = 0;
  header->gridRepetitions = 1;
  history.setLastChunkHeader(header);
}

void RecorderModule::cutGrid(std::string const& path, QxNode& recording, QxNode& history,
                             TriggerTime const& instant, CutResult& result) {
  auto const& s = triggerSetting;
  auto const cols = static_cast<std::uint64_t>(std::max<std::int32_t>(s.gridCols, 1));
  auto const rows = static_cast<std::uint64_t>(std::max<std::int32_t>(s.gridRows, 0));
  std::int64_t const colTicks = columnTicks();
  double const gridDelay = this->gridDelay(colTicks);
  // Where the row starts and ends is where the cut's wait for late paths took it to.
  FrameWindow const window = frameWindow(instant);
  std::uint64_t const gridStart = window.start;
  std::uint64_t const frameStart = moveTicks(instant.timestamp, toTicks(s.delay));
  if (awgControl) {
    rowIndex = instant.trigger >> 18;
  } else if (history.empty()) {
    rowIndex = 0;
  }
  if (rows != 0 && rowIndex >= rows) rowIndex = rowIndex % rows;
  auto [entry, isNew] = gridMetaData.try_emplace(path);
  auto& metaData = entry->second.metaData;
  // A grid is complete once every repetition has filled its rows: the next
  // instant that comes to row 0 closes it.
  if (rowIndex == 0 && metaData.maxCount >= static_cast<std::uint32_t>(std::max<std::int32_t>(s.gridRepetitions, 0)) &&
      !isNew) {
    result.complete = true;
  }
  if (result.complete) {
    if (!history.empty() && history.size() > 0) {
      auto header = history.getLastChunkHeader();
      setFlags(*header, CHUNK_FINISHED, !entry->second.cutShort);
      header->changedTimestamp = frameStart;
    }
    entry->second.cutShort = false;
    if (!endless && triggersDone + 1 >= static_cast<std::uint64_t>(std::max<std::int64_t>(s.count, 0))) return;
  }
  if (colTicks <= 0) return;
  history.useGridStorage(gridStorageFor(path, history));
  bool const started = history.makeDataChunkResampled(
      &recording, metaData, gridStart, static_cast<std::uint64_t>(colTicks), instant.timestamp, cols,
      static_cast<GridMode>(s.gridMode), static_cast<GridOperation>(s.gridOperation), isNew || result.complete,
      rowIndex, rows, static_cast<GridDirection>(s.gridDirection));
  if (started) entry->second.cutShort = false;
  if (!reaches(path, recording, window.end)) entry->second.cutShort = true;
  if (started) {
    // A grid just started has a header of its own that nothing shares yet: it is filled in place.
    auto const header = history.getLastChunkHeader();
    TOLVA_ASSERT(header.use_count() == 2, "a grid just started shares its header");
    *header = ChunkHeader(frameStart, chunkNameGenerator->get(frameStart));
    header->triggerNumber = chunkCount;
    setFlags(*header, CHUNK_FINISHED, false);
    header->gridRows = static_cast<std::uint32_t>(rows);
    header->gridCols = static_cast<std::uint32_t>(cols);
    header->gridMode = static_cast<std::uint32_t>(s.gridMode);
    header->gridOperation = static_cast<std::uint32_t>(s.gridOperation);
    header->gridDirection = static_cast<std::uint32_t>(s.gridDirection);
    header->gridRepetitions = static_cast<std::uint32_t>(std::max<std::int32_t>(s.gridRepetitions, 0));
    header->gridColDelta = static_cast<double>(colTicks) * deviceTimebase;
    header->gridColOffset = gridDelay * deviceTimebase;
    header->gridRowDelta = 1.0;
    header->gridRowOffset = 0.0;
    result.produced = true;
  }
  if (history.size() > 0) {
    auto header = history.getLastChunkHeader();
    header->changedTimestamp = frameStart;
    header->activeRow = static_cast<std::uint32_t>(rowIndex.load());
  }
}

void RecorderModule::transferContinuous() {
  // Without a grid the recorded chunks are handed out as they came.
  transferTo(recordingTree, historyTree, 1);
  appendChunks(recordingTree);
  for (auto const& [path, node] : historyTree) {
    if (!node || node->size() == 0) continue;
    auto header = std::make_shared<ChunkHeader>(lastTimestamp, chunkNameGenerator->get(lastTimestamp));
    header->changedTimestamp = lastTimestamp;
    header->triggerNumber = chunkCount;
    setFlags(*header, CHUNK_FINISHED, true);
    header->gridRows = 0;
    header->gridCols = 0;
    header->gridMode = static_cast<std::uint32_t>(triggerSetting.gridMode);
    header->gridRepetitions = 1;
    node->setLastChunkHeader(header);
  }
  reportedTimestamp = lastTimestamp;
}

}  // namespace tolva

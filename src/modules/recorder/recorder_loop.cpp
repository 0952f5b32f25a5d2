// The recorder's module thread: one pass serves the API's requests, records one
// polled event into the ring of its path, lets the path's trigger search it,
// ends the recording period when it is due, saves and hands the history over.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/utils/regex.h"
#include "modules/recorder/recorder_module.h"
#include "modules/triggers/trigger_factory.h"
#include "nodes/core_node_factory.h"
#include "nodes/event/event_access.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"
#include "session/client_session.h"
#include "session/signal_patterns.h"

namespace tolva {

namespace {

// The instants of a continuous grid wait for the end of a recording period, and those of the period before wait
// with them until every path has passed their end: at the least, as many as the recording periods the ring has
// room for (two chunks, each reserved for two periods) bring; at full rate with 512 columns a period of 0.2 s
// brings 5,900, and 10,000 of them wait before every period end. A recorder that takes in more device time than
// a period's (catching up after a stall) holds more in its ring, and as many more instants wait: the schedule
// holds the instants of the device time its ring's samples span (framesTheRingHolds). A schedule further ahead
// than both (a jump of the device time) is refused; so is one that would hold more than 4 Mi instants (64 MiB).
constexpr std::size_t kMinPendingContinuousFrames = 10000;
constexpr std::size_t kMaxPendingContinuousFrames = std::size_t{1} << 22;
constexpr double kPendingPeriods = 4.0;

bool carriesData(QXEvent const& event) { return event.valueType != 0 && event.count != 0; }

}  // namespace

std::chrono::nanoseconds RecorderModule::bufferPeriod() const {
  // Whole microseconds, as the recording periods are planned.
  auto const micros = std::clamp(bufferSize * 1e6, 0.0, 1e15);
  return std::chrono::microseconds(static_cast<std::int64_t>(micros));
}

std::chrono::milliseconds RecorderModule::recordingPollWait() const {
  // The recording period's end has work whether data come or not (the frames due, the ring's turn): a poll
  // that finds nothing waits no longer than that, and 500 ms at the most.
  constexpr std::chrono::milliseconds longest(500);
  auto const left = bufferDeadline - steadyNow();
  if (left <= Clock::duration::zero()) return std::chrono::milliseconds(0);
  return std::min(longest, std::chrono::ceil<std::chrono::milliseconds>(left));
}

void RecorderModule::pre() {
  BasicCoreModule::pre();
  saver_->addStart(*this);
}

void RecorderModule::run() {
  handleExternalRequests();
  if (clearHistory) clearHistoryNow();
  if (finished) {
    // The grids a reader still holds then go back to the system.
    gridStorage.clear();
    if (triggeredParam->getInt() != 0) {
      triggeredReported = false;
      triggeredParam->setWithoutCallback(0L);
    }
    pollRecorded(std::chrono::milliseconds(5));
    idleFor(std::chrono::milliseconds(carriesData(*pollEvent) ? 1 : 20));
  } else {
    pollRecorded(recordingPollWait());
    noteRecorderSourceData();
    if (carriesData(*pollEvent)) handleEvent();
    if (forceTriggerPending.exchange(false)) triggerTimes.push_back(TriggerTime{lastTimestamp, 0});
    if (triggerSetting.is(TriggerType::continuous) && triggerSetting.gridModeKind() != GridMode::off)
      extendContinuousSchedule();
    if (!triggeredReported && !triggerTimes.empty()) {
      triggeredReported = true;
      triggeredParam->setWithoutCallback(1L);
    }
    lastWakeTime = steadyNow();
    if (lastWakeTime > bufferDeadline) processRecordingPeriod();
    if (!carriesData(*pollEvent)) sleepFor(std::chrono::milliseconds(1));
  }
  saver_->handleSaving(historyTree, LazyDeviceType(deviceType_));
  serveRead();
}

void RecorderModule::pollRecorded(std::chrono::milliseconds timeout) {
  auto& event = *pollEvent;
  if (rhvProcessor.readNext(event)) return;
  session().pollData(event, timeout);
  if (event.valueType != QXVT_RHV_DEMODULATOR_VECTOR_DATA) return;
  // A record this event completed is replayed at once; a record still coming brings nothing yet. A finished
  // recorder assembles them as well, so that the next run starts at a record's start.
  rhvProcessor.process(event);
  if (!rhvProcessor.readNext(event)) detail::RhvEventProcessor::eraseRhvData(event);
}

void RecorderModule::noteRecorderSourceData() {
  auto const& s = triggerSetting;
  bool const triggered = !s.is(TriggerType::continuous);
  if (triggered && s.nodePath.empty()) {
    waitNotice.nothingToMeasure("The " + name() + " has no trigger source: \"0/triggernode\" names no node. It " +
                                "goes on waiting.");
    return;
  }
  if (!hasTimebase() && hasCallerSubscriptions()) {
    // Without the device's time base no frame can be placed in what comes.
    waitNotice.nothingToMeasure("The " + name() + " has no device time base to cut its frames in: set the " +
                                "parameter \"device\". It goes on waiting.");
    return;
  }
  if (auto const why = triggered ? s.findsNoTrigger("0/") : std::string(); !why.empty()) {
    waitNotice.nothingToMeasure("The " + name() + " finds no trigger in its trigger source " + s.nodePath + ": " + why +
                                ". It goes on waiting.");
    return;
  }
  bool came = false;
  std::string path;
  if (carriesData(*pollEvent)) {
    path = getPathLower(*pollEvent);
    came = triggered ? path == s.nodePath : isCallerSubscribed(path);
  }
  noteSourceData(came, triggered ? "its trigger source " + s.nodePath : std::string());
  noteSilentSignals(path);
}

void RecorderModule::clearHistoryNow() {
  {
    std::lock_guard lock(stateMutex);
    if (!historyTree.empty()) {
      for (auto const& [path, node] : historyTree) {
        if (node) node->resize(0);
      }
      historySize = 0;
      gridMetaData.clear();
    }
  }
  clearHistory = false;
  clearHistoryParam->setWithoutCallback(0L);
}

void RecorderModule::handleEvent() {
  auto const& event = *pollEvent;
  auto const path = getPathLower(event);
  bool taken = false;
  if (auto found = recordingTree.find(path); found != recordingTree.end() && found->second) {
    auto& node = *found->second;
    std::uint64_t const before = keepsDeviceTime(path, node) && node.size() > 0 ? node.getLatestTimeStamp() : 0;
    node.appendData(event);
    if (auto const came = node.getLatestTimeStamp(); came < before) {
      // Its newest sample is older than its newest before: the device's clock was set back.
      recordAgainFrom(path, before, came);
    } else {
      takeTimestamp(path, node, true);
      if (!aligned && (pollFlags & ALIGN) != 0) aligned = align(recordingTree);
    }
    taken = true;
  } else if (path.find("raw") == std::string::npos) {
    addNode(path, event.valueType, true);
    taken = true;
  }
  if (auto [lowpass, position] = getLowpassNode(); !lowpass.empty() && position == recordingTree.end()) {
    addNode(lowpass, QXVT_DOUBLE_DATA_TS, false);
  }
  if (taken && !triggerSetting.is(TriggerType::continuous)) searchTriggers(path, event);
}

void RecorderModule::recordAgainFrom(std::string const& path, std::uint64_t newest, std::uint64_t came) {
  // The frames and grids made so far are kept, and so is the grid being filled; the ring, the instants and the
  // continuous schedule start again with the event that told it.
  warnDeviceTimeWentBack(path, newest, came, deviceTimebase);
  recordingTree.clear();
  aligned = false;
  triggerTimes.clear();
  triggersByPath.clear();
  continuousScheduleValid = false;
  continuousFrameTime = 0;
  olderChunkEnd = 0;
  bufferEndTimestamp = 1;
  addNode(path, pollEvent->valueType, true);
}

void RecorderModule::takeTimestamp(std::string const& path, QxNode& node, bool appended) {
  if (!node.isTimestamped()) {
    node.updateTimeStamp(lastTimestamp);
    return;
  }
  if (!appended || node.emptyChunks()) return;
  if (keepsDeviceTime(path, node)) lastTimestamp = node.getLatestTimeStamp();
}

bool RecorderModule::keepsDeviceTime(std::string const& path, QxNode const& node) const {
  // On the KX4 family only the demodulator and impedance samples keep the device time.
  return node.isTimestamped() && (deviceFamily != DeviceFamily::KX4 || boost::regex_match(path, isDemodSignal) ||
                                  boost::regex_match(path, isImpSignal));
}

bool RecorderModule::reaches(std::string const& path, QxNode const& node, std::uint64_t end) const {
  std::uint64_t const newest = node.getLatestTimeStamp();
  if (newest >= end || end - newest <= node.getTimeStampDelta()) return true;
  // Asked last: the path patterns are matched only for a path that seems behind.
  return !keepsDeviceTime(path, node);
}

void RecorderModule::searchTriggers(std::string const& path, QXEvent const& event) {
  auto& s = triggerSetting;
  auto trigger = triggersByPath.find(path);
  bool const made = trigger == triggersByPath.end();
  std::shared_ptr<qxTrigger> object;
  if (made) {
    // No trigger kind searches demodulator records: the samples replayed from them carry no DIO bits, and as
    // trigger bits their record's trigger source, not what the trigger inputs did sample by sample.
    if (path == s.nodePath && rhvProcessor.replays(path)) {
      BOOST_THROW_EXCEPTION(Exception(unknownEventTypeMessage(path, QXVT_RHV_DEMODULATOR_VECTOR_DATA)));
    }
    double const timeBase = session().getTimeBase(path);
    object = path == s.nodePath ? makeTrigger(event.valueType, s, timeBase, TriggerOwner::recorder, path)
                                : std::make_shared<qxTrigger>(timeBase, s);
  } else {
    object = trigger->second;
  }
  auto const product = [](std::uint64_t a, std::uint64_t b) {
    std::uint64_t out = 0;
    return __builtin_mul_overflow(a, b, &out) ? UINT64_MAX : out;
  };
  std::uint64_t const maxTriggers =
      product(product(static_cast<std::uint64_t>(std::max<std::int32_t>(s.gridRepetitions, 0)),
                      static_cast<std::uint64_t>(std::max<std::int64_t>(s.count, 0))),
              static_cast<std::uint64_t>(std::max<std::int32_t>(s.gridRows, 0)));
  object->search(event, triggerTimes, maxTriggers, lastTimestamp);
  if (made) triggersByPath.emplace(path, object);
  if (!made && s.findLevel && path == s.nodePath && object->foundLevels()) {
    s.level = object->getLevel();
    s.updateHysteresis(object->getHysteresis());
    s.findLevel = false;
    findLevelParam->setWithoutCallback(0L);
    levelParam->set(s.level);
    hysteresisParam->set(s.hysteresis);
  }
}

void RecorderModule::addNode(std::string const& path, std::uint32_t valueType, bool append) {
  std::shared_ptr<QxNode> node =
      CoreNodeFactory::makeNode(static_cast<QXValueType_enum>(valueType), session().apiLevel());
  if (boost::regex_match(path, isPid) || boost::regex_match(path, isBoxcar)) node->setEquiSampled(true);
  node->setTimeBase(session().getTimeBase(path));
  if (!historyTree.contains(path)) {
    auto history = node->copyEmpty();
    history->resize(historySize);
    history->setChunked(true);
    historyTree.insert(path, history);
  }
  node->resize(2);
  node->detectHoles((pollFlags & DETECT) != 0);
  node->fillHoles((pollFlags & FILL) != 0);
  if (append) {
    node->appendData(*pollEvent);
    // Each chunk of the ring holds what one recording period brings; its room is reserved once, for twice
    // a period at the node's sample spacing (a pass can end its period late, and a period in which the
    // module catches up brings more), so the ring does not regrow, copying its samples into fresh memory.
    node->reserveChunksFor(2.0 * bufferSize);
  }
  takeTimestamp(path, *node, append);
  recordingTree.insert(path, node);
  if ((pollFlags & ALIGN) != 0) aligned = align(recordingTree);
}

bool RecorderModule::align(CoreNodeTree& tree) {
  std::uint64_t t = 0;
  for (auto const& [path, node] : tree) {
    if (node) node->alignFront(t);
  }
  bool all = true;
  for (auto const& [path, node] : tree) {
    if (node) all = node->alignFront(t) && all;
  }
  return all;
}

void RecorderModule::extendContinuousSchedule() {
  if (!hasTimebase()) return;
  auto const& s = triggerSetting;
  if (!continuousScheduleValid) {
    // The schedule starts at data of this run: from an older timestamp the
    // first data would bring frames for all the time between.
    if (!carriesData(*pollEvent)) return;
    auto const cols = static_cast<std::uint64_t>(std::max<std::int32_t>(s.gridCols, 1));
    auto const colTicks = static_cast<std::uint64_t>(std::max<std::int64_t>(columnTicks(), 0));
    std::uint64_t period = 0;
    continuousFramePeriod = __builtin_mul_overflow(colTicks, cols, &period) ? UINT64_MAX : period;
    continuousFrameTime = lastTimestamp;
    continuousScheduleValid = true;
    return;
  }
  // A spacing of 0 would schedule without end.
  if (continuousFramePeriod == 0) return;
  double const periodFrames =
      kPendingPeriods * bufferSize / (deviceTimebase * static_cast<double>(continuousFramePeriod));
  std::size_t const maxPending =
      std::isfinite(periodFrames)
          ? static_cast<std::size_t>(std::clamp(periodFrames, static_cast<double>(kMinPendingContinuousFrames),
                                                static_cast<double>(kMaxPendingContinuousFrames)))
          : kMinPendingContinuousFrames;
  if (continuousFrameTime < lastTimestamp &&
      (lastTimestamp - continuousFrameTime) / continuousFramePeriod > static_cast<std::uint64_t>(maxPending)) {
    // The device time jumped ahead (its clock set on, as a synchronisation may) further than the schedule
    // reaches: the frames between would hold no sample. The schedule goes on from the new time.
    TOLVA_LOG(warning) << "The device time jumped ahead from "
                       << static_cast<double>(continuousFrameTime) * deviceTimebase << " s to "
                       << static_cast<double>(lastTimestamp) * deviceTimebase
                       << " s: the recorder skips the frames between and goes on from there.";
    continuousFrameTime = lastTimestamp;
    return;
  }
  std::optional<std::size_t> ringHolds;  // asked for once the schedule reaches maxPending
  while (continuousFrameTime < lastTimestamp && lastTimestamp - continuousFrameTime > continuousFramePeriod) {
    if (triggerTimes.size() > maxPending) {
      if (!ringHolds) ringHolds = std::min(framesTheRingHolds(), kMaxPendingContinuousFrames);
      if (triggerTimes.size() > *ringHolds) {
        BOOST_THROW_EXCEPTION(Exception("Too many pending frame events during continuous grid transfer."));
      }
    }
    continuousFrameTime += continuousFramePeriod;
    triggerTimes.push_back(TriggerTime{continuousFrameTime, 0});
  }
}

std::size_t RecorderModule::framesTheRingHolds() const {
  RingReach const reach = ringReach();
  if (!reach.any || reach.oldest > reach.anyPath || continuousFramePeriod == 0) return 0;
  // An instant waits for the frame that starts its delay after it, and the frame takes the sample before its
  // start: the instants still waiting lie from the oldest sample less both up to the newest.
  FrameWindow const window = frameWindow(TriggerTime{reach.oldest, 0});
  std::uint64_t const delay = window.start > reach.oldest ? window.start - reach.oldest : 0;
  std::uint64_t span = reach.anyPath - reach.oldest;
  if (__builtin_add_overflow(span, reach.spacing, &span) || __builtin_add_overflow(span, delay, &span)) {
    return SIZE_MAX;
  }
  return static_cast<std::size_t>(span / continuousFramePeriod) + 1;
}

// ---- read hand-over and saving

void RecorderModule::serveRead() {
  if (!transferRequested) return;
  saver_->handleSaveOnRead(historyTree, LazyDeviceType(deviceType_));
  {
    std::lock_guard lock(transferMutex);
    // Withdrawn by a reader that gave up.
    if (!transferRequested) return;
    readTree.swap(historyTree);
    historyTree.clear();
    for (auto const& [path, node] : readTree) {
      if (node) historyTree.insert(path, node->copyLastDataChunk());
    }
    if (triggerSetting.gridModeKind() == GridMode::off || finished) {
      for (auto const& [path, node] : historyTree) {
        if (node) node->resize(0);
      }
      historySize = 0;
      gridMetaData.clear();
    }
    transferDone = true;
    transferRequested.exchange(false);
  }
  transferCondition.notify_one();
}

void RecorderModule::readSpecifics(CoreNodeTree& target) {
  std::lock_guard reader(readerMutex_);
  // After a failure the first read takes the whole history, a grid still filling as far as it was filled (its
  // header says it is not finished).
  readHandOver(target, readTree, historyTree, readTimeout_, "Thread exited during transfer lock of recorder.");
}

std::optional<DeviceType> RecorderModule::savedNodesDeviceType(DeviceType const&) { return deviceType_; }

}  // namespace tolva

// The data acquisition module's thread: one pass serves the API's requests,
// records one polled event, lets the trigger of its path search it, turns due
// triggers into grid rows and hands finished grids to a reader.
#include <algorithm>
#include <chrono>
#include <limits>

#include <boost/algorithm/string/predicate.hpp>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/utils/never_destroyed.h"
#include "base/utils/path_signal_pair.h"
#include "base/utils/pather.h"
#include "base/utils/regex.h"
#include "device/device_type_lookup.h"
#include "modules/daq/daq_arithmetic.h"
#include "modules/daq/data_acquisition_module.h"
#include "modules/triggers/trigger_factory.h"
#include "nodes/core_node_factory.h"
#include "nodes/event/event_access.h"
#include "session/client_session.h"
#include "session/signal_patterns.h"

namespace tolva {

namespace {

// Each pass works on one event slot, pollEvent: pollData fills it, recordData appends it to the
// recording node of its path and has that path's trigger search it, and handleSettingChange reads
// a changed setting's value from it. The newest sample time, newestTimestamp, ties the steps
// together: trigger handling waits for it, and nodes without timestamps borrow it. Kernel records
// pass through rhvProcessor, whose replayed samples come out before anything new is polled. A
// finished module still polls, but records nothing and cuts no rows.
constexpr std::uint32_t kDaqRhvVectorType = QXVT_RHV_DEMODULATOR_VECTOR_DATA;

}  // namespace

void DataAcquisitionModule::run() {
  handleExternalRequests();
  if (clearHistory) {
    // The grids go under stateMutex, and the flag and its parameter return to 0 under the same
    // lock, so one request clears once.
    std::lock_guard lock(stateMutex);
    if (!gridTree.empty()) clearGrids();
    clearHistory = false;
    clearHistoryParam->set(0L);
  }
  if (finished) {
    if (triggeredParam->getInt() != 0) {
      triggeredFlag = false;
      triggeredParam->set(0L);
    }
    // The event polled here is dropped, since recordData does not run. Idling 20 ms after an empty
    // poll keeps a finished module from spinning.
    if (pollData(std::chrono::milliseconds(5)) == PollOutcome::nothing) idleFor(std::chrono::milliseconds(20));
  } else {
    recordData();
    noteDaqSourceData();
    // newestTimestamp starts at 1, so a larger value means a timestamped sample has been recorded;
    // a KX4 family device goes on without one. recordingPollWait tests the same condition and has
    // to change along with this one.
    if (newestTimestamp > 1 || deviceFamily == DeviceFamily::KX4) handleTrigger();
    outputData();
    if (pollEvent->valueType == QXVT_NONE || pollEvent->count == 0) idleFor(std::chrono::milliseconds(1));
  }
  // Saving works on gridTree before serveRead can hand its grids to a reader.
  saver_->handleSaving(gridTree, LazyDeviceType(deviceType_));
  serveRead();
}

// Causes that waiting cannot cure come first, with their own notice and an early return; when none
// applies, the polled event is counted as data or silence. Runs after recordData because it judges
// the event still in pollEvent.
void DataAcquisitionModule::noteDaqSourceData() {
  // With a trigger, the trigger's path is the source waited for; without, any subscribed path.
  bool const triggered = !setting.is(TriggerType::continuous) && !setting.nodePath.empty();
  bool const onBits = setting.is(TriggerType::digital) || setting.is(TriggerType::hardware);
  if (triggered && onBits && rhvProcessor.replays(setting.nodePath)) {
    // The source's samples come as the kernel's records, replayed without the bits these triggers look at:
    // data comes, but no trigger ever will.
    waitNotice.nothingToMeasure("The " + name() + " finds no digital or hardware trigger in its trigger source " +
                                setting.nodeSignal + ": its samples come as records without DIO and trigger bits. " +
                                "It goes on waiting.");
    return;
  }
  if (!hasTimebase() && hasCallerSubscriptions()) {
    // Without the device's time base no trigger or grid row can be placed in what comes.
    waitNotice.nothingToMeasure("The " + name() + " has no device time base to place its triggers and rows in: " +
                                "set the parameter \"device\" (or a trigger node on a device). It goes on waiting.");
    return;
  }
  if (auto const why = triggered ? setting.findsNoTrigger("") : std::string(); !why.empty()) {
    waitNotice.nothingToMeasure("The " + name() + " finds no trigger in its trigger source " + setting.nodeSignal +
                                ": " + why + ". It goes on waiting.");
    return;
  }
  bool came = false;
  std::string path;
  if (isValid(*pollEvent)) {
    path = getPathLower(*pollEvent);
    // With a trigger, data on other subscribed paths does not count, so a silent trigger source is
    // noticed even while the rest streams.
    came = triggered ? path == setting.nodePath : isCallerSubscribed(path);
  }
  noteSourceData(came, triggered ? "its trigger source " + setting.nodeSignal : std::string());
  noteSilentSignals(path);
}

DataAcquisitionModule::PollOutcome DataAcquisitionModule::pollData(std::chrono::milliseconds timeout) {
  auto& event = *pollEvent;
  // Events waiting in the record processor are handed out first; something new is polled when none
  // is left.
  if (!rhvProcessor.readNext(event)) {
    pollServingRequests(event, timeout);
    pendingRhvHeader = rhvProcessor.process(event);
    if (pendingRhvHeader && gridMode == GridMode::exact && setting.is(TriggerType::burst)) {
      if (auto const step = rhvProcessor.minTimestampDiff()) {
        // In the exact grid a burst row spans one sample step per column: a step of 1024 ticks and
        // 512 columns make 524288 ticks, which the time base turns into seconds. The product
        // saturates instead of wrapping.
        auto const ticks = detail::saturatingProduct(*step, static_cast<std::uint64_t>(setting.gridCols));
        durationParam->set(static_cast<double>(ticks) * deviceTimebase);
      }
    }
    // A record this event completed is replayed at once.
    if (event.valueType == kDaqRhvVectorType) rhvProcessor.readNext(event);
  }
  // Data of a kernel record is nothing the recording can take; the answer "consumed" makes
  // recordData poll again instead of ending its step.
  if (detail::RhvEventProcessor::eraseRhvData(event)) return PollOutcome::consumed;
  return isValid(event) ? PollOutcome::event : PollOutcome::nothing;
}

std::chrono::milliseconds DataAcquisitionModule::recordingPollWait() const {
  constexpr std::chrono::milliseconds longest(500);
  // Records the spectrum worker hands back are written out by the next pass: while it holds some, a poll
  // that finds nothing returns at once.
  if (recordsAtWorker > 0) return std::chrono::milliseconds(1);
  // Once the buffer period ends, the trigger handling has work (due triggers, the ring's turn) whether
  // data comes or not: the poll waits no longer than that.
  bool const triggersHandled = (newestTimestamp > 1 || deviceFamily == DeviceFamily::KX4) && hasTimebase();
  // Without trigger handling no buffer period falls due, so the full wait is allowed.
  if (!triggersHandled) return longest;
  auto const left = bufferDeadline - steadyNow();
  if (left <= std::chrono::nanoseconds::zero()) return std::chrono::milliseconds(0);
  // Rounding up matters: with 0.3 ms left the wait is 1 ms, where rounding down would give 0 and
  // let the loop spin until the deadline.
  return std::min(longest, std::chrono::ceil<std::chrono::milliseconds>(left));
}

void DataAcquisitionModule::recordData() {
  // Bounds the loop below: a long run of kernel records gives the pass back after about 500 ms.
  auto const until = steadyNow() + std::chrono::milliseconds(500);
  while (pollData(recordingPollWait()) == PollOutcome::consumed && steadyNow() < until) {
  }
  auto const& event = *pollEvent;
  if (!isValid(event)) return;
  auto const path = getPathLower(event);
  if (auto found = recordingTree.find(path); found != recordingTree.end() && found->second) {
    auto& node = *found->second;
    if (setting.is(TriggerType::burst)) node.clearSampleLostDetector();
    bool const timed = node.isTimestamped() && movesDeviceTime(path);
    // An empty node counts as time 0, so its first sample cannot look like a step back.
    std::uint64_t const before = timed && node.size() > 0 ? node.getLatestTimeStamp() : 0;
    node.appendData(event);
    if (node.isTimestamped()) {
      // The newest time of all the data: streams that reach the module out of step do not turn it back.
      if (timed) {
        auto const came = node.getLatestTimeStamp();
        // A stream whose newest sample is older than its newest before: the device's time was set back.
        if (came < before) {
          // Returning here keeps the event out of newestTimestamp and out of the trigger search
          // below.
          recordAgainFrom(path, before, came);
          return;
        }
        newestTimestamp = std::max(newestTimestamp, came);
      }
    } else {
      // A node without timestamps takes the time of the newest timestamped sample, so it depends
      // on what the other streams have brought so far.
      node.updateTimeStamp(newestTimestamp);
    }
  } else if (auto record = subscriptions.find(path); record == subscriptions.end()) {
    TOLVA_LOG(warning) << "Found not subscribed node '" << path << "'.";
  } else if (record->second.external) {
    bool const watched = record->second.internal;
    // The lowpass node goes in ahead of the first recorded path. gridLayout builds the same path
    // for the grid writer, so the two have to agree.
    if (recordingTree.empty() && !deviceSerial.empty()) {
      addNode(Pather("device", deviceSerial).str("/$device$/trigger/lowpass"), QXVT_DOUBLE_DATA_TS, false);
    }
    // The recording node is made with the path's first event, because that event brings the value
    // type the node needs.
    addNode(path, event.valueType, true);
    if (watched) handleSettingChange(path);
  } else if (record->second.internal) {
    handleSettingChange(path);
  } else {
    TOLVA_LOG(warning) << "Found not subscribed node '" << path << "'.";
  }

  if (setting.is(TriggerType::continuous)) return;
  bool const isTriggerPath = path == setting.nodePath;
  auto trigger = triggers.find(path);
  if (trigger == triggers.end()) {
    double const timeBase = session().getTimeBase(path);
    // The trigger path gets a trigger made for its value type, other paths a plain qxTrigger. The
    // map keeps it, so later events of the path meet the same object and its state.
    auto made = isTriggerPath ? makeTrigger(event.valueType, setting, timeBase, TriggerOwner::dataAcquisition, path)
                              : std::make_shared<qxTrigger>(timeBase, setting);
    trigger = triggers.emplace(path, std::move(made)).first;
  }
  if (isTriggerPath && !setting.is(TriggerType::burst)) {
    // The limit for the search: 10 rows, 3 repetitions and a count of 2 give 60 triggers. Rows and
    // count below 1 are taken as 1, and the products saturate because count may be as large as a
    // long.
    auto const maxTriggers = detail::saturatingProduct(
        detail::saturatingProduct(static_cast<std::uint64_t>(std::max(setting.gridRows, 1)), gridRepetitions),
        static_cast<std::uint64_t>(std::max<std::int64_t>(setting.count, 1)));
    trigger->second->search(event, triggerTimes, maxTriggers, newestTimestamp);
  }
  if (setting.findLevel && trigger->second->foundLevels()) {
    setting.level = trigger->second->getLevel();
    setting.updateHysteresis(trigger->second->getHysteresis());
    setting.findLevel = false;
    findLevelParam->set(0L);
    levelParam->set(setting.level);
    // updateHysteresis has already taken the value, so the parameter is set without running the
    // handler that would apply it again.
    hysteresisParam->setWithoutCallback(setting.hysteresis);
  }
}

bool DataAcquisitionModule::movesDeviceTime(std::string const& path) const {
  return deviceFamily != DeviceFamily::KX4 || boost::regex_match(path, isDemodSignal) ||
         boost::regex_match(path, isImpSignal);
}

// Reads the new value from pollEvent, so it has to run while that still holds the event of this
// path. A demodulator rate restarts if it moves the spectrum's span; order and time constant are
// stored in demodInfos and restart for the spectrum's sake; other watched paths restart outright.
void DataAcquisitionModule::handleSettingChange(std::string const& path) {
  static Regex const& rateRegex = neverDestroyed<Regex>("/(dev[0-9]+)/demods/([0-9]+)/rate", Regex::icase);
  static Regex const& orderRegex = neverDestroyed<Regex>("/(dev[0-9]+)/demods/([0-9]+)/order", Regex::icase);
  static Regex const& tcRegex = neverDestroyed<Regex>("/(dev[0-9]+)/demods/([0-9]+)/timeconstant", Regex::icase);
  // Events of the trigger source are data to search, not a changed setting; without this exit they
  // would restart the measurement.
  if (boost::algorithm::iequals(path, setting.nodePath)) return;
  // A temporary node does the conversion, so the caller need not know the event's value type.
  auto lastValue = [this] {
    auto node = CoreNodeFactory::makeNode(*pollEvent, session().apiLevel());
    node->appendData(*pollEvent);
    return node->toDouble();
  };
  auto const restartLine = [&path] { TOLVA_LOG(status) << "Received update for '" << path << "' - restarting."; };
  boost::smatch match;
  if (boost::regex_match(path, match, rateRegex)) {
    restartLine();
    auto& infos = demodInfos[match[1].str()];
    auto const index = std::stoull(match[2].str());
    if (index < infos.size() && (infos[index].subscribed || infos[index].active) && spectrumEnable) {
      double const rate = lastValue();
      TOLVA_LOG(status) << "Detected sampling rate change on subscribed demodulator " << path << ": " << rate
                        << " Hz";
      if (significantDifference(rate, spectrumFrequencySpan)) {
        std::lock_guard lock(stateMutex);
        spectrumFrequencySpan = rate;
        spectrumFrequencySpanParam->set(rate);
        restart();
      }
    }
    return;
  }
  bool const isOrder = boost::regex_match(path, orderRegex);
  if (isOrder || boost::regex_match(path, tcRegex)) {
    auto const index = extractIndexFromPathLevel(path, 2);
    auto& infos = demodInfos[extractDeviceFromPath(path)];
    if (index < infos.size()) {
      double const value = lastValue();
      if (isOrder) {
        // Negative values and NaN become 0, since converting them straight to an unsigned integer
        // can be undefined.
        infos[index].order = value > 0 ? static_cast<std::uint64_t>(value) : 0;
      } else {
        infos[index].timeConstant = value;
      }
    }
    if (spectrumEnable && spectrumAutoBandwidth) {
      restartLine();
      restart();
    }
    // A restart may change the subscriptions: they are counted first.
    auto const frequencyDomain = std::count_if(subscriptions.begin(), subscriptions.end(), [](auto const& record) {
      return std::any_of(record.second.signalTable.begin(), record.second.signalTable.end(), [](auto const& s) {
        auto const* info = dynamic_cast<DataAcquisitionModuleSigInfo const*>(s.second.info.get());
        return s.second.state != 0 && info != nullptr && info->fft;
      });
    });
    for (std::ptrdiff_t i = 0; i < frequencyDomain; ++i) {
      restartLine();
      restart();
    }
    return;
  }
  restartLine();
  restart();
}

}  // namespace tolva

// The recorder's parameters and their change handlers: the coupling of buffer
// size, delay and duration, the resolution of the trigger path, the device and
// its time base, the grid settings, progress and the execute-time reset.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

#include <boost/algorithm/string/case_conv.hpp>

#include "base/errors/exception.h"
#include "base/errors/try_and_catch.h"
#include "base/logging/log_record.h"
#include "base/paths/node_path.h"
#include "base/utils/path_signal_pair.h"
#include "base/utils/pather.h"
#include "modules/framework/clock_base.h"
#include "modules/framework/grid_limits.h"
#include "modules/framework/saturating_cast.h"
#include "modules/recorder/recorder_module.h"
#include "session/client_session.h"

namespace tolva {

namespace {

constexpr long kRecorderIntMin = std::numeric_limits<long>::min();
constexpr long kRecorderIntMax = std::numeric_limits<long>::max();

// The recorder's parameters have no limits: integers take the signed 64-bit
// range, doubles the finite range.
ParamLimits<long> const kIntRange{kRecorderIntMin, kRecorderIntMax};
// The lower bound is -DBL_MAX because DBL_MIN is the smallest positive normal number, not the most
// negative one.
ParamLimits<double> const kDoubleRange{-DBL_MAX, DBL_MAX};
// The trigger's quantities that it cannot search with unless finite: refused at the set, not stored.
ParamLimits<double> const kFiniteRange = [] {
  // Starts from a copy of kDoubleRange, which must stay defined above: objects at namespace scope
  // in one source file are initialized in the order of their definitions.
  ParamLimits<double> limits = kDoubleRange;
  limits.refuseNonFinite = true;
  return limits;
}();

// A time or level that frames and buffers cannot be planned with if it is NaN: refused at the set, so that the
// set itself fails and the value set before stays. The infinities are held at the finite range.
ParamLimits<double> const kNumberRange = [] {
  ParamLimits<double> limits = kDoubleRange;
  limits.refusal = [](double value, std::string const& path) { return nanNumberRefusal(value, "trigger" + path); };
  return limits;
}();

// Narrows by clamping, since a plain cast would wrap: 4294967297 would become 1, whereas here it
// becomes 2147483647.
std::int32_t toInt32(long value) {
  return static_cast<std::int32_t>(
      std::clamp<long>(value, std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()));
}

}  // namespace

// The buffer is never created shorter than one second: a duration of 0.3 gives 1.0, 5 gives 5, and
// an infinite one gives 1.0. Members are initialized in the order the class declares them, so
// lastWakeTime has to stay declared ahead of bufferStartTime, which copies it.
RecorderModule::RecorderModule(threading::ExceptionCarrier& carrier, ClientSession& session, double duration,
                               PollFlags flags, std::string const& baseDirectory, std::string const& factoryText)
    : BasicCoreModule("trigger", carrier, session, baseDirectory, factoryText),
      pollEvent(std::make_shared<QXEvent>()),
      rhvProcessor(session),
      // A creation duration that is not a number is no duration at all.
      bufferSize(std::isfinite(duration) ? std::max(1.0, duration) : 1.0),
      pollFlags(static_cast<std::uint32_t>(flags)),
      lastWakeTime(steadyNow()),
      bufferStartTime(lastWakeTime),
      saver_(std::make_unique<ModuleSave>(carrier, factoryText, *this, this->baseDirectory, "trigger", "recorder")) {
  bufferDeadline = bufferStartTime + bufferPeriod();
  // Replaces the member's default of 1.0, so that onChangeBufferSizeOrDuration does not take a
  // creation duration of, say, 5 s for a change of the buffer size.
  lastBufferSize = bufferSize;
  makeParameters();
  // The trigger setting holds its own copy of the flag; onChangeEndless refreshes it on later
  // sets.
  triggerSetting.endless = endless;
}

// Takes one clock reading for all the periods, so that they agree with each other. The deadline is
// derived from bufferStartTime and must be set after it.
void RecorderModule::restartClockedPeriods() {
  lastWakeTime = steadyNow();
  bufferStartTime = lastWakeTime;
  bufferDeadline = bufferStartTime + bufferPeriod();
}

RecorderModule::~RecorderModule() {
  // The module thread works on the members; it ends before they go.
  try {
    stop();
  } catch (...) {
    // Destructors are noexcept by default, so an exception leaving this one would end the process;
    // it is logged instead.
    logException(logging::Severity::debug, std::current_exception(), "RecorderModule dtor");
  }
}

// Ties each parameter path to its range, its default, the member it fills (if any) and the handler
// that runs on a change. Parameters that a handler reads back or corrects are kept in members of
// the module; intParam and doubleParam are only scratch handles that the next call overwrites.
void RecorderModule::makeParameters() {
  using Self = RecorderModule;
  auto factory = paramFactory();
  // Wraps a member by reference under its own type, for settings whose type the plain makeParam
  // calls are not used with. The reference points into this module's triggerSetting, so it lives
  // as long as the module does.
  auto cap = [](auto& member) {
    return std::make_unique<ModuleValueCapRef<std::remove_reference_t<decltype(member)>>>(member);
  };
  auto& s = triggerSetting;
  std::shared_ptr<ModuleParamInt> intParam;
  std::shared_ptr<ModuleParamDouble> doubleParam;
  factory.makeParam<ModuleParamDouble>(bufferSizeParam, "buffersize", kNumberRange, bufferSize, &bufferSize, this,
                                       &Self::onChangeBufferSizeOrDuration);
  factory.makeParam<ModuleParamInt>(intParam, "flags", kIntRange, static_cast<long>(pollFlags), &pollFlags, this,
                                    &Self::updateTriggerSettings);
  factory.makeParam<ModuleParamString>(deviceParam, "device", {}, std::string(), &deviceSerial, this,
                                       &Self::onChangeDevice);
  factory.makeParam<ModuleParamInt>(clearHistoryParam, "clearhistory", kIntRange, 0L, &clearHistory, this,
                                    &Self::updateTriggerSettings);
  factory.makeParam<ModuleParamInt>(intParam, "historylength", kIntRange, 100000L, &historyLength, this,
                                    &Self::updateTriggerSettings);
  factory.makeParam<ModuleParamInt>(intParam, "endless", kIntRange, 0L, &endless, this, &Self::onChangeEndless);
  factory.makeParam<ModuleParamInt>(triggeredParam, "triggered", kIntRange, 0L, paramReadOnly);
  factory.makeParam<ModuleParamInt>(forceTriggerParam, "forcetrigger", kIntRange, 0L, this,
                                    &Self::onChangeForceTrigger);
  factory.makeParam<ModuleParamInt>(intParam, "awgcontrol", kIntRange, 0L, &awgControl, this,
                                    &Self::updateTriggerSettings);
  factory.makeParam<ModuleParamString>(triggerNodeParam, "0/triggernode", {}, std::string(), this,
                                       &Self::onChangeTriggerNode);
  factory.makeParam<ModuleParamString>(pathParam, "0/path", {}, std::string(), this, &Self::onChangeTriggerNode,
                                       paramDeprecated);
  factory.makeParam<ModuleParamInt>(sourceParam, "0/source", kIntRange, 2L, this, &Self::onChangeTriggerNode,
                                    paramDeprecated);
  // Another trigger type goes through doRestart, which also drops the history; edge, count and the
  // like only go through commonTail.
  factory.doMakeParam<Self, ModuleParamInt, long>(intParam, "0/type", ParamLimits<long>{0, 8, nullptr, nullptr, true},
                                                  1L, cap(s.type), this,
                                                  &Self::doRestart, paramDefault);
  factory.doMakeParam<Self, ModuleParamInt, long>(intParam, "0/edge", kIntRange, 1L, cap(s.edge), this,
                                                  &Self::updateTriggerSettings, paramDefault);
  factory.doMakeParam<Self, ModuleParamInt, long>(intParam, "0/count", kIntRange, 1L, cap(s.count), this,
                                                  &Self::updateTriggerSettings, paramDefault);
  factory.makeParam<ModuleParamDouble>(levelParam, "0/level", kNumberRange, 0.0, &s.level, this,
                                       &Self::onChangeLevelOrDelay);
  factory.makeParam<ModuleParamDouble>(hysteresisParam, "0/hysteresis", kFiniteRange, 0.0, this,
                                       &Self::onChangeHysteresis);
  factory.makeParam<ModuleParamInt>(findLevelParam, "0/findlevel", kIntRange, 0L, &s.findLevel, this,
                                    &Self::updateTriggerSettings);
  factory.doMakeParam<Self, ModuleParamInt, long>(intParam, "0/holdoff/count", kIntRange, 0L, cap(s.holdOffCount),
                                                  this, &Self::updateTriggerSettings, paramDefault);
  factory.makeParam<ModuleParamDouble>(doubleParam, "0/holdoff/time", kNumberRange, 0.2, &s.holdOffTime, this,
                                       &Self::updateTriggerSettings);
  // With the default delay of -0.001 and duration of 0.01, a frame begins 1 ms ahead of its
  // trigger instant and ends 9 ms after it.
  factory.makeParam<ModuleParamDouble>(delayParam, "0/delay", kNumberRange, -0.001, &s.delay, this,
                                       &Self::onChangeLevelOrDelay);
  // Has no bound member on purpose: the handler compares the requested value with
  // triggerSetting.duration, which must still hold the previous one at that point.
  factory.makeParam<ModuleParamDouble>(durationParam, "0/duration", kNumberRange, 0.01, this,
                                       &Self::onChangeBufferSizeOrDuration);
  factory.makeParam<ModuleParamDouble>(doubleParam, "0/bandwidth", kFiniteRange, 0.0, &s.bandwidth, this,
                                       &Self::updateTriggerSettings);
  factory.doMakeParam<Self, ModuleParamInt, long>(intParam, "0/bits", kIntRange, 1L, cap(s.bits), this,
                                                  &Self::updateTriggerSettings, paramDefault);
  factory.makeParam<ModuleParamInt>(intParam, "0/bitmask", kIntRange, 1L, &s.bitMask, this,
                                    &Self::updateTriggerSettings);
  // Has no handler of its own. onChangeTriggerNode picks the value up when it runs with an empty
  // "0/triggernode".
  factory.makeParam<ModuleParamInt>(hwTrigSourceParam, "0/hwtrigsource", kIntRange, 4L, paramDeprecated);
  factory.makeParam<ModuleParamInt>(intParam, "0/retrigger", kIntRange, 0L, &s.retrigger, this,
                                    &Self::updateTriggerSettings);
  factory.makeParam<ModuleParamDouble>(doubleParam, "0/pulse/min", kFiniteRange, 0.0, &s.pulseMin, this,
                                       &Self::updateTriggerSettings);
  factory.makeParam<ModuleParamDouble>(doubleParam, "0/pulse/max", kFiniteRange, 0.001, &s.pulseMax, this,
                                       &Self::updateTriggerSettings);
  factory.doMakeParam<Self, ModuleParamInt, long>(intParam, "0/eventcount/mode", kIntRange, 1L,
                                                  cap(s.eventCountMode), this, &Self::updateTriggerSettings,
                                                  paramDefault);
  // The mode, operation, size and direction of the grid are bound to no member: their handlers
  // narrow the 64-bit parameter to the 32-bit setting with toInt32.
  factory.makeParam<ModuleParamInt>(gridModeParam, "0/grid/mode", kIntRange, 0L, this, &Self::onChangeGridMode);
  factory.makeParam<ModuleParamInt>(gridOperationParam, "0/grid/operation", kIntRange, 1L, this,
                                    &Self::onChangeGridOperation);
  factory.makeParam<ModuleParamInt>(gridColsParam, "0/grid/cols", kIntRange, 512L, this, &Self::onChangeGridCols);
  factory.makeParam<ModuleParamInt>(gridRowsParam, "0/grid/rows", kIntRange, 1L, this, &Self::onChangeGridRows);
  factory.doMakeParam<Self, ModuleParamInt, long>(gridRepetitionsParam, "0/grid/repetitions", kIntRange, 1L,
                                                  cap(s.gridRepetitions), this, &Self::onChangeGridRepetitions,
                                                  paramDefault);
  factory.makeParam<ModuleParamInt>(gridDirectionParam, "0/grid/direction", kIntRange, 0L, this,
                                    &Self::onChangeGridDirection);
}

// ---- handlers

void RecorderModule::commonTail() {
  transferTriggerNodeSettings();
  triggerTimes.clear();
}

// Both values are bound straight to triggerSetting, so nothing is left to transfer here.
void RecorderModule::onChangeLevelOrDelay() { commonTail(); }

// Serves both "buffersize" and "0/duration" and finds out by comparison which of them was set. It
// then brings buffer size, delay and duration into agreement, writing each correction back with
// setWithoutCallback so that the handler does not call itself again.
void RecorderModule::onChangeBufferSizeOrDuration() {
  double requestedDuration = durationParam->getDouble();
  double& delay = triggerSetting.delay;
  double& duration = triggerSetting.duration;
  // bufferSize is bound to the parameter and already holds the new value here, so only
  // lastBufferSize can tell whether it changed.
  bool const bufferChanged = significantDifference(lastBufferSize, bufferSize);
  if (bufferChanged) {
    if (bufferSize < minBufferSize) {
      bufferSize = minBufferSize;
      bufferSizeParam->setWithoutCallback(bufferSize);
    }
    // Only the end of the running recording period moves; its start stays, so the new size already
    // applies to this period.
    bufferDeadline = bufferStartTime + bufferPeriod();
  }
  lastBufferSize = bufferSize;
  // A frame may reach back at most the buffer size less minBufferSize: with a buffer of 1 s, a
  // delay of -2 becomes -0.9.
  if (delay < -(bufferSize - minBufferSize)) {
    delay = -(bufferSize - minBufferSize);
    delayParam->setWithoutCallback(delay);
  }
  // Must be evaluated before the next line overwrites the old duration.
  bool const durationChanged = significantDifference(duration, requestedDuration);
  duration = requestedDuration;
  if (durationChanged) {
    if (duration <= 0) {
      TOLVA_LOG(warning) << "Duration must not be smaller or equal zero. Will change it to 1 us.";
      duration = 1e-6;
      durationParam->setWithoutCallback(duration);
    }
    // A buffer size that was just set is respected, and the frame is fitted into it further down.
    // Only a change of the duration alone may resize the buffer.
    if (!bufferChanged) {
      // Allows 5 % on top of the frame, plus minBufferSize; a negative delay counts as zero. With
      // delay 0 and duration 2 the buffer becomes 2 * 1.05 + 0.1 = 2.2 s. Going back to a duration
      // of 0.01 needs only 0.1105 s, which shrinks the 2.2 s buffer to 1 s, while a buffer of 1 s
      // or less is left as it is.
      double const needed = std::max(minBufferSize, (std::max(0.0, delay) + duration) * 1.05 + minBufferSize);
      if (needed > 1.0 || bufferSize > 1.0) {
        bufferSize = std::max(needed, 1.0);
        lastBufferSize = bufferSize;
        bufferSizeParam->setWithoutCallback(bufferSize);
        bufferDeadline = bufferStartTime + bufferPeriod();
        TOLVA_LOG(status) << "Updated the SW trigger buffer size automatically to " << bufferSize
                          << "s in order to match the requested recording time.";
      }
    }
  }
  // If the frame still ends too late, the delay gives way before the duration does. With a buffer
  // of 1 s the span is 0.9: delay 0.5 and duration 0.6 become 0.3 and 0.6, whereas delay 0.5 and
  // duration 2 become 0 and 0.9. A negative delay is not raised by this.
  double const span = bufferSize - minBufferSize;
  if (delay + duration > span) {
    duration = std::min(duration, span);
    delay = std::min(span - duration, delay);
    delayParam->setWithoutCallback(delay);
    durationParam->setWithoutCallback(duration);
  }
  commonTail();
}

// Works out which path the trigger searches. A non-empty "0/triggernode" wins and also decides
// source and hwTriggerMask; otherwise the path comes from "0/path", and those two keep what
// onChangeTriggerNode took from the older parameters.
void RecorderModule::transferTriggerNodeSettings() {
  auto& s = triggerSetting;
  if (!s.nodeSignal.empty()) {
    PathSignalPair pair(s.nodeSignal);
    pair.path = boost::algorithm::to_lower_copy(pair.path);
    // The test for empty has to come first, since front() on an empty string is undefined.
    if (pair.path.empty() || pair.path.front() != '/') {
      BOOST_THROW_EXCEPTION(QXAPIException("The parameter 'trigger/0/triggernode' must be an absolute path."));
    }
    // Both lookups are done before anything is stored, so nodePath, source and hwTriggerMask
    // change together or not at all. The mask is looked up for a hardware trigger signal only and
    // is 0 for other signals.
    auto const source = signalIndexFromNode(pair);
    auto const mask = source == kHardwareTriggerSignal ? hwTriggerIndexFromNode(pair) : 0;
    s.nodePath = pair.path;
    s.source = static_cast<std::int64_t>(source);
    s.hwTriggerMask = static_cast<std::int64_t>(mask);
    return;
  }
  // An empty path does not count as relative. It needs no device and gives an empty nodePath, so
  // other settings can be changed before a trigger path is chosen.
  bool const relative = !s.path.empty() && s.path.front() != '/';
  if (relative && deviceParam->getString().empty()) {
    BOOST_THROW_EXCEPTION(QXAPIException("Device has not been set. The parameter 'trigger/device' must be set to a "
                                         "device ID in order for the recorder module to work."));
  }
  if (!relative) {
    s.nodePath = boost::algorithm::to_lower_copy(s.path);
  } else {
    // A relative path is placed below the device: with device "dev100", "Demods/0/Sample" becomes
    // "/dev100/demods/0/sample".
    Pather pather("device", deviceSerial);
    pather.arg("relativepath", s.path);
    s.nodePath = boost::algorithm::to_lower_copy(pather.str("/$device$/$relativepath$"));
  }
}

bool RecorderModule::transferModuleParam(std::string& target, std::shared_ptr<ModuleParamString> const& param) {
  auto const text = param->getString();
  bool const changed = text != target;
  target = text;
  return changed;
}

// Shared by "0/triggernode", "0/path" and "0/source". The module restarts only if the text of the
// node or of the path in use differs, so setting the same text again keeps the history.
void RecorderModule::onChangeTriggerNode() {
  auto& s = triggerSetting;
  bool const nodeChanged = transferModuleParam(s.nodeSignal, triggerNodeParam);
  if (s.nodeSignal.empty()) {
    // These are taken over even when the method returns below, so a change of the source alone
    // takes effect without a restart.
    s.source = sourceParam->getInt();
    s.hwTriggerMask = hwTrigSourceParam->getInt();
    // Kept as a statement of its own: inside the condition, short-circuit evaluation could skip
    // the transfer of the path.
    bool const pathChanged = transferModuleParam(s.path, pathParam);
    if (!nodeChanged && !pathChanged) return;
  } else if (!nodeChanged) {
    return;
  }
  doRestart();
}

// Drops the recorded history along with the restart, as its frames were cut for a different
// trigger. commonTail runs last, so an exception from resolving the path leaves after the restart
// has been asked for.
void RecorderModule::doRestart() {
  clearHistory = true;
  restart();
  commonTail();
}

// An empty serial leaves the family, type and time base of the previous device in place, so code
// that uses them has to test deviceSerial as well, as subscribeDetail and resetState do. The
// trigger path is resolved again in commonTail because a relative one contains the serial.
void RecorderModule::onChangeDevice() {
  if (!deviceSerial.empty()) {
    auto const type = deviceType(deviceSerial);
    deviceFamily = type.family();
    deviceType_ = type;
    readDeviceTimebase();
  }
  commonTail();
}

void RecorderModule::onChangeEndless() {
  triggerSetting.endless = endless;
  commonTail();
}

// Acts like a push button: a non-zero value raises the same flag as doTrigger, and the parameter
// drops back to 0 at once so that it can be set again. commonTail is left out, so instants already
// waiting are kept.
void RecorderModule::onChangeForceTrigger() {
  if (forceTriggerParam->getInt() == 0) return;
  forceTriggerPending = true;
  forceTriggerParam->setWithoutCallback(0L);
}

void RecorderModule::onChangeHysteresis() {
  triggerSetting.updateHysteresis(hysteresisParam->getDouble());
  commonTail();
}

void RecorderModule::onChangeGridMode() {
  triggerSetting.gridMode = toInt32(gridModeParam->getInt());
  commonTail();
}

void RecorderModule::onChangeGridOperation() {
  triggerSetting.gridOperation = toInt32(gridOperationParam->getInt());
  commonTail();
}

void RecorderModule::onChangeGridCols() {
  if (gridColsParam->getInt() < 1) gridColsParam->setWithoutCallback(1L);
  // The check gets the full 64-bit value, ahead of the narrowing, so a number too large for 32
  // bits is judged as it was set and not as clamped.
  requireGridFits(*gridColsParam, triggerSetting.gridCols, gridColsParam->getInt(), triggerSetting.gridRows);
  triggerSetting.gridCols = toInt32(gridColsParam->getInt());
  commonTail();
}

void RecorderModule::onChangeGridRows() {
  if (gridRowsParam->getInt() < 1) gridRowsParam->setWithoutCallback(1L);
  // Rows are checked against the columns in force, and columns against the rows in force, so the
  // order of two sets matters when one grows while the other shrinks.
  requireGridFits(*gridRowsParam, triggerSetting.gridRows, gridRowsParam->getInt(), triggerSetting.gridCols);
  triggerSetting.gridRows = toInt32(gridRowsParam->getInt());
  commonTail();
}

void RecorderModule::onChangeGridRepetitions() {
  if (gridRepetitionsParam->getInt() < 1) gridRepetitionsParam->setWithoutCallback(1L);
  commonTail();
}

void RecorderModule::onChangeGridDirection() {
  triggerSetting.gridDirection = toInt32(gridDirectionParam->getInt());
  commonTail();
}

// For a trigger path on "dev100" and index 0 the result is "/dev100/trigger/0/lowpass". The
// iterator may be the end, so test it before use.
std::pair<std::string, CoreNodeTree::iterator> RecorderModule::getLowpassNode() {
  auto const device = extractDeviceFromPath(triggerSetting.nodePath);
  if (device.empty()) return {std::string(), recordingTree.end()};
  Pather pather("device", device);
  pather.arg("index", std::to_string(triggerSetting.getIndex()));
  auto path = pather.str("/$device$/trigger/$index$/lowpass");
  // The lookup has to precede the return, which moves the path out.
  auto const found = recordingTree.find(path);
  return {std::move(path), found};
}

// Counts finished triggers plus the filled share of the current grid. With 4 rows, rowIndex 2, one
// trigger done and a count of 5, this gives (0.5 + 1) / 5 = 0.3. An endless run has no total, so
// it reports the grid share alone, which stays 0 for a single row. Raising the count to at least 1
// avoids a division by zero.
double RecorderModule::doProgress() const {
  auto const rows = std::max<std::int32_t>(triggerSetting.gridRows, 1);
  double const rowPart = rows >= 2 ? static_cast<double>(rowIndex.load()) / rows : 0.0;
  if (endless) return rowPart;
  auto const count = static_cast<double>(std::max<std::int64_t>(triggerSetting.count, 1));
  return std::min(1.0, (rowPart + static_cast<double>(triggersDone.load())) / count);
}

void RecorderModule::resetState() {
  if (!deviceSerial.empty()) {
    // An execute waits for this reset. The echo's sync waits up to 60 s for a data server that stopped
    // answering; the read before it gives up after the request time-out (15 s), as the other modules' resets
    // do, and the execute fails with it. A refused start leaves the module as it was.
    readDeviceTimebase();
    refuseOtherClockBases();
  }
  // From here on the run starts afresh: the continuous schedule has to be planned again,
  // doProgress begins at 0, and grids and triggers left from the previous run are not continued.
  continuousScheduleValid = false;
  continuousFrameTime = 0;
  chunkCount = 0;
  chunkCountAtBufferEnd = 0;
  triggersDone = 0;
  rowIndex = 0;
  gridMetaData.clear();
  triggersByPath.clear();
  // Instants found before this start belong to the run before it.
  triggerTimes.clear();
  if (!deviceSerial.empty()) session().echoDevice(deviceSerial);
}

std::optional<std::shared_ptr<ModuleSigInfo>> RecorderModule::subscribeDetail(PathSignalPair const& pair,
                                                                                bool internal) {
  // The check comes before the base class subscribes, so a refused path is never added. While no
  // device or time base is known the path is let through, and resetState checks the subscriptions
  // once the module starts.
  if (!internal && !deviceSerial.empty() && hasTimebase()) {
    detail::refuseOtherClockBase(session(), name(), pair.path, deviceSerial, deviceTimebase);
  }
  return BasicCoreModule::subscribeDetail(pair, internal);
}

// Without a time base there is nothing to compare with, so nothing is refused.
void RecorderModule::refuseOtherClockBases() {
  if (!hasTimebase()) return;
  detail::refuseOtherClockBases(session(), name(), subscriptions, deviceSerial, deviceTimebase);
  // The trigger's instants are placed in the frames by the ticks of its path's device as well.
  if (!triggerSetting.is(TriggerType::continuous) && !triggerSetting.nodePath.empty()) {
    detail::refuseOtherClockBase(session(), name(), triggerSetting.nodePath, deviceSerial, deviceTimebase);
  }
}

// Needs a non-empty deviceSerial, as it becomes part of the node path; both callers test that
// first.
void RecorderModule::readDeviceTimebase() {
  deviceTimebase =
      session().getDouble(NodePath(Pather("device", deviceSerial).str("/$device$/system/properties/timebase")));
}

}  // namespace tolva

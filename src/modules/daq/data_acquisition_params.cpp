// The data acquisition module's parameters and their change handlers: the
// coupling of duration, delay, buffer sizing, refresh rate, grid columns and
// the spectrum settings.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <limits>

#include <fmt/format.h>

#include "base/errors/assertion.h"
#include "base/errors/exception.h"
#include "base/errors/try_and_catch.h"
#include "base/logging/log_record.h"
#include "base/paths/node_path.h"
#include "base/utils/path_utils.h"
#include "base/utils/pather.h"
#include "modules/daq/daq_arithmetic.h"
#include "modules/daq/data_acquisition_module.h"
#include "modules/fft/fft_window.h"
#include "modules/framework/grid_limits.h"
#include "nodes/poll_flags.h"
#include "session/client_session.h"

namespace tolva {

namespace {

// Binds the module's parameters to members and keeps settings that depend on each other
// consistent. The handlers correct values that do not go together, write the correction back to
// the parameter and in many cases end in a restart. Duration and refresh rate meet in
// onChangeDuration, which derives the length and number of the recording buffers and has the nodes
// and the ring resized to match. Grid rows and columns pass a fit check before they count as
// accepted. The tick conversions at the end rest on the time base that onChangeDevice reads, and
// give 0 while there is none.
constexpr long kDaqInt64Min = std::numeric_limits<long>::min();
constexpr long kDaqInt64Max = std::numeric_limits<long>::max();

ParamLimits<long> daqIntLimits(long min, long max) { return ParamLimits<long>{min, max}; }
ParamLimits<double> daqDoubleLimits(double min, double max) { return ParamLimits<double>{min, max}; }
// A quantity the trigger or the buffers cannot work with unless finite: refused at the set, not stored.
ParamLimits<double> daqFiniteLimits(double min, double max) {
  ParamLimits<double> limits{min, max};
  limits.refuseNonFinite = true;
  return limits;
}
// A time or level the trigger and the buffers cannot be planned with if it is NaN: refused at the set, so that
// the set itself fails and the value set before stays. The infinities are held at the finite range.
ParamLimits<double> daqNumberLimits(double min, double max) {
  ParamLimits<double> limits{min, max};
  // The message gets the path without its first character. The path must not be empty, or substr
  // throws.
  limits.refusal = [](double value, std::string const& path) { return nanNumberRefusal(value, path.substr(1)); };
  return limits;
}

// The most recording buffers a duration may take: each is a chunk of every recorded node and an entry of the
// ring, whatever the data, so a duration needing more is refused instead of allocated.
constexpr std::uint64_t kMaxBufferCount = std::uint64_t{1} << 18;

}  // namespace

// Members are initialised in the order the class declares them, and the list relies on it:
// bufferSize has its value before bufferDeadline is computed, bufferStartTime comes before the two
// times taken from it, and metaDataQueues exists before fftCalc receives it. Moving those
// declarations would break this.
DataAcquisitionModule::DataAcquisitionModule(threading::ExceptionCarrier& carrier, ClientSession& session,
                                             std::string const& baseDirectory, std::string const& factoryText)
    : BasicCoreModule("dataAcquisitionModule", carrier, session, baseDirectory, factoryText),
      bufferStartTime(steadyNow()),
      bufferDeadline(bufferStartTime + detail::bufferPeriod(bufferSize)),
      passTime(bufferStartTime),
      pollEvent(std::make_shared<QXEvent>()),
      rhvProcessor(session),
      fftCalc(detail::FFTCalc::makeShared(carrier, metaDataQueues)),
      saver_(std::make_unique<ModuleSave>(carrier, factoryText, *this, this->baseDirectory, "dataAcquisitionModule",
                                          "DAQ")) {
  resetEvent(*pollEvent);
  // Has to come before onChangeGridMode, which reads gridModeParam.
  makeParameters();
  // The initial grid mode through its handler: a set of the value the
  // parameter already holds changes nothing and would leave the trigger
  // setting without it.
  onChangeGridMode();
  setting.endless = endless;
}

// The three times come from one clock reading, so the deadline lies exactly one buffer period
// after the start.
void DataAcquisitionModule::restartClockedPeriods() {
  bufferStartTime = steadyNow();
  bufferDeadline = bufferStartTime + detail::bufferPeriod(bufferSize);
  passTime = bufferStartTime;
}

// The two stops have a try block each: an exception leaving a destructor ends the program, and one
// thrown by the worker's stop must not skip the stop of the module thread.
DataAcquisitionModule::~DataAcquisitionModule() {
  try {
    fftCalc->stop();
  } catch (...) {
    logException(logging::Severity::debug, std::current_exception(), "DataAcquisitionModule dtor");
  }
  // The module thread works on the members; it ends before they go.
  try {
    stop();
  } catch (...) {
    logException(logging::Severity::debug, std::current_exception(), "DataAcquisitionModule dtor");
  }
}

void DataAcquisitionModule::makeParameters() {
  using Self = DataAcquisitionModule;
  auto factory = paramFactory();
  // Takes the value type from the member itself, so that a long parameter can be bound to counters
  // of other integer types.
  auto cap = [](auto& member) {
    return std::make_unique<ModuleValueCapRef<std::remove_reference_t<decltype(member)>>>(member);
  };
  factory.makeParam<ModuleParamInt>(enableParam, "enable", daqIntLimits(0, 1), 0L, this, &Self::onChangeEnable);
  factory.makeParam<ModuleParamDouble>(bufferSizeParam, "buffersize", daqDoubleLimits(-DBL_MAX, DBL_MAX), 1.0,
                                       paramReadOnly);
  factory.makeParam<ModuleParamInt>(bufferCountParam, "buffercount", daqIntLimits(kDaqInt64Min, kDaqInt64Max), 2L,
                                    paramReadOnly);
  ParamLimits<double> refreshLimits = daqFiniteLimits(0.1, 200.0);
  // The limits are written into the texts: the framework hands the numbers over as text.
  refreshLimits.minText =
      "A refresh rate smaller than 0.1 Hz is not beneficial due to long refresh times. Will clamp refresh rate.";
  refreshLimits.maxText =
      "A refresh rate larger than 200.0 Hz is not beneficial due to large processing load. Will clamp refresh rate.";
  factory.makeParam<ModuleParamDouble>(refreshRateParam, "refreshrate", refreshLimits, 5.0, &refreshRate, this,
                                       &Self::onChangeRefreshRate);
  factory.makeParam<ModuleParamInt>(flagsParam, "flags", daqIntLimits(kDaqInt64Min, kDaqInt64Max), 8L, this,
                                    &Self::onChangeFlags);
  factory.makeParam<ModuleParamString>(deviceParam, "device", {}, std::string(), &deviceSerial, this,
                                       &Self::onChangeDevice);
  factory.makeParam<ModuleParamInt>(clearHistoryParam, "clearhistory", daqIntLimits(0, 1), 0L, &clearHistory);
  factory.makeParam<ModuleParamInt>(historyLengthParam, "historylength", daqIntLimits(0, 1000000), 100000L,
                                    &historyLength);
  // These receive the parameters that no handler writes back. The calls below overwrite them in
  // turn; the module reads the values through the bound members.
  std::shared_ptr<ModuleParamInt> intParam;
  std::shared_ptr<ModuleParamDouble> doubleParam;
  factory.makeParam<ModuleParamInt>(intParam, "endless", daqIntLimits(0, 1), 0L, &endless, this, &Self::onChangeEndless);
  factory.makeParam<ModuleParamInt>(triggeredParam, "triggered", daqIntLimits(0, 1), 0L, paramReadOnly);
  factory.makeParam<ModuleParamInt>(forceTriggerParam, "forcetrigger", daqIntLimits(0, 1), 0L, &forcetrigger, this,
                                    &Self::onChangeForceTrigger);
  factory.makeParam<ModuleParamInt>(intParam, "awgcontrol", daqIntLimits(0, 1), 0L, &awgcontrol);
  factory.makeParam<ModuleParamInt>(intParam, "preview", daqIntLimits(0, 1), 0L, &preview);
  factory.makeParam<ModuleParamInt>(intParam, "fft/absolute", daqIntLimits(0, 1), 0L, &fftAbsolute);
  // The range is open at the top because fftWindowRefusal decides which window types are taken.
  ParamLimits<long> fftWindowLimits = daqIntLimits(0, kDaqInt64Max);
  fftWindowLimits.refusal = &fftWindowRefusal;
  factory.makeParam<ModuleParamInt>(fftWindowParam, "fft/window", fftWindowLimits, 1L, this, &Self::onChangeFftWindow);
  factory.makeParam<ModuleParamInt>(intParam, "spectrum/enable", daqIntLimits(0, 1), 0L, &spectrumEnable, this,
                                    &Self::onChangeSpectrumEnable);
  factory.makeParam<ModuleParamDouble>(spectrumFrequencySpanParam, "spectrum/frequencyspan", daqFiniteLimits(0.1, 6e8),
                                       13000.0, &spectrumFrequencySpan, this, &Self::onChangeSpectrumFrequencySpan);
  factory.makeParam<ModuleParamInt>(spectrumAutoBandwidthParam, "spectrum/autobandwidth", daqIntLimits(0, 1), 0L,
                                    &spectrumAutoBandwidth, this, &Self::onChangeSpectrumAutoBandwidth);
  factory.makeParam<ModuleParamInt>(intParam, "spectrum/overlapped", daqIntLimits(0, 1), 1L, &spectrumOverlapped, this,
                                    &Self::onChangeSpectrumOverlapped);
  factory.makeParam<ModuleParamString>(triggerNodeParam, "triggernode", {}, std::string(), &setting.nodeSignal, this,
                                       &Self::restart);
  factory.makeParam<ModuleParamInt>(intParam, "type", ParamLimits<long>{0, 9, nullptr, nullptr, true}, 1L, &setting.type,
                                    this, &Self::restart);
  factory.makeParam<ModuleParamInt>(intParam, "edge", daqIntLimits(1, 3), 1L, &setting.edge);
  factory.doMakeParam<ModuleParamInt, long>(intParam, "count", daqIntLimits(1, kDaqInt64Max), 1L, cap(setting.count),
                                            std::function<void()>(), paramDefault);
  factory.makeParam<ModuleParamDouble>(levelParam, "level", daqNumberLimits(-DBL_MAX, DBL_MAX), 0.0, &setting.level);
  // Bound to a handler instead of to setting.hysteresis, because the value has to go through
  // updateHysteresis.
  factory.makeParam<ModuleParamDouble>(hysteresisParam, "hysteresis", daqFiniteLimits(-DBL_MAX, DBL_MAX), 0.0, this,
                                       &Self::onChangeTriggerHysteresis);
  factory.makeParam<ModuleParamInt>(findLevelParam, "findlevel", daqIntLimits(0, 1), 0L, &setting.findLevel);
  factory.doMakeParam<ModuleParamInt, long>(intParam, "holdoff/count", daqIntLimits(0, kDaqInt64Max), 0L,
                                            cap(setting.holdOffCount), std::function<void()>(), paramDefault);
  // An endless hold-off (inf, clamped) fires once; a NaN would be kept and read back, and act as none.
  ParamLimits<double> holdOffLimits = daqDoubleLimits(0, DBL_MAX);
  holdOffLimits.refusal = [](double value, std::string const& path) { return nanRefusal(value, path, 0, DBL_MAX); };
  factory.makeParam<ModuleParamDouble>(doubleParam, "holdoff/time", holdOffLimits, 0.2, &setting.holdOffTime);
  factory.makeParam<ModuleParamDouble>(delayParam, "delay", daqNumberLimits(-DBL_MAX, DBL_MAX), -0.001, &setting.delay,
                                       this, &Self::adaptDelayAndDuration);
  factory.makeParam<ModuleParamDouble>(durationParam, "duration", daqNumberLimits(0, DBL_MAX), 0.01, &setting.duration,
                                       this, &Self::onChangeDuration);
  factory.makeParam<ModuleParamDouble>(doubleParam, "bandwidth", daqFiniteLimits(0, DBL_MAX), 0.0, &setting.bandwidth);
  factory.makeParam<ModuleParamInt>(intParam, "bits", daqIntLimits(kDaqInt64Min, kDaqInt64Max), 1L, &setting.bits);
  factory.makeParam<ModuleParamInt>(intParam, "bitmask", daqIntLimits(kDaqInt64Min, kDaqInt64Max), 1L, &setting.bitMask);
  factory.makeParam<ModuleParamDouble>(doubleParam, "pulse/min", daqFiniteLimits(0, DBL_MAX), 0.0, &setting.pulseMin);
  factory.makeParam<ModuleParamDouble>(doubleParam, "pulse/max", daqFiniteLimits(0, DBL_MAX), 0.001, &setting.pulseMax);
  factory.makeParam<ModuleParamInt>(intParam, "eventcount/mode", daqIntLimits(kDaqInt64Min, kDaqInt64Max), 1L,
                                    &setting.eventCountMode);
  // Within the limits, the resampling has no mode 3.
  ParamLimits<long> gridModeLimits = daqIntLimits(1, 4);
  // An empty text accepts the value. Mode 3 lies inside the limits, so this refusal is what keeps
  // it from the assertion in onChangeGridMode.
  gridModeLimits.refusal = [](long value, std::string const& path) {
    return value == static_cast<long>(GridMode::lanczos)
               ? "Unknown value 3 of the module parameter " + path + ": it takes 1 (nearest), 2 (linear) or 4 (exact)."
               : std::string();
  };
  factory.makeParam<ModuleParamInt>(gridModeParam, "grid/mode", gridModeLimits, 4L, this, &Self::onChangeGridMode);
  factory.makeParam<ModuleParamInt>(gridColsParam, "grid/cols", daqIntLimits(1, 8388608), 512L, &setting.gridCols, this,
                                    &Self::onChangeGridCols);
  factory.makeParam<ModuleParamInt>(gridRowsParam, "grid/rows", daqIntLimits(1, 16381), 1L, &setting.gridRows, this,
                                    &Self::onChangeGridRows);
  factory.doMakeParam<Self, ModuleParamInt, long>(gridRepetitionsParam, "grid/repetitions", daqIntLimits(1, kDaqInt64Max),
                                                  1L, cap(gridRepetitions), this, &Self::onChangeGridRepetitions,
                                                  paramDefault);
  factory.makeParam<ModuleParamInt>(gridRowRepetitionParam, "grid/rowrepetition", daqIntLimits(0, 1), 0L,
                                    &setting.gridRowRepetition, this, &Self::onChangeGridWaterfall);
  factory.makeParam<ModuleParamInt>(gridDirectionParam, "grid/direction", daqIntLimits(0, 2), 0L, this,
                                    &Self::onChangeGridDirection);
  factory.makeParam<ModuleParamInt>(intParam, "grid/waterfall", daqIntLimits(0, 1), 0L, &gridWaterfall, this,
                                    &Self::onChangeGridWaterfall);
  factory.makeParam<ModuleParamInt>(intParam, "grid/overwrite", daqIntLimits(0, 1), 0L, &gridOverwrite);
}

// ---- handlers

void DataAcquisitionModule::onChangeEnable() {
  // run() looks at finished, not at enabled: true leaves it polling without recording, false lets
  // it record again.
  enabled = enableParam->getInt() != 0;
  if (!enabled) {
    finished.exchange(true);
    return;
  }
  finished.exchange(false);
  restart();
}

// The refresh period is the buffer length, so a new rate needs the same calculation as a new
// duration. A kept duration that no longer fits is shortened there instead of refused.
void DataAcquisitionModule::onChangeRefreshRate() { onChangeDuration(); }

void DataAcquisitionModule::onChangeFlags() {
  recordFlags = static_cast<std::uint32_t>(flagsParam->getInt());
  if ((recordFlags & ALIGN) != 0) {
    TOLVA_LOG(warning) << "Flag 'align' (" << std::uint32_t{ALIGN} << ") is not supported by " << name()
                       << " and will be ignored.";
  }
  if ((recordFlags & FILL) != 0) {
    TOLVA_LOG(warning) << "Flag 'fill' (" << std::uint32_t{FILL} << ") is not supported by " << name()
                       << " and will be ignored.";
  }
  // DETECT is forced on: the parameter is written back with that bit added and the caller's other
  // bits kept.
  if ((recordFlags & DETECT) == 0) flagsParam->set(static_cast<long>(flagsParam->getInt() | DETECT));
}

void DataAcquisitionModule::onChangeDevice() {
  // An empty serial keeps the family, type and time base of the device set before.
  if (deviceSerial.empty()) return;
  // Checked before the serial is looked up and put into a node path, so family, type and time base
  // are untouched when this throws.
  if (!isWellFormedDeviceSerial(deviceSerial)) {
    BOOST_THROW_EXCEPTION(QXAPIException("Device serial '" + deviceSerial + "' is ill formed"));
  }
  auto const type = deviceType(deviceSerial);
  deviceFamily = type.family();
  deviceType_ = type;
  auto const path = Pather("device", deviceSerial).str("/$device$/system/properties/timebase");
  // Seconds per tick, the factor between parameter times and device time. It is 0 until a device
  // has been read, and hasTimebase is then false.
  deviceTimebase = session().getDouble(NodePath(path));
}

void DataAcquisitionModule::onChangeEndless() { setting.endless = endless; }

// Works as a button: forceTriggerPending carries the request on, and the parameter falls back to
// 0. The flag is cleared before that set, so a run of this handler caused by it ends at the first
// line.
void DataAcquisitionModule::onChangeForceTrigger() {
  if (!forcetrigger) return;
  forceTriggerPending = true;
  forcetrigger = false;
  forceTriggerParam->set(0L);
}

void DataAcquisitionModule::onChangeFftWindow() {
  long const value = fftWindowParam->getInt();
  TOLVA_ASSERT(fftWindowTypeFault(value).empty(), "the window's limits refuse a window type no spectrum is made with");
  fftWindow = static_cast<FftWindowType>(value);
}

void DataAcquisitionModule::onChangeSpectrumEnable() {
  // The spectrum lowers the column limit. Both limits fit 32 bits, so the cast below keeps the
  // value.
  long const limit = spectrumEnable ? 8388608L : 1073741824L;
  if (setting.gridCols > limit) {
    setting.gridCols = static_cast<std::int32_t>(limit);
    gridColsParam->set(limit);
  }
  lastGridCols = setting.gridCols;
  if (spectrumEnable) restart();
}

void DataAcquisitionModule::onChangeSpectrumFrequencySpan() {
  // A refresh rate above the span is put to half the span: with a span of 2 Hz, 5 Hz becomes 1 Hz.
  if (refreshRate > spectrumFrequencySpan) {
    refreshRate = spectrumFrequencySpan * 0.5;
    refreshRateParam->set(refreshRate);
  }
  if (spectrumEnable) restart();
}

void DataAcquisitionModule::onChangeSpectrumAutoBandwidth() {
  // Remembered before the flag is cleared, or the restart below would not happen. The parameter is
  // a one-time request: autoBandwidth still sees the flag as it was set, then flag and parameter
  // return to 0.
  bool const wasSet = spectrumAutoBandwidth;
  autoBandwidth();
  spectrumAutoBandwidth = false;
  spectrumAutoBandwidthParam->set(0L);
  if (wasSet) restart();
}

void DataAcquisitionModule::onChangeSpectrumOverlapped() { scheduler.restartContinuous(); }

void DataAcquisitionModule::onChangeTriggerHysteresis() { setting.updateHysteresis(hysteresisParam->getDouble()); }

// Fits delay and duration into what the present buffers hold: one buffer less than their number,
// minus minBufferSize. With 2 buffers of 0.2 s the span is 0.1 s. It adds no buffers itself; a
// longer duration gets them in onChangeDuration, which calls this afterwards.
void DataAcquisitionModule::adaptDelayAndDuration() {
  double const span = static_cast<double>(bufferCount - 1) * bufferSize - minBufferSize;
  if (setting.delay < -span) {
    setting.delay = -span;
    delayParam->set(setting.delay);
  }
  if (setting.delay + setting.duration > span) {
    TOLVA_LOG(status) << "Readjustment of duration " << span << " " << (setting.delay + setting.duration);
    // The duration is cut if it exceeds the span by itself; the rest comes off the delay. With a
    // span of 0.1 s, a delay of 0.05 s and a duration of 0.08 s end as 0.02 s and 0.08 s.
    setting.duration = std::min(setting.duration, span);
    setting.delay = std::min(span - setting.duration, setting.delay);
    delayParam->set(setting.delay);
    durationParam->set(setting.duration);
  }
  lastDuration = setting.duration;
}

void DataAcquisitionModule::clampMinDuration() {
  // 512 columns at a time base of 1e-9 s need at least 5.12e-7 s. Before a device is set the time
  // base is 0, so the minimum is 0 and a duration within its limits stays as it is.
  double const minimum = setting.gridCols * deviceTimebase;
  if (setting.duration < minimum) {
    TOLVA_LOG(warning) << "Duration must not be smaller or equal to zero and must be at least the device time base "
                          "times the number of grid columns. Will change it to "
                       << minimum;
    setting.duration = minimum;
    durationParam->set(minimum);
  }
}

// One refresh period makes a buffer, and the number of buffers follows from delay, duration and a
// reserve. The order matters: first the buffer length, then the count that divides by it, then the
// fit of delay and duration to both.
void DataAcquisitionModule::onChangeDuration() {
  // A set of "duration" brings a new value; the refresh rate and the exact grid run this with the one kept.
  double const previous = lastDuration;
  bool const newDuration = setting.duration != previous;
  lastDuration = setting.duration;
  clampMinDuration();
  if (refreshRate > 0) {
    // 5 Hz gives buffers of 0.2 s; 200 Hz would give 0.005 s and is held at 0.1 s.
    bufferSize = std::max(minBufferSize, 1.0 / refreshRate);
    bufferSizeParam->set(bufferSize);
  }
  // A delay of -0.001 s, a duration of 1 s and the reserve of 0.1 s make 1.101 s, which is 5.505
  // buffers of 0.2 s and so 6. The result stays a double until it is checked, because a huge
  // duration would not fit an integer.
  double needed = std::ceil((std::fabs(setting.delay) + setting.duration + minBufferSize) / bufferSize);
  if (needed >= static_cast<double>(kMaxBufferCount)) {
    // Two buffers below the bound leave room for the rounding when the need is computed again.
    // With buffers of 0.2 s and a delay of -0.001 s the longest is 262142 * 0.2 - 0.001 - 0.1 =
    // 52428.299 s. A delay that is too long by itself gives 0 instead of a negative duration.
    double const longest = std::max(
        0.0, static_cast<double>(kMaxBufferCount - 2) * bufferSize - std::fabs(setting.delay) - minBufferSize);
    std::string const text =
        fmt::format("A duration of {} s needs more recording buffers than fit into memory: with buffers of {} s "
                    "(one refresh period) and a delay of {} s, at most {} s.",
                    setting.duration, bufferSize, setting.delay, longest);
    if (newDuration) {
      // Setting, lastDuration and parameter are back at the old duration before the throw, so a
      // refused set does not leave the new one behind.
      setting.duration = previous;
      lastDuration = previous;
      durationParam->set(previous);
      BOOST_THROW_EXCEPTION(QXAPIException(text));
    }
    // A shorter refresh period (or the exact grid's duration): the duration is shortened to fit.
    TOLVA_LOG(warning) << text << " The duration is shortened to it.";
    setting.duration = longest;
    lastDuration = longest;
    durationParam->set(longest);
    needed = std::ceil((std::fabs(setting.delay) + setting.duration + minBufferSize) / bufferSize);
  }
  // A very long delay can need too many buffers even with the duration at 0; the number is capped
  // here for that case.
  auto const n =
      needed >= static_cast<double>(kMaxBufferCount) ? kMaxBufferCount - 1 : static_cast<std::uint64_t>(needed);
  // One buffer more than needed, and at least 2: a need of 6 gives 7, a need of 1 gives 2.
  std::uint64_t const count = n < 2 ? 2 : n + 1;
  if (count != bufferCount) {
    bufferCount = count;
    bufferCountParam->set(static_cast<long>(count));
    onChangeBufferCount();
  }
  // Uses the new length and count: 7 buffers of 0.2 s give a span of 1.1 s, so a delay of -0.001 s
  // with a duration of 1 s stays unchanged.
  adaptDelayAndDuration();
  scheduler.restartContinuous();
  // Counted from the start of the running buffer, so a new period already applies to that one.
  bufferDeadline = bufferStartTime + detail::bufferPeriod(bufferSize);
  TOLVA_LOG(status) << "Updated the Data Acquisition Module buffer size automatically to " << bufferSize
                    << "s in order to match the requested recording time.";
}

void DataAcquisitionModule::onChangeBufferCount() {
  for (auto const& [path, node] : recordingTree) {
    if (node) node->resize(bufferCount);
  }
  // One entry less than there are buffers. bufferCount has to be at least 2, or the ring would be
  // empty and leave no entry to index.
  auto const size = static_cast<std::size_t>(bufferCount - 1);
  if (size < bufferRing.size()) {
    // The most recent entries, oldest first: those written last before the position.
    std::vector<std::uint64_t> kept(size);
    auto const old = bufferRing.size();
    // With 5 old entries, the position at 2 and 3 to keep, the indices are 4, 0 and 1. Adding old
    // before size is subtracted keeps the unsigned sum from wrapping.
    for (std::size_t i = 0; i < size; ++i) kept[i] = bufferRing[(bufferRingPos + old - size + i) % old];
    bufferRing = std::move(kept);
    bufferRingPos = 0;
  } else {
    bufferRing.resize(size, 1);
  }
  scheduler.restartContinuous();
}

void DataAcquisitionModule::onChangeGridMode() {
  auto const mode = static_cast<GridMode>(gridModeParam->getInt());
  TOLVA_ASSERT(mode != GridMode::lanczos, "the grid mode's limits refuse the mode the resampling does not have");
  // An interval found under another mode does not carry over: until a new one is known,
  // onChangeGridCols leaves the duration alone in the exact mode.
  if (mode != gridMode) exactIntervalKnown = false;
  gridMode = mode;
  setting.gridMode = static_cast<std::int32_t>(mode);
}

void DataAcquisitionModule::onChangeGridCols() {
  if (!setting.is(TriggerType::burst) && setting.gridCols < 2) {
    setting.gridCols = 2;
    gridColsParam->set(2L);
  }
  long const limit = spectrumEnable ? 8388608L : 1073741824L;
  if (setting.gridCols > limit) {
    setting.gridCols = static_cast<std::int32_t>(limit);
    gridColsParam->set(limit);
  }
  // While the check runs, lastGridCols still holds the size accepted before; it takes the new one
  // afterwards.
  requireGridFits(*gridColsParam, lastGridCols, setting.gridCols, setting.gridRows);
  lastGridCols = setting.gridCols;
  if (gridMode == GridMode::exact && exactIntervalKnown) {
    // One sample interval per column: 1000 ticks, 100 columns and a time base of 1e-9 s give a
    // duration of 1e-4 s.
    setting.duration = static_cast<double>(exactSampleInterval) * setting.gridCols * deviceTimebase;
    TOLVA_LOG(status) << "Updating duration to " << setting.duration << "s (" << exactSampleInterval << ")"
                      << " due to a column size change.";
    durationParam->set(setting.duration);
    lastDuration = setting.duration;
  } else if (gridMode != GridMode::exact) {
    clampMinDuration();
  }
  restart();
}

void DataAcquisitionModule::updateColSize() {
  bool frequencyDomain = false;
  for (auto const& [path, record] : subscriptions) {
    for (auto const& [name, signal] : record.signalTable) {
      if (signal.state == 0) continue;
      frequencyDomain = frequencyDomain || DataAcquisitionModuleSigInfo::get(signal.info).fft;
    }
  }
  if (!frequencyDomain) return;
  // Finds the largest power of two that fits, with 4 as the least: 1000 columns become 512, 512
  // stay, and 3 rise to 4.
  std::int64_t columns = 4;
  while (columns * 2 <= setting.gridCols) columns *= 2;
  if (columns != setting.gridCols) {
    setting.gridCols = static_cast<std::int32_t>(columns);
    gridColsParam->set(static_cast<long>(columns));
    lastGridCols = setting.gridCols;
    TOLVA_LOG(status) << "Found frequency domain signal. Will change column size to " << columns << ".";
  }
}

void DataAcquisitionModule::onChangeGridRows() {
  if (setting.gridRows < 1) {
    setting.gridRows = 1;
    gridRowsParam->set(1L);
  }
  requireGridFits(*gridRowsParam, lastGridRows, setting.gridRows, setting.gridCols);
  lastGridRows = setting.gridRows;
  restart();
}

void DataAcquisitionModule::onChangeGridRepetitions() {
  if (gridRepetitions == 0) {
    gridRepetitions = 1;
    gridRepetitionsParam->set(1L);
  }
  // gridRepetitions keeps the full number while the 32-bit copy stops at 2147483647, so 3000000000
  // repetitions do not turn negative there.
  setting.gridRepetitions = static_cast<std::int32_t>(std::min<std::uint64_t>(gridRepetitions, INT32_MAX));
}

// Handles both the waterfall and the row repetition parameter: while waterfall is on, switching
// row repetition off turns it on again.
void DataAcquisitionModule::onChangeGridWaterfall() {
  if (gridWaterfall && !setting.gridRowRepetition) {
    setting.gridRowRepetition = true;
    gridRowRepetitionParam->set(1L);
  }
  restart();
}

void DataAcquisitionModule::onChangeGridDirection() {
  // The limits take 0 ... 2, the directions' numbers.
  setting.gridDirection = static_cast<std::int32_t>(gridDirectionParam->getInt());
  gridDirection = static_cast<GridDirection>(setting.gridDirection);
}

// ---- tick conversions

bool DataAcquisitionModule::hasTimebase() const { return std::isfinite(deviceTimebase) && deviceTimebase > 0; }

std::uint64_t DataAcquisitionModule::toTicks(double seconds) const {
  if (!hasTimebase()) return 0;
  return secondsToTicks(seconds, deviceTimebase);
}

std::int64_t DataAcquisitionModule::toSignedTicks(double seconds) const {
  // A NaN would pass both range tests below and reach the integer cast, whose result would be
  // undefined.
  if (!hasTimebase() || std::isnan(seconds)) return 0;
  // Cuts toward zero on both sides: -0.6 s at a time base of 0.25 s is -2.4 ticks and becomes -2.
  double const ticks = std::trunc(seconds / deviceTimebase);
  // The largest double below 2^63. Values from there on, infinities included, saturate before the
  // cast, because converting a double outside the 64-bit range is undefined.
  constexpr double top = 9.2233720368547748e18;
  if (ticks >= top) return std::numeric_limits<std::int64_t>::max();
  if (ticks <= -top) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(ticks);
}

}  // namespace tolva

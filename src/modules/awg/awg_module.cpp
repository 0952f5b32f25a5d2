/*
 * Binds the module's parameters to their members and callbacks and runs the work they ask for.
 * Callbacks for the source string, the start flag and the ELF upload flag only record an action,
 * which run() carries out on a later step and then clears together with the flags. Device, index
 * and sequencer type go through selectDevice(), which fills the core lists in params that the
 * enable handling and the ELF file names index into. Values the module mirrors itself are written
 * with setWithoutCallback, so that they do not start the reaction meant for a user's change.
 */
#include "modules/awg/awg_module.h"

#include <algorithm>
#include <cfloat>
#include <cstring>
#include <filesystem>
#include <limits>

#include <boost/algorithm/string/case_conv.hpp>

#include "base/errors/exception.h"
#include "base/errors/try_and_catch.h"
#include "base/logging/log_record.h"
#include "session/client_session.h"

namespace tolva {

namespace {

// Writable parameters carry traits 1, which changes nothing in the framework.
constexpr ModuleParamTraits awgWritable = 1;
ParamLimits<long> const awgFullRange{};
ParamLimits<long> const awgFlag{0, 1};
// The members behind "sequencertype" and "mds/group" are 32 bits wide: a value beyond is clamped with the
// framework's warning, so that the parameter reads what the module uses (cut to its low bits, 2^32 was group 0).
ParamLimits<long> const awg32Bit{std::numeric_limits<std::int32_t>::min(), std::numeric_limits<std::int32_t>::max()};
ParamLimits<double> const awgProgressRange{-DBL_MAX, DBL_MAX};

}  // namespace

Pather pather(std::string const& device, std::uint64_t index) {
  Pather result;
  result.arg("device", device).arg("index", std::to_string(index));
  return result;
}

std::string getEnablePath(AwgPathPatterns const& patterns, std::string const& device, std::uint64_t index) {
  return pather(device, index).expand(patterns.enable);
}

std::string getElfProgressPath(AwgPathPatterns const& patterns, std::string const& device, std::uint64_t index) {
  return pather(device, index).expand(patterns.elfProgress);
}

AwgModule::AwgModule(threading::ExceptionCarrier& carrier, ClientSession& session, std::string const& directory,
                     std::string const& sessionName)
    : BasicCoreModule("awgModule", carrier, session, directory, sessionName),
      eventBuffer(std::make_unique<QXEvent>()) {
  std::memset(eventBuffer.get(), 0, sizeof(QXEvent));
  auto factory = paramFactory();
  // Has no callback: a new file name is only stored, and "compiler/start" is what begins a
  // compilation.
  factory.makeParam<ModuleParamString>(sourceFileParam, "compiler/sourcefile", {}, std::string(), &params.sourceFile,
                                       awgWritable);
  factory.makeParam<ModuleParamString>(sourceStringParam, "compiler/sourcestring", {}, std::string(),
                                       &params.sourceString, this, &AwgModule::onChangeSourceString, awgWritable);
  factory.makeParam<ModuleParamString>(waveformsParam, "compiler/waveforms", {}, std::string(), &params.waveforms,
                                       awgWritable);
  // The read-only parameters have no member bound to them; the module writes them itself as its
  // work proceeds.
  factory.makeParam<ModuleParamString>(statusStringParam, "compiler/statusstring", {}, std::string(), paramReadOnly);
  factory.makeParam<ModuleParamInt>(compilerStatusParam, "compiler/status", awgFullRange, -1L, paramReadOnly);
  factory.makeParam<ModuleParamInt>(compilerStartParam, "compiler/start", awgFlag, 0L, &params.compilerStart, this,
                                    &AwgModule::onChangeStart, awgWritable);
  // Starts at 1, so a successful compilation is followed by an upload unless the user turns this
  // off.
  factory.makeParam<ModuleParamInt>(compilerUploadParam, "compiler/upload", awgFlag, 1L, &params.upload,
                                    awgWritable);
  factory.makeParam<ModuleParamString>(deviceParam, "device", {}, std::string(), &params.device, this,
                                       &AwgModule::onChangeDevice, awgWritable);
  factory.makeParam<ModuleParamInt>(indexParam, "index", awgFullRange, 0L, &params.index, this,
                                    &AwgModule::onChangeDevice, awgWritable);
  factory.makeParam<ModuleParamInt>(sequencerTypeParam, "sequencertype", awg32Bit, 0L, &sequencerType, this,
                                    &AwgModule::onChangeDevice, awgWritable);
  factory.makeParam<ModuleParamString>(directoryParam, "directory", {}, baseDirectory, &baseDirectory, this,
                                       &AwgModule::onChangeDirectory, awgWritable);
  factory.makeParam<ModuleParamString>(elfFileParam, "elf/file", {}, std::string(), &params.elfFile, awgWritable);
  factory.makeParam<ModuleParamInt>(elfUploadParam, "elf/upload", awgFlag, 0L, &params.elfUpload, this,
                                    &AwgModule::onChangeElfUpload, awgWritable);
  factory.makeParam<ModuleParamInt>(elfStatusParam, "elf/status", awgFullRange, -1L, paramReadOnly);
  factory.makeParam<ModuleParamInt>(elfChecksumParam, "elf/checksum", awgFullRange, 0L, paramReadOnly);
  factory.makeParam<ModuleParamDouble>(progressParam, "progress", awgProgressRange, 0.0, paramReadOnly);
  factory.makeParam<ModuleParamInt>(mdsGroupParam, "mds/group", awg32Bit, 0L, &params.mdsGroup, awgWritable);
  factory.makeParam<ModuleParamInt>(awgEnableParam, "awg/enable", awgFlag, 0L, &awgEnable, this,
                                    &AwgModule::onChangeAwgEnable, awgWritable);
  // The order matters: clearing removes the cache directory itself, and makeDirectories() creates
  // it again.
  clearWaveformCache();
  makeDirectories();
}

AwgModule::~AwgModule() {
  // The thread works on the members below; it ends before they go.
  try {
    stop();
  } catch (...) {
    // An exception that left the destructor would terminate the process, so it is logged instead.
    logException(logging::Severity::debug, std::current_exception(), "AwgModule dtor");
  }
}

double AwgModule::doProgress() const { return progressParam->getDouble(); }

// Requests are handled first, so an action they record is carried out in the same pass. A pass
// without an action sleeps 10 ms to keep the loop from spinning. Start flags are reset after an
// action whether or not it succeeded.
void AwgModule::run() {
  handleExternalRequests();
  refreshAwgEnable();
  if (finished) return;
  switch (action) {
    case Action::none:
      sleepFor(std::chrono::milliseconds(10));
      return;
    case Action::compileAndUpload:
      if (compile() && params.upload) {
        // Publishes the compiler's result before the upload begins; otherwise it would be seen
        // only after the upload, when the flags are reset.
        pushCompilerStatus();
        uploadElf();
      }
      break;
    case Action::upload:
      uploadElf();
      break;
  }
  resetStartFlags();
  action = Action::none;
}

// Writes with set(), so the callbacks of these parameters have to ignore 0 and the empty string,
// as they do, or the reset would request new work. The status is written before "compiler/start"
// drops to 0, so a client waiting for that flag then reads the final status.
void AwgModule::resetStartFlags() {
  elfUploadParam->set(0L);
  sourceStringParam->set(std::string());
  compilerStatusParam->set(static_cast<long>(compilerStatus));
  compilerStartParam->set(0L);
}

void AwgModule::pushCompilerStatus() { compilerStatusParam->set(static_cast<long>(compilerStatus)); }

// The empty string is what resetStartFlags() writes after the work, so it must not start a
// compilation.
void AwgModule::onChangeSourceString() {
  if (params.sourceString.empty()) return;
  clearCompilerStatus("Compilation started");
  action = Action::compileAndUpload;
}

void AwgModule::onChangeStart() {
  if (!params.compilerStart) return;
  clearCompilerStatus("Compilation started");
  action = Action::compileAndUpload;
}

// There is a single pending action, so the latest request wins: an upload asked for before a
// pending compilation has begun replaces it. The status text starts empty here, so the first
// message of the upload has no line break before it.
void AwgModule::onChangeElfUpload() {
  if (!params.elfUpload) return;
  clearCompilerStatus("");
  action = Action::upload;
}

void AwgModule::onChangeDirectory() {
  clearWaveformCache();
  makeDirectories();
}

void AwgModule::onChangeDevice() {
  try {
    selectDevice();
  } catch (...) {
    // A target the server refuses (a serial it does not know, an index without an enable node) leaves the one in
    // use: the three parameters read it again and its device is selected anew, then the caller is told.
    auto const refused = std::current_exception();
    // Written without callbacks, as each of the three would otherwise enter onChangeDevice() again
    // with a half-restored target.
    deviceParam->setWithoutCallback(selected.device);
    indexParam->setWithoutCallback(static_cast<long>(selected.index));
    sequencerTypeParam->setWithoutCallback(static_cast<long>(selected.sequencerType));
    try {
      selectDevice();
    } catch (...) {
      // A second failure is only logged, so that the caller still gets the error of the target it
      // asked for.
      logException(logging::Severity::warning, std::current_exception(), "AWG module: the device in use");
    }
    std::rethrow_exception(refused);
  }
  // Reached only after a successful selection, which makes this the target to fall back to when a
  // later one is refused.
  selected = {params.device, params.index, sequencerType};
}

void AwgModule::selectDevice() {
  accessor.reset(session(), params.device, static_cast<AwgSequencerType>(sequencerType));
  if (accessor.hasDevice()) {
    auto const& patterns = accessor.get().properties().pathPatterns;
    // A core the device does not have is refused as the server refuses the subscription of its enable node;
    // the channel grouping narrows only an index the device has (to the last group of its cores).
    auto const requested = getEnablePath(patterns, params.device, params.index);
    // Drops the subscriptions of the former target, so that its events no longer arrive in
    // refreshAwgEnable().
    unsubscribeSignal("*", true);
    subscribeSignal(requested, true);
    // Sets params.enableIndex, which the path below needs. For one device with two cores and index
    // 1 it becomes 2, so the subscription moves from the node of index 1 to that of index 2; with
    // index 0 both paths agree and nothing is subscribed again.
    updateDevices(false);
    auto const path = getEnablePath(patterns, params.device, params.enableIndex);
    if (path != requested) {
      unsubscribeSignal("*", true);
      subscribeSignal(path, true);
    }
    // Read after subscribing, so a change that follows the reading still arrives as an event. The
    // callback is bypassed because it would write the value back to the instrument.
    awgEnableParam->setWithoutCallback(static_cast<long>(session().getInt(path)));
  }
  restart();
}

// `core` is a position in the core lists, not an index on the instrument: with coreIndices {3},
// core 0 gives the node of index 3. The serial comes from the core's own device, which in a group
// can differ from params.device.
std::string AwgModule::enablePathOfCore(std::size_t core) const {
  auto const& device = *params.coreDevices[core];
  return getEnablePath(device.properties().pathPatterns, device.toString(), params.coreIndices[core]);
}

// In a group of two or more devices the master is enabled last and disabled first, so it runs only
// while the others are enabled. With two cores and master 0, enabling sets core 1, waits 100 ms
// and then sets core 0; disabling clears core 0 and then core 1. Outside a group only the master's
// node is written.
void AwgModule::onChangeAwgEnable() {
  bool const usable = params.awgCoreCount != 0 && !params.coreDevices.empty() && !params.coreIndices.empty() &&
                      params.masterCore < params.coreDevices.size();
  // Fills the core lists if they cannot be indexed yet. Without a device this throws the
  // accessor's message, which tells the user which node to set.
  if (!usable && !updateDevices(false)) return;
  auto const master = static_cast<std::size_t>(params.masterCore);
  // A core needs an entry in both lists, so the shorter one bounds the loop.
  auto const cores = std::min(params.coreDevices.size(), params.coreIndices.size());
  bool const group = params.devices.size() >= 2;
  auto const others = [&](std::int64_t value) {
    for (std::size_t core = 0; core < cores; ++core) {
      if (core != master) session().setInt(enablePathOfCore(core), value);
    }
  };
  if (awgEnable) {
    if (group) {
      others(1);
      sleepFor(std::chrono::milliseconds(100));
    }
    session().syncSetInt(enablePathOfCore(master), 1);
  } else {
    session().syncSetInt(enablePathOfCore(master), 0);
    if (group) others(0);
  }
}

// Takes at most one event per pass, waiting up to 1 ms, and copies the enable state from it if it
// belongs to the node of the current target.
void AwgModule::refreshAwgEnable() {
  auto& event = *eventBuffer;
  // The buffer is reused between passes; cleared fields keep the previous event from being taken
  // for a new one when the poll brings nothing.
  event.valueType = 0;
  event.count = 0;
  session().pollData(event, std::chrono::milliseconds(1));
  if (event.valueType == 0 || event.count == 0 || !accessor.hasDevice()) return;
  // The path is a fixed-size array, so the search for its end is bounded by the array's size.
  std::string path(event.path, strnlen(event.path, sizeof(event.path)));
  // Both paths are lowered, because the server's spelling of a node may differ in case from the
  // pattern's.
  boost::algorithm::to_lower(path);
  auto const enablePath = boost::algorithm::to_lower_copy(
      getEnablePath(accessor.get().properties().pathPatterns, params.device, params.enableIndex));
  if (path != enablePath || event.valueType != QXVT_INTEGER_DATA_TS) return;
  // An event can carry several samples and the last one is the current state: with a count of 3,
  // element 2 is used.
  awgEnableParam->setWithoutCallback(static_cast<long>(event.value.integerDataTS[event.count - 1].value));
}

// The lists are emptied first because a device appends to them; a second call would otherwise list
// the same cores twice. With `report` set, the devices and cores found are added to the status
// text.
bool AwgModule::updateDevices(bool report) {
  params.coreDevices.clear();
  params.coreIndices.clear();
  params.masterCore = 0;
  if (!accessor.get().updateDevices(params, report)) return false;
  params.enableIndex = params.index;
  // One device with two cores numbers its enable nodes by single cores, so the index of the pair
  // is doubled: index 1 uses enable node 2.
  if (params.devices.size() == 1 && params.awgCoreCount == 2) params.enableIndex = 2 * params.index;
  if (report) {
    appendCompilerStatus("Detected " + std::to_string(params.devices.size()) + " devices with a total of " +
                         std::to_string(params.awgCoreCount) + " AWG cores.");
  }
  return true;
}

// Called when new work is requested, so that results of the previous run are gone before the
// action is carried out.
void AwgModule::clearCompilerStatus(std::string const& text) {
  params.statusText.str(std::string());
  // str() replaces only the text; clear() resets the stream's error flags, which would make later
  // output fail.
  params.statusText.clear();
  params.statusText << text;
  statusStringParam->setWithoutCallback(text);
  progressParam->setWithoutCallback(0.0);
  compilerStatus = detail::CompilerStatusIdle;
  compilerStatusParam->setWithoutCallback(static_cast<long>(compilerStatus));
}

void AwgModule::reportThreadFailure(std::string const& text) {
  // No thread is left to end a compile or an upload: a status that reads idle or in progress would be waited
  // on for ever (a later request is never served either), so it reads failed; one that reads a result keeps it.
  if (compilerStatusParam->getInt() == detail::CompilerStatusIdle) {
    compilerStatus = detail::CompilerStatusFailed;
    compilerStatusParam->setWithoutCallback(static_cast<long>(compilerStatus));
  }
  if (auto const elf = elfStatusParam->getInt(); elf == detail::ElfStatusIdle || elf == detail::ElfStatusInProgress) {
    elfStatusParam->setWithoutCallback(static_cast<long>(detail::ElfStatusFailed));
  }
  appendCompilerStatus("Error: " + text);
}

// The line break depends on the text shown so far: after an empty status "a" gives "a", and a
// following "b" gives "a" and "b" on two lines. The stream keeps the whole text, so the parameter
// is always set to all of it.
void AwgModule::appendCompilerStatus(std::string const& text) {
  if (!statusStringParam->getString().empty()) params.statusText << '\n';
  params.statusText << text;
  statusStringParam->setWithoutCallback(params.statusText.str());
}

std::filesystem::path AwgModule::awgBasePath() const { return std::filesystem::path(baseDirectory) / "awg"; }

// Serial and index in the name keep the files of different cores apart: serial "dev1", index 3 and
// ELF file "prog.elf" give "dev1_3_prog.elf". `core` must be a valid position in both core lists.
std::filesystem::path AwgModule::elfFilePath(std::size_t core) const {
  return awgBasePath() / "elf" /
         (params.coreDevices[core]->toString() + "_" + std::to_string(params.coreIndices[core]) + "_" +
          params.elfFile);
}

// Directories that exist already are left as they are. A failure is logged and ends the sequence,
// so the remaining directories are not attempted, but the module goes on.
void AwgModule::makeDirectories() const {
  auto const base = awgBasePath();
  try {
    std::filesystem::create_directories(base / "src");
    std::filesystem::create_directories(base / "waves" / ".cache");
    std::filesystem::create_directories(base / "elf");
  } catch (std::exception const& e) {
    TOLVA_LOG(error) << "Failed to create directory structure in AWG module data path " << base.string() << ": "
                     << e.what();
  }
}

// Clears each cache path once in the module's lifetime, so returning to an earlier directory keeps
// the waveforms cached there since.
void AwgModule::clearWaveformCache() {
  auto const cache = (awgBasePath() / "waves" / ".cache").string();
  if (clearedCacheDirs.count(cache) != 0) return;
  try {
    std::filesystem::remove_all(cache);
    // Recorded only after the removal succeeded, so a failed attempt is repeated the next time
    // this directory is chosen. A cache that does not exist counts as removed.
    clearedCacheDirs.insert(cache);
  } catch (std::exception const& e) {
    TOLVA_LOG(error) << "Failed to clear waveform cache: " << cache << ": " << e.what();
  }
}

}  // namespace tolva

/*
 * Runs the scope module's work: a pass of run() polls for node data, routes what arrives by path
 * to a result node and a processor, and then serves saves and waiting reads. Parameter changes end
 * up in settings_, which the processors share by reference, and changes to the kind of processing
 * call restart(). resetState() drops the processors but leaves the result nodes, so the history
 * carries over and new processors are built when data arrive again. In the other direction the
 * record count and the error flags pass through settings_ and are published at the start of a
 * later pass.
 */
#include "modules/scope/scope_module.h"

#include <cfloat>
#include <chrono>
#include <thread>
#include <utility>

#include <boost/algorithm/string/case_conv.hpp>

#include "base/errors/assertion.h"
#include "base/errors/try_and_catch.h"
#include "base/logging/log_record.h"
#include "base/utils/path_signal_pair.h"
#include "modules/fft/fft_window.h"
#include "session/client_commands.h"
#include "session/client_session.h"

namespace tolva {
namespace {

constexpr ModuleParamTraits scopeWritable = 1;
ParamLimits<long> const scopeIntRange{};
// The lower bound is -DBL_MAX because DBL_MIN is the smallest positive normal number and would
// shut out zero and negative values.
ParamLimits<double> const scopeDoubleRange{-DBL_MAX, DBL_MAX};

// A window the window factory cannot make would stop the module thread at the next shot: refused at the set.
ParamLimits<long> const fftWindowKinds{.refusal = &fftWindowRefusal};
// The number between the modes that names none.
constexpr long kModeWithoutProcessor = 2;
// Mode 2 has no scope processor: refused at the set, so that the set fails and the mode read back is the one in
// use. Other unknown modes are put back without a word.
ParamLimits<long> const scopeModes{.refusal = [](long value, std::string const&) {
  return value == kModeWithoutProcessor ? std::string("Unsupported scope module mode.") : std::string();
}};

}  // namespace

ScopeModule::ScopeModule(threading::ExceptionCarrier& carrier, ClientSession& session, std::string const& directory,
                         std::string const& sessionName)
    : BasicCoreModule("scopeModule", carrier, session, directory, sessionName),
      timeTracker_(std::make_shared<TimeTracker>()) {
  saver_ = std::make_unique<ModuleSave>(carrier, factoryText, *this, baseDirectory, "scopeModule", "scope");
  auto factory = paramFactory();
  auto& p = params_;
  auto& s = settings_;
  // A new history length needs no restart: makeNewChunk() reads the setting whenever it adds a
  // record, so the length takes hold with the next one.
  factory.makeParam<ModuleParamInt>(p.historyLength, "historylength", scopeIntRange, 100L, &s.historyLength,
                                    scopeWritable);
  factory.makeParam<ModuleParamInt>(p.clearHistory, "clearhistory", scopeIntRange, 0L, &s.clearHistory, this,
                                    &ScopeModule::onChangeClearHistory, scopeWritable);
  // These two are read-only to clients; run() fills them from settings_.
  factory.makeParam<ModuleParamInt>(p.records, "records", scopeIntRange, 0L, paramReadOnly);
  factory.makeParam<ModuleParamInt>(p.error, "error", scopeIntRange, 0L, paramReadOnly);
  // The cast gives the object pointer the same class as the member function pointer that follows
  // it.
  factory.makeParam<ModuleParamDouble>(p.externalScaling, "externalscaling", scopeDoubleRange, 1.0,
                                       &s.externalScaling, static_cast<BasicCoreModule*>(this),
                                       &BasicCoreModule::restart, scopeWritable);
  // No settings pointer is passed here, nor for the resampling mode and the FFT window: their
  // change operations check the number first, so a refused one never reaches settings_.
  factory.makeParam<ModuleParamInt>(p.mode, "mode", scopeModes, 1L, this, &ScopeModule::onChangeMode, scopeWritable);
  factory.makeParam<ModuleParamInt>(p.lastReplace, "lastreplace", scopeIntRange, 0L, &s.lastReplace,
                                    static_cast<BasicCoreModule*>(this), &BasicCoreModule::restart, scopeWritable);
  factory.makeParam<ModuleParamInt>(p.averagerWeight, "averager/weight", scopeIntRange, 10L, &s.averagerWeight,
                                    static_cast<BasicCoreModule*>(this), &BasicCoreModule::restart, scopeWritable);
  factory.makeParam<ModuleParamInt>(p.averagerRestart, "averager/restart", scopeIntRange, 0L, &s.averagerRestart,
                                    scopeWritable);
  factory.makeParam<ModuleParamInt>(p.resamplingMode, "averager/resamplingmode", scopeIntRange, 0L, this,
                                    &ScopeModule::onChangeAveragerResamplingMode, scopeWritable);
  factory.makeParam<ModuleParamInt>(p.fftWindow, "fft/window", fftWindowKinds, 0L, this,
                                    &ScopeModule::onChangeFftWindow, scopeWritable);
  factory.makeParam<ModuleParamInt>(p.fftPower, "fft/power", scopeIntRange, 0L, &s.fftPower,
                                    static_cast<BasicCoreModule*>(this), &BasicCoreModule::restart, scopeWritable);
  factory.makeParam<ModuleParamInt>(p.fftSpectralDensity, "fft/spectraldensity", scopeIntRange, 0L,
                                    &s.fftSpectralDensity, static_cast<BasicCoreModule*>(this),
                                    &BasicCoreModule::restart, scopeWritable);
}

ScopeModule::~ScopeModule() {
  // The thread works on the members below; it ends before they go.
  try {
    stop();
  } catch (...) {
    // A destructor is noexcept by default, so an exception leaving it would end the process; it is
    // logged instead.
    logException(logging::Severity::debug, std::current_exception(), "ScopeModule dtor");
  }
}

void ScopeModule::requestStop() {
  // The stop is noted before the wake-up; a reader woken earlier could look, find no stop and go
  // on waiting.
  BasicCoreModule::requestStop();
  // A reader waiting for the thread looks at the stop.
  readLock_.wake();
}

void ScopeModule::pre() {
  BasicCoreModule::pre();
  saver_->addStart(*this);
}

void ScopeModule::onChangeClearHistory() {
  // The return to 0 below goes through set(), not setWithoutCallback(), so this operation can be
  // entered again; with the setting at 0 it ends here.
  if (!settings_.clearHistory) return;
  restart();
  params_.clearHistory->set(0L);
}

namespace {

// Takes a new value of a setting whose parameter has no member: values outside
// 0 .. top are refused silently, the parameter then reads the previous value.
// True when the setting changed.
template <class Setting>
bool takeOption(ModuleParamInt& param, Setting& setting, unsigned long top) {
  long const value = param.getInt();
  // The cast folds the test for negative values into the upper bound: -1 becomes the largest
  // unsigned long and is refused just as 4 is for a top of 3.
  if (static_cast<unsigned long>(value) > top) {
    // Put back without the callback, since the refusal would otherwise run the change operation
    // once more.
    param.setWithoutCallback(static_cast<long>(setting));
    return false;
  }
  auto const previous = setting;
  setting = static_cast<Setting>(value);
  // Setting the present value again reports no change, which spares the caller a restart.
  return setting != previous;
}

}  // namespace

void ScopeModule::onChangeMode() {
  // takeOption() checks just the range 0 .. 3 and would let 2 through, so this relies on the
  // parameter's limits having refused it.
  TOLVA_ASSERT(params_.mode->getInt() != kModeWithoutProcessor,
               "the mode's limits refuse the mode without a scope processor");
  if (takeOption(*params_.mode, settings_.mode, static_cast<unsigned long>(ScopeMode::fft))) restart();
}

void ScopeModule::onChangeAveragerResamplingMode() {
  if (takeOption(*params_.resamplingMode, settings_.resamplingMode, 1)) restart();
}

void ScopeModule::onChangeFftWindow() {
  if (takeOption(*params_.fftWindow, settings_.fftWindow, 18)) restart();
}

void ScopeModule::run() {
  // The clock is brought up to date before any processing, because the processors' timestamp timer
  // runs on this tracker.
  timeTracker_->updateTime();
  handleExternalRequests();
  // updateProgress() notes a new count near the end of a pass, so it reaches the parameter one
  // pass later.
  if (settings_.recordsChanged) {
    settings_.recordsChanged = false;
    params_.records->set(static_cast<long>(settings_.records));
  }
  if (settings_.errorChanged) {
    settings_.errorChanged = false;
    params_.error->forceSet(static_cast<long>(settings_.error));
  }
  PollNodeData poll(std::chrono::milliseconds(20));
  session().execute(poll);
  auto data = poll.result();
  // The lower-case copy serves the subscription lookup alone; the processing below uses the path
  // as it was delivered. A poll without data reports false.
  if (!finished) noteSourceData(data && isCallerSubscribed(boost::algorithm::to_lower_copy(data->path())));
  // Once the module has finished, polled data are dropped, but the steps below still run, so
  // results can still be saved and read.
  if (!data) {
    idleFor(std::chrono::milliseconds(20));
  } else if (!finished) {
    processNodeData(*data);
  }
  updateProgress();
  // Saving comes before the reads are served, because a read can move records out of results_.
  saver_->handleSaving(results_, LazyDeviceType(deviceType_));
  readLock_.serve([this](detail::ObserverPtr<CoreNodeTree> const& observer) { transferDataTo(observer); });
}

// Progress is the plain mean over the processors, so 0.5 and 1.0 give 0.75, while the record count
// is the largest one, so 3 and 7 give 7. Without processors both are 0, which also avoids a
// division by zero.
void ScopeModule::updateProgress() {
  std::int64_t count = 0;
  if (processors_.empty()) {
    progress_ = 0.0;
  } else {
    double sum = 0.0;
    for (auto const& [path, processor] : processors_) {
      sum += processor->progress();
      count = std::max<std::int64_t>(count, static_cast<std::int64_t>(processor->numRecords()));
    }
    progress_ = sum / static_cast<double>(processors_.size());
  }
  if (count != settings_.records) {
    settings_.records = count;
    settings_.recordsChanged = true;
  }
}

void ScopeModule::processNodeData(NodeData& data) {
  auto target = findTargetNode(data.path());
  if (!target) return;
  // A node without records counts as timestamp 0, since it has no last chunk to ask.
  auto lastOf = [&target] { return target->empty() ? 0 : target->getLastDataChunk().continuousTime.lastTimestamp; };
  auto const before = lastOf();
  if (findNodeDataProcessor(data.path(), target).process(data)) {
    // The restart request goes back to 0 once process() returns true; a client sets it anew for
    // another restart.
    params_.averagerRestart->set(0L);
    auto const after = lastOf();
    // Stored only when this data moved the node's newest timestamp. With several nodes the value
    // is that of the node that changed last, not the largest of them.
    if (after != before) lastTimestamp_ = after;
  }
}

// Makes the node at the first data of a path and returns the same one from then on, also after a
// restart. The result is null when the entry holds another type; processNodeData() then drops the
// data.
std::shared_ptr<QxData<CoreScopeWave>> ScopeModule::findTargetNode(std::string const& path) {
  auto found = results_.find(path);
  if (found == results_.end()) {
    auto node = std::make_shared<QxData<CoreScopeWave>>(true);
    node->setTimeBase(session().getTimeBase(path));
    node->setChunked(true);
    node->setName(path);
    found = results_.insert({path, node}).first;
  }
  return std::dynamic_pointer_cast<QxData<CoreScopeWave>>(found->second);
}

detail::NodeDataProcessor& ScopeModule::findNodeDataProcessor(std::string const& path,
                                                              std::shared_ptr<QxData<CoreScopeWave>> const& target) {
  // Built on demand: after resetState() the next data of the path make a new processor, which goes
  // on filling the node that already exists.
  auto found = processors_.find(path);
  if (found == processors_.end()) {
    auto processor = std::make_unique<detail::NodeDataProcessor>(target, settings_, deviceTimestamps_,
                                                                 session().apiLevel(), timeTracker_,
                                                                 chunkNameGenerator, target->getTimeBase());
    found = processors_.emplace(path, std::move(processor)).first;
  }
  return *found->second;
}

void ScopeModule::transferDataTo(detail::ObserverPtr<CoreNodeTree> const& observer) {
  // Saving has to precede the hand-over, which can leave results_ without the records that were to
  // be saved.
  saver_->handleSaveOnRead(results_, LazyDeviceType(deviceType_));
  if (!observer) BOOST_THROW_EXCEPTION(Exception("Attempt to use uninitialized ObserverPtr"));
  handOverRecords(results_, *observer, finished, settings_.lastReplace);
}

void ScopeModule::readSpecifics(CoreNodeTree& tree) {
  // Reads use the same transfer as the readers that run() serves, so the save-on-read step comes
  // first on both routes.
  readResults(*this, readLock_, tree,
              [this](detail::ObserverPtr<CoreNodeTree> const& observer) { transferDataTo(observer); });
}

std::optional<std::shared_ptr<ModuleSigInfo>> ScopeModule::subscribeDetail(PathSignalPair const& pair,
                                                                           bool internal) {
  auto const level = session().apiLevel();
  // Internal subscriptions skip this block; without that, the time node subscribed here could ask
  // for itself again.
  if (!internal && (level == QX_API_VERSION_0 || level == QX_API_VERSION_1)) {
    auto const device = extractDeviceFromPath(pair.path);
    deviceType_ = BasicCoreModule::deviceType(device);
    std::string const timePath = "/" + device + "/status/time";
    subscribeSignal(timePath, true);
    // The key is the bare device name: for /dev1/status/time it is dev1.
    deviceTimestamps_[device] = static_cast<std::uint64_t>(session().getInt(NodePath(timePath)));
  }
  // This is an optional that holds a null pointer, which differs from std::nullopt.
  return std::shared_ptr<ModuleSigInfo>();
}

void ScopeModule::resetState() {
  processors_.clear();
  if (settings_.clearHistory) {
    // The nodes are emptied, not erased, so they keep their name and time base.
    for (auto const& [path, node] : results_) node->resize(0);
    settings_.clearHistory = false;
  }
  progress_ = 0.0;
}

std::optional<DeviceType> ScopeModule::savedNodesDeviceType(DeviceType const&) { return deviceType_; }

}  // namespace tolva

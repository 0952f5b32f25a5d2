/*
 * Runs the zoom FFT as a module: it polls demodulator samples, feeds one accumulator per
 * subscribed demodulator and collects the spectra in a result tree. Subscribing only marks a
 * demodulator index; resetState() then builds the accumulators from the parameters and the
 * device's current filter settings. Each pass of run() handles at most one event, as samples or as
 * a changed setting, and then serves saving and a waiting reader. The reader's thread gets its
 * results through a handover guarded by transferMutex: readSpecifics() raises a request,
 * serveReader() fills readTree_ and wakes it.
 */
#include "modules/zoomfft/zoom_fft_module.h"

#include <boost/algorithm/string.hpp>
#include <cfloat>
#include <chrono>
#include <cmath>
#include <cstring>
#include <regex>
#include <string>
#include <vector>

#include "base/errors/try_and_catch.h"
#include "base/logging/log_record.h"
#include "base/utils/never_destroyed.h"
#include "base/utils/path_signal_pair.h"
#include "base/utils/path_utils.h"
#include "nodes/core_node_tree.h"
#include "nodes/event/event_access.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_result_waves.h"
#include "nodes/samples/core_samples.h"
#include "session/client_session.h"

namespace tolva {
namespace {

constexpr ModuleParamTraits zoomWritable = 1;
ParamLimits<long> const zoomIntRange{};
ParamLimits<double> const zoomDoubleRange{-DBL_MAX, DBL_MAX};
// The change handler clamps the overlap to 0 .. 0.99; a NaN, which no clamp mends, would keep every spectrum
// from ever filling.
constexpr double kMaxOverlap = 0.99;
std::string refuseNanOverlap(double value, std::string const& path) {
  return nanRefusal(value, path, 0.0, kMaxOverlap);
}
ParamLimits<double> const overlapRange{.min = -DBL_MAX, .max = DBL_MAX, .refusal = &refuseNanOverlap};
// A window or a mode no spectrum can be made with would end the module thread at its first spectrum: refused at
// the set, the parameter keeps its value.
ParamLimits<long> const zoomWindowKinds{.refusal = &fftWindowRefusal};
// 0 to 4 are the numbers of detail::ZoomFftMode, so a new mode there needs a new maximum here.
ParamLimits<long> const zoomModes{.min = 0, .max = 4, .refuseOutside = true};

// Group 1 is the demodulator's path with its closing slash, group 2 the index. The pattern is tied
// to the end of the path only, and ignores case.
std::regex const& demodPattern() {
  static std::regex const& pattern =
      neverDestroyed<std::regex>(R"((\/dev[0-9]+\/demods\/([0-9]+)\/)sample$)", std::regex::icase);
  return pattern;
}

// The demodulator index of a sample path, when it is one.
std::optional<std::uint64_t> demodIndexOf(std::string const& path) {
  std::smatch match;
  if (!std::regex_search(path, match, demodPattern())) return std::nullopt;
  try {
    return std::stoull(match[2].str());
  } catch (std::exception const&) {
    // stoull throws for more digits than 64 bits can hold; such a path counts as no demodulator
    // path.
    return std::nullopt;
  }
}

std::string demodPath(std::string const& device, std::uint64_t index, char const* leaf) {
  return "/" + device + "/demods/" + std::to_string(index) + "/" + leaf;
}

}  // namespace

ZoomFFTModule::ZoomFFTModule(threading::ExceptionCarrier& carrier, ClientSession& session,
                             std::string const& directory, std::string const& sessionName)
    : BasicCoreModule("zoomFFT", carrier, session, directory, sessionName), event_(std::make_unique<QXEvent>()) {
  // Clears only the fields in front of the payload; run() resets the type and count before every
  // poll.
  std::memset(event_.get(), 0, offsetof(QXEvent, data));
  saver_ = std::make_unique<ModuleSave>(carrier, factoryText, *this, baseDirectory, "zoomFFT", "zoomFFT");
  auto factory = paramFactory();
  BasicCoreModule* base = this;
  factory.makeParam<ModuleParamString>(deviceParam_, "device", ParamLimits<std::string>{}, std::string(), &device_,
                                       this, &ZoomFFTModule::onChangeDevice, zoomWritable);
  factory.makeParam<ModuleParamInt>(bitParam_, "bit", zoomIntRange, 15L, &bit_, base, &BasicCoreModule::restart,
                                    zoomWritable);
  factory.makeParam<ModuleParamDouble>(overlapParam_, "overlap", overlapRange, 0.0, &overlap_, this,
                                       &ZoomFFTModule::onChangeOverlap, zoomWritable);
  factory.makeParam<ModuleParamInt>(modeParam_, "mode", zoomModes, 0L, &mode_, base, &BasicCoreModule::restart,
                                    zoomWritable);
  // This parameter and "endless" have no change handler: publish() reads them at each full
  // spectrum, so a change takes effect without losing collected samples.
  factory.makeParam<ModuleParamInt>(loopCountParam_, "loopcount", zoomIntRange, 1L, &loopCount_, zoomWritable);
  factory.makeParam<ModuleParamInt>(endlessParam_, "endless", zoomIntRange, 0L, &endless_, zoomWritable);
  factory.makeParam<ModuleParamInt>(absoluteParam_, "absolute", zoomIntRange, 0L, &absolute_, base,
                                    &BasicCoreModule::restart, zoomWritable);
  factory.makeParam<ModuleParamDouble>(settlingTimeParam_, "settling/time", zoomDoubleRange, 0.0, &settlingTime_,
                                       base, &BasicCoreModule::restart, zoomWritable);
  factory.makeParam<ModuleParamDouble>(settlingTcParam_, "settling/tc", zoomDoubleRange, 0.0, &settlingTc_, base,
                                       &BasicCoreModule::restart, zoomWritable);
  factory.makeParam<ModuleParamInt>(windowParam_, "window", zoomWindowKinds, 1L, &window_, base,
                                    &BasicCoreModule::restart, zoomWritable);
}

ZoomFFTModule::~ZoomFFTModule() {
  try {
    // Stopped here, while the members that run() works on still exist; an exception must not leave
    // a destructor.
    stop();
  } catch (...) {
    logException(logging::Severity::debug, std::current_exception(), "ZoomFFTModule dtor");
  }
}

// Passing through the mutex after the stop is requested closes a gap: a reader in readSpecifics()
// either sees the stop when it tests for it or is already waiting when the notification comes.
// Without it the wake-up could fall between its test and its wait.
void ZoomFFTModule::requestStop() {
  BasicCoreModule::requestStop();
  { std::lock_guard lock(transferMutex); }
  transferCondition.notify_all();
}

void ZoomFFTModule::pre() {
  BasicCoreModule::pre();
  saver_->addStart(*this);
}

void ZoomFFTModule::onChangeDevice() {
  if (!device_.empty()) {
    // The tick period has to be known before restart(), as resetState() hands it to the new
    // accumulators.
    tickPeriod_ = session().getTimeBase("/" + device_ + "/");
    deviceType_ = BasicCoreModule::deviceType(device_);
  } else {
    TOLVA_LOG(warning) << "No device available. Will use default value.";
  }
  restart();
}

void ZoomFFTModule::onChangeOverlap() {
  if (overlap_ < 0.0) overlapParam_->set(0.0);
  if (overlap_ > kMaxOverlap) overlapParam_->set(kMaxOverlap);
  restart();
}

void ZoomFFTModule::subscribePrepare() {
  try {
    session().sync();
  } catch (QXAPIException const&) {
    // A failed sync is only logged, and the subscription goes ahead.
    TOLVA_LOG(warning) << "Flush command failed.";
  }
}

std::optional<std::shared_ptr<ModuleSigInfo>> ZoomFFTModule::subscribeDetail(PathSignalPair const& pair,
                                                                             bool internal) {
  // Internal subscriptions, such as the two made below, need no demodulator record.
  if (internal) return std::shared_ptr<ModuleSigInfo>();
  auto const device = extractDeviceFromPath(pair.path);
  std::smatch match;
  if (std::regex_search(pair.path, match, demodPattern())) {
    TOLVA_LOG(status) << "what1: " << match[1].str() << ", what2: " << match[2].str();
    // The limit bounds the resize: demods_ is indexed by the demodulator number, so a huge number
    // in a path would otherwise ask for a huge vector.
    if (auto const index = demodIndexOf(pair.path); index && *index < 1024) {
      if (demods_.size() <= *index) demods_.resize(*index + 1);
      demods_[*index].subscribed = true;
      // Filter order and time constant are followed so that handleSetting() learns of changes
      // while the module runs.
      subscribeSignal(demodPath(device, *index, "order"), true);
      subscribeSignal(demodPath(device, *index, "timeconstant"), true);
    }
  }
  return std::shared_ptr<ModuleSigInfo>();
}

void ZoomFFTModule::unsubscribeDetail(PathSignalPair const& pair, std::shared_ptr<ModuleSigInfo> const&,
                                      bool internal) {
  if (internal || isBlanketWildcard(pair.path)) return;
  auto const device = extractDeviceFromPath(pair.path);
  auto const index = demodIndexOf(pair.path);
  if (!index) return;
  // Only the mark is cleared; the accumulator stays until resetState() rebuilds the map.
  if (*index < demods_.size()) demods_[*index].subscribed = false;
  unsubscribeSignal(demodPath(device, *index, "order"), true);
  unsubscribeSignal(demodPath(device, *index, "timeconstant"), true);
}

void ZoomFFTModule::resetState() {
  progress_ = 0.0;
  accumulators_.clear();
  if (!device_.empty()) {
    for (std::uint64_t index = 0; index < demods_.size(); ++index) {
      auto& record = demods_[index];
      if (!record.subscribed) continue;
      // Read directly because the subscriptions report changes to come, while the accumulator
      // needs the present values from its first spectrum on.
      record.timeConstant = session().getDouble(NodePath(demodPath(device_, index, "timeconstant")));
      record.order = static_cast<std::uint64_t>(session().getInt(NodePath(demodPath(device_, index, "order"))));
      // The key is the full sample path, which run() and handleSamples() compare with the event's
      // lower-case path.
      accumulators_.emplace(demodPath(device_, index, "sample"),
                            std::make_shared<detail::BinaryFFT>(bit_, mode_, absolute_, overlap_, index,
                                                                record.timeConstant, record.order, tickPeriod_,
                                                                static_cast<FftWindowType>(window_)));
      TOLVA_LOG(debug) << "Will execute zoomFFT on following demodulator " << index;
    }
    demodPrefix_ = "/" + device_ + "/demods";
  }
  results_.clear();
  fullSpectra_ = 0;
  vectorSource_.clear();
}

void ZoomFFTModule::run() {
  handleExternalRequests();
  if (finished || device_.empty()) {
    if (!finished) {
      waitNotice.nothingToMeasure("The " + name() + " has nothing to measure: the parameter \"device\" is empty. " +
                                  "It goes on waiting.");
    }
    sleepFor(std::chrono::milliseconds(10));
  } else {
    // Cleared before the poll so that a poll without data cannot be mistaken for the previous
    // event.
    event_->valueType = 0;
    event_->count = 0;
    // Waits at most 500 ms, which also bounds how long a reader's request lies before
    // serveReader() sees it.
    session().pollData(*event_, std::chrono::milliseconds(500));
    bool const carries = event_->valueType != 0 && event_->count != 0;
    std::string const path = carries ? getPathLower(*event_) : std::string();
    bool const subscribed = carries && accumulators_.contains(path);
    bool const came = subscribed && event_->valueType == QXVT_DEMOD_SAMPLE;
    if (came) {
      vectorSource_.clear();
    } else if (subscribed && event_->valueType == QXVT_RHV_DEMODULATOR_VECTOR_DATA) {
      // Remembered across passes, so the notice stays through empty polls until plain demodulator
      // samples come or the state is reset.
      vectorSource_ = path;
    }
    if (vectorSource_.empty()) {
      noteSourceData(came);
    } else {
      waitNotice.nothingToMeasure(
          "The " + name() + " makes no spectrum of " + vectorSource_ +
          ": its samples come as demodulator vector records, which it does not take. It goes on waiting.");
    }
    if (carries) {
      if (event_->valueType == QXVT_DEMOD_SAMPLE) {
        handleSamples(path);
      } else {
        handleSetting(path);
      }
    } else {
      sleepFor(std::chrono::milliseconds(1));
    }
  }
  // Saving and the reader are served in every pass, also when the module is finished or has no
  // device.
  saver_->handleSaving(results_, LazyDeviceType(deviceType_));
  serveReader();
}

void ZoomFFTModule::handleSamples(std::string const& path) {
  auto found = accumulators_.find(path);
  if (found == accumulators_.end()) return;
  auto& accumulator = *found->second;
  accumulator.appendData(*event_);
  // One event gives at most one spectrum, however many samples it carries.
  if (!accumulator.spectrumDue()) return;
  accumulator.doFFT();
  publish(path, accumulator);
}

void ZoomFFTModule::handleSetting(std::string const& path) {
  if (demodPrefix_.empty() || path.rfind(demodPrefix_, 0) != 0) return;
  std::vector<std::string> parts;
  // The leading slash yields an empty first part: "/dev1/demods/0/order" splits into "", "dev1",
  // "demods", "0" and "order", hence five parts, with the index at 3 and the setting at 4.
  boost::split(parts, path, boost::is_any_of("/"), boost::token_compress_on);
  if (parts.size() != 5) return;
  auto found = accumulators_.find(demodPrefix_ + "/" + parts[3] + "/sample");
  if (found == accumulators_.end()) return;
  auto const& leaf = parts[4];
  if (leaf == "timeconstant") {
    QxData<CoreDouble> value(false);
    value.resize(1);
    value.appendData(*event_);
    found->second->setTimeConstant(value.getLastDataChunk().data.back().value);
  } else if (leaf == "order") {
    QxData<CoreInteger> value(false);
    value.resize(1);
    value.appendData(*event_);
    found->second->setFilterOrder(static_cast<std::uint64_t>(value.getLastDataChunk().data.back().value));
  } else if (leaf == "rate") {
    // The rate itself is not kept: the accumulator learns the sample spacing from the timestamps,
    // and the restart below is what matters.
    QxData<CoreDouble> value(false);
    value.resize(1);
    value.appendData(*event_);
  } else {
    return;
  }
  // Samples taken before and after the change must not share a block, so the accumulator warms up
  // again.
  found->second->restart();
}

// Writes the spectrum into the last chunk of the path's node. Previews overwrite each other there,
// and a full spectrum replaces the last preview; chunkFlag_ records that a full one has been
// stored, so that the next full one opens a new chunk first.
void ZoomFFTModule::publish(std::string const& path, detail::BinaryFFT& accumulator) {
  bool const complete = accumulator.complete();
  auto found = results_.find(path);
  if (found == results_.end()) {
    auto node = std::make_shared<QxData<CoreSpectrumWave>>(true);
    node->setChunked(true);
    node->setEquiSampled(true);
    node->setName(path);
    found = results_.insert({path, node}).first;
    chunkFlag_ = false;
  } else if (complete && chunkFlag_) {
    // Done before the node is written, so the stored full spectrum stays in its own chunk.
    appendChunks(results_);
    chunkFlag_ = false;
  }
  auto node = std::dynamic_pointer_cast<QxData<CoreSpectrumWave>>(found->second);
  if (!node) return;
  if (node->empty()) node->growBy(1);
  auto& chunk = node->getLastDataChunk();
  if (chunk.data.empty()) {
    // Created at the full block size; assign() then resizes the wave to the points it writes.
    chunk.data.emplace_back(CoreSpectrumWave::SPECTRUM_DEMOD, std::uint64_t{1} << bit_);
  }
  accumulator.assign(chunk.data.back());
  std::uint64_t const last = accumulator.lastTimestamp();
  if (complete) {
    ++fullSpectra_;
    chunkFlag_ = true;
    // fullSpectra_ counts over all demodulators together: with "loopcount" 2 and two demodulators,
    // one full spectrum from each ends the run.
    if (!endless_ && fullSpectra_ >= loopCount_) {
      finished.exchange(true);
      TOLVA_LOG(status) << "Finished loop " << fullSpectra_ << " out of " << loopCount_;
    }
  }
  lastTimestamp_ = last;
  node->updateTimeStamp(last);
  // A preview of 1024 values with bit 15 gives 1024 / 32768, about 0.03; a full spectrum gives 1.
  progress_ = static_cast<double>(accumulator.transformLength()) / static_cast<double>(std::uint64_t{1} << bit_);
}

void ZoomFFTModule::serveReader() {
  if (!transferRequested) return;
  // Has to precede the handover, which may empty results_.
  saver_->handleSaveOnRead(results_, LazyDeviceType(deviceType_));
  {
    std::lock_guard lock(transferMutex);
    if (finished) {
      // After the end the results are shared rather than moved, so a later read finds them again.
      readTree_.clear();
      for (auto const& entry : results_) readTree_.insert(entry);
    } else {
      // While running, the reader takes the collected tree and results_ begins anew; clear() drops
      // what an earlier handover had left in readTree_.
      results_.swap(readTree_);
      results_.clear();
      // Without a full spectrum in the last chunk, a copy of it stays behind so that the preview
      // remains available. After a full one publish() simply creates a new node.
      if (!chunkFlag_) {
        for (auto const& [path, node] : readTree_) results_.insert({path, node->copyLastDataChunk()});
      }
    }
    // Both flags change under the mutex that the reader's wait holds while it tests, so the
    // wake-up cannot be missed.
    dataReady_ = true;
    transferRequested.exchange(false);
  }
  transferCondition.notify_one();
}

// Called by the reader. Once finished it takes the results directly under stateMutex; before that
// it asks the module thread for them and waits up to 8 seconds.
void ZoomFFTModule::readSpecifics(CoreNodeTree& tree) {
  if (finished) {
    std::lock_guard lock(stateMutex);
    // A caller may pass results_ itself, and clearing it would lose the results. With nothing
    // collected the tree is left as it is.
    if (&tree != &results_ && !results_.empty()) {
      tree.clear();
      for (auto const& entry : results_) tree.insert(entry);
    }
    return;
  }
  std::unique_lock lock(transferMutex);
  // Tested under the mutex that requestStop() passes through, so no request is made to a thread
  // that is about to end.
  if (stopPending()) return;
  transferRequested.exchange(true);
  bool ready = false;
  while (true) {
    auto const start = std::chrono::steady_clock::now();
    // The wait releases the mutex, which serveReader() needs to fill readTree_. The predicate
    // covers spurious wake-ups and a stop.
    transferCondition.wait_for(lock, std::chrono::seconds(8), [&] { return dataReady_.load() || stopPending(); });
    ready = dataReady_;
    if (ready || stopPending() || std::chrono::steady_clock::now() - start >= std::chrono::seconds(8)) break;
  }
  if (stopPending()) {
    TOLVA_LOG(warning) << "Thread exited during transfer lock of zoom FFT.";
  } else if (!ready) {
    BOOST_THROW_EXCEPTION(QXAPIException("Timeout during read."));
  }
  // Reset for the next read, which must wait for its own handover.
  dataReady_ = false;
  tree.swap(readTree_);
}

}  // namespace tolva

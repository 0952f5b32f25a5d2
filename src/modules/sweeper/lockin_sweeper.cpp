#include "modules/sweeper/lockin_sweeper.h"

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "base/errors/try_and_catch.h"
#include "base/logging/log_record.h"
#include "base/utils/path_signal_pair.h"
#include "base/utils/path_utils.h"
#include "device/device_type_lookup.h"
#include "modules/sweeper/node_data_processor.h"
#include "modules/sweeper/sweep_support.h"
#include "session/client_commands.h"
#include "session/client_session.h"

namespace tolva::detail {

namespace {
constexpr std::chrono::milliseconds kIdlePoll{20};
}  // namespace

LockinSweeper::LockinSweeper(std::string const& name, threading::ExceptionCarrier& carrier, ClientSession& session,
                             std::string const& baseDirectory, std::string const& factoryText)
    : BasicCoreModule(name, carrier, session, baseDirectory, factoryText),
      wrapper(paramFactory(), name, session, [this] { flagRestart(); }),
      sink(wrapper.immutables(), wrapper.mutables(), *chunkNameGenerator),
      strategy(std::make_unique<SynchronousSweepStrategy>(session, tasks, sink)),
      progressSubscription(subscribeToProgress()),
      timestampSubscription(subscribeToTimestamp()),
      loopEndSubscription(subscribeToGridPointIndex()),
      saver_(makeModuleSave(carrier, *this, factoryText, this->baseDirectory)) {
  restartFlag = true;
  loopCount = 0;
  progressValue = 0.0;
  // The remaining-time estimate reads the module's clock (setSteadyClock).
  wrapper.remainingTime().setClock([this] { return steadyNow(); });
}

LockinSweeper::~LockinSweeper() {
  // The module thread works on the members; it ends before they go.
  try {
    stop();
  } catch (...) {
    logException(logging::Severity::debug, std::current_exception(), "LockinSweeper dtor");
  }
}

bool LockinSweeper::isSupported(DeviceFamily family) {
  return family == DeviceFamily::RHV || family == DeviceFamily::WRN;
}

void LockinSweeper::flagRestart() {
  restartFlag = true;
  loopCount = 0;
  progressValue = 0.0;
}

ScopedSubscription LockinSweeper::subscribeToProgress() {
  return wrapper.mutables().subscribeToGridPointIndex(
      [this](uint64_t index) {
        auto const n = wrapper.immutables().gridPoints.size();
        progressValue = n == 0 ? 0.0 : static_cast<double>(index) / static_cast<double>(n);
      },
      EvalGroup::Default);
}

ScopedSubscription LockinSweeper::subscribeToTimestamp() {
  return wrapper.mutables().subscribeToLastMeasuredTimestamp([this](uint64_t ts) { measuredTimestamp = ts; });
}

ScopedSubscription LockinSweeper::subscribeToGridPointIndex() {
  return wrapper.mutables().subscribeToGridPointIndex([this](uint64_t index) { onChangeGridPointIndex(index); },
                                                      EvalGroup::Default);
}

void LockinSweeper::onChangeGridPointIndex(uint64_t index) {
  if (index != wrapper.immutables().gridPoints.size()) return;
  ++loopCount;
  if (loopCount < wrapper.numLoops() || wrapper.endless()) {
    sink.markFinishedAndStartNewRecording();
    restartFlag = true;
  } else {
    sink.markFinished();
    markFinished();
  }
}

void LockinSweeper::pre() {
  BasicCoreModule::pre();
  {
    std::lock_guard lock(readRequestMutex);
    readsAbandoned = false;
  }
  saver_.addStart(*this);
}

void LockinSweeper::run() {
  handleExternalRequests();
  if (wrapper.clearHistory()) sink.keepOnlyLastRecordings(0);
  if (restartFlag) {
    sink.keepOnlyLastRecordings(wrapper.historyLength());
    sink.clearLastUnfinishedRecordingData();
  }
  bool polled = false;
  if (!wrapper.immutables().devices.empty()) {
    polled = manageStrategy();
    wrapper.updateRemainingTime();
    sink.save(saver_, deviceType());
  }
  fulfillDataTransferRequest();
  if (finished) {
    PollNodeData drain(kIdlePoll);
    session().execute(drain);
  } else {
    noteWaits(polled);
    // Nothing to sweep (no device, or no poll step queued): the pass waits instead of coming straight back.
    if (!polled) sleepFor(kIdlePoll);
  }
  if (passHook) passHook();
}

void LockinSweeper::noteWaits(bool polled) {
  // The pipeline polls its data by itself: a pass whose poll step brought nothing counts toward the wait for
  // a silent signal (a demodulator that is not enabled), which the notice tells after its time-out. A point
  // that some subscribed paths have reported waits for the others: those that sent nothing in this pass are
  // the source waited for.
  auto const arrived = polled ? strategy->takeDataArrival() : std::nullopt;
  std::vector<std::string> holding;
  for (auto const& path : strategy->pathsHoldingThePoint()) {
    if (path != arrived) holding.push_back(path.string());
  }
  if (holding.empty()) {
    noteSourceData(arrived.has_value());
  } else {
    noteWaitingFor(holding);
  }
}

bool LockinSweeper::manageStrategy() {
  if (finished) {
    strategy->stop();
    tasks.cancelPendingTasks();
    return false;
  }
  if (restartFlag) {
    strategy->stop();
    tasks.cancelPendingTasks();
    wrapper.mutables().resetGridPointIndex();
    strategy->start(wrapper.immutables(), wrapper.mutables());
    restartFlag = false;
  }
  return tasks.pollOne();
}

LazyDeviceType LockinSweeper::deviceType() {
  auto const& devices = wrapper.immutables().devices;
  if (devices.empty()) return LazyDeviceType(DeviceType());
  return LazyDeviceType(session(), devices.begin()->toStringLowerCase());
}

void LockinSweeper::reportThreadFailure(std::string const& text) {
  waitNotice.nothingToMeasure("The sweep stopped after an error and will not finish: " + text);
  // No pass is left to serve a read: the next read takes the results as far as they came (the last recording
  // is not marked finished).
  sink.keepOnlyLastRecordings(std::max<uint64_t>(wrapper.historyLength(), 1));
  sink.moveDataTo(heldAfterFailure, false);
}

void LockinSweeper::readSpecifics(CoreNodeTree& target) {
  if (takeHeldAfterFailure(target, heldAfterFailure)) return;
  if (!isRunning()) return;
  std::future<bool> done;
  {
    std::lock_guard lock(readRequestMutex);
    // Once a stop is asked for, no pass may come to serve the request; the thread's end answers those it finds
    // (wakeReaders).
    if (!stopPending()) {
      // Answered without a transfer once the thread ends: the reader then takes what an error left.
      readRequest = std::packaged_task<bool()>([this, &target] {
        if (readsAbandoned) return false;
        transferDataTo(target);
        return true;
      });
      done = readRequest.get_future();
    }
  }
  if (!done.valid()) {
    takeHeldAfterFailure(target, heldAfterFailure);
    return;
  }
  if (done.wait_until(std::chrono::steady_clock::now() + transferTimeout) == std::future_status::ready) {
    if (!done.get()) takeHeldAfterFailure(target, heldAfterFailure);
    return;
  }
  handleReadSpecificsTimeout();
}

void LockinSweeper::wakeReaders() {
  {
    std::lock_guard lock(readRequestMutex);
    readsAbandoned = true;
    if (readRequest.valid()) {
      readRequest();
      readRequest = std::packaged_task<bool()>();
    }
  }
  BasicCoreModule::wakeReaders();
}

void LockinSweeper::handleReadSpecificsTimeout() {
  std::lock_guard lock(readRequestMutex);
  // The module thread holds the mutex for a whole transfer: once here, the request has run or never will.
  readRequest = std::packaged_task<bool()>();
  if (isRunning()) {
    BOOST_THROW_EXCEPTION(QXAPIException("Timeout while reading the " + name() + " results."));
  }
  TOLVA_LOG(debug) << "Timeout while reading the " << name() << " results, the execution thread exited during the "
                   << "operation.";
}

void LockinSweeper::fulfillDataTransferRequest() {
  std::lock_guard lock(readRequestMutex);
  if (!readRequest.valid()) return;
  readRequest();
  readRequest = std::packaged_task<bool()>();
}

void LockinSweeper::transferDataTo(CoreNodeTree& target) {
  auto const type = deviceType();
  sink.saveOnRead(saver_, type);
  sink.keepOnlyLastRecordings(std::max<uint64_t>(wrapper.historyLength(), 1));
  sink.moveDataTo(target, !finished);
}

std::optional<std::shared_ptr<ModuleSigInfo>> LockinSweeper::subscribeDetail(PathSignalPair const& pair,
                                                                             bool internal) {
  if (internal) return std::shared_ptr<ModuleSigInfo>();
  NodePath const path(pair.path);
  try {
    // Refused here rather than when the next sweep starts, where it would end the module thread.
    checkSupportedNode(path);
    wrapper.addSubscribedPath(path);
  } catch (...) {
    // Nothing of a refused subscription stays: the data server stops sending the path, and what the session
    // received of it meanwhile is dropped when a sweep polls it.
    session().unsubscribe(path);
    wrapper.withdrawPath(path);
    throw;
  }
  return std::shared_ptr<ModuleSigInfo>();
}

void LockinSweeper::unsubscribeDetail(PathSignalPair const& pair, std::shared_ptr<ModuleSigInfo> const&, bool) {
  if (isBlanketWildcard(pair.getPathSignal())) {
    wrapper.clearSubscribedPaths();
  } else {
    wrapper.removeSubscribedPath(NodePath(pair.path));
  }
}

void LockinSweeper::resetState() {
  finished.exchange(false);
  flagRestart();
}

std::optional<DeviceType> LockinSweeper::savedNodesDeviceType(DeviceType const& callerType) { return callerType; }

}  // namespace tolva::detail

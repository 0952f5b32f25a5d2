#include "modules/framework/basic_core_module.h"

#include <exception>
#include <string>
#include <utility>

#include "base/errors/assertion.h"
#include "base/utils/filesystem/qx_folder.h"
#include "base/utils/steady_sleep.h"
#include "device/device_type_lookup.h"
#include "modules/framework/module_save.h"
#include "session/client_session.h"
#include "session/module_exit.h"

namespace tolva {
namespace {

// The text of a failure that ended the module's thread.
std::string failureText(std::exception_ptr const& exception) {
  try {
    std::rethrow_exception(exception);
  } catch (std::exception const& e) {
    return e.what();
  } catch (...) {
  }
  return "Unknown error.";
}

std::string defaultBaseDirectory(std::string const& given) {
  if (!given.empty()) return given;
  QxFolder folder("WebServer");
  return folder.folderPath(folder.qxFolder(QxFolder::DATA), "").string();
}

}  // namespace

BasicCoreModule::BasicCoreModule(std::string name, threading::ExceptionCarrier& carrier, ClientSession& session,
                                 std::string const& baseDirectory, std::string factoryText)
    : CoreModule(std::move(name), carrier),
      baseDirectory(defaultBaseDirectory(baseDirectory)),
      factoryText(std::move(factoryText)),
      chunkNameGenerator(std::make_shared<ChunkNameGenerator>()),
      finishLock("finish", {}),
      subscribeLock("subscribe", [this] { processSetException(); }),
      unsubscribeLock("unsubscribe", [this] { processSetException(); }),
      executeLock("execute", [this] { processSetException(); }),
      setQueue(std::make_unique<threading::TaskQueue>()),
      waitNotice(this->name()),
      silentSignals(this->name()),
      session_(session),
      sleep_(steadySleep),
      clock_([] { return std::chrono::steady_clock::now(); }) {
  auto const wake = [this] { wakeForRequest(); };
  finishLock.posted = wake;
  subscribeLock.posted = wake;
  unsubscribeLock.posted = wake;
  executeLock.posted = wake;
}

BasicCoreModule::~BasicCoreModule() = default;

DeviceType BasicCoreModule::deviceType(std::string const& path) { return getDeviceType(session_, path); }

void BasicCoreModule::restart() {
  if (!finished) resetState();
}

void BasicCoreModule::setSteadyClock(SteadyClock clock) {
  // The module thread reads the clock unguarded.
  TOLVA_ASSERT(!isRunning(), "a module's clock is set before it starts");
  clock_ = std::move(clock);
  waitNotice.setClock(clock_);
  restartClockedPeriods();
}

void BasicCoreModule::start() {
  stopAsked_ = false;
  {
    std::lock_guard const reported(failureReportMutex);
    threadFailed_ = false;
  }
  CoreModule::start();
}

void BasicCoreModule::idleFor(std::chrono::milliseconds duration) {
  if (sleepReplaced_) {
    sleep_(duration);
  } else {
    idle_.sleepFor(duration);
  }
}

void BasicCoreModule::requestStop() {
  // The module thread itself asks for a stop when its run failed: it cannot
  // wait for its own queue. Nor does the exit of the process wait for it: the
  // thread may be held by a request to a server that stopped answering, and
  // nobody reads what the sets would change.
  if (!onModuleThread() && isRunning() && !detail::exitBegun()) {
    try {
      flushSetQueue();
    } catch (std::exception const& e) {
      // A module that could not be stopped would outlive its owner's stop.
      TOLVA_LOG(warning) << e.what() << " The stop goes on.";
    }
  }
  interruptRequested = true;
  stopAsked_ = true;
  // A caller waiting for queued sets gives up: nothing applies them once the thread ends.
  setQueue->wakeWaiters();
  finishLock.wake();
  subscribeLock.wake();
  unsubscribeLock.wake();
  executeLock.wake();
  CoreModule::requestStop();
  // After the stop is asked for, so that the pass the wake starts sees it.
  wakeForRequest();
}

void BasicCoreModule::wakeForRequest() {
  idle_.wake();
  if (pollWakes_.load()) session_.wakePoll();
}

bool BasicCoreModule::requestWaiting() const {
  return interruptRequested || finishLock.requested || subscribeLock.requested || unsubscribeLock.requested ||
         executeLock.requested || transferRequested || stopAsked_;
}

void BasicCoreModule::pollServingRequests(QXEvent& event, std::chrono::milliseconds timeout) {
  pollWakes_.store(true);
  // A request posted before the store above found no poll to wake: this poll takes only what came.
  if (requestWaiting()) timeout = std::chrono::milliseconds(0);
  try {
    session_.pollData(event, timeout);
  } catch (...) {
    pollWakes_.store(false);
    throw;
  }
  pollWakes_.store(false);
}

void BasicCoreModule::stop() {
  requestStop();
  CoreModule::stop();
}

void BasicCoreModule::pre() { moduleThread_ = std::this_thread::get_id(); }

void BasicCoreModule::post() {
  {
    std::lock_guard lock(transferMutex);
    transferDone = true;
  }
  wakeReaders();
}

void BasicCoreModule::onThreadFailure(std::exception_ptr const& exception) {
  TOLVA_LOG(warning) << "The " << name() << " module stopped after an error: " << failureText(exception);
}

void BasicCoreModule::recordFailure(std::exception_ptr const& exception) {
  // The measurement is over: a caller that waits for the end must not wait for a thread that is gone.
  if (failedRunEnds()) finished = true;
  reportThreadFailure(failureText(exception));
  threadFailed_ = true;
  wakeReaders();
}

void BasicCoreModule::doSave(std::string const& fileName) {
  if (registeredSaver_ != nullptr) registeredSaver_->saveAs(fileName);
}

void BasicCoreModule::saveLookupImpl(CoreNodeTree const& nodes, std::string const& fileName,
                                     FileFormatProperties const& properties, DeviceType const& callerType) {
  if (registeredSaver_ == nullptr) return;
  auto type = savedNodesDeviceType(callerType);
  if (!type) return;
  registeredSaver_->saveData(nodes, fileName, properties, LazyDeviceType(std::move(*type)));
}

void BasicCoreModule::flushSetQueue() {
  if (setQueue->empty()) return;
  bool const stopFirst = stopPending();
  // A stop ends the wait: the thread that would apply the sets is ending (requestStop wakes the wait).
  if (!stopFirst && setQueue->waitFlush(flushTimeout_, [this] { return stopPending(); })) return;
  if (stopPending()) {
    // The exit stopped the module: the call is refused as the calls after it are, rather than go on as if
    // its sets had been applied.
    if (detail::exitBegun()) detail::refuseModuleCall();
    if (!stopFirst) TOLVA_LOG(warning) << "Thread exited during locked set of " << name() << " module.";
    return;
  }
  BOOST_THROW_EXCEPTION(QXAPIException("Timeout during set in " + name() + " module."));
}

void BasicCoreModule::handleExternalRequests() {
  moduleThread_ = std::this_thread::get_id();
  finishLock.serve([this](detail::NoType) {
    finished = true;
    waitNotice.clear();
    silentSignals.clear();
    onFinish();
  });
  {
    std::lock_guard lock(interruptMutex_);
    interruptRequested = false;
    draining_ = true;
  }
  // Without the lock: a set made meanwhile is queued at once, not held for as long as a set applied here
  // waits (on a server that stopped answering, say).
  setQueue->executeAll();
  {
    std::lock_guard lock(interruptMutex_);
    draining_ = false;
    // What came after the drain's end waits for the next pass: the work of this one is interrupted for it.
    if (!setQueue->empty()) interruptRequested = true;
  }
  subscribeLock.serve([this](std::string const& path) {
    subscribeSignal(path, false);
    silentSignals.restart(clock_());
  });
  unsubscribeLock.serve([this](std::string const& path) {
    unsubscribeSignal(path, false);
    silentSignals.restart(clock_());
  });
  executeLock.serve([this](detail::NoType) {
    std::lock_guard state(stateMutex);
    waitNotice.clear();
    dataNoticeSaid_ = false;
    silentSignals.restart(clock_());
    resetState();
    finished = false;
    // A set made before this execute (it may have raised the flag after the
    // reset above, while this pass ran) belongs to the command it replaces,
    // not to the one that starts now.
    interruptRequested = false;
  });
}

void BasicCoreModule::tellReader(std::string const& text) {
  if (std::exchange(dataNoticeSaid_, true)) return;
  std::lock_guard const lock(dataNoticeMutex_);
  dataNotice_ = text;
}

std::string BasicCoreModule::doTakeDataNotice() {
  std::lock_guard const lock(dataNoticeMutex_);
  return std::exchange(dataNotice_, std::string());
}

void BasicCoreModule::doExecute() {
  flushSetQueue();
  execLocked(*this, executeLock, detail::NoType{});
}

void BasicCoreModule::doFinish() {
  if (finished) return;
  flushSetQueue();
  execLocked(*this, finishLock, detail::NoType{});
}

}  // namespace tolva

#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/errors/assertion.h"
#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/threading/task_queue.h"
#include "base/utils/path_signal_pair.h"
#include "modules/framework/asymmetric_lock.h"
#include "modules/framework/chunk_name_generator.h"
#include "modules/framework/idle_wait.h"
#include "modules/framework/module_node_props.h"
#include "modules/framework/module_param.h"
#include "modules/framework/module_param_factory.h"
#include "modules/framework/subscription_info.h"
#include "modules/framework/wait_notice.h"
#include "session/core_module.h"
#include "session/pointer_repository.h"

namespace tolva {

class ClientSession;
class ModuleSave;

// The base of every concrete measurement module. It implements the module
// interface once: parameters, subscriptions, reads and the handshakes with
// which an API thread hands a request to the module thread. Everything that
// changes the measurement runs on the module thread: API threads validate and
// queue parameter sets, or post a request (finish, subscribe, unsubscribe,
// execute) and wait, bounded, for the module thread to serve it. A concrete
// module overrides run() and calls handleExternalRequests() at the start of
// every pass; it overrides the hooks it needs.
//
// Locks, always in this order: apiMutex, stateMutex. A handshake's mutex is
// held for short steps only, and never during the service (which may wait on
// the server), so that a stop never waits for a service to end. The module
// thread never takes apiMutex. failureReportMutex comes before stateMutex and
// paramMutex; the module thread takes it only to report the failure that ends
// it.
class BasicCoreModule : public CoreModule {
 public:
  using SleepFunction = std::function<void(std::chrono::milliseconds)>;
  using SteadyClock = detail::WaitNotice::Clock;

  BasicCoreModule(std::string name, threading::ExceptionCarrier& carrier, ClientSession& session,
                  std::string const& baseDirectory, std::string factoryText);
  ~BasicCoreModule() override;

  // Starts the thread; a module stopped before may start again.
  void start() override;
  // Flushes queued sets (a flush that times out is logged and the stop goes
  // on; the exit of the process does not flush), wakes requesters that wait
  // for a handshake or for queued sets, then asks the thread to end. Waits for
  // no service.
  void requestStop() override;
  // requestStop(), then the join of the thread base.
  void stop() override;

  ClientSession& session() { return session_; }
  DeviceType deviceType(std::string const& path);
  // resetState() unless finished; modules install it as the change callback
  // of parameters that invalidate a running measurement.
  void restart();
  // The module thread's side of every handshake, in the order finish, queued
  // sets, subscribe, unsubscribe, execute.
  void handleExternalRequests();
  // On an API thread: waits until the sets queued so far have been applied.
  // A stop asked for before or during the wait ends it (the sets stay queued):
  // once the exit of the process has begun, the call is refused
  // (detail::refuseModuleCall); otherwise it goes on, with a warning when the
  // stop came during the wait. Throws QXAPIException "Timeout during set in
  // <module> module." when the sets are not applied within the flush time-out.
  void flushSetQueue();

  // How long API threads wait for the module thread to serve a handshake and
  // to apply queued sets; 5 s each.
  void setHandshakeTimeout(std::chrono::milliseconds timeout) { handshakeTimeout_ = timeout; }
  std::chrono::milliseconds handshakeTimeout() const { return handshakeTimeout_; }
  void setFlushTimeout(std::chrono::milliseconds timeout) { flushTimeout_ = timeout; }
  // Every sleep of a module goes through this one function (steadySleep by
  // default), so that tests can replace it. Set before start(): the module
  // thread calls it unguarded.
  void setSleepFunction(SleepFunction sleep) {
    TOLVA_ASSERT(!isRunning(), "a module's sleep function is set before it starts");
    sleep_ = std::move(sleep);
    sleepReplaced_ = true;
  }
  void sleepFor(std::chrono::milliseconds duration) const { sleep_(duration); }
  // Every reading of the steady clock on the module thread (the periods, time-outs and pacing of a
  // measurement, and the wait notice's) goes through this one clock (the steady clock by default), so that
  // tests move time by hand. Set before start(): the periods then start over at the clock's present reading.
  void setSteadyClock(SteadyClock clock);
  std::chrono::steady_clock::time_point steadyNow() const { return clock_(); }
  // The pause of an idle module thread between passes: a caller's request (a
  // handshake, a set, a read, a stop) ends it early, so that the request is
  // served on the next pass. A test's sleep function replaces it too. Pauses
  // that give a device time (settling) use sleepFor, which nothing shortens.
  void idleFor(std::chrono::milliseconds duration);
  // Ends the module thread's idle pause: for a request a module serves by its own means.
  void wakeModuleThread() { idle_.wake(); }
  // The module thread's poll of its session, whose wait a caller's request (a
  // handshake, a set, a read, a stop) ends as it ends an idle pause: the
  // request is served on the pass that follows rather than after the wait.
  // The event is then empty unless something had come.
  void pollServingRequests(QXEvent& event, std::chrono::milliseconds timeout);

  // Whether the module should give up waiting for its own thread: a stop was asked for.
  bool stopPending() const { return stopAsked_ || isStopRequested(); }

 protected:
  // ---- the module interface
  void doExecute() override;
  void doTrigger() override {}
  void doFinish() override;
  bool doFinished() const override { return finished; }
  bool doTimestamp(std::uint64_t&) override { return true; }
  void doSubscribe(std::string const& path) override;
  void doUnsubscribe(std::string const& path) override;
  std::vector<std::string> doListNodes(std::string const& path, unsigned int flags) override;
  std::string doListNodesJson(std::string const& path, unsigned int flags) override;
  void doSet(std::string const& path, std::string const& value) override;
  void doSet(std::string const& path, std::int64_t value) override;
  void doSet(std::string const& path, double value) override;
  void doSet(std::string const& path, std::complex<double> const& value) override;
  void doSet(std::string const& path, CoreVectorData const& value) override;
  CoreNodeTree doGetNodes(std::string const& path) override;
  std::int64_t doGetInt(std::string const& path) override;
  double doGetDouble(std::string const& path) override;
  std::complex<double> doGetComplex(std::string const& path) override;
  std::string doGetString(std::string const& path) override;
  CoreVectorData doGetVector(std::string const& path) override;
  // The module's saver saves what the module holds under `fileName`; a module without one saves nothing.
  void doSave(std::string const& fileName) override;
  void doSaveNodes(CoreNodeTree nodes, std::string const& fileName, FileFormatProperties const& properties,
                   DeviceType const& deviceType) override {
    saveLookupImpl(nodes, fileName, properties, deviceType);
  }
  // Given nodes go to the module's saver under `fileName`, their files naming the type savedNodesDeviceType
  // gives; a module without a saver, or without that type, saves nothing.
  void saveLookupImpl(CoreNodeTree const& nodes, std::string const& fileName, FileFormatProperties const& properties,
                      DeviceType const& callerType);
  void doReadNodes(CoreNodeTree& target) override;
  void doReadAndCache(std::string const& path) override;
  void doSelectNextNode(std::string& path, QXValueType_enum& type, std::size_t& count) override;
  CoreNodeTree::const_iterator& doCurrentNode() override;
  PointerRepository& doModuleEventRepository() override { return eventRepository; }
  std::string doWaitNoticeText() const override;
  std::string doTakeDataNotice() override;

  void pre() override;
  void post() override;
  void onThreadFailure(std::exception_ptr const& exception) override;
  // What the failure changes in the module's state, just before its carrier has it (both under the failure
  // report's lock, which the module's reads take).
  void recordFailure(std::exception_ptr const& exception) override;

  // ---- hooks, empty by default
  // On the API thread, before the changed parameters are added.
  virtual void readSpecifics(CoreNodeTree& target) {}
  // On the module thread when a finish is served, after `finished` was set.
  virtual void onFinish() {}
  virtual void subscribePrepare() {}
  // Once per node path of a subscription; an empty optional rejects the path.
  virtual std::optional<std::shared_ptr<ModuleSigInfo>> subscribeDetail(PathSignalPair const& pair, bool internal) {
    return std::shared_ptr<ModuleSigInfo>();
  }
  virtual void unsubscribeDetail(PathSignalPair const& pair, std::shared_ptr<ModuleSigInfo> const& info,
                                 bool internal) {}
  // On the module thread when an execute is served, by restart(), and after a
  // subscription change of a running module.
  virtual void resetState() {}
  // Whether a run whose thread ended on an exception reads as finished. A
  // module for which finished means the measurement was done keeps it clear
  // and tells the failure in reportThreadFailure instead.
  virtual bool failedRunEnds() const { return true; }
  // On the module thread when it ends on an exception, just before the carrier
  // has it, with the exception's text, after `finished` was set as failedRunEnds() says: a module whose parameters
  // report its state says there that it stopped on that error, so that every later read tells so until a new execute
  // starts the thread again. Must not throw.
  virtual void reportThreadFailure(std::string const& text) {}
  // After setSteadyClock, before start(): a module whose periods run on the clock starts them over at
  // steadyNow().
  virtual void restartClockedPeriods() {}
  // The device type the files of a save of given nodes (saveNodes) name, the caller having given `callerType`;
  // none for a module that saves no given nodes.
  virtual std::optional<DeviceType> savedNodesDeviceType(DeviceType const& callerType) { return std::nullopt; }

  // On the module thread: tells the reader, once a run (until an execute is served), what the results lack.
  void tellReader(std::string const& text);

  // ---- parameter access
  std::string getLocalPath(std::string const& path) const { return tolva::getLocalPath(name(), path); }
  ModuleNodeProps& nodeProps();
  ModuleParamFactory paramFactory() { return ModuleParamFactory(params, paramMutex); }
  // Under stateMutex: the first failure of an executed set is thrown here.
  void processSetException();
  template <class V, class P>
  void setIfPathIsNotReadOnly(P const& param, std::string const& path, V value);
  // True when the caller's `timestamp` is behind `moduleTimestamp` or a
  // subscribed parameter changed; `timestamp` becomes `moduleTimestamp`.
  bool getTimeStampImpl(std::uint64_t& timestamp, std::uint64_t moduleTimestamp);
  // The reader's side of the read hand-over, on the caller's thread: swaps
  // `target` into `slot`, raises the transfer request and waits up to `timeout`
  // for the module thread to swap its results into `slot`; `target` then holds
  // them. Returns whether the hand-over came. Returns at once, `target` untouched, while a stop is pending;
  // logs `stopWarning` when a stop comes during the wait. A read that times out
  // withdraws its request and takes its tree back under the transfer mutex,
  // so the module thread, which checks the request under that mutex, never
  // serves it; then it throws QXAPIException "Timeout during read.". One
  // reader at a time: callers serialise their reads.
  bool awaitTransfer(CoreNodeTree& target, CoreNodeTree& slot, std::chrono::nanoseconds timeout,
                     char const* stopWarning);
  // The reader's side once the module thread has reported the error that ended it: no thread is left to hand
  // over what the module cut for its reads, `held`, so the reader takes it, under the state mutex; what
  // `target` held is discarded and `held` is left empty. Returns false, touching nothing, until then. The
  // report is seen only once its lock is released, so that nothing the thread does in it (an override of
  // recordFailure included) overlaps the take.
  bool takeHeldAfterFailure(CoreNodeTree& target, CoreNodeTree& held);
  // A read of a module that cuts results for its reads into `held` and hands them over in `slot`: after the
  // thread's failure the reader takes `held`; otherwise it awaits the hand-over, and takes `held` still when
  // the thread failed during the wait (the failure ends the wait: wakeReaders).
  void readHandOver(CoreNodeTree& target, CoreNodeTree& slot, CoreNodeTree& held, std::chrono::nanoseconds timeout,
                    char const* stopWarning);
  // Ends the waits of readers for a hand-over: the module thread's failure report calls it last, as no pass is
  // left to serve them. A module whose reads wait on a handshake of its own wakes that too.
  virtual void wakeReaders();

  // ---- what a running measurement waits for, on the module thread
  // Whether an API caller subscribed `path` (lower case) and the module took it.
  bool isCallerSubscribed(std::string const& path) const;
  // Whether an API caller subscribed any path the module took.
  bool hasCallerSubscriptions() const;
  // Once a pass of a running measurement. Without a subscription the module took from a caller, it has
  // nothing to measure and says so at once; otherwise `dataCame` tells whether its source sent data in this
  // pass, and a source silent for the notice time-out is told: `source` (a text such as "its trigger source
  // /dev1234/demods/1/sample.x"), or when empty the subscribed paths. The module goes on waiting either way.
  void noteSourceData(bool dataCame, std::string const& source = {});
  // Once a pass, in place of noteSourceData: the measurement waits for these subscribed signals (lower-case
  // paths, at least one) while others have sent; told as noteSourceData tells a silent source.
  void noteWaitingFor(std::vector<std::string> const& signals);
  // For a module that records every subscribed signal: once a pass, after noteSourceData, with the lower-case
  // path whose data came in this pass (empty when none), and with `completed` when the measurement has just
  // completed. Tells the subscribed signals that sent nothing while the others sent (detail::SilentSignals).
  void noteSilentSignals(std::string const& eventPath, bool completed = false);
  // A stream's newest sample came older than its newest before (`newest`, `came`: ticks of `timebase`): the
  // device's clock was set back. Warns so, and that the module `whatItDoes`: the sentence's end after the
  // module's name, by default what the recording modules do.
  void warnDeviceTimeWentBack(
      std::string const& path, std::uint64_t newest, std::uint64_t came, double timebase,
      std::string_view whatItDoes = "drops the frames it has not cut and records anew from there") const;

  // ---- subscriptions, on the module thread
  void subscribeSignal(std::string const& text, bool internal);
  void unsubscribeSignal(std::string const& text, bool internal);
  void handleSubscribeUnsubscribe(AsymmetricLock<std::string>& lock, std::string const& path,
                                  std::function<void(std::string const&)> const& moduleNodeOperation);
  void subscribeModuleNode(std::string const& path);
  void unsubscribeModuleNode(std::string const& path);
  void handleSubscribeUnsubscribeModuleNode(std::string const& path, std::function<void(ModuleParam&)> const& operation,
                                            char const* logText);

  std::atomic<bool> finished{true};
  std::atomic<bool> transferRequested{false};
  bool transferDone = false;
  std::string baseDirectory;
  std::string factoryText;
  std::atomic<bool> interruptRequested{false};
  bool clearHistory = false;
  std::uint64_t historyLength = 100000;
  std::mutex stateMutex;
  std::mutex transferMutex;
  std::condition_variable transferCondition;
  std::shared_ptr<ChunkNameGenerator> chunkNameGenerator;
  std::unordered_map<std::string, PathSubscriptionInfo> subscriptions;
  std::mutex paramMutex;
  std::map<std::string, std::shared_ptr<ModuleParam>> params;
  PointerRepository eventRepository;
  std::unique_ptr<ModuleNodeProps> nodeProps_;
  CoreNodeTree readCache;
  std::int32_t readCacheState = 0;
  CoreNodeTree::const_iterator readCachePosition;
  AsymmetricLock<detail::NoType> finishLock;
  AsymmetricLock<std::string> subscribeLock;
  AsymmetricLock<std::string> unsubscribeLock;
  AsymmetricLock<detail::NoType> executeLock;
  std::unique_ptr<threading::TaskQueue> setQueue;
  // On the module thread: what the measurement waits for; cleared when an execute or a finish is served.
  detail::WaitNotice waitNotice;
  // On the module thread: the subscribed signals that sent nothing while others sent; started anew when an
  // execute or a subscription change is served, cleared when a finish is.
  detail::SilentSignals silentSignals;

 private:
  // What tellReader said this run, for the reader to take; whether it said anything this run (module thread).
  std::mutex dataNoticeMutex_;
  std::string dataNotice_;
  bool dataNoticeSaid_ = false;

  // A module's saving reaches into its parameters and state under their locks.
  friend class ModuleSave;
  template <class T>
  friend void execLocked(BasicCoreModule& module, AsymmetricLock<T>& lock, T const& value);

  std::shared_ptr<ModuleParam> findParam(std::string const& path) const;
  // On an API thread: queues a command for the module thread's next pass, as a
  // set is queued (the interrupt flag raised, the module thread woken).
  void queueCommand(std::unique_ptr<threading::Task> command);
  bool onModuleThread() const { return moduleThread_.load() == std::this_thread::get_id(); }
  // On an API thread, once a request is posted: ends the idle pause, and the
  // poll of pollServingRequests when one waits.
  void wakeForRequest();
  // Whether a request waits for the module thread's next pass.
  bool requestWaiting() const;

  ClientSession& session_;
  // The saver a saving module owns: ModuleSave registers itself with its module while it lives.
  ModuleSave* registeredSaver_ = nullptr;
  std::chrono::milliseconds handshakeTimeout_{5000};
  std::chrono::milliseconds flushTimeout_{5000};
  IdleWait idle_;
  SleepFunction sleep_;
  SteadyClock clock_;
  bool sleepReplaced_ = false;
  std::atomic<bool> stopAsked_{false};
  // Raised by the module thread in its failure report (recordFailure); guarded by failureReportMutex.
  bool threadFailed_ = false;
  // Raised by the module thread while it polls through pollServingRequests.
  std::atomic<bool> pollWakes_{false};
  std::atomic<std::thread::id> moduleThread_{};
  // Held by a set while it raises the interrupt flag and queues itself, and by
  // the module thread while it lowers the flag and marks the drain of the
  // queued sets begun (`draining_`), and again when it marks it ended: a set is
  // applied in a drain only with its flag lowered, so the work it starts is not
  // interrupted by the set that asked for it. A set made during the drain raises
  // no flag; the drain applies it, or raises the flag at its end when it came
  // too late. The drain itself runs without the lock, so that a set never waits
  // for the sets being applied.
  std::mutex interruptMutex_;
  bool draining_ = false;
};

// On an API thread: posts `value` on the handshake and waits for the module
// thread to serve it. Returns at once while a stop is pending; a stop asked for
// during the wait ends it with a warning. A handshake not served within the
// module's time-out throws QXAPIException "Timeout during <lock> in <module>
// module." and stays pending.
template <class T>
void execLocked(BasicCoreModule& module, AsymmetricLock<T>& lock, T const& value) {
  if (module.stopPending()) return;
  bool const served = lock.request(value, module.handshakeTimeout(), [&module] { return module.stopPending(); });
  if (module.stopPending()) {
    TOLVA_LOG(warning) << "Thread exited during locked " << lock.name << " of " << module.name() << " module.";
    return;
  }
  if (!served) {
    BOOST_THROW_EXCEPTION(QXAPIException("Timeout during " + lock.name + " in " + module.name() + " module."));
  }
}

}  // namespace tolva

#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/threading/exception_carrier.h"
#include "base/utils/shared_maker.h"
#include "modules/framework/basic_core_module.h"
#include "session/client_session.h"
#include "session/main_client_connection_factory.h"
#include "sim/sim_server.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace tolva::testing {

// The public query; the base's member of the same name hides it in modules.
inline bool finishedOf(CoreModule const& module) { return module.finished(); }

inline bool logged(LogCapture const& log, std::string const& text) {
  for (auto const& m : log.messages()) {
    if (m.find(text) != std::string::npos) return true;
  }
  return false;
}

// A module that records its hooks. Its thread serves the handshakes on every
// pass while `serving` is set; parameters: double x in [0, 10] bound to
// `xMember`, string device, integer count bound to `countMember`, an unbounded
// double "level", a read-only double "result", the save file format (integer with options) and a double
// vector "vec".
class RecordingModule : public BasicCoreModule, public SharedMaker<RecordingModule> {
 public:
  RecordingModule(threading::ExceptionCarrier& carrier, ClientSession& session, std::string name = "m")
      : BasicCoreModule(std::move(name), carrier, session, "/tmp", "") {
    auto factory = paramFactory();
    factory.makeParam<ModuleParamDouble>(x, "x", ParamLimits<double>{0.0, 10.0}, 1.0, &xMember, this,
                                         &RecordingModule::onX);
    factory.makeParam<ModuleParamString>(device, "device", {}, std::string(), paramDefault);
    factory.makeParam<ModuleParamInt>(count, "count", ParamLimits<long>{}, 3L, &countMember);
    factory.makeParam<ModuleParamDouble>(level, "level", ParamLimits<double>{}, 0.0);
    factory.makeParam<ModuleParamDouble>(result, "result", ParamLimits<double>{}, 0.0, paramReadOnly);
    factory.makeParam<ModuleParamInt>(format, "save/fileformat", ParamLimits<long>{}, 0L, paramDefault);
    factory.makeParam<ModuleParamVector<double>>(vec, "vec", {}, std::vector<double>{}, paramDefault);
  }

  void run() override {
    if (serving) handleExternalRequests();
    if (char const* failure = runFailure.load(); failure != nullptr && !finished) throw std::runtime_error(failure);
    if (char const* failure = readFailure.load(); failure != nullptr && transferRequested) {
      throw std::runtime_error(failure);
    }
    if (!finished && !commandSeen.exchange(true)) interruptAtCommandStart = interruptRequested.load();
    passes.fetch_add(1);
    if (auto const wait = pollWait.load(); wait.count() > 0) {
      polls.fetch_add(1);
      QXEvent event{};
      pollServingRequests(event, wait);
    } else if (auto const pause = idlePause.load(); pause.count() > 0) {
      idleFor(pause);
    } else {
      sleepFor(std::chrono::milliseconds(1));
    }
  }

  double doProgress() const override { return 0.0; }

  // With `readsWait`, a read waits for a hand-over that no pass serves, until the thread ends; after the
  // thread's failure it takes `held`.
  void readSpecifics(CoreNodeTree& target) override {
    if (readsWait) readHandOver(target, readSlot, held, readTimeout, "Thread exited during transfer lock of m.");
  }

  void resetState() override {
    // As a reset that asks the server does: it goes on once the gate, if given, opens.
    resetting = true;
    if (resetGate.valid()) resetGate.wait();
    std::lock_guard lock(journalMutex);
    resets.push_back(xMember);
    // As a set from another thread does when it lands between the start of a
    // pass and the execute that the pass serves.
    if (interruptOnReset) interruptRequested = true;
    if (resetFailure) throw std::runtime_error(resetFailure);
  }
  void onFinish() override {
    finishes.fetch_add(1);
    if (finishFailure) throw std::runtime_error(finishFailure);
  }
  std::optional<std::shared_ptr<ModuleSigInfo>> subscribeDetail(PathSignalPair const& pair, bool internal) override {
    std::lock_guard lock(journalMutex);
    details.push_back("sub " + pair.path + " " + pair.signalWithOperations);
    if (rejectAll) return std::nullopt;
    // The signal that no module records: refused, as a module refuses a name it does not know.
    if (pair.signalWithOperations == "bad") throw std::runtime_error("No such signal: " + pair.getPathSignal());
    return std::shared_ptr<ModuleSigInfo>();
  }
  void unsubscribeDetail(PathSignalPair const& pair, std::shared_ptr<ModuleSigInfo> const&, bool) override {
    std::lock_guard lock(journalMutex);
    details.push_back("unsub " + pair.path + " " + pair.signalWithOperations);
  }

  void reportThreadFailure(std::string const& text) override {
    reportingFailure = true;
    if (reportGate.valid()) reportGate.wait();
    std::lock_guard lock(journalMutex);
    threadFailures.push_back(text);
  }

  std::size_t resetCount() {
    std::lock_guard lock(journalMutex);
    return resets.size();
  }
  std::vector<std::string> detailLog() {
    std::lock_guard lock(journalMutex);
    return details;
  }
  std::vector<std::string> reportedThreadFailures() {
    std::lock_guard lock(journalMutex);
    return threadFailures;
  }
  // The module's own view, read on the test thread once the module idles.
  std::unordered_map<std::string, PathSubscriptionInfo> const& table() const { return subscriptions; }
  std::map<std::string, std::shared_ptr<ModuleParam>> const& paramMap() const { return params; }
  void subscribeInternally(std::string const& text) { subscribeSignal(text, true); }
  void unsubscribeInternally(std::string const& text) { unsubscribeSignal(text, true); }
  bool executePending() const { return executeLock.requested; }
  // Whether another thread could take the API mutex now (the caller's own
  // thread could take the recursive mutex again in any case).
  bool apiMutexFree() const {
    bool free = false;
    std::thread other([&] {
      free = apiMutex.try_lock();
      if (free) apiMutex.unlock();
    });
    other.join();
    return free;
  }
  // Replaces the read cache by one node, as a read of a module with results would.
  void readCacheWith(std::string const& path, std::shared_ptr<QxNode> node) {
    readCache.clear();
    readCache[path] = std::move(node);
    readCacheState = 1;
  }
  using BasicCoreModule::getTimeStampImpl;

  std::atomic<bool> serving{true};
  std::atomic<bool> interruptOnReset{false};
  std::atomic<bool> commandSeen{false};
  std::atomic<bool> interruptAtCommandStart{false};
  std::atomic<int> passes{0};
  // When set, the pause between passes is an idle pause this long.
  std::atomic<std::chrono::milliseconds> idlePause{std::chrono::milliseconds(0)};
  // When set, each pass polls its session for this long (before any idle pause).
  std::atomic<std::chrono::milliseconds> pollWait{std::chrono::milliseconds(0)};
  std::atomic<int> polls{0};
  std::atomic<int> interruptWhileApplying{0};
  std::atomic<int> finishes{0};
  // While set, a pass of a running module throws it.
  std::atomic<char const*> runFailure{nullptr};
  // While set, a pass that finds a read waiting throws it.
  std::atomic<char const*> readFailure{nullptr};
  std::atomic<bool> readsWait{false};
  // What the module leaves to a read once its thread failed; set before the thread starts or fails.
  CoreNodeTree held;
  CoreNodeTree readSlot;
  std::chrono::nanoseconds readTimeout{std::chrono::hours(1)};
  // The report of a thread failure has begun; it goes on once the gate, if given, opens.
  std::atomic<bool> reportingFailure{false};
  std::shared_future<void> reportGate;
  // A set of x is being applied; it goes on once the gate, if given, opens.
  std::atomic<bool> applyingX{false};
  std::shared_future<void> applyGate;
  // A reset has begun; it goes on once the gate, if given, opens.
  std::atomic<bool> resetting{false};
  std::shared_future<void> resetGate;
  char const* resetFailure = nullptr;
  char const* finishFailure = nullptr;
  bool rejectAll = false;
  double xMember = 0.0;
  long countMember = 0;
  std::shared_ptr<ModuleParamDouble> x;
  std::shared_ptr<ModuleParamString> device;
  std::shared_ptr<ModuleParamInt> count;
  std::shared_ptr<ModuleParamDouble> level;
  std::shared_ptr<ModuleParamDouble> result;
  std::shared_ptr<ModuleParamInt> format;
  std::shared_ptr<ModuleParamVector<double>> vec;
  std::mutex journalMutex;
  std::vector<double> resets;
  std::vector<std::string> details;
  std::vector<std::string> threadFailures;

 private:
  // Applied on the module thread, in the drain of the set queue; as a set that asks the server, it goes on once
  // the gate, if given, opens.
  void onX() {
    if (interruptRequested) interruptWhileApplying.fetch_add(1);
    applyingX = true;
    if (applyGate.valid()) applyGate.wait();
  }
};

// A simulated data server in-process, a connected session and a started module.
struct ModuleFixture : ::testing::Test {
  ModuleFixture() : ports(server.start()) {
    session.connect();
    module = RecordingModule::makeShared(carrier, session);
    module->start();
  }
  ~ModuleFixture() override {
    module->serving = true;
    module->stop();
  }

  sim::SimServer server;
  sim::SimPorts ports;
  ClientSession session{"127.0.0.1", ports.binmsg, QX_API_VERSION_6, AdditionalSessionConfig{}};
  threading::ExceptionCarrier carrier{16};
  std::shared_ptr<RecordingModule> module;
};

}  // namespace tolva::testing

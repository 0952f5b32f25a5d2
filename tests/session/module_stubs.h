/*
 * Lets tests watch how modules, their sessions and their threads begin and end, without a server.
 * A connection factory hands out fake connections and keeps weak views of their states; a module
 * factory, installed for a test's lifetime, builds and starts stub modules on the sessions it is
 * given. Each interface operation on a stub passes through one private step, which writes to the
 * journal shared by the factory's stubs and then calls the test's hook. Work for a stub's own
 * thread goes through a mutex-guarded queue that run() serves.
 */
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/errors/exception.h"
#include "base/threading/join_timeout_exception.h"
#include "session/client_connection_factory.h"
#include "session/client_session.h"
#include "session/core_module.h"
#include "session/module_factory.h"
#include "session/session_fakes.h"

namespace tolva::testing {

// What stub modules report about themselves; shared, so that a test still
// reads it after the modules are gone.
struct ModuleJournal {
  std::mutex mutex;
  std::vector<std::string> events;
  // Set by a module destroyed after its session was.
  std::atomic<bool> destroyedAfterSession = false;

  void note(std::string event) {
    std::lock_guard lock(mutex);
    events.push_back(std::move(event));
  }
  // Returns a copy made under the lock, so a test can match against it while modules go on
  // writing.
  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return events;
  }
};

// A module whose thread waits for tasks the test posts to it. It records the
// operations it is asked for and answers from fields the test sets.
class StubModule final : public CoreModule {
 public:
  StubModule(std::string name, threading::ExceptionCarrier& carrier, ClientSession& session,
             std::shared_ptr<ModuleJournal> journal)
      : CoreModule(std::move(name), carrier), carrier_(carrier), session_(&session), journal_(std::move(journal)) {
    // Only a weak view is taken, so the stub does not keep alive the state it watches. With
    // another kind of connection the view stays empty, and an empty weak_ptr also counts as
    // expired; watchesSession_ tells the two apart.
    if (auto* fake = dynamic_cast<FakeConnection*>(&session.connection())) {
      sessionState_ = fake->state;
      watchesSession_ = true;
    }
  }
  ~StubModule() override {
    if (watchesSession_ && sessionState_.expired()) journal_->destroyedAfterSession = true;
  }

  // Runs `task` on the module's thread; the future is ready once it ran.
  std::future<void> post(std::function<void()> task) {
    std::packaged_task<void()> packaged(std::move(task));
    auto done = packaged.get_future();
    {
      std::lock_guard lock(mutex_);
      tasks_.push_back(std::move(packaged));
    }
    wake_.notify_all();
    return done;
  }
  // Has the module's thread hand a tolva::Exception to the carrier, as a
  // failing measurement would.
  void failOnThread(std::string const& message) {
    // get() waits until the task has run, so the exception has been handed over on return. The
    // module must have been started, and the caller must not be its own thread, or the wait never
    // ends.
    post([this, message] { carrier_.transferException(std::make_exception_ptr(Exception(message))); }).get();
  }

  void start() override {
    {
      // Cleared before the thread starts: with the flag left from an earlier stop(), run() would
      // not wait for tasks.
      std::lock_guard lock(mutex_);
      stopping_ = false;
    }
    journal_->note(name() + " start");
    Runnable::start();
  }
  void requestStop() override {
    halt();
    journal_->note(name() + " requestStop");
    Runnable::requestStop();
  }
  void stop() override {
    // Wakes a run() that waits for tasks before the base class stops the thread; without it the
    // thread would sleep on.
    halt();
    journal_->note(name() + " stop");
    Runnable::stop();
    if (stopTimesOut) BOOST_THROW_EXCEPTION(threading::JoinTimeoutException("join timed out for " + name()));
  }

  ClientSession* session() const { return session_; }
  threading::ExceptionCarrier* carrier() const { return &carrier_; }
  // Whether another thread could take the API mutex now.
  bool apiMutexFreeForOthers() const {
    // The probe needs another thread because the holder may take this mutex again itself. The lock
    // it gets is released before the answer is returned, so the mutex is left as it was.
    return std::async(std::launch::async, [this] {
             std::unique_lock lock(apiMutex, std::try_to_lock);
             return lock.owns_lock();
           }).get();
  }

  bool stopTimesOut = false;
  bool finishedAnswer = false;
  double progressAnswer = 0.0;
  std::string listing = "{}";
  CoreVectorData vector;
  // Called inside every operation with its name.
  std::function<void(std::string const&)> inside;

 protected:
  void run() override {
    std::unique_lock lock(mutex_);
    // A task found in the queue is still run after a stop was requested, and one call returns once
    // the queue is empty.
    wake_.wait(lock, [this] { return stopping_ || !tasks_.empty(); });
    while (!tasks_.empty()) {
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      // The task runs unlocked, so it may itself post() and other threads are not held up. It was
      // moved out and popped before, since the queue may change meanwhile.
      lock.unlock();
      task();
      lock.lock();
    }
  }

  void doExecute() override { enter("execute"); }
  void doTrigger() override { enter("trigger"); }
  void doFinish() override { enter("finish"); }
  bool doFinished() const override {
    enter("finished");
    return finishedAnswer;
  }
  double doProgress() const override {
    enter("progress");
    return progressAnswer;
  }
  bool doTimestamp(std::uint64_t&) override {
    enter("timestamp");
    return false;
  }
  void doSubscribe(std::string const& path) override { enter("subscribe " + path); }
  void doUnsubscribe(std::string const& path) override { enter("unsubscribe " + path); }
  std::vector<std::string> doListNodes(std::string const& path, unsigned int flags) override {
    enter("listNodes " + path + " " + std::to_string(flags));
    return {path};
  }
  std::string doListNodesJson(std::string const& path, unsigned int flags) override {
    enter("listNodesJson " + path + " " + std::to_string(flags));
    return listing;
  }
  void doSet(std::string const& path, std::string const& value) override { enter("set " + path + " " + value); }
  void doSet(std::string const& path, std::int64_t value) override {
    enter("set " + path + " " + std::to_string(value));
  }
  // to_string() writes six decimals, so 1.5 set on "a" is noted as "set a 1.500000".
  void doSet(std::string const& path, double value) override { enter("set " + path + " " + std::to_string(value)); }
  void doSet(std::string const& path, std::complex<double> const& value) override {
    enter("set " + path + " " + std::to_string(value.real()) + "," + std::to_string(value.imag()));
  }
  void doSet(std::string const& path, CoreVectorData const& value) override {
    enter("set " + path + " vector of " + std::to_string(value.getSize()));
    // Kept so that a later doGetVector() hands it back, whatever path either call names.
    vector = value;
  }
  CoreNodeTree doGetNodes(std::string const& path) override {
    enter("getNodes " + path);
    return {};
  }
  std::int64_t doGetInt(std::string const& path) override {
    enter("getInt " + path);
    return 0;
  }
  double doGetDouble(std::string const& path) override {
    enter("getDouble " + path);
    return 0.0;
  }
  std::complex<double> doGetComplex(std::string const& path) override {
    enter("getComplex " + path);
    return {};
  }
  std::string doGetString(std::string const& path) override {
    enter("getString " + path);
    return {};
  }
  CoreVectorData doGetVector(std::string const& path) override {
    enter("getVector " + path);
    return vector;
  }
  void doSave(std::string const& fileName) override { enter("save " + fileName); }
  void doSaveNodes(CoreNodeTree, std::string const& fileName, FileFormatProperties const&,
                   DeviceType const&) override {
    enter("saveNodes " + fileName);
  }
  // Noted as "read", not "readNodes", so a journal check has to look for that.
  void doReadNodes(CoreNodeTree&) override { enter("read"); }
  void doReadAndCache(std::string const& path) override { enter("readAndCache " + path); }
  void doSelectNextNode(std::string&, QXValueType_enum&, std::size_t&) override { enter("selectNextNode"); }
  CoreNodeTree::const_iterator& doCurrentNode() override {
    enter("currentNode");
    return current_;
  }
  PointerRepository& doModuleEventRepository() override {
    enter("moduleEventRepository");
    BOOST_THROW_EXCEPTION(Exception("The stub module keeps no event records."));
  }

 private:
  // Every operation passes here, on the calling thread, holding the API
  // mutex if the interface took it.
  void enter(std::string const& what) const {
    // Noted first, so the entry stays even if the hook throws, and entries of operations the hook
    // calls follow it.
    journal_->note(name() + " " + what);
    if (inside) inside(what);
  }
  void halt() {
    {
      // Set under the mutex that run() checks it with, so the change cannot fall between that
      // check and the sleep and be missed.
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
  }

  threading::ExceptionCarrier& carrier_;
  ClientSession* session_;
  std::shared_ptr<ModuleJournal> journal_;
  std::weak_ptr<FakeConnection::State> sessionState_;
  bool watchesSession_ = false;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::packaged_task<void()>> tasks_;
  bool stopping_ = false;
  CoreNodeTree tree_;
  // Declared after tree_, which has to exist for begin(). The tree is never filled, so this is
  // also its end and must not be dereferenced.
  CoreNodeTree::const_iterator current_ = tree_.begin();
};

// Builds stub modules and remembers what it was asked for.
class StubModuleFactory final : public ModuleFactory {
 public:
  struct Request {
    CoreModuleType type;
    std::string saveDirectory;
    std::string sessionDirectory;
    QXAPIVersion_enum sessionLevel;
    bool sessionConnected;
    double duration = 0.0;
    PollFlags flags = PollFlags::DEFAULT;
  };

  std::shared_ptr<CoreModule> makeModule(CoreModuleType type, threading::ExceptionCarrier& carrier,
                                         ClientSession& session, std::string const& saveDirectory,
                                         std::string const& sessionDirectory) override {
    // Recorded before build(), so a request that then fails is counted as well.
    requests.push_back({type, saveDirectory, sessionDirectory, session.apiLevel(), session.isConnected()});
    return build(carrier, session);
  }
  std::shared_ptr<CoreModule> makeDeprecatedRecorderModule(threading::ExceptionCarrier& carrier,
                                                           ClientSession& session, double duration, PollFlags flags,
                                                           std::string const& saveDirectory,
                                                           std::string const& sessionDirectory) override {
    requests.push_back({CoreModuleType::Recorder, saveDirectory, sessionDirectory, session.apiLevel(),
                        session.isConnected(), duration, flags});
    return build(carrier, session);
  }

  std::shared_ptr<ModuleJournal> journal = std::make_shared<ModuleJournal>();
  std::vector<Request> requests;
  // Weak, so the factory does not prolong a module's life and a test can see it expire.
  std::vector<std::weak_ptr<StubModule>> made;
  std::function<void()> failure;
  // Handed out again instead of a new module: the address of a freed module
  // coming back.
  std::shared_ptr<StubModule> reuse;

 private:
  std::shared_ptr<CoreModule> build(threading::ExceptionCarrier& carrier, ClientSession& session) {
    if (failure) failure();
    if (reuse) {
      reuse->start();
      // A reused stub is handed out once and is not added to `made`, so later names and indexes do
      // not move.
      return std::exchange(reuse, nullptr);
    }
    // The name carries the index in `made`, "m0" for the first, so it is formed before
    // push_back().
    auto module = std::make_shared<StubModule>("m" + std::to_string(made.size()), carrier, session, journal);
    made.push_back(module);
    module->start();
    return module;
  }
};

// Installs a factory for the lifetime of a test and removes it afterwards.
class ScopedModuleFactory {
 public:
  explicit ScopedModuleFactory(std::shared_ptr<ModuleFactory> factory) { installModuleFactory(std::move(factory)); }
  // Leaves no factory installed rather than bringing back an earlier one, so two of these must not
  // overlap.
  ~ScopedModuleFactory() { installModuleFactory(nullptr); }
  ScopedModuleFactory(ScopedModuleFactory const&) = delete;
  ScopedModuleFactory& operator=(ScopedModuleFactory const&) = delete;
};

// Hands out scripted connections, each with a state of its own that only the
// connection holds, so that a test can tell when the session that owns it is
// gone.
class FakeConnectionFactory final : public ClientConnectionFactory {
 public:
  // A clone starts with vectors of its own and no connectFailure; what it makes is not seen
  // through this factory's vectors.
  std::unique_ptr<ClientConnectionFactory> doClone() const override { return std::make_unique<FakeConnectionFactory>(); }
  std::unique_ptr<ClientConnection> makeClientConnection(DataServerKind kind,
                                                         AdditionalSessionConfig const& config) override {
    kinds->push_back(kind);
    configs->push_back(config);
    auto connection = std::make_unique<FakeConnection>();
    // Read at this moment, so it must be set before the connection is made; left empty, the fake
    // keeps its own behaviour.
    if (connectFailure) connection->state->connectFailure = connectFailure;
    states->push_back(connection->state);
    return connection;
  }
  std::unique_ptr<ClientConnection> makeClientConnection(ClientWireProtocol, AdditionalSessionConfig const&) override {
    BOOST_THROW_EXCEPTION(Exception("not scripted"));
  }

  // Shared, so that they can be read after the factory was handed over.
  std::shared_ptr<std::vector<DataServerKind>> kinds = std::make_shared<std::vector<DataServerKind>>();
  std::shared_ptr<std::vector<AdditionalSessionConfig>> configs =
      std::make_shared<std::vector<AdditionalSessionConfig>>();
  std::shared_ptr<std::vector<std::weak_ptr<FakeConnection::State>>> states =
      std::make_shared<std::vector<std::weak_ptr<FakeConnection::State>>>();
  std::function<void()> connectFailure;
};

}  // namespace tolva::testing

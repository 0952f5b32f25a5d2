#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/errors/exception.h"
#include "session/client_connection_factory.h"
#include "session/client_session.h"
#include "session/core_module.h"
#include "session/module_factory.h"
#include "session_fakes.h"

namespace tolva::testing {

// What a factory made, shared with the connections it made, and the
// answers a test sets for all of them.
struct MadeConnections {
  std::vector<std::shared_ptr<FakeConnection::State>> states;
  std::vector<DataServerKind> kinds;
  // Runs on the state of each connection before it is handed out.
  std::function<void(FakeConnection::State&)> prepare;
  // False as for a connection through the broker.
  bool revisionAvailable = true;
  // Thrown after the disconnect has been recorded.
  std::function<void()> disconnectFailure;
};

// A scripted connection (FakeConnection) with the answers of MadeConnections
// on top.
class KnobbedConnection final : public ClientConnection {
 public:
  KnobbedConnection(std::shared_ptr<FakeConnection::State> state, std::shared_ptr<MadeConnections> made)
      : inner_(std::move(state)), made_(std::move(made)) {}

  std::unique_ptr<ClientConnection> doClone() const override { return inner_.clone(); }
  void connect(std::string const& host, std::uint16_t port, QXAPIVersion_enum level) override {
    inner_.connect(host, port, level);
  }
  bool isConnected() const override { return inner_.isConnected(); }
  std::int64_t getIntegerData(NodePath const& path) override { return inner_.getIntegerData(path); }
  void disconnect() override {
    inner_.disconnect();
    if (made_->disconnectFailure) made_->disconnectFailure();
  }
  bool isKx4Server() const override { return inner_.isKx4Server(); }
  void setCancelCallback(std::weak_ptr<CancelCallback> c) override { inner_.setCancelCallback(std::move(c)); }
  void setProgressCallback(std::weak_ptr<ProgressCallback> c) override { inner_.setProgressCallback(std::move(c)); }
  QXAPIVersion_enum connectionApiLevel() const override { return inner_.connectionApiLevel(); }
  void updateDevices() override { inner_.updateDevices(); }
  void disconnectDevice(DeviceSerial const& device) override { inner_.disconnectDevice(device); }
  void sync() override { inner_.sync(); }
  void echoDevice(DeviceSerial const& device) override { inner_.echoDevice(device); }
  void connectDevice(DeviceSerial const& device, UnparsedDeviceInterface const& interface,
                     std::string const& parameters) override {
    inner_.connectDevice(device, interface, parameters);
  }
  std::vector<std::string> listNodes(NodePaths const& paths, std::uint32_t flags) override {
    return inner_.listNodes(paths, flags);
  }
  JsonString listNodesJson(NodePaths const& paths, std::uint32_t flags) override {
    return inner_.listNodesJson(paths, flags);
  }
  bool hasNewGetSupport() const override { return inner_.hasNewGetSupport(); }
  std::vector<std::unique_ptr<LazyNodeEvent>> getNodes(NodePaths const& paths, std::uint32_t flags) override {
    return inner_.getNodes(paths, flags);
  }
  void getSample(NodePath const& path, void* buffer, std::size_t size, std::uint16_t valueType) override {
    inner_.getSample(path, buffer, size, valueType);
  }
  double getDoubleData(NodePath const& path) override { return inner_.getDoubleData(path); }
  std::complex<double> getComplexData(NodePath const& path) override { return inner_.getComplexData(path); }
  std::vector<std::uint8_t> getBinaryData(NodePath const& path) override { return inner_.getBinaryData(path); }
  std::optional<double> setDoubleData(NodePath const& path, double value, SetValueMode mode) override {
    return inner_.setDoubleData(path, value, mode);
  }
  std::optional<std::complex<double>> setComplexData(NodePath const& path, std::complex<double> const& value,
                                                     SetValueMode mode) override {
    return inner_.setComplexData(path, value, mode);
  }
  std::optional<std::int64_t> setIntegerData(NodePath const& path, std::int64_t value, SetValueMode mode) override {
    return inner_.setIntegerData(path, value, mode);
  }
  void setBinaryData(NodePath const& path, std::vector<std::uint8_t> const& value, SetValueMode mode) override {
    inner_.setBinaryData(path, value, mode);
  }
  void setStringData(NodePath const& path, std::string const& value, SetValueMode mode) override {
    inner_.setStringData(path, value, mode);
  }
  bool hasTransactionSupport() const override { return inner_.hasTransactionSupport(); }
  void beginTransaction() override { inner_.beginTransaction(); }
  void endTransaction() override { inner_.endTransaction(); }
  void poll(QXEvent& event, std::chrono::milliseconds timeout) override { inner_.poll(event, timeout); }
  bool pollWithYield(QXEvent& event, std::chrono::milliseconds timeout, ExecutionFlow const& flow) override {
    return inner_.pollWithYield(event, timeout, flow);
  }
  void setVector(NodePath const& path, void const* data, QXVectorElementType_enum type, std::size_t count,
                 SetValueMode mode) override {
    inner_.setVector(path, data, type, count, mode);
  }
  void subscribe(NodePath const& path) override { inner_.subscribe(path); }
  std::vector<std::string> unsubscribe(NodePath const& path) override { return inner_.unsubscribe(path); }
  bool asyncSubscribe(NodePath const& path, bool subscribe, std::uint32_t tag) override {
    return inner_.asyncSubscribe(path, subscribe, tag);
  }
  void getValueAsPollData(NodePath const& path) override { inner_.getValueAsPollData(path); }
  bool asyncGetValueAsPollData(NodePath const& path, std::uint32_t tag) override {
    return inner_.asyncGetValueAsPollData(path, tag);
  }
  bool isServerRevisionAvailable() const override { return made_->revisionAvailable; }

 private:
  FakeConnection inner_;
  std::shared_ptr<MadeConnections> made_;
};

// Hands out knobbed connections; the first one made serves the facade's own
// session, the later ones the modules' sessions.
class FakeConnectionFactory final : public ClientConnectionFactory {
 public:
  explicit FakeConnectionFactory(std::shared_ptr<MadeConnections> made) : made_(std::move(made)) {}

  std::unique_ptr<ClientConnectionFactory> doClone() const override {
    return std::make_unique<FakeConnectionFactory>(made_);
  }
  std::unique_ptr<ClientConnection> makeClientConnection(DataServerKind kind,
                                                         AdditionalSessionConfig const&) override {
    auto state = std::make_shared<FakeConnection::State>();
    if (made_->prepare) made_->prepare(*state);
    made_->states.push_back(state);
    made_->kinds.push_back(kind);
    return std::make_unique<KnobbedConnection>(state, made_);
  }
  std::unique_ptr<ClientConnection> makeClientConnection(ClientWireProtocol, AdditionalSessionConfig const&) override {
    BOOST_THROW_EXCEPTION(Exception("no connections by wire protocol here"));
  }

 private:
  std::shared_ptr<MadeConnections> made_;
};

// A module whose thread only waits to be stopped, and whose operations
// record what they were given and answer what the test set up.
class StubModule final : public CoreModule {
 public:
  StubModule(threading::ExceptionCarrier& carrier, ClientSession& session)
      : CoreModule("stub", carrier), carrier_(carrier), session_(session) {}
  ~StubModule() override = default;

  // What reached the module, as "<operation> <path>[=<value>]", in order.
  std::vector<std::string> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  // As a failure on the module's own thread would arrive.
  void carry(std::exception_ptr failure) { carrier_.transferException(std::move(failure)); }
  ClientSession& session() { return session_; }
  // The thread's starts so far, once there have been at least `atLeast` (or
  // five seconds have passed).
  std::size_t starts(std::size_t atLeast = 0) const {
    std::unique_lock lock(mutex_);
    wakeUp_.wait_for(lock, std::chrono::seconds(5), [&] { return starts_ >= atLeast; });
    return starts_;
  }

  void requestStop() override {
    CoreModule::requestStop();
    wake();
  }
  void stop() override {
    wake();
    CoreModule::stop();
  }

  bool finishedAnswer = false;
  std::string json = "{}";
  CoreVectorData vector;
  // Thrown by a parameter set, on the module thread's behalf, into the carrier.
  std::function<std::exception_ptr(std::string const& path)> refuseSet;

 protected:
  void pre() override {
    std::lock_guard lock(mutex_);
    ++starts_;
    wakeUp_.notify_all();
  }
  void run() override {
    std::unique_lock lock(mutex_);
    // Woken by a stop; the time limit only guards against a wake-up that
    // came before this wait.
    wakeUp_.wait_for(lock, std::chrono::milliseconds(20), [&] { return woken_; });
    woken_ = false;
  }

  void doExecute() override { note("execute"); }
  void doTrigger() override { note("trigger"); }
  void doFinish() override { note("finish"); }
  bool doFinished() const override { return finishedAnswer; }
  double doProgress() const override { return 0.25; }
  bool doTimestamp(std::uint64_t&) override { return false; }
  void doSubscribe(std::string const& path) override { note("subscribe " + path); }
  void doUnsubscribe(std::string const& path) override { note("unsubscribe " + path); }
  std::vector<std::string> doListNodes(std::string const& path, unsigned flags) override {
    note("listNodes " + path + "=" + std::to_string(flags));
    return {path + "/a"};
  }
  std::string doListNodesJson(std::string const& path, unsigned flags) override {
    note("listNodesJson " + path + "=" + std::to_string(flags));
    return json;
  }
  void doSet(std::string const& path, std::string const& value) override { setNote(path, "text:" + value); }
  void doSet(std::string const& path, std::int64_t value) override { setNote(path, "int:" + std::to_string(value)); }
  void doSet(std::string const& path, double value) override { setNote(path, "double:" + std::to_string(value)); }
  void doSet(std::string const& path, std::complex<double> const& value) override {
    setNote(path, "complex:" + std::to_string(value.real()) + "," + std::to_string(value.imag()));
  }
  void doSet(std::string const& path, CoreVectorData const& value) override {
    vector = value;
    setNote(path, "vector:" + std::to_string(static_cast<int>(value.elementType)) + "x" +
                      std::to_string(value.getSize()));
  }
  CoreNodeTree doGetNodes(std::string const& path) override {
    note("getNodes " + path);
    return {};
  }
  std::int64_t doGetInt(std::string const& path) override {
    note("getInt " + path);
    return 7;
  }
  double doGetDouble(std::string const& path) override {
    note("getDouble " + path);
    return 1.5;
  }
  std::complex<double> doGetComplex(std::string const&) override { return {}; }
  std::string doGetString(std::string const& path) override {
    note("getString " + path);
    return "text";
  }
  CoreVectorData doGetVector(std::string const& path) override {
    note("getVector " + path);
    return vector;
  }
  void doSave(std::string const& fileName) override { note("save " + fileName); }
  void doSaveNodes(CoreNodeTree, std::string const&, FileFormatProperties const&, DeviceType const&) override {}
  void doReadNodes(CoreNodeTree&) override { note("read"); }
  void doReadAndCache(std::string const& path) override { note("readAndCache " + path); }
  void doSelectNextNode(std::string& path, QXValueType_enum&, std::size_t& count) override {
    path = "/next";
    count = 3;
  }
  CoreNodeTree::const_iterator& doCurrentNode() override { return current_; }
  PointerRepository& doModuleEventRepository() override {
    BOOST_THROW_EXCEPTION(Exception("the stub keeps no module events"));
  }

 private:
  void note(std::string text) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(text));
  }
  void setNote(std::string const& path, std::string const& value) {
    note("set " + path + "=" + value);
    if (refuseSet) {
      if (auto failure = refuseSet(path)) carry(failure);
    }
  }
  void wake() {
    std::lock_guard lock(mutex_);
    woken_ = true;
    wakeUp_.notify_all();
  }

  threading::ExceptionCarrier& carrier_;
  ClientSession& session_;
  mutable std::mutex mutex_;
  mutable std::condition_variable wakeUp_;
  bool woken_ = false;
  std::size_t starts_ = 0;
  std::vector<std::string> calls_;
  CoreNodeTree tree_;
  CoreNodeTree::const_iterator current_ = tree_.begin();
};

// Makes stub modules and remembers each with what it was made with.
class StubModuleFactory final : public ModuleFactory {
 public:
  struct Made {
    CoreModuleType type;
    std::weak_ptr<StubModule> module;
    QXAPIVersion_enum sessionLevel;
    std::string saveDirectory;
    std::string sessionDirectory;
    double duration = 0;
    PollFlags flags = DEFAULT;
  };

  std::shared_ptr<CoreModule> makeModule(CoreModuleType type, threading::ExceptionCarrier& carrier,
                                         ClientSession& session, std::string const& saveDirectory,
                                         std::string const& sessionDirectory) override {
    auto module = std::make_shared<StubModule>(carrier, session);
    module->start();
    made.push_back({type, module, session.apiLevel(), saveDirectory, sessionDirectory});
    return module;
  }
  std::shared_ptr<CoreModule> makeDeprecatedRecorderModule(threading::ExceptionCarrier& carrier,
                                                           ClientSession& session, double duration, PollFlags flags,
                                                           std::string const& saveDirectory,
                                                           std::string const& sessionDirectory) override {
    auto module = std::make_shared<StubModule>(carrier, session);
    module->start();
    made.push_back({CoreModuleType::Recorder, module, session.apiLevel(), saveDirectory, sessionDirectory, duration,
                    flags});
    return module;
  }

  std::vector<Made> made;
};

}  // namespace tolva::testing

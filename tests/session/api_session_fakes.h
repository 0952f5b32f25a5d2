/*
 * Drives the session facade without a server by giving it scripted connections and watching the
 * modules it builds. KnobbedConnectionFactory creates one FakeConnection state per connection,
 * lets the test prepare it, records it in the shared MadeConnections and wraps it in a
 * KnobbedConnection. That wrapper forwards to the fake, except that the revision answer and the
 * failure after a disconnect come from MadeConnections at the time of the call, so a test can
 * change them on connections already in use. CarrierSpyFactory stands in front of another module
 * factory and remembers where the newest module reports its failures.
 */
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/errors/exception.h"
#include "session/client_connection_factory.h"
#include "session/client_session.h"
#include "session/module_factory.h"
#include "session_fakes.h"

namespace tolva::testing {

// What a factory made, shared with the connections it made, and the
// answers a test sets for all of them.
struct MadeConnections {
  // In order of creation. The shared pointers keep a state readable after its connection is gone,
  // so a test can still see that it was disconnected.
  std::vector<std::shared_ptr<FakeConnection::State>> states;
  // Filled together with states, so kinds[i] is what was asked for when states[i] was made.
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
  // The same state is also held by the factory's list: what the session does through this
  // connection shows up there. The knobs are shared too, so they outlive the factory that set them
  // up.
  KnobbedConnection(std::shared_ptr<FakeConnection::State> state, std::shared_ptr<MadeConnections> made)
      : inner_(std::move(state)), made_(std::move(made)) {}

  // The clone comes from the inner fake alone. It is not a KnobbedConnection and gets no entry of
  // its own in states.
  std::unique_ptr<ClientConnection> doClone() const override { return inner_.clone(); }
  void connect(std::string const& host, std::uint16_t port, QXAPIVersion_enum level) override {
    inner_.connect(host, port, level);
  }
  bool isConnected() const override { return inner_.isConnected(); }
  std::int64_t getIntegerData(NodePath const& path) override { return inner_.getIntegerData(path); }
  void disconnect() override {
    // The inner disconnect comes first, so the state already reads as disconnected when the knob
    // throws. The knob is looked up at each call and may therefore be set long after the
    // connection was made.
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
  // Answered from the shared knobs and not by the fake, so one flag decides for the facade's
  // connection and the modules' connections alike.
  bool isServerRevisionAvailable() const override { return made_->revisionAvailable; }

 private:
  FakeConnection inner_;
  std::shared_ptr<MadeConnections> made_;
};

// Hands out knobbed connections; the first one made serves the facade's own
// session, the later ones the modules' sessions.
class KnobbedConnectionFactory final : public ClientConnectionFactory {
 public:
  explicit KnobbedConnectionFactory(std::shared_ptr<MadeConnections> made) : made_(std::move(made)) {}

  std::unique_ptr<ClientConnectionFactory> doClone() const override {
    // A clone writes into the same MadeConnections, so the numbering of states goes on across
    // clones and across factories built from the same pointer.
    return std::make_unique<KnobbedConnectionFactory>(made_);
  }
  std::unique_ptr<ClientConnection> makeClientConnection(DataServerKind kind,
                                                         AdditionalSessionConfig const&) override {
    auto state = std::make_shared<FakeConnection::State>();
    // Runs before the state is listed: inside prepare, states.size() is still the index that this
    // connection will get, and a prepare that throws leaves no entry behind.
    if (made_->prepare) made_->prepare(*state);
    // Listed before the session connects, so a test can inspect the state even when the connect
    // that follows fails.
    made_->states.push_back(state);
    made_->kinds.push_back(kind);
    return std::make_unique<KnobbedConnection>(state, made_);
  }
  std::unique_ptr<ClientConnection> makeClientConnection(ClientWireProtocol, AdditionalSessionConfig const&) override {
    // Throws instead of returning a connection, so code that takes this overload fails visibly and
    // does not run on one that no test scripted.
    BOOST_THROW_EXCEPTION(Exception("no connections by wire protocol here"));
  }

 private:
  std::shared_ptr<MadeConnections> made_;
};

// Builds modules through another factory and keeps the carrier they report
// to, so that a test can hand it any failure as a module thread would.
class CarrierSpyFactory final : public ModuleFactory {
 public:
  explicit CarrierSpyFactory(std::shared_ptr<ModuleFactory> inner) : inner_(std::move(inner)) {}

  std::shared_ptr<CoreModule> makeModule(CoreModuleType type, threading::ExceptionCarrier& carrier,
                                         ClientSession& session, std::string const& saveDirectory,
                                         std::string const& sessionDirectory) override {
    // The parameter hides the member of the same name, hence the this->. It is stored before the
    // inner factory runs, so it is known even when making the module throws. With several modules
    // the latest carrier wins.
    this->carrier = &carrier;
    return inner_->makeModule(type, carrier, session, saveDirectory, sessionDirectory);
  }
  std::shared_ptr<CoreModule> makeDeprecatedRecorderModule(threading::ExceptionCarrier& carrier,
                                                           ClientSession& session, double duration, PollFlags flags,
                                                           std::string const& saveDirectory,
                                                           std::string const& sessionDirectory) override {
    this->carrier = &carrier;
    return inner_->makeDeprecatedRecorderModule(carrier, session, duration, flags, saveDirectory, sessionDirectory);
  }

  // Null until the first module is requested. Not owned: it may be used just as long as the caller
  // that passed the carrier keeps it alive.
  threading::ExceptionCarrier* carrier = nullptr;

 private:
  std::shared_ptr<ModuleFactory> inner_;
};

}  // namespace tolva::testing

/*
 * Provides two base connections for tests, which override just the operations they need. The
 * asynchronous one answers with promises that never resolve, so code that waits on it stops at the
 * first operation a test left alone. The blocking one throws there instead, where a call that
 * never returned would hang the test. In both, a few state queries answer at once from public
 * fields or constants. Their defaults differ: API level 6 with new get support in the first, level
 * 5 without it in the second.
 */
#pragma once

#include <kj/async.h>

#include "connection/async_client_connection.h"
#include "connection/client_connection.h"

namespace tolva::testing {

// An asynchronous connection whose every server operation stays pending until
// a test overrides it; the direct queries answer from plain fields.
class PendingAsyncConnection : public AsyncClientConnection {
 public:
  // Wraps NEVER_DONE in the result type an operation needs. The promise yields neither a value nor
  // an error, so a continuation chained to it does not run, and dropping the promise is the way to
  // end the wait.
  template <class T>
  static Hopefully<T> pending() {
    return Hopefully<T>(kj::Promise<utils::ts::ExceptionOr<T>>(kj::NEVER_DONE));
  }

  // The clone is a fresh object with default fields, not a copy of this one's state. A test class
  // that derives from this one has to override doClone too, or its clones lose the other
  // overrides.
  std::unique_ptr<AsyncClientConnection> doClone() const override {
    return std::make_unique<PendingAsyncConnection>();
  }
  // Does not set connected, as the operation never completes. A test that needs an open connection
  // sets the field itself.
  Hopefully<void> connect(std::string const&, std::uint16_t, QXAPIVersion_enum) override { return pending<void>(); }
  Hopefully<void> onDisconnect() override { return pending<void>(); }
  bool isConnected() const override { return connected; }
  Hopefully<std::int64_t> getIntegerData(NodePath const&) override { return pending<std::int64_t>(); }
  // Takes effect at once, unlike connect, so isConnected is false as soon as this returns.
  void disconnect() override { connected = false; }
  // A promise here too, unlike the plain bool queries of this class, so code that waits for the
  // answer stops.
  Hopefully<bool> isKx4Server() const override { return pending<bool>(); }
  Hopefully<void> setCancelCallback(std::weak_ptr<CancelCallback>) override { return pending<void>(); }
  Hopefully<void> setProgressCallback(std::weak_ptr<ProgressCallback>) override { return pending<void>(); }
  QXAPIVersion_enum connectionApiLevel() const override { return apiLevel; }
  Hopefully<void> updateDevices() override { return pending<void>(); }
  Hopefully<void> disconnectDevice(DeviceSerial const&) override { return pending<void>(); }
  Hopefully<std::vector<SyncTimestamp>> sync() override { return pending<std::vector<SyncTimestamp>>(); }
  Hopefully<void> echoDevice(DeviceSerial const&) override { return pending<void>(); }
  Hopefully<void> connectDevice(DeviceSerial const&, UnparsedDeviceInterface const&, std::string const&) override {
    return pending<void>();
  }
  Hopefully<std::vector<std::string>> listNodes(NodePaths const&, std::uint32_t) override {
    return pending<std::vector<std::string>>();
  }
  Hopefully<JsonString> listNodesJson(NodePaths const&, std::uint32_t) override { return pending<JsonString>(); }
  Hopefully<bool> asyncGetValueAsPollData(NodePath const&, std::uint32_t) override { return pending<bool>(); }
  bool hasNewGetSupport() const override { return newGetSupport; }
  Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> getNodes(NodePaths const&, std::uint32_t) override {
    return pending<std::vector<std::unique_ptr<LazyNodeEvent>>>();
  }
  // Nothing is written to the caller's buffer, in keeping with a request that has not finished.
  Hopefully<void> getSample(NodePath const&, void*, std::size_t, std::uint16_t) override { return pending<void>(); }
  Hopefully<double> getDoubleData(NodePath const&) override { return pending<double>(); }
  Hopefully<std::complex<double>> getComplexData(NodePath const&) override {
    return pending<std::complex<double>>();
  }
  Hopefully<std::vector<std::uint8_t>> getBinaryData(NodePath const&) override {
    return pending<std::vector<std::uint8_t>>();
  }
  // The setters with an optional result never get as far as the choice between a value and
  // nullopt; a test that needs either one overrides them.
  Hopefully<std::optional<double>> setDoubleData(NodePath const&, double, SetValueMode) override {
    return pending<std::optional<double>>();
  }
  Hopefully<std::optional<std::complex<double>>> setComplexData(NodePath const&, std::complex<double> const&,
                                                                SetValueMode) override {
    return pending<std::optional<std::complex<double>>>();
  }
  Hopefully<std::optional<std::int64_t>> setIntegerData(NodePath const&, std::int64_t, SetValueMode) override {
    return pending<std::optional<std::int64_t>>();
  }
  Hopefully<void> setBinaryData(NodePath const&, std::vector<std::uint8_t> const&, SetValueMode) override {
    return pending<void>();
  }
  Hopefully<void> setStringData(NodePath const&, std::string const&, SetValueMode) override {
    return pending<void>();
  }
  Hopefully<bool> hasTransactionSupport() const override { return pending<bool>(); }
  Hopefully<void> beginTransaction() override { return pending<void>(); }
  Hopefully<void> endTransaction() override { return pending<void>(); }
  // The timeout is ignored: the promise stays pending past it and the event is left untouched. A
  // test of timeouts has to override this.
  Hopefully<void> poll(QXEvent&, std::chrono::milliseconds) override { return pending<void>(); }
  Hopefully<void> setVector(NodePath const&, void const*, QXVectorElementType_enum, std::size_t,
                            SetValueMode) override {
    return pending<void>();
  }
  Hopefully<void> subscribe(NodePath const&) override { return pending<void>(); }
  Hopefully<std::vector<std::string>> unsubscribe(NodePath const&) override {
    return pending<std::vector<std::string>>();
  }
  Hopefully<bool> asyncSubscribe(NodePath const&, bool, std::uint32_t) override { return pending<bool>(); }
  Hopefully<void> getValueAsPollData(NodePath const&) override { return pending<void>(); }
  bool isServerRevisionAvailable() const override { return revisionAvailable; }
  // A constant and not a field, so a test that needs the other answer must override the method.
  bool needsDirectPolling() const override { return false; }

  // Public so that a test can set the answers directly. This class itself only ever sets connected
  // to false.
  bool connected = false;
  QXAPIVersion_enum apiLevel = QX_API_VERSION_6;
  bool newGetSupport = true;
  bool revisionAvailable = false;
};

// A blocking connection whose operations fail with "not implemented here"
// until a test overrides them.
class RefusingConnection : public ClientConnection {
 public:
  // Marked [[noreturn]] so that methods with a result can consist of this call alone, with no
  // return statement for a value that would never be made.
  [[noreturn]] static void refuse() { throw std::logic_error("not implemented here"); }

  // Here too the clone starts from the defaults and carries neither state nor the overrides of a
  // derived class.
  std::unique_ptr<ClientConnection> doClone() const override { return std::make_unique<RefusingConnection>(); }
  // Succeeds without looking at its arguments, so connectionApiLevel still answers 5 after a
  // connect that asked for 6.
  void connect(std::string const&, std::uint16_t, QXAPIVersion_enum) override { connected = true; }
  bool isConnected() const override { return connected; }
  std::int64_t getIntegerData(NodePath const&) override { refuse(); }
  void disconnect() override { connected = false; }
  // Throws although it is a plain query, so a test must override it if the code under test asks.
  bool isKx4Server() const override { refuse(); }
  void setCancelCallback(std::weak_ptr<CancelCallback>) override { refuse(); }
  void setProgressCallback(std::weak_ptr<ProgressCallback>) override { refuse(); }
  QXAPIVersion_enum connectionApiLevel() const override { return QX_API_VERSION_5; }
  void updateDevices() override { refuse(); }
  void disconnectDevice(DeviceSerial const&) override { refuse(); }
  // Does nothing and succeeds, so code that syncs within a longer sequence runs on without an
  // override.
  void sync() override {}
  void echoDevice(DeviceSerial const&) override { refuse(); }
  void connectDevice(DeviceSerial const&, UnparsedDeviceInterface const&, std::string const&) override { refuse(); }
  std::vector<std::string> listNodes(NodePaths const&, std::uint32_t) override { refuse(); }
  JsonString listNodesJson(NodePaths const&, std::uint32_t) override { refuse(); }
  // Fixed, where the asynchronous class keeps its answer in a field; changing it takes an
  // override.
  bool hasNewGetSupport() const override { return false; }
  std::vector<std::unique_ptr<LazyNodeEvent>> getNodes(NodePaths const&, std::uint32_t) override { refuse(); }
  void getSample(NodePath const&, void*, std::size_t, std::uint16_t) override { refuse(); }
  double getDoubleData(NodePath const&) override { refuse(); }
  std::complex<double> getComplexData(NodePath const&) override { refuse(); }
  std::vector<std::uint8_t> getBinaryData(NodePath const&) override { refuse(); }
  std::optional<double> setDoubleData(NodePath const&, double, SetValueMode) override { refuse(); }
  std::optional<std::complex<double>> setComplexData(NodePath const&, std::complex<double> const&,
                                                     SetValueMode) override {
    refuse();
  }
  std::optional<std::int64_t> setIntegerData(NodePath const&, std::int64_t, SetValueMode) override { refuse(); }
  void setBinaryData(NodePath const&, std::vector<std::uint8_t> const&, SetValueMode) override { refuse(); }
  void setStringData(NodePath const&, std::string const&, SetValueMode) override { refuse(); }
  // Even the question is refused, so a caller that asks before it begins a transaction already
  // fails here.
  bool hasTransactionSupport() const override { refuse(); }
  void beginTransaction() override { refuse(); }
  void endTransaction() override { refuse(); }
  void poll(QXEvent&, std::chrono::milliseconds) override { refuse(); }
  // Does not go through poll, so overriding poll alone leaves this one throwing.
  bool pollWithYield(QXEvent&, std::chrono::milliseconds, ExecutionFlow const&) override { refuse(); }
  void setVector(NodePath const&, void const*, QXVectorElementType_enum, std::size_t, SetValueMode) override {
    refuse();
  }
  void subscribe(NodePath const&) override { refuse(); }
  std::vector<std::string> unsubscribe(NodePath const&) override { refuse(); }
  bool asyncSubscribe(NodePath const&, bool, std::uint32_t) override { refuse(); }
  void getValueAsPollData(NodePath const&) override { refuse(); }
  bool asyncGetValueAsPollData(NodePath const&, std::uint32_t) override { refuse(); }
  bool isServerRevisionAvailable() const override { return true; }

  // Follows connect and disconnect, and a test may also set it directly.
  bool connected = false;
};

}  // namespace tolva::testing

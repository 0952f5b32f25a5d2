#pragma once

#include <memory>
#include <string>

#include <kj/async-io.h>
#include <kj/timer.h>

#include "broker/broker.h"
#include "connection/additional_session_config.h"
#include "connection/async_client_connection.h"
#include "tolva/io/protocol/capnp/common/hello_msg.capnp.h"

namespace tolva {

// The connection of a session whose data server answers with an orchestrator
// hello. `connect` opens one socket to the data server, reads its hello and
// builds the broker stack (the queue kernels stream into, the kernel lookup
// through the orchestrator or the server's HTTP endpoint, the connection
// manager and the Broker); every request then goes to the Broker. Without a
// Broker (before connect, after disconnect) requests fail at once with the
// "explicitly disconnected" error.
//
// Runs on the loop of the network and timer it is given. Only isConnected,
// connectionApiLevel, doClone and the constant answers may be read from
// another thread. Pending results end, with a failure, when the Broker is
// dropped by disconnect, a replacing connect or destruction.
class BrokerClientConnection final : public AsyncClientConnection {
 public:
  BrokerClientConnection(kj::Network& network, kj::Timer& timer, AdditionalSessionConfig const& config);
  ~BrokerClientConnection() noexcept override;

  // An unconnected connection on the same network and timer with the same
  // settings.
  std::unique_ptr<AsyncClientConnection> doClone() const override;
  // Keeps the current Broker until a new one has been built; on failure the
  // old one stays. The requested level is kept whatever the outcome.
  Hopefully<void> connect(std::string const& host, std::uint16_t port, QXAPIVersion_enum level) override;
  // Settles when the data server's own kernel connection has gone.
  Hopefully<void> onDisconnect() override;
  bool isConnected() const override;
  Hopefully<std::int64_t> getIntegerData(NodePath const& path) override;
  // Drops the Broker with every kernel connection.
  void disconnect() override;
  Hopefully<bool> isKx4Server() const override;
  Hopefully<void> setCancelCallback(std::weak_ptr<CancelCallback> callback) override;
  Hopefully<void> setProgressCallback(std::weak_ptr<ProgressCallback> callback) override;
  QXAPIVersion_enum connectionApiLevel() const override;
  Hopefully<void> updateDevices() override;
  Hopefully<void> disconnectDevice(DeviceSerial const& device) override;
  Hopefully<std::vector<SyncTimestamp>> sync() override;
  Hopefully<void> echoDevice(DeviceSerial const& device) override;
  Hopefully<void> connectDevice(DeviceSerial const& device, UnparsedDeviceInterface const& interface,
                                std::string const& parameters) override;
  Hopefully<std::vector<std::string>> listNodes(NodePaths const& paths, std::uint32_t flags) override;
  Hopefully<JsonString> listNodesJson(NodePaths const& paths, std::uint32_t flags) override;
  Hopefully<bool> asyncGetValueAsPollData(NodePath const& path, std::uint32_t tag) override;
  bool hasNewGetSupport() const override;
  Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> getNodes(NodePaths const& paths,
                                                                 std::uint32_t flags) override;
  // The buffer must stay valid until the result settles or is dropped.
  Hopefully<void> getSample(NodePath const& path, void* buffer, std::size_t size, std::uint16_t valueType) override;
  Hopefully<double> getDoubleData(NodePath const& path) override;
  Hopefully<std::complex<double>> getComplexData(NodePath const& path) override;
  Hopefully<std::vector<std::uint8_t>> getBinaryData(NodePath const& path) override;
  Hopefully<std::optional<double>> setDoubleData(NodePath const& path, double value, SetValueMode mode) override;
  Hopefully<std::optional<std::complex<double>>> setComplexData(NodePath const& path,
                                                                std::complex<double> const& value,
                                                                SetValueMode mode) override;
  Hopefully<std::optional<std::int64_t>> setIntegerData(NodePath const& path, std::int64_t value,
                                                        SetValueMode mode) override;
  Hopefully<void> setBinaryData(NodePath const& path, std::vector<std::uint8_t> const& value,
                                SetValueMode mode) override;
  Hopefully<void> setStringData(NodePath const& path, std::string const& value, SetValueMode mode) override;
  Hopefully<bool> hasTransactionSupport() const override;
  Hopefully<void> beginTransaction() override;
  Hopefully<void> endTransaction() override;
  Hopefully<void> poll(QXEvent& event, std::chrono::milliseconds timeout) override;
  // From the Broker's queue; false without a Broker (poll then reports why).
  utils::ts::ExceptionOr<bool> pollHeld(QXEvent& event) override;
  bool takeHeld(TakenStreamValues& taken, std::uint64_t maxBytes) override;
  void restoreHeld(TakenStreamValues& taken) override;
  bool lastPollFollowsLoss() const override;
  // The data must stay valid until the result settles or is dropped.
  Hopefully<void> setVector(NodePath const& path, void const* data, QXVectorElementType_enum type,
                            std::size_t count, SetValueMode mode) override;
  Hopefully<void> subscribe(NodePath const& path) override;
  Hopefully<std::vector<std::string>> unsubscribe(NodePath const& path) override;
  Hopefully<bool> asyncSubscribe(NodePath const& path, bool subscribe, std::uint32_t tag) override;
  Hopefully<void> getValueAsPollData(NodePath const& path) override;
  bool isServerRevisionAvailable() const override;
  bool needsDirectPolling() const override;

 private:
  Hopefully<void> launchConnectionManager(kj::Own<kj::AsyncIoStream> stream, std::string const& host,
                                          std::uint16_t port, tolva_capnp::HelloMsg::Protocol protocol);

  kj::Network& network_;
  kj::Timer& timer_;
  std::unique_ptr<Broker> broker_;
  std::atomic<QXAPIVersion_enum> apiLevel_ = QX_API_VERSION_6;
  ReportStreamingError reportStreamingError_;
  // Ends a pending connect before the connection goes.
  kj::Canceler connecting_;
};

}  // namespace tolva

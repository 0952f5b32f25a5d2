#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <kj/async-io.h>
#include <kj/timer.h>

#include "async/destructor_catcher.h"
#include "async/rpc_client.h"
#include "async/task_sets.h"
#include "base/utils/version/sem_ver.h"
#include "connection/async_client_connection.h"
#include "connection/stream_value.h"
#include "kernel/async_capnp_connection.h"
#include "kernel/subscription_manager.h"
#include "protocol/raw_vector.h"

namespace tolva {

// The asynchronous connection to one kernel over its Session capability. It
// checks the kernel's hello, bootstraps the session over two-party RPC and maps
// every operation onto session calls. Subscribed values, and values fetched as
// poll data, go into the sink given at construction, which must outlive the
// connection. Everything lives on the event-loop thread of its network.
class CapnProtoConnection final : public AsyncClientConnection {
 public:
  using ValueSink = Sink<tolva_capnp::AnnotatedValue::Reader>;

  // The largest message a kernel sends: a value with the largest vector one
  // blob carries, with room to spare for what goes around it. A larger one
  // announced ends the connection, and nothing is set aside for it.
  static constexpr std::uint64_t maxMessageWords =
      (maxVectorBlobBytes + 1) / sizeof(capnp::word) + (std::uint64_t{64} << 20) / sizeof(capnp::word);

  // Writes the connect line when made and the disconnect line when destroyed.
  class ConnectionLogger {
   public:
    explicit ConnectionLogger(std::string address) : address_(std::move(address)) {}
    ConnectionLogger(ConnectionLogger const&) = delete;
    ConnectionLogger& operator=(ConnectionLogger const&) = delete;
    ~ConnectionLogger();
    static std::unique_ptr<ConnectionLogger> successfulConnection(std::string const& host, std::uint16_t port);
    std::string const& address() const { return address_; }

   private:
    std::string address_;
  };

  CapnProtoConnection(kj::Network& network, kj::Timer& timer, ValueSink& sink);
  // Over a stream an HTTP upgrade handed over: connected at once, no hello,
  // no connect or disconnect lines.
  CapnProtoConnection(kj::Network& network, kj::Timer& timer, ValueSink& sink, kj::Own<kj::AsyncIoStream> stream,
                      SemVer const& serverVersion);
  ~CapnProtoConnection() override;

  std::unique_ptr<AsyncClientConnection> doClone() const override;
  // No time-out of its own: the blocking adapter bounds it.
  Hopefully<void> connect(std::string const& host, std::uint16_t port, QXAPIVersion_enum level) override;
  Hopefully<void> onDisconnect() override;
  bool isConnected() const override;
  Hopefully<std::int64_t> getIntegerData(NodePath const& path) override;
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
  Hopefully<void> setVector(NodePath const& path, void const* data, QXVectorElementType_enum type, std::size_t count,
                            SetValueMode mode) override;
  Hopefully<void> subscribe(NodePath const& path) override;
  Hopefully<std::vector<std::string>> unsubscribe(NodePath const& path) override;
  Hopefully<bool> asyncSubscribe(NodePath const& path, bool subscribe, std::uint32_t tag) override;
  Hopefully<void> getValueAsPollData(NodePath const& path) override;
  bool isServerRevisionAvailable() const override;
  bool needsDirectPolling() const override;

  // The session calls, for those who need them directly; throws when not connected.
  AsyncCapnpConnection& connection() const;

 private:
  // `peer` names the kernel in errors: "the kernel at 127.0.0.1:41003".
  void setup(kj::Own<kj::AsyncIoStream> stream, SemVer const& serverVersion, std::string const& peer);
  SubscriptionManager& subscriptions() const;
  template <class T>
  Hopefully<T> typedGet(NodePath const& path);

  kj::Network& network_;
  kj::Timer& timer_;
  std::unique_ptr<kj_asio::RpcClient> rpcClient_;
  std::unique_ptr<AsyncCapnpConnection> capnpConnection_;
  std::unique_ptr<ConnectionLogger> connectionLogger_;
  ValueSink& sink_;
  std::unique_ptr<SubscriptionManager> subscriptionManager_;
  kj_asio::LoggingTaskSet tasks_;
  // Continuations that reach back into this object end with it.
  utils::DestructorCatcher<kj::Canceler> canceler_;
};

}  // namespace tolva

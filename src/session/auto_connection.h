#pragma once

#include <memory>
#include <string>

#include "session/client_connection_factory.h"

namespace tolva {

// A connection that speaks the binary message protocol when the server does,
// and switches to a broker connection once when the binary message connect
// fails with a client error (other than an API level the protocol lacks).
// Every operation other than connect goes to the connection in use.
class AutoConnection final : public ClientConnection {
 public:
  // Starts with a binary message connection made by the factory.
  AutoConnection(std::unique_ptr<ClientConnectionFactory> factory, AdditionalSessionConfig const& config);
  AutoConnection(std::unique_ptr<ClientConnectionFactory> factory, std::unique_ptr<ClientConnection> connection,
                 AdditionalSessionConfig const& config);
  ~AutoConnection() override;

  // Of the kind in use now: after a fallback, a broker connection.
  std::unique_ptr<ClientConnection> doClone() const override;

  void connect(std::string const& host, std::uint16_t port, QXAPIVersion_enum level) override;
  bool isConnected() const override;
  std::int64_t getIntegerData(NodePath const& path) override;
  void disconnect() override;
  bool isKx4Server() const override;
  void setCancelCallback(std::weak_ptr<CancelCallback> callback) override;
  void setProgressCallback(std::weak_ptr<ProgressCallback> callback) override;
  QXAPIVersion_enum connectionApiLevel() const override;
  void updateDevices() override;
  void disconnectDevice(DeviceSerial const& device) override;
  void sync() override;
  void echoDevice(DeviceSerial const& device) override;
  void connectDevice(DeviceSerial const& device, UnparsedDeviceInterface const& interface,
                     std::string const& parameters) override;
  std::vector<std::string> listNodes(NodePaths const& paths, std::uint32_t flags) override;
  JsonString listNodesJson(NodePaths const& paths, std::uint32_t flags) override;
  bool hasNewGetSupport() const override;
  std::vector<std::unique_ptr<LazyNodeEvent>> getNodes(NodePaths const& paths, std::uint32_t flags) override;
  void getSample(NodePath const& path, void* buffer, std::size_t size, std::uint16_t valueType) override;
  double getDoubleData(NodePath const& path) override;
  std::complex<double> getComplexData(NodePath const& path) override;
  std::vector<std::uint8_t> getBinaryData(NodePath const& path) override;
  std::optional<double> setDoubleData(NodePath const& path, double value, SetValueMode mode) override;
  std::optional<std::complex<double>> setComplexData(NodePath const& path, std::complex<double> const& value,
                                                     SetValueMode mode) override;
  std::optional<std::int64_t> setIntegerData(NodePath const& path, std::int64_t value, SetValueMode mode) override;
  void setBinaryData(NodePath const& path, std::vector<std::uint8_t> const& value, SetValueMode mode) override;
  void setStringData(NodePath const& path, std::string const& value, SetValueMode mode) override;
  bool hasTransactionSupport() const override;
  void beginTransaction() override;
  void endTransaction() override;
  void poll(QXEvent& event, std::chrono::milliseconds timeout) override;
  void wakePoll() override;
  bool lastPollFollowsLoss() const override;
  bool pollWithYield(QXEvent& event, std::chrono::milliseconds timeout, ExecutionFlow const& flow) override;
  void setVector(NodePath const& path, void const* data, QXVectorElementType_enum type, std::size_t count,
                 SetValueMode mode) override;
  double setVectorThenGetDouble(NodePath const& path, void const* data, QXVectorElementType_enum type,
                                std::size_t count, NodePath const& readPath) override;
  void subscribe(NodePath const& path) override;
  std::vector<std::string> unsubscribe(NodePath const& path) override;
  bool asyncSubscribe(NodePath const& path, bool subscribe, std::uint32_t tag) override;
  void getValueAsPollData(NodePath const& path) override;
  bool asyncGetValueAsPollData(NodePath const& path, std::uint32_t tag) override;
  bool isServerRevisionAvailable() const override;

  // The connection in use.
  ClientConnection& inner() const { return *connection_; }

 private:
  std::unique_ptr<ClientConnectionFactory> factory_;
  std::unique_ptr<ClientConnection> connection_;
  AdditionalSessionConfig config_;
};

}  // namespace tolva

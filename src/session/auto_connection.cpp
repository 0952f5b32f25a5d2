#include "session/auto_connection.h"

#include <utility>

#include "base/errors/client_exceptions.h"
#include "base/errors/exception.h"
#include "base/logging/log_record.h"

namespace tolva {

AutoConnection::AutoConnection(std::unique_ptr<ClientConnectionFactory> factory,
                               AdditionalSessionConfig const& config)
    : factory_(std::move(factory)), config_(config) {
  connection_ = factory_->makeClientConnection(DataServerKind::binmsg, config_);
}

AutoConnection::AutoConnection(std::unique_ptr<ClientConnectionFactory> factory,
                               std::unique_ptr<ClientConnection> connection, AdditionalSessionConfig const& config)
    : factory_(std::move(factory)), connection_(std::move(connection)), config_(config) {}

// The inner connection goes first: it may run on the factory's thread.
AutoConnection::~AutoConnection() = default;

std::unique_ptr<ClientConnection> AutoConnection::doClone() const {
  return std::make_unique<AutoConnection>(factory_->clone(), connection_->clone(), config_);
}

void AutoConnection::connect(std::string const& host, std::uint16_t port, QXAPIVersion_enum level) {
  try {
    connection_->connect(host, port, level);
    return;
  } catch (ApiLevelException const&) {
    TOLVA_LOG(debug) << "Attempt to connect to " << host << ":" << port
                     << " using the binmsg protocol with the unsupported API level " << static_cast<int>(level)
                     << " failed.";
    throw;
  } catch (ClientException const&) {
    TOLVA_LOG(debug) << "Attempt to connect to " << host << ":" << port
                     << " using the binmsg protocol failed. Attempting with the capnp protocol";
  }
  try {
    auto broker = factory_->makeClientConnection(DataServerKind::broker, config_);
    connection_ = std::move(broker);
    connection_->connect(host, port, level);
  } catch (Exception const& e) {
    TOLVA_LOG(debug) << "Connection to " << host << ":" << port
                     << " failed with both the capnp and binmsg protocol. Reason: " << e.info();
    // The caller sees the broker's code and message, not its class.
    BOOST_THROW_EXCEPTION(Exception(e.code(), e.what()));
  }
}

bool AutoConnection::isConnected() const { return connection_->isConnected(); }
std::int64_t AutoConnection::getIntegerData(NodePath const& path) { return connection_->getIntegerData(path); }
void AutoConnection::disconnect() { connection_->disconnect(); }
bool AutoConnection::isKx4Server() const { return connection_->isKx4Server(); }
void AutoConnection::setCancelCallback(std::weak_ptr<CancelCallback> callback) {
  connection_->setCancelCallback(std::move(callback));
}
void AutoConnection::setProgressCallback(std::weak_ptr<ProgressCallback> callback) {
  connection_->setProgressCallback(std::move(callback));
}
QXAPIVersion_enum AutoConnection::connectionApiLevel() const { return connection_->connectionApiLevel(); }
void AutoConnection::updateDevices() { connection_->updateDevices(); }
void AutoConnection::disconnectDevice(DeviceSerial const& device) { connection_->disconnectDevice(device); }
void AutoConnection::sync() { connection_->sync(); }
void AutoConnection::echoDevice(DeviceSerial const& device) { connection_->echoDevice(device); }
void AutoConnection::connectDevice(DeviceSerial const& device, UnparsedDeviceInterface const& interface,
                                   std::string const& parameters) {
  connection_->connectDevice(device, interface, parameters);
}
std::vector<std::string> AutoConnection::listNodes(NodePaths const& paths, std::uint32_t flags) {
  return connection_->listNodes(paths, flags);
}
JsonString AutoConnection::listNodesJson(NodePaths const& paths, std::uint32_t flags) {
  return connection_->listNodesJson(paths, flags);
}
bool AutoConnection::hasNewGetSupport() const { return connection_->hasNewGetSupport(); }
std::vector<std::unique_ptr<LazyNodeEvent>> AutoConnection::getNodes(NodePaths const& paths, std::uint32_t flags) {
  return connection_->getNodes(paths, flags);
}
void AutoConnection::getSample(NodePath const& path, void* buffer, std::size_t size, std::uint16_t valueType) {
  connection_->getSample(path, buffer, size, valueType);
}
double AutoConnection::getDoubleData(NodePath const& path) { return connection_->getDoubleData(path); }
std::complex<double> AutoConnection::getComplexData(NodePath const& path) { return connection_->getComplexData(path); }
std::vector<std::uint8_t> AutoConnection::getBinaryData(NodePath const& path) {
  return connection_->getBinaryData(path);
}
std::optional<double> AutoConnection::setDoubleData(NodePath const& path, double value, SetValueMode mode) {
  return connection_->setDoubleData(path, value, mode);
}
std::optional<std::complex<double>> AutoConnection::setComplexData(NodePath const& path,
                                                                   std::complex<double> const& value,
                                                                   SetValueMode mode) {
  return connection_->setComplexData(path, value, mode);
}
std::optional<std::int64_t> AutoConnection::setIntegerData(NodePath const& path, std::int64_t value,
                                                           SetValueMode mode) {
  return connection_->setIntegerData(path, value, mode);
}
void AutoConnection::setBinaryData(NodePath const& path, std::vector<std::uint8_t> const& value, SetValueMode mode) {
  connection_->setBinaryData(path, value, mode);
}
void AutoConnection::setStringData(NodePath const& path, std::string const& value, SetValueMode mode) {
  connection_->setStringData(path, value, mode);
}
bool AutoConnection::hasTransactionSupport() const { return connection_->hasTransactionSupport(); }
void AutoConnection::beginTransaction() { connection_->beginTransaction(); }
void AutoConnection::endTransaction() { connection_->endTransaction(); }
void AutoConnection::poll(QXEvent& event, std::chrono::milliseconds timeout) { connection_->poll(event, timeout); }
void AutoConnection::wakePoll() { connection_->wakePoll(); }
bool AutoConnection::lastPollFollowsLoss() const { return connection_->lastPollFollowsLoss(); }
bool AutoConnection::pollWithYield(QXEvent& event, std::chrono::milliseconds timeout, ExecutionFlow const& flow) {
  return connection_->pollWithYield(event, timeout, flow);
}
void AutoConnection::setVector(NodePath const& path, void const* data, QXVectorElementType_enum type,
                               std::size_t count, SetValueMode mode) {
  connection_->setVector(path, data, type, count, mode);
}
double AutoConnection::setVectorThenGetDouble(NodePath const& path, void const* data, QXVectorElementType_enum type,
                                              std::size_t count, NodePath const& readPath) {
  return connection_->setVectorThenGetDouble(path, data, type, count, readPath);
}
void AutoConnection::subscribe(NodePath const& path) { connection_->subscribe(path); }
std::vector<std::string> AutoConnection::unsubscribe(NodePath const& path) { return connection_->unsubscribe(path); }
bool AutoConnection::asyncSubscribe(NodePath const& path, bool subscribe, std::uint32_t tag) {
  return connection_->asyncSubscribe(path, subscribe, tag);
}
void AutoConnection::getValueAsPollData(NodePath const& path) { connection_->getValueAsPollData(path); }
bool AutoConnection::asyncGetValueAsPollData(NodePath const& path, std::uint32_t tag) {
  return connection_->asyncGetValueAsPollData(path, tag);
}
bool AutoConnection::isServerRevisionAvailable() const { return connection_->isServerRevisionAvailable(); }

}  // namespace tolva

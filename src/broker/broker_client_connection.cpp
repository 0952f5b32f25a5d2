/*
 * Opens the connection to a data server and forwards requests to a Broker. A connect runs as one
 * chain: open the socket, exchange the handshake, build the queue, factory and provider for the
 * protocol the server named, launch the manager, then store the Broker in broker_. That pointer is
 * the state the methods share: it is null until a chain has succeeded and again after disconnect.
 * Without it requests fail with a connection error, while the methods for held values report
 * nothing to deliver. Most single-path requests run on the kernel connection found for the path;
 * the rest go to the Broker's own methods, which may ask several kernels.
 */
#include "broker/broker_client_connection.h"

#include <utility>

#include <capnp/schema.h>

#include "async/stream.h"
#include "base/errors/exception.h"
#include "base/errors/qx_io_exceptions.h"
#include "base/logging/log_record.h"
#include "base/utils/never_destroyed.h"
#include "broker/capnp_connections_provider.h"
#include "broker/http_connections_provider.h"
#include "broker/main_connection_factory.h"
#include "connection/pre_capnp_handshake.h"

namespace tolva {

namespace {

constexpr std::uint64_t maxQueuedBytesPerPath = 320000000;
// Applies to the HTTP provider only; the Cap'n Proto provider is built without a time-out.
constexpr std::chrono::milliseconds httpLookupTimeout{5000};

// Carried as the plain library exception with the connection error's code,
// as the binary message connection reports a call after its disconnect.
utils::ts::ExceptionOr<void> disconnectedException(std::string const& functionName) {
  // The callers test only whether broker_ is null, so a request made before a connect has finished
  // gets this error too. For "poll" the text starts "Cannot execute 'poll'."
  Exception const plain(QX_ERROR_CONNECTION, "Cannot execute '" + functionName +
                                                 "'. The client has been explicitly disconnected from the "
                                                 "data-server with a 'disconnect()' call.");
  return utils::ts::wrapException(plain);
}

// The protocol as JSON: an enumerant's name in quotes, any other value as its
// number.
std::string protocolText(tolva_capnp::HelloMsg::Protocol protocol) {
  // The schema lists enumerants in the order of their numeric values, so the value itself serves
  // as the index.
  auto const enumerants = capnp::Schema::from<tolva_capnp::HelloMsg::Protocol>().getEnumerants();
  auto const value = static_cast<std::uint16_t>(protocol);
  // Cap'n Proto keeps enum values the local schema does not know, so a newer server can send one
  // past the end of the list. With two enumerants, 1 gives the second name in quotes and 5 gives a
  // bare 5.
  if (value < enumerants.size()) {
    return "\"" + std::string(enumerants[value].getProto().getName().cStr()) + "\"";
  }
  return std::to_string(value);
}

}  // namespace

// Opens nothing yet. The network and timer are kept by reference and passed on to the queue,
// factory and provider, so they must outlive this object. Of the configuration only
// reportStreamingError is kept.
BrokerClientConnection::BrokerClientConnection(kj::Network& network, kj::Timer& timer,
                                               AdditionalSessionConfig const& config)
    : network_(network), timer_(timer), reportStreamingError_(config.reportStreamingError) {}

BrokerClientConnection::~BrokerClientConnection() noexcept = default;

// The clone shares the network, timer and error reporting setting but starts without a Broker: it
// has to be connected itself, and neither the API level nor any subscription carries over.
std::unique_ptr<AsyncClientConnection> BrokerClientConnection::doClone() const {
  return std::make_unique<BrokerClientConnection>(network_, timer_, AdditionalSessionConfig{reportStreamingError_});
}

kj_asio::Hopefully<void> BrokerClientConnection::connect(std::string const& host, std::uint16_t port,
                                                         QXAPIVersion_enum level) {
  // Stored before the chain starts because launchConnectionManager reads it once the handshake is
  // done. It therefore keeps the requested level even if the attempt fails.
  apiLevel_ = level;
  auto connected =
      kj_asio::connect(network_, host.c_str(), port)
          .then([](kj::Own<kj::AsyncIoStream>&& stream) {
            // The handshake runs on the plain socket, since its answer decides which protocol
            // follows. The result hands the stream back along with that protocol.
            return PreCapnpHandshake::doClientSideHandshake(std::move(stream),
                                                            PreCapnpHandshake::ServerType::orchestrator);
          })
          .then([this, host, port](PreCapnpHandshake::HandshakeResult&& hello) {
            // host and port were captured by copy: the caller's string may be gone by the time the
            // handshake completes.
            return launchConnectionManager(std::move(hello.stream), host, port, hello.protocol);
          });
  // The continuations use this object through a raw pointer, so the whole chain is wrapped in
  // connecting_ instead of being returned bare.
  return Hopefully<void>(connecting_.wrap(std::move(connected).promise()));
}

// Builds the parts from the inside out: the queue, the factory that refers to it, the provider
// that owns the factory, and the manager that owns the provider. The Broker finally takes the
// queue and the manager.
kj_asio::Hopefully<void> BrokerClientConnection::launchConnectionManager(kj::Own<kj::AsyncIoStream> stream,
                                                                         std::string const& host, std::uint16_t port,
                                                                         tolva_capnp::HelloMsg::Protocol protocol) {
  // Read once, so that the queue's deserializer and the manager work with the same level even if
  // apiLevel_ changes meanwhile.
  auto const level = apiLevel_.load();
  auto queue = std::make_unique<FairQueue>(timer_, std::make_unique<CapnpApiDeserializer>(level),
                                           maxQueuedBytesPerPath, reportStreamingError_);
  // The factory keeps to the queue by reference. Moving the unique_ptr later, into the
  // continuation and then into the Broker, does not move the queue itself, so the reference stays
  // valid.
  auto factory = std::make_unique<MainAsyncClientConnectionFactory>(network_, timer_, *queue);
  std::unique_ptr<BrokerConnectionsProvider> provider;
  switch (protocol) {
    case tolva_capnp::HelloMsg::Protocol::HTTP:
      // Every lookup opens a socket of its own.
      stream = nullptr;
      // The provider gets host, port and network because it opens its own sockets; the one used
      // for the handshake is closed by now.
      provider = std::make_unique<HttpConnectionsProvider>(host, port, network_, timer_, std::move(factory),
                                                           httpLookupTimeout);
      break;
    case tolva_capnp::HelloMsg::Protocol::CAPNP:
      // Here the handshake's stream lives on: the provider takes it over and speaks Cap'n Proto on
      // the same socket, so it needs no port or network.
      provider = std::make_unique<CapnpConnectionsProvider>(host, std::move(stream), std::move(factory));
      break;
    default: {
      // Reached for a known enumerant without a case above as well as for a number the schema
      // lacks; protocolText covers both.
      auto const text = protocolText(protocol);
      TOLVA_LOG(debug) << "Connection to server failed. Unsupported protocol '" << text << "'. Expected: capnp.";
      // Returned as a failed result, not thrown. Nothing has touched broker_ yet, so a Broker from
      // an earlier connect stays in use.
      return utils::ts::wrapException(QXIOInternalException(
          "The server uses a protocol unrecognized by this client (" + text +
          "). This usually indicates a outdated client. Please update the client to the latest Meridan release."));
    }
  }
  // The continuation owns the queue while the launch runs, because the factory inside the provider
  // refers to it. It runs only on success, so a failed launch leaves broker_ as it was.
  return BrokerConnectionManager::launch(std::move(provider), level)
      .then([this, queue = std::move(queue), host,
             port](std::unique_ptr<BrokerConnectionManager>&& manager) mutable {
        // Replacing the Broker ends whatever the old one still had pending.
        broker_ = std::make_unique<Broker>(std::move(queue), std::move(manager));
        TOLVA_LOG(debug) << "Broker successfully connected to Orchestrator at " << host << ":" << port;
      });
}

// Tells only that a Broker exists, not that its kernel connections still live. Use onDisconnect to
// learn that the data server's own connection has gone.
bool BrokerClientConnection::isConnected() const { return broker_ != nullptr; }

// Destroying the Broker completes its pending promises with QXIOConnectionResetException and
// discards the queued values. A second call does nothing.
void BrokerClientConnection::disconnect() { broker_.reset(); }

QXAPIVersion_enum BrokerClientConnection::connectionApiLevel() const { return apiLevel_; }

kj_asio::Hopefully<void> BrokerClientConnection::onDisconnect() {
  static std::string const& functionName = neverDestroyed<std::string>("onDisconnect");
  // Without a Broker this fails at once instead of settling as a disconnect would.
  if (!broker_) return disconnectedException(functionName);
  return broker_->onDisconnect();
}

// These three answers are fixed and need no Broker, so they can be asked before connect.
bool BrokerClientConnection::hasNewGetSupport() const { return true; }
bool BrokerClientConnection::isServerRevisionAvailable() const { return false; }
// pollHeld and takeHeld serve queued values only, so values of kernels polled directly arrive
// through poll alone.
bool BrokerClientConnection::needsDirectPolling() const { return true; }

// Requests on one path go to the kernel connection that serves it, with the
// arguments copied into the continuation (caller buffers stay pointers).
#define TOLVA_ROUTED(name, call)                                              \
  static std::string const& functionName = neverDestroyed<std::string>(name); \
  if (!broker_) return disconnectedException(functionName);                   \
  return broker_->onConnectionFor(path, functionName,                         \
                                  [=](AsyncClientConnection& connection) { return connection.call; })

// Requests the Broker handles itself.
#define TOLVA_BROKER(name, call)                                              \
  static std::string const& functionName = neverDestroyed<std::string>(name); \
  if (!broker_) return disconnectedException(functionName);                   \
  return broker_->call

kj_asio::Hopefully<std::int64_t> BrokerClientConnection::getIntegerData(NodePath const& path) {
  // The text is the command name shown in errors and need not match the method: a read of "/" is
  // refused in the name of 'getInt'.
  TOLVA_ROUTED("getInt", getIntegerData(path));
}

kj_asio::Hopefully<bool> BrokerClientConnection::asyncGetValueAsPollData(NodePath const& path, std::uint32_t tag) {
  TOLVA_ROUTED("asyncGetAsEvent", asyncGetValueAsPollData(path, tag));
}

kj_asio::Hopefully<void> BrokerClientConnection::getSample(NodePath const& path, void* buffer, std::size_t size,
                                                           std::uint16_t valueType) {
  // Only the pointer is copied, and the call runs after the path lookup, so the caller must keep
  // the buffer alive until the promise settles.
  TOLVA_ROUTED("getSample", getSample(path, buffer, size, valueType));
}

kj_asio::Hopefully<double> BrokerClientConnection::getDoubleData(NodePath const& path) {
  TOLVA_ROUTED("getDouble", getDoubleData(path));
}

kj_asio::Hopefully<std::complex<double>> BrokerClientConnection::getComplexData(NodePath const& path) {
  TOLVA_ROUTED("getComplex", getComplexData(path));
}

kj_asio::Hopefully<std::optional<double>> BrokerClientConnection::setDoubleData(NodePath const& path, double value,
                                                                               SetValueMode mode) {
  TOLVA_ROUTED("setDouble", setDoubleData(path, value, mode));
}

kj_asio::Hopefully<std::optional<std::complex<double>>> BrokerClientConnection::setComplexData(
    NodePath const& path, std::complex<double> const& value, SetValueMode mode) {
  TOLVA_ROUTED("setComplex", setComplexData(path, value, mode));
}

kj_asio::Hopefully<std::optional<std::int64_t>> BrokerClientConnection::setIntegerData(NodePath const& path,
                                                                                      std::int64_t value,
                                                                                      SetValueMode mode) {
  TOLVA_ROUTED("setInt", setIntegerData(path, value, mode));
}

kj_asio::Hopefully<void> BrokerClientConnection::setBinaryData(NodePath const& path,
                                                               std::vector<std::uint8_t> const& value,
                                                               SetValueMode mode) {
  // The bytes are copied into the continuation, so the caller may release its vector as soon as
  // this returns.
  TOLVA_ROUTED("setBinary", setBinaryData(path, value, mode));
}

kj_asio::Hopefully<void> BrokerClientConnection::setStringData(NodePath const& path, std::string const& value,
                                                               SetValueMode mode) {
  TOLVA_ROUTED("setString", setStringData(path, value, mode));
}

kj_asio::Hopefully<void> BrokerClientConnection::setVector(NodePath const& path, void const* data,
                                                           QXVectorElementType_enum type, std::size_t count,
                                                           SetValueMode mode) {
  // Unlike setBinaryData, this copies the pointer and not the elements: the array must stay alive
  // and unchanged until the promise settles.
  TOLVA_ROUTED("setVector", setVector(path, data, type, count, mode));
}

kj_asio::Hopefully<bool> BrokerClientConnection::asyncSubscribe(NodePath const& path, bool subscribe,
                                                                std::uint32_t tag) {
  TOLVA_ROUTED("asyncSubscribe", asyncSubscribe(path, subscribe, tag));
}

kj_asio::Hopefully<void> BrokerClientConnection::getValueAsPollData(NodePath const& path) {
  TOLVA_ROUTED("getValueAsPollData", getValueAsPollData(path));
}

kj_asio::Hopefully<bool> BrokerClientConnection::isKx4Server() const { TOLVA_BROKER("isKx4Server", isKx4Server()); }

kj_asio::Hopefully<void> BrokerClientConnection::setCancelCallback(std::weak_ptr<CancelCallback> callback) {
  // The weak pointer does not keep the callback alive; its owner has to hold it for as long as it
  // should be called.
  TOLVA_BROKER("setCancelCallback", setCancelCallback(callback));
}

kj_asio::Hopefully<void> BrokerClientConnection::setProgressCallback(std::weak_ptr<ProgressCallback> callback) {
  TOLVA_BROKER("setProgressCallback", setProgressCallback(callback));
}

kj_asio::Hopefully<void> BrokerClientConnection::updateDevices() { TOLVA_BROKER("updateDevices", updateDevices()); }

kj_asio::Hopefully<void> BrokerClientConnection::disconnectDevice(DeviceSerial const& device) {
  // Concerns one device; the Broker and the other devices' connections stay, in contrast to
  // disconnect.
  TOLVA_BROKER("disconnectDevice", disconnectDevice(device));
}

kj_asio::Hopefully<std::vector<SyncTimestamp>> BrokerClientConnection::sync() { TOLVA_BROKER("sync", sync()); }

kj_asio::Hopefully<void> BrokerClientConnection::echoDevice(DeviceSerial const& device) {
  TOLVA_BROKER("echoDevice", echoDevice(device));
}

kj_asio::Hopefully<void> BrokerClientConnection::connectDevice(DeviceSerial const& device,
                                                               UnparsedDeviceInterface const& interface,
                                                               std::string const& parameters) {
  TOLVA_BROKER("connectDevice", connectDevice(device, interface, parameters));
}

kj_asio::Hopefully<std::vector<std::string>> BrokerClientConnection::listNodes(NodePaths const& paths,
                                                                              std::uint32_t flags) {
  // The paths may belong to several kernels, and a first token may be a wildcard, which the
  // single-path route refuses. The Broker therefore picks the connections itself.
  TOLVA_BROKER("listNodes", listNodes(paths, flags));
}

kj_asio::Hopefully<JsonString> BrokerClientConnection::listNodesJson(NodePaths const& paths, std::uint32_t flags) {
  TOLVA_BROKER("listNodesJson", listNodesJson(paths, flags));
}

kj_asio::Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> BrokerClientConnection::getNodes(
    NodePaths const& paths, std::uint32_t flags) {
  TOLVA_BROKER("getNodes", getNodes(paths, flags));
}

kj_asio::Hopefully<std::vector<std::uint8_t>> BrokerClientConnection::getBinaryData(NodePath const& path) {
  TOLVA_BROKER("getBinary", getBinaryData(path));
}

kj_asio::Hopefully<bool> BrokerClientConnection::hasTransactionSupport() const {
  TOLVA_BROKER("hasTransactionSupport", hasTransactionSupport());
}

kj_asio::Hopefully<void> BrokerClientConnection::beginTransaction() {
  TOLVA_BROKER("beginTransaction", beginTransaction());
}

kj_asio::Hopefully<void> BrokerClientConnection::endTransaction() { TOLVA_BROKER("endTransaction", endTransaction()); }

kj_asio::Hopefully<void> BrokerClientConnection::poll(QXEvent& event, std::chrono::milliseconds timeout) {
  // The event is used by reference and must outlive the promise. Without a Broker it is not
  // emptied, so a failed call may leave its old content.
  TOLVA_BROKER("poll", poll(event, timeout));
}

utils::ts::ExceptionOr<bool> BrokerClientConnection::pollHeld(QXEvent& event) {
  // No error here: false sends the caller on to poll, which reports the disconnect. The event is
  // left as it was.
  if (!broker_) return false;
  return broker_->pollQueued(event);
}

bool BrokerClientConnection::takeHeld(TakenStreamValues& taken, std::uint64_t maxBytes) {
  // Without a Broker `taken` is untouched and the result is false. What the caller does not use
  // goes back through restoreHeld.
  return broker_ && broker_->takeQueued(taken, maxBytes);
}

bool BrokerClientConnection::lastPollFollowsLoss() const { return broker_ && broker_->lastPollFollowsLoss(); }

void BrokerClientConnection::restoreHeld(TakenStreamValues& taken) {
  if (broker_) {
    broker_->restoreQueued(taken);
  } else {
    // The queue went with the broker.
    taken.clear();
  }
}

kj_asio::Hopefully<void> BrokerClientConnection::subscribe(NodePath const& path) {
  // Handled by the Broker itself, whereas asyncSubscribe goes straight to the kernel connection
  // with its tag.
  TOLVA_BROKER("subscribe", subscribe(path));
}

kj_asio::Hopefully<std::vector<std::string>> BrokerClientConnection::unsubscribe(NodePath const& path) {
  TOLVA_BROKER("unsubscribe", unsubscribe(path));
}

#undef TOLVA_ROUTED
#undef TOLVA_BROKER

}  // namespace tolva

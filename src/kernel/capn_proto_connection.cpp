#include "kernel/capn_proto_connection.h"

#include <boost/format.hpp>

#include "async/stream.h"
#include "base/errors/client_exceptions.h"
#include "base/logging/log_record.h"
#include "connection/pre_capnp_handshake.h"
#include "device/path_tokens.h"
#include "kernel/basic_async_capnp_connection.h"
#include "kernel/bounded_message_stream.h"

namespace tolva {

namespace {

using Deserializer = kernel::CapnpApiDeserializer;

constexpr std::uint32_t getNodesFlags = 0x100087;  // recursive, absolute, leaves, get only, no streaming
constexpr char const* syncPath = "raw/stats/sync";

// Far above any reply a client needs, and finite: without a limit a message
// that points many times at the same bytes could make reading it unbounded.
constexpr std::uint64_t traversalLimitWords = std::uint64_t{1} << 30;
constexpr unsigned nestingLimit = 64;

template <class T>
kj::Promise<utils::ts::ExceptionOr<T>> ready(T value) {
  return kj::Promise<utils::ts::ExceptionOr<T>>(utils::ts::ExceptionOr<T>(std::move(value)));
}

kj::Promise<utils::ts::ExceptionOr<void>> readyOk() {
  return kj::Promise<utils::ts::ExceptionOr<void>>(utils::ts::ok());
}

template <class T>
kj::Promise<utils::ts::ExceptionOr<T>> readyFailure(Exception const& e) {
  return kj::Promise<utils::ts::ExceptionOr<T>>(utils::ts::ExceptionOr<T>(std::make_exception_ptr(e)));
}

// A continuation that the connection's own end cancelled, as a result.
template <class T>
kj::Promise<utils::ts::ExceptionOr<T>> asResult(kj::Promise<utils::ts::ExceptionOr<T>>&& promise) {
  return promise.catch_([](kj::Exception&& e) {
    return utils::ts::ExceptionOr<T>(
        std::make_exception_ptr(ApiConnectionException(std::string(e.getDescription().cStr()))));
  });
}

}  // namespace

CapnProtoConnection::ConnectionLogger::~ConnectionLogger() {
  if (!address_.empty()) {
    TOLVA_LOG(debug) << "Disconnecting from Kernel at " << address_;
  }
}

std::unique_ptr<CapnProtoConnection::ConnectionLogger> CapnProtoConnection::ConnectionLogger::successfulConnection(
    std::string const& host, std::uint16_t port) {
  auto logger = std::make_unique<ConnectionLogger>(host + ":" + std::to_string(port));
  TOLVA_LOG(debug) << "Successfully connected to Kernel at " << logger->address();
  return logger;
}

CapnProtoConnection::CapnProtoConnection(kj::Network& network, kj::Timer& timer, ValueSink& sink)
    : network_(network), timer_(timer), sink_(sink) {}

CapnProtoConnection::CapnProtoConnection(kj::Network& network, kj::Timer& timer, ValueSink& sink,
                                         kj::Own<kj::AsyncIoStream> stream, SemVer const& serverVersion)
    : CapnProtoConnection(network, timer, sink) {
  setup(kj::mv(stream), serverVersion, "the kernel");
}

CapnProtoConnection::~CapnProtoConnection() = default;

void CapnProtoConnection::setup(kj::Own<kj::AsyncIoStream> stream, SemVer const& serverVersion,
                                std::string const& peer) {
  capnp::ReaderOptions options;
  options.traversalLimitInWords = traversalLimitWords;
  options.nestingLimit = nestingLimit;
  // What belongs to an earlier session goes before the session itself.
  subscriptionManager_.reset();
  capnpConnection_.reset();
  auto messages = kj::heap<BoundedMessageStream>(*stream, maxMessageWords, peer);
  rpcClient_ = std::make_unique<kj_asio::RpcClient>(kj::mv(stream), kj::mv(messages), options);
  capnpConnection_ = std::make_unique<BasicAsyncCapnpConnection>(
      rpcClient_->getMain().castAs<tolva_capnp::Session>(), serverVersion);
  subscriptionManager_ = std::make_unique<SubscriptionManager>(*capnpConnection_, sink_);
}

std::unique_ptr<AsyncClientConnection> CapnProtoConnection::doClone() const {
  return std::make_unique<CapnProtoConnection>(network_, timer_, sink_);
}

kj_asio::Hopefully<void> CapnProtoConnection::connect(std::string const& host, std::uint16_t port,
                                                      QXAPIVersion_enum) {
  auto connected =
      kj_asio::connect(network_, host, port)
          .then([](kj::Own<kj::AsyncIoStream>&& stream) {
            return PreCapnpHandshake::doClientSideHandshake(kj::mv(stream), PreCapnpHandshake::ServerType::kernel);
          })
          .then([this, host, port](PreCapnpHandshake::HandshakeResult&& hello) {
            setup(kj::mv(hello.stream), hello.schemaVersion, "the kernel at " + host + ":" + std::to_string(port));
            auto previous = std::move(connectionLogger_);
            connectionLogger_ = ConnectionLogger::successfulConnection(host, port);
          });
  return asResult(canceler_->wrap(std::move(connected).promise()));
}

kj_asio::Hopefully<void> CapnProtoConnection::onDisconnect() {
  if (!rpcClient_) {
    return readyFailure<void>(ApiConnectionException("Not connected to a data server."));
  }
  return rpcClient_->onDisconnect();
}

bool CapnProtoConnection::isConnected() const { return capnpConnection_ != nullptr; }

void CapnProtoConnection::disconnect() {
  // The session's users go before the session, and the session before the
  // RPC system its capability belongs to.
  subscriptionManager_.reset();
  capnpConnection_.reset();
  rpcClient_.reset();
  connectionLogger_.reset();
}

AsyncCapnpConnection& CapnProtoConnection::connection() const {
  if (!capnpConnection_) {
    BOOST_THROW_EXCEPTION(ApiConnectionException("Not connected to a data server."));
  }
  return *capnpConnection_;
}

SubscriptionManager& CapnProtoConnection::subscriptions() const {
  if (!subscriptionManager_) {
    BOOST_THROW_EXCEPTION(ApiConnectionException("Not connected to a data server."));
  }
  return *subscriptionManager_;
}

QXAPIVersion_enum CapnProtoConnection::connectionApiLevel() const { return QX_API_VERSION_6; }
bool CapnProtoConnection::hasNewGetSupport() const { return true; }
bool CapnProtoConnection::isServerRevisionAvailable() const { return false; }
bool CapnProtoConnection::needsDirectPolling() const { return false; }

kj_asio::Hopefully<bool> CapnProtoConnection::isKx4Server() const { return ready(false); }

kj_asio::Hopefully<void> CapnProtoConnection::setCancelCallback(std::weak_ptr<CancelCallback>) {
  TOLVA_LOG(trace) << "Cancellation of vector-data transfers with the QRB is not supported.";
  return readyOk();
}

kj_asio::Hopefully<void> CapnProtoConnection::setProgressCallback(std::weak_ptr<ProgressCallback>) {
  TOLVA_LOG(trace) << "The progress of vector-data transfers with the QRB is not available.";
  return readyOk();
}

kj_asio::Hopefully<void> CapnProtoConnection::updateDevices() {
  TOLVA_LOG(debug) << "UpdateDevices does nothing on non-KX4 devices";
  return readyOk();
}

kj_asio::Hopefully<void> CapnProtoConnection::disconnectDevice(DeviceSerial const&) {
  return connection().disconnectDevice();
}

kj_asio::Hopefully<void> CapnProtoConnection::connectDevice(DeviceSerial const&, UnparsedDeviceInterface const&,
                                                            std::string const&) {
  return readyOk();
}

kj_asio::Hopefully<std::vector<SyncTimestamp>> CapnProtoConnection::sync() {
  using Result = utils::ts::ExceptionOr<std::vector<SyncTimestamp>>;
  auto flushed = connection().waitOutstandingSets().then([] {}, [](kj::Exception&& e) {
    TOLVA_LOG(debug) << "Flushing of outstanding set commands failed: " << e.getDescription().cStr();
  });
  kj::Promise<Result> result = flushed.then([this]() -> kj::Promise<Result> {
    try {
      // Asked again: the connection may have gone while the sets were flushed.
      return connection()
          .get(syncPath)
          .then([](tolva_capnp::GenericGetResponse&& reply) {
            return std::vector<SyncTimestamp>{Deserializer::parseResponse<SyncTimestamp>(reply)};
          })
          .promise();
    } catch (...) {
      return Result(utils::ts::wrapCurrentException().exception());
    }
  });
  return asResult(canceler_->wrap(kj::mv(result)));
}

kj_asio::Hopefully<void> CapnProtoConnection::echoDevice(DeviceSerial const&) { return sync().ignoreResult(); }

kj_asio::Hopefully<std::vector<std::string>> CapnProtoConnection::listNodes(NodePaths const& paths,
                                                                            std::uint32_t flags) {
  return connection().listNodes(paths.string(), flags);
}

kj_asio::Hopefully<JsonString> CapnProtoConnection::listNodesJson(NodePaths const& paths, std::uint32_t flags) {
  return connection().listNodesJson(paths.string(), flags);
}

kj_asio::Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> CapnProtoConnection::getNodes(NodePaths const& paths,
                                                                                             std::uint32_t flags) {
  return connection().getNodes(paths.string(), flags | getNodesFlags);
}

kj_asio::Hopefully<void> CapnProtoConnection::getValueAsPollData(NodePath const& path) {
  auto& sink = sink_;
  return connection().getNodesRaw(path.string(), 0).then(
      [path = path.string(), &sink](tolva_capnp::GenericGetResponse&& reply) -> utils::ts::ExceptionOr<void> {
        auto const results = reply.outcome();
        if (results.size() == 0) {
          return utils::ts::wrapException(ApiNotFoundException(path));
        }
        for (auto const element : results) {
          if (element.which() == tolva_capnp::ValueResult::OK) {
            sink.push(element.getOk());
            continue;
          }
          // An error, also one without its record, or an alternative this
          // client does not know: nothing to hand on.
          auto const message = element.which() == tolva_capnp::ValueResult::ERR && element.hasErr()
                                   ? std::string(element.getErr().getMessage().cStr())
                                   : std::string("Result::Reader contains an unknown union alternative");
          TOLVA_LOG(info) << "Failed to get a value as poll data for path " << path << ": " << message;
        }
        return utils::ts::ok();
      });
}

kj_asio::Hopefully<bool> CapnProtoConnection::asyncGetValueAsPollData(NodePath const& path, std::uint32_t) {
  tasks_.fireAndForget(getValueAsPollData(path), "asyncGetValueAsPollData(" + path.string() + ")",
                       logging::Severity::debug);
  return ready(false);
}

kj_asio::Hopefully<void> CapnProtoConnection::getSample(NodePath const& path, void*, std::size_t, std::uint16_t) {
  auto const tokens = tokenizePath(path.string());
  std::optional<DeviceSerial> device;
  if (!tokens.empty()) {
    try {
      device.emplace(std::string(tokens.front()));
    } catch (Exception const&) {
    }
  }
  std::string message;
  if (device) {
    message = (boost::format("Device %1% does not support the 'getSample' function. To obtain samples, it is "
                             "recommended to subscribe to the path '%2%' and then call 'poll'.") %
               device->toString() % path.string())
                  .str();
  } else {
    message = (boost::format("Function 'getSample' cannot be called with path %1%") % path.string()).str();
  }
  return readyFailure<void>(Exception(message));
}

template <class T>
kj_asio::Hopefully<T> CapnProtoConnection::typedGet(NodePath const& path) {
  return connection().get(path.string()).then([](tolva_capnp::GenericGetResponse&& reply) -> T {
    if constexpr (std::is_same_v<T, std::int64_t>) {
      return Deserializer::parseResponse<QXIntegerDataTS>(reply).value;
    } else if constexpr (std::is_same_v<T, double>) {
      return Deserializer::parseResponse<QXDoubleDataTS>(reply).value;
    } else {
      return Deserializer::parseResponse<T>(reply);
    }
  });
}

kj_asio::Hopefully<std::int64_t> CapnProtoConnection::getIntegerData(NodePath const& path) {
  return typedGet<std::int64_t>(path);
}
kj_asio::Hopefully<double> CapnProtoConnection::getDoubleData(NodePath const& path) { return typedGet<double>(path); }
kj_asio::Hopefully<std::complex<double>> CapnProtoConnection::getComplexData(NodePath const& path) {
  return typedGet<std::complex<double>>(path);
}
kj_asio::Hopefully<std::vector<std::uint8_t>> CapnProtoConnection::getBinaryData(NodePath const& path) {
  return typedGet<std::vector<std::uint8_t>>(path);
}

kj_asio::Hopefully<std::optional<double>> CapnProtoConnection::setDoubleData(NodePath const& path, double value,
                                                                             SetValueMode mode) {
  return connection().setDoubleData(path.string(), value, mode);
}

kj_asio::Hopefully<std::optional<std::complex<double>>> CapnProtoConnection::setComplexData(
    NodePath const& path, std::complex<double> const& value, SetValueMode mode) {
  return connection().setComplexData(path.string(), value, mode);
}

kj_asio::Hopefully<std::optional<std::int64_t>> CapnProtoConnection::setIntegerData(NodePath const& path,
                                                                                    std::int64_t value,
                                                                                    SetValueMode mode) {
  return connection().setIntegerData(path.string(), value, mode);
}

kj_asio::Hopefully<void> CapnProtoConnection::setBinaryData(NodePath const& path,
                                                            std::vector<std::uint8_t> const& value,
                                                            SetValueMode mode) {
  return connection().setBinaryData(path.string(), value, mode);
}

kj_asio::Hopefully<void> CapnProtoConnection::setStringData(NodePath const& path, std::string const& value,
                                                            SetValueMode mode) {
  return connection().setStringData(path.string(), value, mode);
}

kj_asio::Hopefully<void> CapnProtoConnection::setVector(NodePath const& path, void const* data,
                                                        QXVectorElementType_enum type, std::size_t count,
                                                        SetValueMode mode) {
  return connection().setVector(path.string(), data, type, count, mode);
}

kj_asio::Hopefully<bool> CapnProtoConnection::hasTransactionSupport() const {
  return connection().hasTransactionSupport();
}
kj_asio::Hopefully<void> CapnProtoConnection::beginTransaction() { return connection().beginTransaction(); }
kj_asio::Hopefully<void> CapnProtoConnection::endTransaction() { return connection().endTransaction(); }

kj_asio::Hopefully<void> CapnProtoConnection::poll(QXEvent&, std::chrono::milliseconds) {
  return readyFailure<void>(Exception("Cannot call 'poll' directly on a capnp connection."));
}

kj_asio::Hopefully<void> CapnProtoConnection::subscribe(NodePath const& path) { return subscriptions().subscribe(path); }

kj_asio::Hopefully<std::vector<std::string>> CapnProtoConnection::unsubscribe(NodePath const& path) {
  return subscriptions().unsubscribe(path);
}

kj_asio::Hopefully<bool> CapnProtoConnection::asyncSubscribe(NodePath const& path, bool subscribe, std::uint32_t) {
  auto& manager = subscriptions();
  if (subscribe) {
    tasks_.fireAndForget(manager.subscribe(path));
  } else {
    tasks_.fireAndForget(manager.unsubscribe(path).ignoreResult());
  }
  return ready(false);
}

}  // namespace tolva

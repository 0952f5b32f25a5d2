/*
 * Wraps a blocking connection so that callers on an event loop get promises from it. Nearly each
 * operation hands asHopefully a lambda that runs to its end on the calling thread, and its result
 * or exception comes back in an already settled promise. The poll differs: it starts a fiber and
 * gives the connection an ExecutionFlow whose waits hand control back to the loop. Operations that
 * may close the connection run under an EndWatch, which compares the state before and after and
 * fulfils disconnected_, the signal behind onDisconnect. A few state queries go straight to the
 * connection.
 */
#include "connection/async_connection_adapter.h"

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "connection/fiber_stack_marks.h"

namespace tolva {

namespace {

// Waits of the blocking poll suspend the fiber on the loop's timer instead of
// sleeping the thread.
class KjFiberExecutionFlow final : public ExecutionFlow {
 public:
  // Keeps references only, so a flow must not outlive the fiber whose wait scope it was given.
  KjFiberExecutionFlow(kj::WaitScope& waitScope, kj::Timer& timer) : waitScope_(waitScope), timer_(timer) {}

  void suspendFor(std::chrono::milliseconds duration) const override {
    // Declared before the wait so that it spans the whole suspension and is also released when the
    // wait throws.
    fiber_stacks::FiberWait const wait;
    // A cancelled poll ends here with the fiber's cancellation.
    preciseAfterDelay(timer_, duration).wait(waitScope_);
  }

 private:
  kj::WaitScope& waitScope_;
  kj::Timer& timer_;
};

}  // namespace

// The pool gives each fiber a stack of fiberStackBytes, 1000000 bytes; the blocking poll and what
// it calls must fit in that.
AsyncConnectionAdapter::AsyncConnectionAdapter(Executor executor, std::unique_ptr<ClientConnection> connection)
    : executor_(std::move(executor)), fibers_(fiberStackBytes), connection_(std::move(connection)) {}

// Members go in reverse order of declaration: disconnected_ first, then the connection, then the
// fiber pool.
AsyncConnectionAdapter::~AsyncConnectionAdapter() = default;

std::unique_ptr<AsyncClientConnection> AsyncConnectionAdapter::doClone() const {
  // The clone gets its own fiber pool and its own disconnect signal; only the executor is copied
  // from this adapter.
  return std::make_unique<AsyncConnectionAdapter>(executor_, connection_->clone());
}

kj_asio::Hopefully<void> AsyncConnectionAdapter::connect(std::string const& host, std::uint16_t port,
                                                         QXAPIVersion_enum level) {
  // Capturing by reference is fine here and in the calls below, because asHopefully runs the
  // lambda before it returns. A first connect that fails signals no end: the connection was closed
  // before it, so the watch has no change from open to closed to report.
  return asHopefully([&] { connection_->connect(host, port, level); });
}

kj_asio::Hopefully<void> AsyncConnectionAdapter::onDisconnect() {
  // Neither handler captures the adapter, so they can still run once it is gone.
  return kj_asio::Hopefully<void>(disconnected_.wait().then(
      []() { return utils::ts::ok(); },
      [](kj::Exception&& e) {
        logging::detail::LogRecord(logging::Severity::trace)
            << "onDisconnect completed with an exception: " << e.getDescription().cStr();
        // The failure becomes a success, so a waiter needs just one path for the end of the
        // connection.
        return utils::ts::ok();
      }));
}

// A plain forward without asHopefully: it has no EndWatch, and an exception would reach the caller
// directly instead of through a promise.
bool AsyncConnectionAdapter::isConnected() const { return connection_->isConnected(); }

kj_asio::Hopefully<std::int64_t> AsyncConnectionAdapter::getIntegerData(NodePath const& path) {
  // The lambda's return matters: asHopefully takes the promise's type from it, and a lambda
  // returning nothing selects the void branch.
  return asHopefully([&] { return connection_->getIntegerData(path); });
}

void AsyncConnectionAdapter::disconnect() {
  // Must come before the call, since it records whether the connection was open. Open before and
  // closed after fulfils disconnected_, even if the call throws; a second disconnect finds it
  // closed already and signals nothing.
  EndWatch const watch(*this);
  connection_->disconnect();
}

kj_asio::Hopefully<bool> AsyncConnectionAdapter::isKx4Server() const {
  return asHopefully([&] { return connection_->isKx4Server(); });
}

kj_asio::Hopefully<void> AsyncConnectionAdapter::setCancelCallback(std::weak_ptr<CancelCallback> callback) {
  return asHopefully([&] { connection_->setCancelCallback(callback); });
}

kj_asio::Hopefully<void> AsyncConnectionAdapter::setProgressCallback(std::weak_ptr<ProgressCallback> callback) {
  return asHopefully([&] { connection_->setProgressCallback(callback); });
}

QXAPIVersion_enum AsyncConnectionAdapter::connectionApiLevel() const { return connection_->connectionApiLevel(); }

kj_asio::Hopefully<void> AsyncConnectionAdapter::updateDevices() {
  return asHopefully([&] { connection_->updateDevices(); });
}

kj_asio::Hopefully<void> AsyncConnectionAdapter::disconnectDevice(DeviceSerial const& device) {
  return asHopefully([&] { connection_->disconnectDevice(device); });
}

kj_asio::Hopefully<std::vector<SyncTimestamp>> AsyncConnectionAdapter::sync() {
  // The blocking sync returns nothing and has already run when then is called; this step only
  // supplies the list that the return type asks for.
  return asHopefully([&] { connection_->sync(); }).then([]() { return std::vector<SyncTimestamp>(); });
}

kj_asio::Hopefully<void> AsyncConnectionAdapter::echoDevice(DeviceSerial const& device) {
  return asHopefully([&] { connection_->echoDevice(device); });
}

kj_asio::Hopefully<void> AsyncConnectionAdapter::connectDevice(DeviceSerial const& device,
                                                               UnparsedDeviceInterface const& interface,
                                                               std::string const& parameters) {
  return asHopefully([&] { connection_->connectDevice(device, interface, parameters); });
}

kj_asio::Hopefully<std::vector<std::string>> AsyncConnectionAdapter::listNodes(NodePaths const& paths,
                                                                              std::uint32_t flags) {
  return asHopefully([&] { return connection_->listNodes(paths, flags); });
}

kj_asio::Hopefully<JsonString> AsyncConnectionAdapter::listNodesJson(NodePaths const& paths, std::uint32_t flags) {
  return asHopefully([&] { return connection_->listNodesJson(paths, flags); });
}

kj_asio::Hopefully<bool> AsyncConnectionAdapter::asyncGetValueAsPollData(NodePath const& path, std::uint32_t tag) {
  return asHopefully([&] { return connection_->asyncGetValueAsPollData(path, tag); });
}

bool AsyncConnectionAdapter::hasNewGetSupport() const { return connection_->hasNewGetSupport(); }

kj_asio::Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> AsyncConnectionAdapter::getNodes(
    NodePaths const& paths, std::uint32_t flags) {
  // The events are held by unique_ptr, so the vector can only be moved on its way into the
  // promise.
  return asHopefully([&] { return connection_->getNodes(paths, flags); });
}

kj_asio::Hopefully<void> AsyncConnectionAdapter::getSample(NodePath const& path, void* buffer, std::size_t size,
                                                           std::uint16_t valueType) {
  // The blocking call is over when this returns, so the promise itself holds no reference to the
  // buffer.
  return asHopefully([&] { connection_->getSample(path, buffer, size, valueType); });
}

kj_asio::Hopefully<double> AsyncConnectionAdapter::getDoubleData(NodePath const& path) {
  return asHopefully([&] { return connection_->getDoubleData(path); });
}

kj_asio::Hopefully<std::complex<double>> AsyncConnectionAdapter::getComplexData(NodePath const& path) {
  return asHopefully([&] { return connection_->getComplexData(path); });
}

kj_asio::Hopefully<std::vector<std::uint8_t>> AsyncConnectionAdapter::getBinaryData(NodePath const& path) {
  return asHopefully([&] { return connection_->getBinaryData(path); });
}

kj_asio::Hopefully<std::optional<double>> AsyncConnectionAdapter::setDoubleData(NodePath const& path, double value,
                                                                                SetValueMode mode) {
  // An empty optional passes through as a successful result; failures travel separately as the
  // record's exception.
  return asHopefully([&] { return connection_->setDoubleData(path, value, mode); });
}

kj_asio::Hopefully<std::optional<std::complex<double>>> AsyncConnectionAdapter::setComplexData(
    NodePath const& path, std::complex<double> const& value, SetValueMode mode) {
  return asHopefully([&] { return connection_->setComplexData(path, value, mode); });
}

kj_asio::Hopefully<std::optional<std::int64_t>> AsyncConnectionAdapter::setIntegerData(NodePath const& path,
                                                                                      std::int64_t value,
                                                                                      SetValueMode mode) {
  return asHopefully([&] { return connection_->setIntegerData(path, value, mode); });
}

kj_asio::Hopefully<void> AsyncConnectionAdapter::setBinaryData(NodePath const& path,
                                                               std::vector<std::uint8_t> const& value,
                                                               SetValueMode mode) {
  return asHopefully([&] { connection_->setBinaryData(path, value, mode); });
}

kj_asio::Hopefully<void> AsyncConnectionAdapter::setStringData(NodePath const& path, std::string const& value,
                                                               SetValueMode mode) {
  return asHopefully([&] { connection_->setStringData(path, value, mode); });
}

kj_asio::Hopefully<bool> AsyncConnectionAdapter::hasTransactionSupport() const {
  return asHopefully([&] { return connection_->hasTransactionSupport(); });
}

kj_asio::Hopefully<void> AsyncConnectionAdapter::beginTransaction() {
  // The adapter keeps no transaction state, so matching this with endTransaction is up to the
  // caller.
  return asHopefully([&] { connection_->beginTransaction(); });
}

kj_asio::Hopefully<void> AsyncConnectionAdapter::endTransaction() {
  return asHopefully([&] { connection_->endTransaction(); });
}

kj_asio::Hopefully<void> AsyncConnectionAdapter::poll(QXEvent& event, std::chrono::milliseconds timeout) {
  // Nothing runs until the loop turns. The event and the adapter are captured by reference and
  // pointer, so both must outlive the promise; the timeout is copied.
  return kj_asio::Hopefully<void>(kj::evalLater([this, &event, timeout]() {
    return fiber_stacks::marked(
        fibers_->startFiber([this, &event, timeout](kj::WaitScope& waitScope) -> utils::ts::ExceptionOr<void> {
          // Given the same size as the pool's stacks in the constructor; the two must change
          // together.
          fiber_stacks::FiberBody const body(fiberStackBytes);
          KjFiberExecutionFlow const flow(waitScope, executor_.ioProvider().timer());
          // Placed inside the fiber so that it covers the poll itself. In the outer function it
          // would be destroyed before the fiber had started and would see no change.
          EndWatch const watch(*this);
          try {
            // The connection waits by calling flow.suspendFor, which is where other work on the
            // loop gets its turn. A connection without a yielding poll fails here:
            // BlockingConnectionAdapter's version just throws Exception, which the handler below
            // turns into a failed record.
            connection_->pollWithYield(event, timeout, flow);
            return utils::ts::ok();
          } catch (Exception const&) {
            // Narrower than the catch in asHopefully on purpose of cancellation: kj unwinds a
            // cancelled fiber with an exception of its own, which has to leave the fiber rather
            // than become a result. Other foreign exceptions likewise reject the promise.
            return utils::ts::wrapCurrentException();
          }
        }));
  }));
}

kj_asio::Hopefully<void> AsyncConnectionAdapter::setVector(NodePath const& path, void const* data,
                                                           QXVectorElementType_enum type, std::size_t count,
                                                           SetValueMode mode) {
  // The whole transfer happens inside this call, so the loop serves nothing else until it ends,
  // and data need only stay valid until the return.
  return asHopefully([&] { connection_->setVector(path, data, type, count, mode); });
}

kj_asio::Hopefully<void> AsyncConnectionAdapter::subscribe(NodePath const& path) {
  return asHopefully([&] { connection_->subscribe(path); });
}

kj_asio::Hopefully<std::vector<std::string>> AsyncConnectionAdapter::unsubscribe(NodePath const& path) {
  return asHopefully([&] { return connection_->unsubscribe(path); });
}

kj_asio::Hopefully<bool> AsyncConnectionAdapter::asyncSubscribe(NodePath const& path, bool subscribe,
                                                                std::uint32_t tag) {
  return asHopefully([&] { return connection_->asyncSubscribe(path, subscribe, tag); });
}

kj_asio::Hopefully<void> AsyncConnectionAdapter::getValueAsPollData(NodePath const& path) {
  return asHopefully([&] { connection_->getValueAsPollData(path); });
}

// Forwarded directly, like isConnected, so asking does not signal an end of the connection.
bool AsyncConnectionAdapter::isServerRevisionAvailable() const { return connection_->isServerRevisionAvailable(); }

}  // namespace tolva

#include "connection/blocking_connection_adapter.h"

#include <algorithm>
#include <mutex>
#include <utility>

#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "base/errors/try_and_catch.h"
#include "connection/fair_queue.h"
#include "nodes/event/event_access.h"
#include "nodes/vector/vector_element.h"

namespace tolva {

using Adapter = BlockingConnectionAdapter;
using Async = AsyncClientConnection;

namespace {
// What one poll takes from the connection for the polls after it: some tens
// of events of a fast stream.
constexpr std::uint64_t kTakenBytes = std::uint64_t{64} << 20;
}  // namespace

BlockingConnectionAdapter::BlockingConnectionAdapter(kj_asio::AnyExecutor executor,
                                                     std::unique_ptr<AsyncClientConnection> connection,
                                                     std::chrono::milliseconds timeout)
    : executor_(std::move(executor)),
      connection_(std::move(connection)),
      taken_(std::make_unique<TakenStreamValues>()),
      timeout_(timeout),
      // The connection is not in use on the loop yet: its first answers can be
      // read here.
      connected_(connection_->isConnected()),
      apiLevel_(connection_->connectionApiLevel()),
      newGetSupport_(connection_->hasNewGetSupport()),
      revisionAvailable_(connection_->isServerRevisionAvailable()) {}

BlockingConnectionAdapter::~BlockingConnectionAdapter() {
  try {
    executor_.execute([this]() {
      *disconnectWatch_ = nullptr;
      connection_.reset();
    });
  } catch (...) {
    logException(logging::Severity::debug, std::current_exception(), "BlockingConnectionAdapter dtor", true);
  }
}

void BlockingConnectionAdapter::refreshState() const {
  connected_ = connection_->isConnected();
  apiLevel_ = connection_->connectionApiLevel();
  newGetSupport_ = connection_->hasNewGetSupport();
  revisionAvailable_ = connection_->isServerRevisionAvailable();
}

void BlockingConnectionAdapter::watchDisconnect() const {
  watching_ = true;
  *disconnectWatch_ = connection_->onDisconnect()
                         .promise()
                         .then([this](utils::ts::ExceptionOr<void>&&) {
                           watching_ = false;
                           refreshState();
                         })
                         .eagerlyEvaluate([this](kj::Exception&&) {
                           // Dropped with the connection: nothing left to watch.
                           watching_ = false;
                         });
}

void BlockingConnectionAdapter::afterOperation() const {
  refreshState();
  if (connected_ && !watching_) {
    watchDisconnect();
  }
}

std::unique_ptr<ClientConnection> BlockingConnectionAdapter::doClone() const {
  return std::make_unique<BlockingConnectionAdapter>(executor_, connection_->clone(), defaultTimeout);
}

void BlockingConnectionAdapter::connect(std::string const& host, std::uint16_t port, QXAPIVersion_enum level) {
  server_ = host + ":" + std::to_string(port);
  call<&Async::connect>("connect", host, port, level);
}

bool BlockingConnectionAdapter::isConnected() const { return connected_; }

std::int64_t BlockingConnectionAdapter::getIntegerData(NodePath const& path) {
  return call<&Async::getIntegerData>("getIntegerData", path);
}

void BlockingConnectionAdapter::disconnect() {
  executor_.execute([this]() {
    connection_->disconnect();
    refreshState();
  });
}

bool BlockingConnectionAdapter::isKx4Server() const { return call<&Async::isKx4Server>("isKx4Server"); }

void BlockingConnectionAdapter::setCancelCallback(std::weak_ptr<CancelCallback> callback) {
  call<&Async::setCancelCallback>("setCancelCallback", std::weak_ptr<CancelCallback>(callback));
}

void BlockingConnectionAdapter::setProgressCallback(std::weak_ptr<ProgressCallback> callback) {
  call<&Async::setProgressCallback>("setProgressCallback", std::weak_ptr<ProgressCallback>(callback));
}

QXAPIVersion_enum BlockingConnectionAdapter::connectionApiLevel() const { return apiLevel_; }

void BlockingConnectionAdapter::updateDevices() { call<&Async::updateDevices>("updateDevices"); }

void BlockingConnectionAdapter::disconnectDevice(DeviceSerial const& device) {
  call<&Async::disconnectDevice>("disconnectDevice", device);
}

void BlockingConnectionAdapter::sync() {
  // The time stamps matter only to the broker's own filtering.
  wait<&Async::sync>("sync", timeout_).ignoreResult().unwrap();
}

void BlockingConnectionAdapter::echoDevice(DeviceSerial const& device) {
  call<&Async::echoDevice>("echoDevice", device);
}

void BlockingConnectionAdapter::connectDevice(DeviceSerial const& device, UnparsedDeviceInterface const& interface,
                                              std::string const& parameters) {
  call<&Async::connectDevice>("connectDevice", device, interface, parameters);
}

std::vector<std::string> BlockingConnectionAdapter::listNodes(NodePaths const& paths, std::uint32_t flags) {
  return call<&Async::listNodes>("listNodes", paths, flags);
}

JsonString BlockingConnectionAdapter::listNodesJson(NodePaths const& paths, std::uint32_t flags) {
  return call<&Async::listNodesJson>("listNodesJson", paths, flags);
}

bool BlockingConnectionAdapter::hasNewGetSupport() const { return newGetSupport_; }

std::vector<std::unique_ptr<LazyNodeEvent>> BlockingConnectionAdapter::getNodes(NodePaths const& paths,
                                                                                std::uint32_t flags) {
  return call<&Async::getNodes>("getNodes", paths, flags);
}

void BlockingConnectionAdapter::getSample(NodePath const& path, void* buffer, std::size_t size,
                                          std::uint16_t valueType) {
  call<&Async::getSample>("getSample", path, buffer, size, valueType);
}

double BlockingConnectionAdapter::getDoubleData(NodePath const& path) {
  return call<&Async::getDoubleData>("getDoubleData", path);
}

std::complex<double> BlockingConnectionAdapter::getComplexData(NodePath const& path) {
  return call<&Async::getComplexData>("getComplexData", path);
}

std::vector<std::uint8_t> BlockingConnectionAdapter::getBinaryData(NodePath const& path) {
  return call<&Async::getBinaryData>("getBinaryData", path);
}

std::optional<double> BlockingConnectionAdapter::setDoubleData(NodePath const& path, double value,
                                                               SetValueMode mode) {
  return call<&Async::setDoubleData>("setDoubleData", path, value, mode);
}

std::optional<std::complex<double>> BlockingConnectionAdapter::setComplexData(NodePath const& path,
                                                                              std::complex<double> const& value,
                                                                              SetValueMode mode) {
  return call<&Async::setComplexData>("setComplexData", path, value, mode);
}

std::optional<std::int64_t> BlockingConnectionAdapter::setIntegerData(NodePath const& path, std::int64_t value,
                                                                      SetValueMode mode) {
  return call<&Async::setIntegerData>("setIntegerData", path, value, mode);
}

void BlockingConnectionAdapter::setBinaryData(NodePath const& path, std::vector<std::uint8_t> const& value,
                                              SetValueMode mode) {
  call<&Async::setBinaryData>("setBinaryData", path, value, mode);
}

void BlockingConnectionAdapter::setStringData(NodePath const& path, std::string const& value, SetValueMode mode) {
  call<&Async::setStringData>("setStringData", path, value, mode);
}

bool BlockingConnectionAdapter::hasTransactionSupport() const {
  return call<&Async::hasTransactionSupport>("hasTransactionSupport");
}

void BlockingConnectionAdapter::beginTransaction() { call<&Async::beginTransaction>("beginTransaction"); }

void BlockingConnectionAdapter::endTransaction() { call<&Async::endTransaction>("endTransaction"); }

void BlockingConnectionAdapter::poll(QXEvent& event, std::chrono::milliseconds timeout) {
  lastPollFollowsLoss_ = false;
  if (pollTaken(event)) return;
  // One trip to the loop, which serves every session of the server object: a
  // module polls every few milliseconds, and each trip makes the loop wake its
  // thread. What the connection already holds comes over at once: a stream at
  // full rate fills hundreds of events a second. A connection that gives
  // values out one at a time fills the event there, allocating nothing. Only
  // when nothing is held does the connection's poll wait (it ends by its own
  // duration); what came in with the event it brings comes over with it.
  bool took = false;  // instead of an event
  std::optional<utils::ts::ExceptionOr<void>> settled;
  // Interrupted, the connection's poll is cancelled as a wake cancels it: its values stay queued.
  executor_.waitInterruptibly([&]() -> kj::Promise<void> {
    try {
      took = connection_->takeHeld(*taken_, kTakenBytes);
      if (!took) {
        auto held = connection_->pollHeld(event);
        if (held.hasException()) {
          settled.emplace(held.exception());
        } else if (held.unwrap()) {
          lastPollFollowsLoss_ = connection_->lastPollFollowsLoss();
          settled.emplace(utils::ts::ok());
        }
      }
      if (took || settled) {
        if (took) settled.emplace(utils::ts::ok());
        afterOperation();
        return kj::READY_NOW;
      }
      // Nothing held: the poll waits, unless a wake came since the last one.
      kj::Promise<void> wake = nullptr;
      {
        std::lock_guard const lock(pollWake_->mutex);
        if (std::exchange(pollWake_->asked, false)) {
          resetEvent(event);
          settled.emplace(utils::ts::ok());
          afterOperation();
          return kj::READY_NOW;
        }
        auto paired = kj::newPromiseAndCrossThreadFulfiller<void>();
        pollWake_->waiting = kj::mv(paired.fulfiller);
        wake = kj::mv(paired.promise);
      }
      auto waiting = connection_->poll(event, timeout);
      // The connection's poll, cancelled by a wake, leaves its values queued. One that had filled the event
      // before the wake won keeps it: the event goes to the caller.
      return settledOrConnectionFailure(std::move(waiting))
          .promise()
          .then([this, &event, &settled](utils::ts::ExceptionOr<void>&& record) {
            if (!record.hasException() && isValid(event)) {
              lastPollFollowsLoss_ = connection_->lastPollFollowsLoss();
              connection_->takeHeld(*taken_, kTakenBytes);
            }
            settled.emplace(std::move(record));
            afterOperation();
          })
          .exclusiveJoin(wake.then([this, &event, &settled] {
            {
              std::lock_guard const lock(pollWake_->mutex);
              pollWake_->asked = false;
            }
            if (isValid(event)) lastPollFollowsLoss_ = connection_->lastPollFollowsLoss();
            settled.emplace(utils::ts::ok());
            afterOperation();
          }))
          .attach(kj::defer([this] {
            std::lock_guard const lock(pollWake_->mutex);
            pollWake_->waiting = nullptr;
          }));
    } catch (...) {
      // Refused at once (not connected, for instance): the caller gets it as it
      // would get the poll's own failure.
      settled.emplace(utils::ts::wrapCurrentException().exception());
      return kj::READY_NOW;
    }
  });
  if (!settled) {
    throw std::bad_optional_access();
  }
  settled->unwrap();  // a failure is thrown as it was stored
  // Values taken instead of an event: the first fills this one. Those taken
  // along with an event wait for the next polls.
  if (took) pollTaken(event);
}

void BlockingConnectionAdapter::wakePoll() {
  std::lock_guard const lock(pollWake_->mutex);
  // Kept until a poll takes it: a wake that comes as a poll ends by itself
  // ends the next poll's wait.
  pollWake_->asked = true;
  if (pollWake_->waiting) {
    pollWake_->waiting->fulfill();
    pollWake_->waiting = nullptr;
  }
}

bool BlockingConnectionAdapter::pollTaken(QXEvent& event) {
  if (taken_->empty()) return false;
  resetEvent(event);
  bool const filled = taken_->fill(event);
  lastPollFollowsLoss_ = taken_->lastFillFollowsLoss();
  return filled;
}

void BlockingConnectionAdapter::restoreTaken() const {
  if (!taken_->empty()) connection_->restoreHeld(*taken_);
}

bool BlockingConnectionAdapter::pollWithYield(QXEvent&, std::chrono::milliseconds, ExecutionFlow const&) {
  BOOST_THROW_EXCEPTION(Exception("Unimplemented function called"));
}

std::chrono::milliseconds BlockingConnectionAdapter::setVectorTimeout(std::chrono::milliseconds adapterTimeout,
                                                                      QXVectorElementType_enum type,
                                                                      std::size_t count) {
  std::uint64_t const bytes = static_cast<std::uint64_t>(getElementSize(type)) * count;
  auto const allowance = std::chrono::milliseconds(static_cast<std::int64_t>(4 * (bytes / 32000)));
  return std::max(adapterTimeout, allowance);
}

void BlockingConnectionAdapter::setVector(NodePath const& path, void const* data, QXVectorElementType_enum type,
                                          std::size_t count, SetValueMode mode) {
  wait<&Async::setVector>("setVector", setVectorTimeout(timeout_, type, count), path, data, type, count, mode)
      .unwrap();
}

void BlockingConnectionAdapter::subscribe(NodePath const& path) { call<&Async::subscribe>("subscribe", path); }

std::vector<std::string> BlockingConnectionAdapter::unsubscribe(NodePath const& path) {
  return call<&Async::unsubscribe>("unsubscribe", path);
}

bool BlockingConnectionAdapter::asyncSubscribe(NodePath const& path, bool subscribe, std::uint32_t tag) {
  return call<&Async::asyncSubscribe>("asyncSubscribe", path, subscribe, tag);
}

void BlockingConnectionAdapter::getValueAsPollData(NodePath const& path) {
  call<&Async::getValueAsPollData>("getValueAsPollData", path);
}

bool BlockingConnectionAdapter::asyncGetValueAsPollData(NodePath const& path, std::uint32_t tag) {
  return call<&Async::asyncGetValueAsPollData>("asyncGetValueAsPollData", path, tag);
}

bool BlockingConnectionAdapter::isServerRevisionAvailable() const { return revisionAvailable_; }

}  // namespace tolva

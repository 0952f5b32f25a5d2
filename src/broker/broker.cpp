#include "broker/broker.h"

#include <algorithm>
#include <iterator>
#include <optional>
#include <regex>
#include <string_view>
#include <utility>

#include <boost/throw_exception.hpp>
#include <kj/debug.h>

#include "async/join.h"
#include "base/errors/exception.h"
#include "base/errors/qx_io_exceptions.h"
#include "base/logging/log_record.h"
#include "base/utils/never_destroyed.h"
#include "device/path_tokens.h"
#include "nodes/event/event_access.h"

namespace tolva {

namespace {

constexpr char cancellationText[] = "the broker was closed";

// Throws when the path cannot stand for one connection.
void isPathAcceptable(NodePath const& path, std::string const& command) {
  auto const tokens = tokenizePath(path.string());
  auto const refuse = [&](char const* why) {
    BOOST_THROW_EXCEPTION(QXAPIException("'" + path.string() + "' is not a valid path for command '" + command +
                                         "'. '" + command + "' " + why));
  };
  if (tokens.empty()) {
    refuse("does not accept a single '/' or an empty path.");
  }
  if (tokens.front().find('*') != std::string_view::npos) {
    refuse("does not accept a path with a wildcard in the first token.");
  }
}

// Refuses an empty list of serving connections.
auto foundConnection(NodePath const& path) {
  return [text = path.string()](Broker::Connections&& connections) -> utils::ts::ExceptionOr<Broker::Connections> {
    if (connections.empty()) {
      return utils::ts::ExceptionOr<Broker::Connections>(
          utils::ts::wrapException(Exception("No ClientConnection found for path " + text)).exception());
    }
    return std::move(connections);
  };
}

bool needsAllDevices(NodePath const& path, SkipEmptyPaths skipEmptyPaths) {
  auto const tokens = tokenizePath(path.string());
  if (tokens.empty()) {
    return !skipEmptyPaths.get();
  }
  return tokens.front().find('*') != std::string_view::npos;
}

// Joins the per-connection results of a fan-out, in connection order.
struct JoinResults {
  template <class T>
  std::vector<T> operator()(kj::Array<std::vector<T>>&& parts) const {
    std::size_t total = 0;
    for (auto const& part : parts) total += part.size();
    std::vector<T> joined;
    joined.reserve(total);
    for (auto& part : parts) std::move(part.begin(), part.end(), std::back_inserter(joined));
    return joined;
  }

  JsonString operator()(kj::Array<JsonString>&& documents) const {
    if (documents.size() == 0) {
      return JsonString();
    }
    JsonString merged = std::move(documents[0]);
    for (std::size_t i = 1; i < documents.size(); ++i) merged += documents[i];
    return merged;
  }
};

// The device serials named in the data server's list of connected devices:
// every run of word characters is one id; ids that are no serial are logged
// and skipped.
std::vector<DeviceSerial> devicesFromByteArray(std::vector<std::uint8_t> const& bytes) {
  static std::regex const& tokenRegex = neverDestroyed<std::regex>(R"(\w+)");
  std::string const text(bytes.begin(), bytes.end());
  auto const first = std::sregex_iterator(text.begin(), text.end(), tokenRegex);
  auto const last = std::sregex_iterator();
  std::vector<DeviceSerial> serials;
  serials.reserve(static_cast<std::size_t>(std::distance(first, last)));
  for (auto it = first; it != last; ++it) {
    auto const id = it->str();
    try {
      serials.emplace_back(id);
    } catch (Exception const& e) {
      TOLVA_LOG(debug) << "Failed to convert " << id << " to device serial: " << e.what();
    }
  }
  return serials;
}

auto returnDisconnectException() {
  return []() -> utils::ts::ExceptionOr<void> {
    return utils::ts::wrapException(QXIOConnectionResetException(
        "Lost connection to the data server. This usually means that the dataserver was either stopped or exited due "
        "to an error."));
  };
}

// Device management after the data server's own kernel has gone: the
// connection error's code, as a request after a disconnect gives.
utils::ts::ExceptionOr<void> serverGoneFailure() {
  return utils::ts::wrapException(
      Exception(QX_ERROR_CONNECTION,
                "Lost connection to the data server. This usually means that the dataserver was either stopped or "
                "exited due to an error."));
}

kj_asio::Hopefully<void> disconnectDeviceCoroutine(BrokerConnectionManager& manager, DeviceSerial serial) {
  try {
    AsyncClientConnection& connection = co_await manager.getServerFor(serial);
    co_await manager.guard(connection, [&](auto& on) { return on.disconnectDevice(serial); });
  } catch (Exception const& e) {
    if (e.code() != make_error_code(QX_ERROR_DEVICE_NOT_FOUND)) {
      throw;
    }
  }
}

}  // namespace

Broker::Broker(std::unique_ptr<FairQueue> fairQueue, std::unique_ptr<BrokerConnectionManager> manager)
    : fairQueue_(std::move(fairQueue)), manager_(std::move(manager)) {}

Broker::~Broker() {
  // Pending work ends before the kernel connections it may run on go.
  canceler_.cancel(cancellation());
}

kj::Exception Broker::cancellation() {
  return kj::Exception(kj::Exception::Type::DISCONNECTED, __FILE__, __LINE__, kj::heapString(cancellationText));
}

bool Broker::isCancellation(kj::Exception const& e) {
  return e.getType() == kj::Exception::Type::DISCONNECTED && e.getDescription() == cancellationText;
}

utils::ts::ExceptionOr<void> Broker::cancelledFailure() {
  return utils::ts::wrapException(QXIOConnectionResetException("The connection to the data server was closed."));
}

utils::ts::ExceptionOr<void> Broker::lossFailure(NodePath const& path, utils::ts::ExceptionOr<void> failure) const {
  try {
    failure.unwrap();
  } catch (QXIOConnectionResetException const&) {
    std::optional<DeviceSerial> serial;
    try {
      serial = DeviceSerial::fromPath(path.string());
    } catch (Exception const&) {
      return failure;  // not a device path
    }
    auto& lostDevices = manager_->lostDevices();
    if (lostDevices.isLost(*serial)) return utils::ts::wrapException(lostDevices.requestFailure(*serial));
  } catch (...) {
  }
  return failure;
}

// Routing.

kj_asio::Hopefully<Broker::ConnectionRef> Broker::connectionFor(NodePath const& path, std::string const& command) {
  try {
    isPathAcceptable(path, command);
  } catch (...) {
    return Hopefully<ConnectionRef>(utils::ts::wrapCurrentException());
  }
  return guarded(manager_->getServersForPath(path).then(foundConnection(path)).then(
      [text = path.string()](Connections&& connections) -> ConnectionRef {
        if (connections.size() > 1) {
          TOLVA_LOG(debug) << "Multiple connections match " << text << ". This is unexpected.";
        }
        return connections.back();
      }));
}

kj_asio::Hopefully<Broker::Connections> Broker::getServersForPaths(NodePaths const& paths,
                                                                    SkipEmptyPaths skipEmptyPaths) {
  bool allDevices = false;
  for (auto const& path : paths) {
    if (needsAllDevices(path, skipEmptyPaths)) {
      allDevices = true;
      break;
    }
  }
  if (!allDevices) {
    return guarded(manager_->getServersForPaths(paths, skipEmptyPaths));
  }
  return guarded(makeConnectionsForAllDevices().then([this, paths, skipEmptyPaths]() {
    return manager_->getServersForPaths(paths, skipEmptyPaths);
  }));
}

kj_asio::Hopefully<void> Broker::makeConnectionsForAllDevices() {
  return guarded(getBinaryData(NodePath("/qx/devices/connected")).then([this](std::vector<std::uint8_t>&& bytes) {
    auto serials = devicesFromByteArray(bytes);
    // A device whose kernel was lost is left out: requests over all devices
    // serve the others.
    std::erase_if(serials, [this](DeviceSerial const& serial) { return manager_->lostDevices().isLost(serial); });
    auto lookups = kj::heapArrayBuilder<kj::Promise<utils::ts::ExceptionOr<void>>>(serials.size());
    for (auto const& serial : serials) lookups.add(manager_->getServerFor(serial).ignoreResult().promise());
    return kj_asio::joinPromises(lookups.finish());
  }));
}

kj_asio::Hopefully<void> Broker::subscribe(NodePath const& path) {
  return onConnectionFor(path, "subscribe",
                         [path](AsyncClientConnection& connection) { return connection.subscribe(path); });
}

kj_asio::Hopefully<std::vector<std::uint8_t>> Broker::getBinaryData(NodePath const& path) {
  return onConnectionFor(path, "getBinaryData",
                         [path](AsyncClientConnection& connection) { return connection.getBinaryData(path); });
}

kj_asio::Hopefully<std::vector<std::string>> Broker::unsubscribe(NodePath const& path) {
  return guarded(manager_->getServersForPath(path).then(foundConnection(path)).then([this,
                                                                                      path](Connections&& found) {
    return kj_asio::mapReduce(
        found, [&](AsyncClientConnection& connection) {
          return guardedOn(connection, [&](auto& on) { return on.unsubscribe(path); });
        },
        JoinResults{});
  }));
}

kj_asio::Hopefully<std::vector<std::string>> Broker::listNodes(NodePaths const& paths, std::uint32_t flags) {
  return guarded(getServersForPaths(paths, SkipEmptyPaths(false)).then([this, paths, flags](Connections&& found) {
    return kj_asio::mapReduce(
        found,
        [&](AsyncClientConnection& connection) {
          return guardedOn(connection, [&](auto& on) { return on.listNodes(paths, flags); });
        },
        JoinResults{});
  }));
}

kj_asio::Hopefully<JsonString> Broker::listNodesJson(NodePaths const& paths, std::uint32_t flags) {
  return guarded(getServersForPaths(paths, SkipEmptyPaths(false)).then([this, paths, flags](Connections&& found) {
    return kj_asio::mapReduce(
        found,
        [&](AsyncClientConnection& connection) {
          return guardedOn(connection, [&](auto& on) { return on.listNodesJson(paths, flags); });
        },
        JoinResults{});
  }));
}

kj_asio::Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> Broker::getNodes(NodePaths const& paths,
                                                                                std::uint32_t flags) {
  return guarded(getServersForPaths(paths, SkipEmptyPaths(true)).then([this, paths, flags](Connections&& found) {
    return kj_asio::mapReduce(
        found,
        [&](AsyncClientConnection& connection) {
          return guardedOn(connection, [&](auto& on) { return on.getNodes(paths, flags); });
        },
        JoinResults{});
  }));
}

// Every kernel at once.

namespace {

bool agreedKx4(kj::Array<bool>&& answers) {
  if (answers.size() == 0) {
    return false;
  }
  for (bool const answer : answers) {
    if (answer != answers[0]) {
      BOOST_THROW_EXCEPTION(
          Exception("The Broker is connected to a mix of KX4 and newer data servers. This is not supported"));
    }
  }
  return answers[0];
}

bool allTrue(kj::Array<bool>&& answers) {
  for (bool const answer : answers) {
    if (!answer) return false;
  }
  return true;
}

void nothing() {}

}  // namespace

kj_asio::Hopefully<bool> Broker::isKx4Server() const {
  return guarded(kj_asio::mapReduce(
      manager_->getAllServers(),
      [this](AsyncClientConnection& connection) {
        return guardedOn(connection, [&](auto& on) { return on.isKx4Server(); });
      },
      agreedKx4));
}

kj_asio::Hopefully<bool> Broker::hasTransactionSupport() const {
  return guarded(kj_asio::mapReduce(
      manager_->getAllServers(),
      [this](AsyncClientConnection& connection) {
        return guardedOn(connection, [&](auto& on) { return on.hasTransactionSupport(); });
      },
      allTrue));
}

kj_asio::Hopefully<void> Broker::beginTransaction() {
  return guarded(kj_asio::mapReduce(
      manager_->getAllServers(),
      [this](AsyncClientConnection& connection) {
        return guardedOn(connection, [&](auto& on) { return on.beginTransaction(); });
      },
      nothing));
}

kj_asio::Hopefully<void> Broker::endTransaction() {
  return guarded(kj_asio::mapReduce(
      manager_->getAllServers(),
      [this](AsyncClientConnection& connection) {
        return guardedOn(connection, [&](auto& on) { return on.endTransaction(); });
      },
      nothing));
}

kj_asio::Hopefully<void> Broker::setCancelCallback(std::weak_ptr<CancelCallback> callback) {
  return guarded(kj_asio::mapReduce(
      manager_->getAllServers(),
      [this, &callback](AsyncClientConnection& connection) {
        return guardedOn(connection, [&](auto& on) { return on.setCancelCallback(callback); });
      },
      nothing));
}

kj_asio::Hopefully<void> Broker::setProgressCallback(std::weak_ptr<ProgressCallback> callback) {
  return guarded(kj_asio::mapReduce(
      manager_->getAllServers(),
      [this, &callback](AsyncClientConnection& connection) {
        return guardedOn(connection, [&](auto& on) { return on.setProgressCallback(callback); });
      },
      nothing));
}

kj_asio::Hopefully<void> Broker::updateDevices() {
  if (manager_->serverGone()) return serverGoneFailure();
  return guarded(kj_asio::mapReduce(
      manager_->getAllServers(),
      [this](AsyncClientConnection& connection) {
        return guardedOn(connection, [&](auto& on) { return on.updateDevices(); });
      },
      nothing));
}

// Polling.

kj_asio::Hopefully<void> Broker::poll(QXEvent& event, std::chrono::milliseconds timeout) {
  resetEvent(event);
  if (timeout.count() == 0) {
    return immediatePoll(event);
  }
  auto& lostDevices = manager_->lostDevices();
  if (lostDevices.hasUntold()) return lostDevices.tell();
  auto queueBranch = fairQueue_->populate(event, timeout);
  auto lost = manager_->onDisconnect().then(returnDisconnectException());
  // A device kernel lost while the poll waits ends the wait.
  auto lostDevice =
      kj_asio::Hopefully<void>(lostDevices.whenUntold().then([&lostDevices]() { return lostDevices.tell(); }));
  auto waiting = std::move(queueBranch).exclusiveJoin(std::move(lost)).exclusiveJoin(std::move(lostDevice));
  // Kernel connections stream into the queue; those polled directly race it,
  // each in a branch of its own, built only when there is one (every module's
  // poll passes here). Their polls start in the order they are made, the one
  // whose turn it is first: it wins when several have a value at once.
  std::optional<kj_asio::Hopefully<void>> direct;
  auto const turns = directPollTurns();
  for (std::size_t position = 0; position < turns.size(); ++position) {
    auto branch =
        guardedOn(turns[position], [&](auto& on) { return on.poll(event, timeout); }).then([this, &event, position] {
          if (isValid(event)) passDirectTurn(position);
        });
    direct.emplace(direct ? std::move(*direct).exclusiveJoin(std::move(branch)) : std::move(branch));
  }
  if (direct) waiting = std::move(*direct).exclusiveJoin(std::move(waiting));
  return guarded(std::move(waiting));
}

kj_asio::Hopefully<void> Broker::immediatePoll(QXEvent& event) {
  auto& lostDevices = manager_->lostDevices();
  if (lostDevices.hasUntold()) return lostDevices.tell();
  auto const filled = fairQueue_->tryPopulate(event);
  if (filled.hasException()) {
    return filled.ignoreResult();
  }
  if (filled.unwrap()) {
    return utils::ts::ok();
  }
  return guarded(pollInTurn(event, directPollTurns(), 0));
}

kj_asio::Hopefully<void> Broker::pollInTurn(QXEvent& event, Connections turns, std::size_t position) {
  if (position == turns.size()) return utils::ts::ok();
  auto& connection = turns[position].get();
  return guardedOn(connection, [&](auto& on) { return on.poll(event, std::chrono::milliseconds(0)); })
      .then([this, &event, turns = std::move(turns), position]() mutable -> kj_asio::Hopefully<void> {
        if (isValid(event)) {
          passDirectTurn(position);
          return utils::ts::ok();
        }
        return pollInTurn(event, std::move(turns), position + 1);
      });
}

utils::ts::ExceptionOr<bool> Broker::pollQueued(QXEvent& event) {
  resetEvent(event);
  auto& lostDevices = manager_->lostDevices();
  if (lostDevices.hasUntold()) return utils::ts::ExceptionOr<bool>(lostDevices.tell().exception());
  return fairQueue_->tryPopulate(event);
}

bool Broker::takeQueued(TakenStreamValues& taken, std::uint64_t maxBytes) {
  // A lost device kernel is told first, by pollQueued.
  return !manager_->lostDevices().hasUntold() && fairQueue_->take(taken, maxBytes);
}

void Broker::restoreQueued(TakenStreamValues& taken) { fairQueue_->restore(taken); }

bool Broker::lastPollFollowsLoss() const noexcept { return fairQueue_->lastFillFollowsLoss(); }

Broker::Connections Broker::directPollTurns() const {
  Connections direct;
  for (auto connection : manager_->getAllServers()) {
    if (connection.get().needsDirectPolling()) direct.push_back(connection);
  }
  if (!direct.empty()) {
    auto const first = static_cast<std::ptrdiff_t>(directTurn_ % direct.size());
    std::rotate(direct.begin(), direct.begin() + first, direct.end());
  }
  return direct;
}

void Broker::passDirectTurn(std::size_t position) noexcept { directTurn_ += position + 1; }

kj_asio::Hopefully<void> Broker::onDisconnect() { return guarded(manager_->onDisconnect()); }

// Synchronisation and devices.

auto Broker::filterOldPollData() {
  return [this](std::vector<SyncTimestamp>&& answers) {
    for (auto const& answer : answers) filterPollDataOlderThan(answer.device, answer.timestamp);
    return std::move(answers);
  };
}

kj_asio::Hopefully<std::vector<SyncTimestamp>> Broker::sync() {
  return guarded(getServersForPaths(NodePaths("/dev*"), SkipEmptyPaths(false)).then([this](Connections&& found) {
    return kj_asio::mapReduce(
        found,
        [this](AsyncClientConnection& connection) {
          return guardedOn(connection, [&](auto& on) { return on.sync(); }).then(filterOldPollData());
        },
        JoinResults{});
  }));
}

kj_asio::Hopefully<void> Broker::echoDevice(DeviceSerial const&) { return sync().ignoreResult(); }

void Broker::filterPollDataOlderThan(DeviceSerial const& serial, std::uint64_t timestamp) {
  fairQueue_->visit(
      serial.toStringLowerCase(), [timestamp](FairQueue::PathQueue& queue) { queue.filterDataOlderThan(timestamp); },
      false);
}

kj_asio::Hopefully<void> Broker::connectDevice(DeviceSerial const& serial, UnparsedDeviceInterface const& interface,
                                               std::string const& parameters) {
  if (manager_->serverGone()) return serverGoneFailure();
  return guarded(manager_->connectDevice(serial, interface)
                     .then([this, serial, interface, parameters](AsyncClientConnection& connection) {
                       return guardedOn(connection,
                                        [&](auto& on) { return on.connectDevice(serial, interface, parameters); });
                     }));
}

kj_asio::Hopefully<void> Broker::disconnectDevice(DeviceSerial const& serial) {
  if (manager_->serverGone()) return serverGoneFailure();
  return guarded(disconnectDeviceCoroutine(*manager_, serial));
}

}  // namespace tolva

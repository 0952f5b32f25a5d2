/*
 * Routes requests by node path to the kernel connections that serve them and joins the answers;
 * polls draw on a fair queue and on kernels that need direct polling. A request asks manager_ for
 * its connections, runs on each through guardedOn, and mapReduce combines the results. Requests
 * that can touch all devices first have connections made to the devices the data server lists. The
 * poll functions share turn_, which rotates between the sources, and lastFilledFromQueue_, and
 * they tell a lost device before they hand out values.
 */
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

// Also serves as a mark: isCancellation compares the description with this text, so cancellation()
// has to use the very same one.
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
  // The returned function runs after the lookup, when path may be gone, so it keeps its own copy
  // of the text.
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
  // The total is counted first so that the result is allocated once. Elements are moved, which the
  // move-only events of getNodes need. No parts give an empty vector.
  template <class T>
  std::vector<T> operator()(kj::Array<std::vector<T>>&& parts) const {
    std::size_t total = 0;
    for (auto const& part : parts) total += part.size();
    std::vector<T> joined;
    joined.reserve(total);
    for (auto& part : parts) std::move(part.begin(), part.end(), std::back_inserter(joined));
    return joined;
  }

  // The first document is the base that the others are added to in order, so it may be read only
  // after the check for an empty array.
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
  // Compiling a regular expression is costly, so it is built on the first call and kept for the
  // later ones.
  static std::regex const& tokenRegex = neverDestroyed<std::regex>(R"(\w+)");
  // The iterators refer into this string, so it has to live as long as the loop below.
  std::string const text(bytes.begin(), bytes.end());
  auto const first = std::sregex_iterator(text.begin(), text.end(), tokenRegex);
  auto const last = std::sregex_iterator();
  std::vector<DeviceSerial> serials;
  serials.reserve(static_cast<std::size_t>(std::distance(first, last)));
  for (auto it = first; it != last; ++it) {
    auto const id = it->str();
    // Caught per id, so that one word that is no serial does not cost the others. From
    // 'dev1234,foo' the first id can still be used when the second fails.
    try {
      serials.emplace_back(id);
    } catch (Exception const& e) {
      TOLVA_LOG(debug) << "Failed to convert " << id << " to device serial: " << e.what();
    }
  }
  return serials;
}

// onDisconnect reports a lost connection by completing normally. This continuation turns that
// completion into a failure, so that a waiting poll ends with an error.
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

// The serial is taken by value because the coroutine goes on after its caller has returned, and a
// reference could dangle by then. The manager is only referenced and must outlive the coroutine.
kj_asio::Hopefully<void> disconnectDeviceCoroutine(BrokerConnectionManager& manager, DeviceSerial serial) {
  try {
    AsyncClientConnection& connection = co_await manager.getServerFor(serial);
    co_await manager.guard(connection, [&](auto& on) { return on.disconnectDevice(serial); });
  } catch (Exception const& e) {
    // A device that is not found counts as disconnected already, so the request succeeds. Other
    // errors go on to the caller.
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

// The type alone would also match a real loss of the network, so the text has to agree as well.
bool Broker::isCancellation(kj::Exception const& e) {
  return e.getType() == kj::Exception::Type::DISCONNECTED && e.getDescription() == cancellationText;
}

utils::ts::ExceptionOr<void> Broker::cancelledFailure() {
  return utils::ts::wrapException(QXIOConnectionResetException("The connection to the data server was closed."));
}

// Makes a general connection loss more precise: if the path names a device whose kernel is known
// to be lost, that device's own failure replaces the given one. A success, another kind of error
// or a path without a serial comes back unchanged.
utils::ts::ExceptionOr<void> Broker::lossFailure(NodePath const& path, utils::ts::ExceptionOr<void> failure) const {
  try {
    // Rethrows the stored error so that the handlers below can sort it by type; a success passes
    // straight through.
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
        // foundConnection has turned an empty list into a failure before this runs, so back() has
        // an element. Of several matches the last one is used.
        return connections.back();
      }));
}

// A path that reaches over all devices needs their connections first, since the manager's lookup
// is to find them. One such path in the list is enough, hence the early break.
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
  // The continuation holds copies of its arguments because the connections are made asynchronously
  // and the caller's references may have ended by then.
  return guarded(makeConnectionsForAllDevices().then([this, paths, skipEmptyPaths]() {
    return manager_->getServersForPaths(paths, skipEmptyPaths);
  }));
}

// Reads the list of connected devices from the data server and looks up a server for each serial,
// all side by side. The references found are dropped: the caller asks the manager again by path
// once the lookups are done.
kj_asio::Hopefully<void> Broker::makeConnectionsForAllDevices() {
  return guarded(getBinaryData(NodePath("/qx/devices/connected")).then([this](std::vector<std::uint8_t>&& bytes) {
    auto serials = devicesFromByteArray(bytes);
    // A device whose kernel was lost is left out: requests over all devices
    // serve the others.
    std::erase_if(serials, [this](DeviceSerial const& serial) { return manager_->lostDevices().isLost(serial); });
    // Sized after the lost devices are erased, because finish() expects the builder to be filled
    // to exactly the size it was made with.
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

// Unlike subscribe this may go to several connections, so a wildcard in the first token is
// allowed. It asks the manager directly and, unlike listNodes, does not have connections made to
// all devices first. Finding no connection is an error.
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

// Empty paths are not skipped here, so an empty path stands for all devices and has their
// connections made before the listing starts.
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

// Empty paths are skipped, so in contrast to listNodes an empty path alone does not cause
// connections to all devices.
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

// The kernels have to agree: true and true give true, true and false throw. With no kernel the
// answer is false.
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

// One kernel without support decides the answer for all. Without any answers the result is true,
// the opposite of agreedKx4.
bool allTrue(kj::Array<bool>&& answers) {
  for (bool const answer : answers) {
    if (!answer) return false;
  }
  return true;
}

// The reducer for requests without a result, where only completion or failure matters.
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

// The lambda refers to the callback parameter, so it has to be called before this function
// returns. The kernels get a weak pointer, which leaves the callback's lifetime with its owner.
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

// Once the data server's own kernel has gone the request fails at once with the connection error's
// code, and no remaining kernel is asked.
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

namespace {

// The source of a poll's round that stands for the queue; source i > 0 is the
// i-th kernel polled directly.
constexpr std::size_t queueSource = 0;

}  // namespace

// Waits up to the timeout for one event; running out of time is no error and leaves the event
// reset. The event is written while the returned promise runs, so it must live as long as that. A
// zero timeout makes a single round without waiting.
kj_asio::Hopefully<void> Broker::poll(QXEvent& event, std::chrono::milliseconds timeout) {
  resetEvent(event);
  if (timeout.count() == 0) {
    return immediatePoll(event);
  }
  // Cleared at the start, so that lastPollFollowsLoss speaks of this poll even if it ends without
  // a value.
  lastFilledFromQueue_ = false;
  auto& lostDevices = manager_->lostDevices();
  if (lostDevices.hasUntold()) return lostDevices.tell();
  // Fixed once for the whole poll, so that repeated rounds and pauses do not stretch the timeout.
  auto const deadline =
      kj::systemPreciseMonotonicClock().now() + static_cast<std::int64_t>(timeout.count()) * kj::MILLISECONDS;
  return guarded(pollUntil(event, deadline));
}

kj_asio::Hopefully<void> Broker::immediatePoll(QXEvent& event) {
  lastFilledFromQueue_ = false;
  auto& lostDevices = manager_->lostDevices();
  if (lostDevices.hasUntold()) return lostDevices.tell();
  return guarded(pollRound(event));
}

// Alternates between asking the sources and pausing. A round comes first, so values that are ready
// are handed out even when the deadline has passed. Losses come out of pause as failures and end
// the loop through the co_await.
kj_asio::Hopefully<void> Broker::pollUntil(QXEvent& event, kj::TimePoint deadline) {
  while (true) {
    co_await pollRound(event);
    if (isValid(event)) co_return;
    // Counted anew each time, as kernels may have come or gone during the round.
    auto const kernels = directPollKernels().size();
    if (co_await pause(deadline, kernels > 0) == PauseEnd::deadline) co_return;
  }
}

// Asks each source at most once, starting with the one whose turn it is. With two direct kernels
// there are three sources: after source 1 has filled an event turn_ is 2, and the next round asks
// 2, 0 and 1. A round without a value leaves turn_ as it was.
kj_asio::Hopefully<void> Broker::pollRound(QXEvent& event) {
  auto const kernels = directPollKernels();
  auto const sources = kernels.size() + 1;
  // turn_ may lie beyond the last source, after the last one was served or when kernels have gone,
  // and the modulo brings it back into range.
  auto const first = turn_ % sources;
  for (std::size_t i = 0; i < sources; ++i) {
    auto const source = (first + i) % sources;
    if (source == queueSource) {
      if (fairQueue_->tryPopulate(event).unwrap()) {
        lastFilledFromQueue_ = true;
        turn_ = source + 1;
        co_return;
      }
      continue;
    }
    // Without waiting, a kernel's poll takes a value off its connection only
    // into this event, which nothing else writes meanwhile.
    AsyncClientConnection& kernel = kernels[source - 1];
    // Awaiting the inner promise yields the error as a value instead of throwing it, so the round
    // can decide whether it may go on.
    auto polled = co_await guardedOn(kernel, [&event](auto& on) {
                    return on.poll(event, std::chrono::milliseconds(0));
                  }).promise();
    if (polled.hasException()) {
      // A kernel that is still connected has a real error, which unwrap throws to the caller. Only
      // the failure of a kernel that has gone is passed over.
      if (!leftTheRace(kernel)) polled.unwrap();
      // Its devices' loss is told in its place, once the manager has it.
      TOLVA_LOG(debug) << "A kernel polled directly has gone; the poll goes on without it.";
      // The failed poll may have written to the event, which the next source must find reset.
      resetEvent(event);
      continue;
    }
    if (isValid(event)) {
      turn_ = source + 1;
      co_return;
    }
  }
}

// Races the things that can end a wait, and the first to finish decides. A lost server or device
// ends it with a failure, ready values or a due kernel round ask for another round, and the
// deadline ends the poll.
kj_asio::Hopefully<Broker::PauseEnd> Broker::pause(kj::TimePoint deadline, bool askKernels) {
  auto ends = [](PauseEnd end) { return [end] { return end; }; };
  auto& lostDevices = manager_->lostDevices();
  auto& timer = fairQueue_->timer();
  // returnDisconnectException makes this branch fail, so the end named here is not reached; it
  // only gives the branch the type the race needs.
  auto serverLost = manager_->onDisconnect().then(returnDisconnectException()).then(ends(PauseEnd::deadline));
  // A device kernel lost while the poll waits ends the wait.
  auto deviceLost =
      kj_asio::Hopefully<void>(lostDevices.whenUntold().then([&lostDevices]() { return lostDevices.tell(); }))
          .then(ends(PauseEnd::deadline));
  auto values = kj_asio::Hopefully<PauseEnd>(
      fairQueue_->whenReady().then([] { return utils::ts::ExceptionOr<PauseEnd>(PauseEnd::values); }));
  // A deadline that has passed ends the pause once what is ready has had its
  // turn: a loss is still told.
  kj::Promise<void> passed = deadline > timer.now() ? timer.atTime(deadline) : kj::evalLast([] {});
  auto due = kj_asio::Hopefully<PauseEnd>(
      std::move(passed).then([] { return utils::ts::ExceptionOr<PauseEnd>(PauseEnd::deadline); }));
  // The losses first: a poll that finds nothing tells them at once.
  auto ended = std::move(serverLost).exclusiveJoin(std::move(deviceLost)).exclusiveJoin(std::move(values));
  // The queue's signal does not cover kernels that are polled directly, so with such kernels the
  // pause is cut short after directPollPause and they are asked again.
  if (askKernels) {
    ended = std::move(ended).exclusiveJoin(kj_asio::Hopefully<PauseEnd>(
        preciseAfterDelay(timer, directPollPause).then([] {
          return utils::ts::ExceptionOr<PauseEnd>(PauseEnd::askAgain);
        })));
  }
  return std::move(ended).exclusiveJoin(std::move(due));
}

bool Broker::leftTheRace(AsyncClientConnection const& kernel) const {
  // A connection the manager dropped is not touched.
  return manager_->cancelerOf(kernel) == nullptr || !kernel.isConnected();
}

// The poll that needs no promise: it looks only at the queue and returns false when it has nothing
// or when a direct kernel is next. With one such kernel and turn_ at 1 it returns false even if
// the queue holds values, so that the kernel is not passed over.
utils::ts::ExceptionOr<bool> Broker::pollQueued(QXEvent& event) {
  resetEvent(event);
  lastFilledFromQueue_ = false;
  auto& lostDevices = manager_->lostDevices();
  if (lostDevices.hasUntold()) return utils::ts::ExceptionOr<bool>(lostDevices.tell().exception());
  auto const sources = directPollKernels().size() + 1;
  if (turn_ % sources != queueSource) return false;
  auto filled = fairQueue_->tryPopulate(event);
  if (!filled.hasException() && filled.unwrap()) {
    lastFilledFromQueue_ = true;
    turn_ = queueSource + 1;
  }
  return filled;
}

// Taking many values at once would bypass the turns of direct kernels, so this works only without
// them. The queue is asked last and stays untouched when an earlier condition fails.
bool Broker::takeQueued(TakenStreamValues& taken, std::uint64_t maxBytes) {
  // A lost device kernel is told first, by pollQueued.
  return !manager_->lostDevices().hasUntold() && directPollKernels().empty() && fairQueue_->take(taken, maxBytes);
}

void Broker::restoreQueued(TakenStreamValues& taken) { fairQueue_->restore(taken); }

// The queue remembers only its own last fill. If the last poll found nothing or was served by a
// kernel, that memory belongs to an earlier poll and must not count.
bool Broker::lastPollFollowsLoss() const noexcept {
  return lastFilledFromQueue_ && fairQueue_->lastFillFollowsLoss();
}

// The position in this list matters: pollRound takes entry i - 1 as source i, in the order in
// which the manager lists its servers.
Broker::Connections Broker::directPollKernels() const {
  Connections direct;
  for (auto connection : manager_->getAllServers()) {
    if (connection.get().needsDirectPolling()) direct.push_back(connection);
  }
  return direct;
}

kj_asio::Hopefully<void> Broker::onDisconnect() { return guarded(manager_->onDisconnect()); }

// Synchronisation and devices.

auto Broker::filterOldPollData() {
  return [this](std::vector<SyncTimestamp>&& answers) {
    for (auto const& answer : answers) filterPollDataOlderThan(answer.device, answer.timestamp);
    return std::move(answers);
  };
}

// The wildcard in the first token has connections made to all connected devices before they are
// synchronised. Old values are dropped as each kernel answers, before the answers are joined, so a
// caller that sees the result polls without them.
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

// Synchronises all devices, whichever serial is given.
kj_asio::Hopefully<void> Broker::echoDevice(DeviceSerial const&) { return sync().ignoreResult(); }

void Broker::filterPollDataOlderThan(DeviceSerial const& serial, std::uint64_t timestamp) {
  fairQueue_->visit(
      serial.toStringLowerCase(), [timestamp](FairQueue::PathQueue& queue) { queue.filterDataOlderThan(timestamp); },
      false);
}

// Takes two steps: the manager provides the connection for this device and interface, then that
// kernel is told to connect it. The second step runs later, so it holds copies of the arguments.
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

#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <kj/async.h>
#include <kj/time.h>

#include "async/hopefully.h"
#include "base/paths/node_path.h"
#include "base/utils/cancel_callback.h"
#include "base/utils/json_string.h"
#include "broker/broker_connection_manager.h"
#include "connection/async_client_connection.h"
#include "connection/fair_queue.h"
#include "connection/sync_timestamp.h"
#include "device/device_interface.h"
#include "device/device_serial.h"
#include "protocol/lazy_node_event.h"
#include "tolva/qx_records.h"

namespace tolva {

// The routing core of a broker connection: sends each request to the kernel
// connection or connections that serve its paths, asks every kernel at once
// for what concerns them all and joins their outcomes (all succeeded: the
// values in connection order; else the first failure in that order, the
// others logged), and polls the values the kernels stream into its queue.
//
// Runs on the broker's event loop only. Every promise it returns is cancelled
// when the Broker goes, before its manager and kernel connections do, and
// completes with QXIOConnectionResetException; an operation on one kernel
// connection ends the same way when the manager drops that connection.
class Broker {
 public:
  template <class T>
  using Hopefully = kj_asio::Hopefully<T>;
  using ConnectionRef = std::reference_wrapper<AsyncClientConnection>;
  using Connections = std::vector<ConnectionRef>;

  Broker(std::unique_ptr<FairQueue> fairQueue, std::unique_ptr<BrokerConnectionManager> manager);
  Broker(Broker const&) = delete;
  Broker& operator=(Broker const&) = delete;
  ~Broker();

  // Routing by path.

  // The one connection that serves the path. Refuses "", "/" and a wildcard
  // in the first token, naming `command`; several serving connections give
  // the last, with a debug line.
  Hopefully<ConnectionRef> connectionFor(NodePath const& path, std::string const& command);
  // Every connection serving one of the paths, each once, in kernel-id order.
  // A wildcard first token, or an empty path unless skipped, connects every
  // device of the data server first.
  Hopefully<Connections> getServersForPaths(NodePaths const& paths, SkipEmptyPaths skipEmptyPaths);
  // Reads "/qx/devices/connected" and makes sure each listed device has its
  // kernel connection.
  Hopefully<void> makeConnectionsForAllDevices();
  Hopefully<void> subscribe(NodePath const& path);
  Hopefully<std::vector<std::string>> unsubscribe(NodePath const& path);
  Hopefully<std::vector<std::uint8_t>> getBinaryData(NodePath const& path);
  Hopefully<std::vector<std::string>> listNodes(NodePaths const& paths, std::uint32_t flags);
  Hopefully<JsonString> listNodesJson(NodePaths const& paths, std::uint32_t flags);
  Hopefully<std::vector<std::unique_ptr<LazyNodeEvent>>> getNodes(NodePaths const& paths, std::uint32_t flags);

  // Runs `operation(connection)` on the connection that serves the path,
  // tied to that connection's life.
  template <class F>
  auto onConnectionFor(NodePath const& path, std::string const& command, F&& operation);

  // Every kernel at once.

  // False without kernels; kernels that disagree fail.
  Hopefully<bool> isKx4Server() const;
  // True when every kernel supports transactions (also when there is none).
  Hopefully<bool> hasTransactionSupport() const;
  Hopefully<void> beginTransaction();
  Hopefully<void> endTransaction();
  Hopefully<void> setCancelCallback(std::weak_ptr<CancelCallback> callback);
  Hopefully<void> setProgressCallback(std::weak_ptr<ProgressCallback> callback);
  // Fails with the connection error's code once the data server's own kernel
  // connection has gone, as connectDevice and disconnectDevice do.
  Hopefully<void> updateDevices();

  // Polling.

  // Empties the event, then fills it from the queue or from a kernel that
  // must be polled itself, waiting at most `timeout` for one of them to have a
  // value; nothing in time leaves it empty. A zero time-out does not wait.
  // Any other time-out (a negative one too) also fails as soon as the data
  // server's own kernel connection is gone.
  //
  // The queue and the kernels polled themselves take turns, one event each:
  // a poll asks them one after the other without waiting, from the one after
  // the source that filled the last event, until one fills the event. Only
  // that one writes it, and a kernel gives up a value only to an event it
  // fills, so nothing taken is lost to another source. When none has a value,
  // a waiting poll waits for the queue and asks the kernels again every
  // directPollPause (they tell no one when their values come). A kernel whose
  // connection ended leaves the race: the loss of its devices is told below.
  //
  // Every poll, and pollQueued, first fails once with
  // QXIOConnectionResetException naming the devices whose kernel connection
  // was lost since that was last told (a waiting poll as soon as one is); the
  // polls after it serve the other devices.
  Hopefully<void> poll(QXEvent& event, std::chrono::milliseconds timeout);
  Hopefully<void> immediatePoll(QXEvent& event);
  // Empties the event and fills it from the queue if a value is there, at
  // once and without a promise: true when it did. A connection polled directly
  // is not asked: when the turn is a kernel's, this leaves it to poll. (A
  // queued value may win poll's race as well.)
  utils::ts::ExceptionOr<bool> pollQueued(QXEvent& event);
  // Moves queued values into `taken` for another thread to fill events from,
  // and takes back what it left (FairQueue::take, FairQueue::restore). Takes
  // nothing while a lost device kernel waits to be told, nor while a kernel is
  // polled directly: the events of a take would all come before its turn.
  bool takeQueued(TakenStreamValues& taken, std::uint64_t maxBytes);
  void restoreQueued(TakenStreamValues& taken);
  // Whether the event the last poll filled came from the queue and follows
  // values its path's queue dropped (FairQueue::lastFillFollowsLoss).
  bool lastPollFollowsLoss() const noexcept;
  // The kernel connections that must be polled themselves, in the manager's
  // order.
  Connections directPollKernels() const;
  // How long a waiting poll with nothing to deliver lets pass before it asks
  // the kernels polled directly again.
  static constexpr std::chrono::milliseconds directPollPause{1};
  // Settles when the data server's own kernel connection has gone.
  Hopefully<void> onDisconnect();

  // Synchronisation and devices.

  // Every device kernel's sync time stamps, in connection order; each
  // kernel's answer drops the older queued values of its devices as it
  // arrives.
  Hopefully<std::vector<SyncTimestamp>> sync();
  Hopefully<void> echoDevice(DeviceSerial const& serial);
  // Drops the device's queued values older than `timestamp` and makes its
  // queues refuse such values from now on.
  void filterPollDataOlderThan(DeviceSerial const& serial, std::uint64_t timestamp);
  Hopefully<void> connectDevice(DeviceSerial const& serial, UnparsedDeviceInterface const& interface,
                                std::string const& parameters);
  // A device the data server does not know counts as disconnected.
  Hopefully<void> disconnectDevice(DeviceSerial const& serial);

 private:
  // Ties a promise to the Broker's life.
  template <class T>
  Hopefully<T> guarded(Hopefully<T> promise) const;
  // Starts `start(connection)` tied to the connection's life
  // (BrokerConnectionManager::guard): a connection looked up before its
  // kernel closed is never touched after.
  template <class F>
  auto guardedOn(AsyncClientConnection& connection, F&& start) const {
    return manager_->guard(connection, std::forward<F>(start));
  }
  // A request for the path that failed because its kernel connection went
  // fails as requests for a lost device do, naming the device.
  template <class T>
  Hopefully<T> tellingLoss(NodePath const& path, Hopefully<T> request) const;
  utils::ts::ExceptionOr<void> lossFailure(NodePath const& path, utils::ts::ExceptionOr<void> failure) const;
  // What ended a waiting poll's pause between two rounds of asking.
  enum class PauseEnd { values, askAgain, deadline };
  // One round of a poll: the queue and the kernels polled directly, from the
  // one whose turn it is, asked without waiting until one fills the event.
  Hopefully<void> pollRound(QXEvent& event);
  // Rounds until one fills the event, the deadline passes or a loss ends the
  // wait.
  Hopefully<void> pollUntil(QXEvent& event, kj::TimePoint deadline);
  // Waits for a queued value, the next round for the kernels polled directly
  // (`askKernels`), the deadline, or a loss to tell (a failure).
  Hopefully<PauseEnd> pause(kj::TimePoint deadline, bool askKernels);
  // Whether a kernel whose poll failed has left the race: the manager dropped
  // it, or its connection ended (the loss of its devices is told instead).
  bool leftTheRace(AsyncClientConnection const& kernel) const;
  // The continuation that drops stale queued values after one kernel's sync.
  auto filterOldPollData();

  static kj::Exception cancellation();
  static utils::ts::ExceptionOr<void> cancelledFailure();
  static bool isCancellation(kj::Exception const& e);

  std::unique_ptr<FairQueue> fairQueue_;
  std::unique_ptr<BrokerConnectionManager> manager_;
  // Counts the turns of the poll's sources; its remainder by their number is
  // the one asked first: 0 the queue, i the i-th kernel polled directly.
  std::size_t turn_ = 0;
  // The last poll's event came from the queue.
  bool lastFilledFromQueue_ = false;
  // Declared last: cancels every pending promise before the manager goes.
  mutable kj::Canceler canceler_;
};

template <class T>
kj_asio::Hopefully<T> Broker::guarded(Hopefully<T> promise) const {
  using Record = utils::ts::ExceptionOr<T>;
  return Hopefully<T>(canceler_.wrap(std::move(promise).promise()).catch_([](kj::Exception&& e) -> Record {
    if (!isCancellation(e)) {
      kj::throwFatalException(std::move(e));
    }
    if constexpr (std::is_void_v<T>) {
      return cancelledFailure();
    } else {
      return Record(cancelledFailure().exception());
    }
  }));
}

template <class T>
kj_asio::Hopefully<T> Broker::tellingLoss(NodePath const& path, Hopefully<T> request) const {
  using Record = utils::ts::ExceptionOr<T>;
  return Hopefully<T>(std::move(request).promise().then([this, path](Record&& record) -> Record {
    if (!record.hasException()) return std::move(record);
    return Record(lossFailure(path, record.ignoreResult()).exception());
  }));
}

template <class F>
auto Broker::onConnectionFor(NodePath const& path, std::string const& command, F&& operation) {
  // The lookup may settle on a connection whose kernel closes before this
  // continuation runs (right after its hello, say): guardedOn finds it gone.
  return guarded(tellingLoss(
      path, connectionFor(path, command)
                .then([this, operation = std::forward<F>(operation)](AsyncClientConnection& connection) mutable {
                  return guardedOn(connection, operation);
                })));
}

}  // namespace tolva

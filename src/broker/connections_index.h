#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string_view>
#include <vector>

#include <kj/async.h>

#include "async/destructor_catcher.h"
#include "async/hopefully.h"
#include "async/task_sets.h"
#include "base/errors/qx_io_exceptions.h"
#include "base/paths/node_path.h"
#include "broker/destination_params.h"
#include "pathindex/path_index.h"
#include "connection/async_client_connection.h"
#include "device/device_serial.h"
#include "device/path_tokens.h"
#include "device/tokens_vector.h"

namespace tolva {

namespace detail {
// A route of the trie when `connection` is set.
struct IndexingNode {
  KernelUid uid;
  AsyncClientConnection* connection = nullptr;
};
}  // namespace detail

// The broker's open kernel connections, one per kernel uid, and the routes
// from the first token of a node path (dev1234, qx) to them. A connection that
// reports its end is logged and removed with its routes, which the loss
// handler is then told. Single-threaded: all calls and watchers run on the
// broker's event loop.
class ConnectionsIndex {
 public:
  using ConnectionMap = std::map<KernelUid, std::reference_wrapper<AsyncClientConnection>>;
  // The route tokens (dev1234, qx) that led to a connection that has ended.
  using LossHandler = std::function<void(std::vector<std::string> const& tokens)>;

  ConnectionsIndex() = default;
  ConnectionsIndex(ConnectionsIndex const&) = delete;
  ConnectionsIndex& operator=(ConnectionsIndex const&) = delete;
  // Fields go in reverse order: the watchers first, then the routes, then the
  // connections.
  ~ConnectionsIndex() = default;

  // Stores the connection, watched through its onDisconnect. Under a uid that
  // is already stored the earlier connection stays and is returned; the
  // offered one is destroyed unwatched.
  AsyncClientConnection& addConnection(KernelConnection kernel);
  AsyncClientConnection& addConnection(KernelUid const& uid, std::unique_ptr<AsyncClientConnection> connection,
                                       kj::Promise<void> gone);

  // Routing to a uid without a stored connection is logged and ignored.
  void addRouting(PathTokenView token, KernelUid const& uid);
  void addRouting(DeviceSerial const& serial, KernelUid const& uid);

  AsyncClientConnection* find(DeviceSerial const& serial) const;
  AsyncClientConnection* find(KernelUid const& uid) const;
  // The connections that serve the path, by its first token (a wildcard
  // pattern or "/" may give several), one entry per kernel.
  ConnectionMap find(NodePath const& path) const;

  // Every stored connection, routed or not, in uid order.
  std::vector<std::reference_wrapper<AsyncClientConnection>> all() const;

  // Removes the kernel's routes and destroys its connection. Operations that
  // were guarded on it complete with QXIOConnectionResetException first.
  void erase(KernelUid const& uid);

  // Told of the routes of every connection that ends on its own, once they
  // are gone; not of connections the index drops when it goes.
  void onLoss(LossHandler handler) { lossHandler_ = std::move(handler); }

  // Ties an operation running on the uid's connection to that connection's
  // life: if the index drops the connection first, the operation is cancelled
  // and completes with QXIOConnectionResetException instead of touching it.
  template <class T>
  kj_asio::Hopefully<T> guard(KernelUid const& uid, kj_asio::Hopefully<T> operation);
  // The same for a connection known by reference; one the index does not hold
  // gives the reset failure at once.
  template <class T>
  kj_asio::Hopefully<T> guard(AsyncClientConnection const& connection, kj_asio::Hopefully<T> operation) {
    return guardWith(cancelerOf(connection), std::move(operation));
  }
  // What guard() ties operations to: null when the connection is not held.
  kj::Canceler* cancelerOf(AsyncClientConnection const& connection) const;
  template <class T>
  static kj_asio::Hopefully<T> guardWith(kj::Canceler* canceler, kj_asio::Hopefully<T> operation);
  // What an operation on a connection that is not held fails with.
  template <class T>
  static kj_asio::Hopefully<T> goneFailure();

  // Settles once the kernel's connection has left the index (at once when it
  // is not held), without touching the connection itself.
  kj::Promise<void> whenGone(KernelUid const& uid);

 private:
  struct Stored {
    std::unique_ptr<AsyncClientConnection> connection;
    std::unique_ptr<kj::Canceler> canceler = std::make_unique<kj::Canceler>();
  };

  static kj::Exception resetException();
  // The nodes that route to the uid.
  std::vector<PathIndexNode<detail::IndexingNode>*> routesOf(KernelUid const& uid);
  // The watcher's end: the connection has ended on its own.
  void lose(KernelUid const& uid);

  LossHandler lossHandler_;
  std::map<KernelUid, Stored> connections_;
  std::map<KernelUid, std::vector<kj::Own<kj::PromiseFulfiller<void>>>> goneWaiters_;
  PathIndex<detail::IndexingNode> index_;
  utils::DestructorCatcher<kj_asio::ThrowingTaskSet> tasks_;
};

template <class T>
kj_asio::Hopefully<T> ConnectionsIndex::guard(KernelUid const& uid, kj_asio::Hopefully<T> operation) {
  auto const found = connections_.find(uid);
  return guardWith(found == connections_.end() ? nullptr : found->second.canceler.get(), std::move(operation));
}

template <class T>
kj_asio::Hopefully<T> ConnectionsIndex::guardWith(kj::Canceler* canceler, kj_asio::Hopefully<T> operation) {
  using Record = utils::ts::ExceptionOr<T>;
  if (canceler == nullptr) return goneFailure<T>();
  return kj_asio::Hopefully<T>(
      canceler->wrap(std::move(operation).promise()).catch_([](kj::Exception&& e) -> Record {
        return Record(utils::ts::wrapException(QXIOConnectionResetException(
                                                   "The connection to the data server was closed: " +
                                                   std::string(e.getDescription().cStr())))
                          .exception());
      }));
}

template <class T>
kj_asio::Hopefully<T> ConnectionsIndex::goneFailure() {
  using Record = utils::ts::ExceptionOr<T>;
  return kj_asio::Hopefully<T>(kj::Promise<Record>(Record(
      utils::ts::wrapException(QXIOConnectionResetException("The connection to the data server was closed."))
          .exception())));
}

}  // namespace tolva

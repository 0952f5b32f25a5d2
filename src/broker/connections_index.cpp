/*
 * Keeps kernel connections in a map by uid, and a trie whose nodes hold raw pointers to
 * connections the map owns, so a route is added after its connection and removed before it. A new
 * connection goes in together with a watcher in the task set. When the watcher ends, lose notes
 * the routes' tokens, erase drops the routes, the running operations and the connection in that
 * order, and the loss handler is called last. Lookups by serial or path go through the trie, those
 * by uid through the map.
 */
#include "broker/connections_index.h"

#include <string>

#include <kj/debug.h>

#include "base/logging/log_record.h"

namespace tolva {

namespace {

constexpr std::string_view closingText = "Closing connection to data server ";

// The uid is captured by copy, since the lambda runs when the connection ends and the caller's
// reference may be gone by then.
auto logDisconnection(KernelUid const& uid) {
  return [uid]() { TOLVA_LOG(info) << closingText << toString(uid); };
}

auto logDisconnectException(KernelUid const& uid) {
  return [uid](Exception const& e) {
    TOLVA_LOG(info) << closingText << toString(uid);
    TOLVA_LOG(debug) << "The wait for data-server " << toString(uid)
                     << " disconnection completed with an exception. Will assume the data-server disconnected "
                        "anyway. The exception was: "
                     << e.what();
  };
}

}  // namespace

AsyncClientConnection& ConnectionsIndex::addConnection(KernelConnection kernel) {
  auto connection = std::move(kernel.connection);
  auto const uid = kernel.uid;
  // A watch broken at the event-loop level (the peer's capability gone, say)
  // still means the connection has ended: it is handled as a failed
  // disconnection rather than left to end the loop.
  kj_asio::Hopefully<void> ended(
      connection->onDisconnect().promise().catch_([](kj::Exception&& e) -> utils::ts::ExceptionOr<void> {
        return utils::ts::wrapException(Exception(std::string(e.getDescription().cStr())));
      }));
  // Both outcomes end in a handler that returns normally, so the removal chained to this promise
  // runs whether the disconnect was orderly or failed.
  auto gone = std::move(ended).then(logDisconnection(uid)).catch_(logDisconnectException(uid));
  return addConnection(uid, std::move(connection), std::move(gone));
}

AsyncClientConnection& ConnectionsIndex::addConnection(KernelUid const& uid,
                                                       std::unique_ptr<AsyncClientConnection> connection,
                                                       kj::Promise<void> gone) {
  // try_emplace leaves an existing entry as it is; a new one starts with a fresh canceler and a
  // null connection, filled in below before a lookup can see it.
  auto [position, inserted] = connections_.try_emplace(uid);
  if (!inserted) {
    return *position->second.connection;
  }
  position->second.connection = std::move(connection);
  tasks_->add(std::move(gone).then([this, uid]() { lose(uid); }));
  return *position->second.connection;
}

void ConnectionsIndex::addRouting(PathTokenView token, KernelUid const& uid) {
  auto const found = connections_.find(uid);
  if (found == connections_.end()) {
    TOLVA_LOG(debug) << "Cannot route requests for " << token.get() << " to " << toString(uid)
                     << ". There's no kernel with such id.";
    return;
  }
  // The payload is set whether or not the token was routed before, so the latest uid wins.
  auto& node = index_.addPath(token.get()).first;
  node.payload.uid = uid;
  node.payload.connection = found->second.connection.get();
}

void ConnectionsIndex::addRouting(DeviceSerial const& serial, KernelUid const& uid) {
  auto const token = serial.toStringLowerCase();
  addRouting(PathTokenView(token), uid);
}

AsyncClientConnection* ConnectionsIndex::find(DeviceSerial const& serial) const {
  auto const* node = index_.find(serial.toStringLowerCase());
  return node == nullptr ? nullptr : node->payload.connection;
}

AsyncClientConnection* ConnectionsIndex::find(KernelUid const& uid) const {
  auto const found = connections_.find(uid);
  return found == connections_.end() ? nullptr : found->second.connection.get();
}

ConnectionsIndex::ConnectionMap ConnectionsIndex::find(NodePath const& path) const {
  ConnectionMap result;
  auto collect = [&result](PathIndexNode<detail::IndexingNode> const& node) {
    if (node.payload.connection != nullptr) {
      // Several tokens can lead to one kernel: with dev1234 and qx both routed to the same uid,
      // "/" collects it twice and try_emplace keeps one entry.
      result.try_emplace(node.payload.uid, *node.payload.connection);
    }
  };
  auto const tokens = tokenizePath(path.string());
  auto const& root = index_.root();
  if (tokens.empty()) {
    for (auto const& node : root.allChildren(IncludeHidden(false))) collect(node);
  } else if (tokens.front().find('*') != std::string_view::npos) {
    for (auto const& node : root.wildcardMatching(PathTokenView(tokens.front()), IncludeHidden(false))) collect(node);
  } else if (auto const* node = root.child(PathTokenView(tokens.front()))) {
    collect(*node);
  }
  return result;
}

std::vector<std::reference_wrapper<AsyncClientConnection>> ConnectionsIndex::all() const {
  std::vector<std::reference_wrapper<AsyncClientConnection>> result;
  result.reserve(connections_.size());
  for (auto const& [uid, stored] : connections_) result.emplace_back(*stored.connection);
  return result;
}

kj::Canceler* ConnectionsIndex::cancelerOf(AsyncClientConnection const& connection) const {
  for (auto const& [uid, stored] : connections_) {
    if (stored.connection.get() == &connection) return stored.canceler.get();
  }
  return nullptr;
}

kj::Promise<void> ConnectionsIndex::whenGone(KernelUid const& uid) {
  if (!connections_.contains(uid)) return kj::READY_NOW;
  auto& waiters = goneWaiters_[uid];
  // Waits given up by their holders are pruned here, so polling keeps no
  // growing list.
  std::erase_if(waiters, [](auto& fulfiller) { return !fulfiller->isWaiting(); });
  auto paf = kj::newPromiseAndFulfiller<void>();
  waiters.push_back(std::move(paf.fulfiller));
  return std::move(paf.promise);
}

std::vector<PathIndexNode<detail::IndexingNode>*> ConnectionsIndex::routesOf(KernelUid const& uid) {
  std::vector<PathIndexNode<detail::IndexingNode>*> routes;
  // Nodes that are no route carry a default uid, so the connection is tested as well. Hidden nodes
  // are searched too: a route missed here would keep its pointer after erase destroys the
  // connection.
  PathIndex<detail::IndexingNode>::doMatchAll(
      index_.root(),
      [&](PathIndexNode<detail::IndexingNode>& node) {
        if (node.payload.connection != nullptr && node.payload.uid == uid) routes.push_back(&node);
      },
      IncludeHidden(true));
  return routes;
}

void ConnectionsIndex::lose(KernelUid const& uid) {
  // A connection erased before its watcher ended was no loss.
  if (!connections_.contains(uid)) return;
  std::vector<std::string> tokens;
  // The tokens are copied before erase removes the nodes they are read from. The handler runs
  // after it, so a lookup made by the handler no longer finds this connection.
  for (auto const* route : routesOf(uid)) tokens.emplace_back(route->tokens.lastToken().get());
  erase(uid);
  if (lossHandler_) lossHandler_(tokens);
}

void ConnectionsIndex::erase(KernelUid const& uid) {
  std::vector<std::string> paths;
  // Paths are copied out first, so that no node pointer is used once the trie starts changing.
  for (auto const* route : routesOf(uid)) paths.push_back(route->tokens.asString());
  for (auto const& path : paths) index_.erase(path, DoNothing{});
  auto const found = connections_.find(uid);
  if (found == connections_.end()) return;
  // Whatever still runs on the connection ends here, before the connection goes.
  found->second.canceler->cancel(resetException());
  connections_.erase(found);
  // Waiters are told after the entry has left the map. whenGone registers them just for held uids,
  // so the early return above strands none.
  if (auto waiters = goneWaiters_.extract(uid)) {
    for (auto& fulfiller : waiters.mapped()) fulfiller->fulfill();
  }
}

// guardWith appends this text to its own, giving "The connection to the data server was closed:
// the kernel connection was closed".
kj::Exception ConnectionsIndex::resetException() {
  return KJ_EXCEPTION(DISCONNECTED, "the kernel connection was closed");
}

}  // namespace tolva

#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <vector>

#include <kj/async.h>

#include "async/destructor_catcher.h"
#include "async/task_sets.h"
#include "base/paths/node_path.h"
#include "kernel/async_capnp_connection.h"

namespace tolva {

namespace detail {

// The table of subscribed leaves of one kernel connection, each with the
// lifetime that keeps its stream flowing into the sink.
class SubscriptionManagerImpl {
 public:
  SubscriptionManagerImpl(AsyncCapnpConnection& connection, Sink<tolva_capnp::AnnotatedValue::Reader>& sink);

  // Every leaf not yet subscribed, all in flight together; the first failure
  // in listing order is the result, the others are logged.
  kj_asio::Hopefully<void> subscribe(std::vector<std::string> const& leaves);
  kj_asio::Hopefully<void> subscribeToPath(std::string const& leaf);
  // Removes the candidates that are subscribed (their streams stop at once)
  // and returns them; the server hears of it in the background.
  std::vector<std::string> unsubscribe(std::vector<std::string> const& leaves);
  bool unsubscribeFromPath(std::string const& leaf);
  std::size_t numSubscriptions() const { return table_.size(); }

 private:
  AsyncCapnpConnection& connection_;
  Sink<tolva_capnp::AnnotatedValue::Reader>& sink_;
  std::map<std::string, SubscriptionLifetime> table_;
  kj_asio::LoggingTaskSet tasks_;
  // Pending subscriptions hold a reference to the table; they end with it.
  utils::DestructorCatcher<kj::Canceler> canceler_;
};

}  // namespace detail

// Subscribes and unsubscribes node paths of one kernel connection, leaf by
// leaf, on the connection's event-loop thread.
class SubscriptionManager {
 public:
  SubscriptionManager(AsyncCapnpConnection& connection, Sink<tolva_capnp::AnnotatedValue::Reader>& sink);

  kj_asio::Hopefully<void> subscribe(NodePath const& path);
  // The leaves whose subscription this call ended, in listing order.
  kj_asio::Hopefully<std::vector<std::string>> unsubscribe(NodePath const& path);
  std::size_t numSubscriptions() const { return impl_.numSubscriptions(); }

 private:
  AsyncCapnpConnection& connection_;
  detail::SubscriptionManagerImpl impl_;
  utils::DestructorCatcher<kj::Canceler> canceler_;
};

}  // namespace tolva

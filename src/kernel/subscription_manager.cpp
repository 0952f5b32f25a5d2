/*
 * Turns a node path into leaves through the connection's listing, then opens or closes one stream
 * per leaf. The table maps each leaf to the lifetime that keeps its stream open, so erasing an
 * entry is what ends the stream. Continuations run later on the event loop and refer back to these
 * objects, so the pending promises are wrapped in cancelers. A cancelled or broken promise reaches
 * the caller as a connection error.
 */
#include "kernel/subscription_manager.h"

#include "async/join.h"
#include "base/errors/client_exceptions.h"
#include "base/utils/path_utils.h"

namespace tolva {

namespace {

constexpr std::uint32_t leavesUnder = 0x7;            // recursive, absolute, leaves only
constexpr std::uint32_t subscribedLeavesUnder = 0x27;  // and subscribed only

// The lambda copies the path because it runs after the caller's NodePath may be gone.
auto checkNonEmptyListNodes(NodePath const& path) {
  return [path](std::vector<std::string>&& leaves) -> utils::ts::ExceptionOr<std::vector<std::string>> {
    if (leaves.empty()) {
      return utils::ts::ExceptionOr<std::vector<std::string>>(
          std::make_exception_ptr(ApiNotFoundException(path.string())));
    }
    return std::move(leaves);
  };
}

auto unsubscribedPathExists(NodePath const& path, AsyncCapnpConnection& connection) {
  return [path, &connection](std::vector<std::string>&& subscribed) -> kj_asio::Hopefully<std::vector<std::string>> {
    using Result = utils::ts::ExceptionOr<std::vector<std::string>>;
    if (!subscribed.empty()) {
      return kj::Promise<Result>(Result(std::move(subscribed)));
    }
    // A wildcard that matches nothing subscribed is a success with an empty result. A plain path
    // gets a second listing, without the subscribed filter, to tell an existing but unsubscribed
    // node from one that does not exist.
    if (isWildcardPath(path.string())) {
      return kj::Promise<Result>(Result(std::vector<std::string>()));
    }
    // Nothing subscribed: the path must exist for the call to succeed.
    return connection.listNodes(path.string(), leavesUnder).then([path](std::vector<std::string>&& leaves) {
      if (leaves.empty()) {
        return Result(std::make_exception_ptr(ApiNotFoundException(path.string())));
      }
      return Result(std::vector<std::string>());
    });
  };
}

}  // namespace

namespace detail {

SubscriptionManagerImpl::SubscriptionManagerImpl(AsyncCapnpConnection& connection,
                                                 Sink<tolva_capnp::AnnotatedValue::Reader>& sink)
    : connection_(connection), sink_(sink) {}

kj_asio::Hopefully<void> SubscriptionManagerImpl::subscribe(std::vector<std::string> const& leaves) {
  // The builder has a fixed capacity, so it must be sized for exactly one promise per leaf.
  auto promises = kj::heapArrayBuilder<kj::Promise<utils::ts::ExceptionOr<void>>>(leaves.size());
  for (auto const& leaf : leaves) {
    promises.add(subscribeToPath(leaf).promise());
  }
  return kj_asio::joinPromises(promises.finish());
}

kj_asio::Hopefully<void> SubscriptionManagerImpl::subscribeToPath(std::string const& leaf) {
  // The table is filled only when the reply arrives, so two calls made before that both get past
  // this check and both send a request.
  if (table_.contains(leaf)) {
    return utils::ts::ok();
  }
  auto inserted = connection_.subscribe(leaf, sink_).then([this, leaf](SubscriptionLifetime&& lifetime) {
    // Overlapping subscriptions of one leaf: the kernel streams into the
    // handle it received last, and replies come in request order, so the
    // later completion is the one that carries values. The earlier lifetime
    // ends here; its handle no longer gets anything.
    table_.insert_or_assign(leaf, std::move(lifetime));
  });
  // The canceler is declared last in the class and therefore destroyed first, ahead of the table
  // the continuation writes to.
  return canceler_->wrap(std::move(inserted).promise()).catch_([](kj::Exception&& e) {
    return utils::ts::ExceptionOr<void>(
        std::make_exception_ptr(ApiConnectionException(std::string(e.getDescription().cStr()))));
  });
}

std::vector<std::string> SubscriptionManagerImpl::unsubscribe(std::vector<std::string> const& leaves) {
  std::vector<std::string> removed;
  for (auto const& leaf : leaves) {
    // A leaf listed twice is reported once, since the second erase finds nothing.
    if (unsubscribeFromPath(leaf)) {
      removed.push_back(leaf);
    }
  }
  // The entries are already erased here, so the result does not wait for the server's answer.
  if (!removed.empty()) {
    tasks_.fireAndForget(connection_.unsubscribe(removed));
  }
  return removed;
}

bool SubscriptionManagerImpl::unsubscribeFromPath(std::string const& leaf) { return table_.erase(leaf) > 0; }

}  // namespace detail

SubscriptionManager::SubscriptionManager(AsyncCapnpConnection& connection,
                                         Sink<tolva_capnp::AnnotatedValue::Reader>& sink)
    : connection_(connection), impl_(connection, sink) {}

kj_asio::Hopefully<void> SubscriptionManager::subscribe(NodePath const& path) {
  // The continuation captures the member by reference; the canceler ends it before impl_ is
  // destroyed.
  auto& impl = impl_;
  auto result = connection_.listNodes(path.string(), leavesUnder)
                    .then(checkNonEmptyListNodes(path))
                    .then([&impl](std::vector<std::string>&& leaves) { return impl.subscribe(leaves); });
  return canceler_->wrap(std::move(result).promise()).catch_([](kj::Exception&& e) {
    return utils::ts::ExceptionOr<void>(
        std::make_exception_ptr(ApiConnectionException(std::string(e.getDescription().cStr()))));
  });
}

kj_asio::Hopefully<std::vector<std::string>> SubscriptionManager::unsubscribe(NodePath const& path) {
  using Result = utils::ts::ExceptionOr<std::vector<std::string>>;
  auto& impl = impl_;
  // The listing only proposes candidates; the table decides, so a listed leaf without an entry
  // here is left out of the result.
  auto result = connection_.listNodes(path.string(), subscribedLeavesUnder)
                    .then(unsubscribedPathExists(path, connection_))
                    .then([&impl](std::vector<std::string>&& candidates) { return impl.unsubscribe(candidates); });
  return canceler_->wrap(std::move(result).promise()).catch_([](kj::Exception&& e) {
    return Result(std::make_exception_ptr(ApiConnectionException(std::string(e.getDescription().cStr()))));
  });
}

}  // namespace tolva

#pragma once

#include <optional>

#include <kj/async.h>

#include "async/destructor_catcher.h"

namespace tolva {

// A token per subscribed leaf: while it lives, the leaf's values flow into
// the sink; destroying it cuts the stream on the client's side. Any number of
// listeners may wait for its end.
class SubscriptionLifetime {
 public:
  SubscriptionLifetime();
  SubscriptionLifetime(SubscriptionLifetime&& other) noexcept;
  SubscriptionLifetime& operator=(SubscriptionLifetime&& other) noexcept;
  SubscriptionLifetime(SubscriptionLifetime const&) = delete;
  SubscriptionLifetime& operator=(SubscriptionLifetime const&) = delete;
  ~SubscriptionLifetime();

  // Resolves when this lifetime is destroyed. May be asked more than once.
  kj::Promise<void> onDestruction();

 private:
  void end() noexcept;

  struct State {
    kj::Own<kj::PromiseFulfiller<void>> fulfiller;
    kj::ForkedPromise<void> ended;
  };
  std::optional<utils::DestructorCatcher<State>> state_;
};

}  // namespace tolva

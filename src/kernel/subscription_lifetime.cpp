/*
 * Signals the end of a subscription by fulfilling a promise when its owning token is destroyed or
 * assigned over. Moving a token hands the signal on without firing it.
 */
#include "kernel/subscription_lifetime.h"

#include <utility>

namespace tolva {

namespace {
struct Pair {
  kj::Own<kj::PromiseFulfiller<void>> fulfiller;
  kj::ForkedPromise<void> ended;
};
Pair makePair() {
  auto paf = kj::newPromiseAndFulfiller<void>();
  return Pair{kj::mv(paf.fulfiller), paf.promise.fork()};
}
}  // namespace

SubscriptionLifetime::SubscriptionLifetime() {
  auto pair = makePair();
  state_.emplace(State{kj::mv(pair.fulfiller), kj::mv(pair.ended)});
}

SubscriptionLifetime::SubscriptionLifetime(SubscriptionLifetime&& other) noexcept : state_(std::move(other.state_)) {
  // A moved-from optional still holds a value, so without this reset the source's destructor would
  // call end() on an emptied state.
  other.state_.reset();
}

SubscriptionLifetime& SubscriptionLifetime::operator=(SubscriptionLifetime&& other) noexcept {
  if (this != &other) {
    end();
    state_ = std::move(other.state_);
    other.state_.reset();
  }
  return *this;
}

SubscriptionLifetime::~SubscriptionLifetime() { end(); }

kj::Promise<void> SubscriptionLifetime::onDestruction() {
  if (!state_) {
    // A moved-from lifetime has nothing left to end.
    return kj::NEVER_DONE;
  }
  // Forking lets each listener have a branch of its own.
  return (*state_)->ended.addBranch();
}

void SubscriptionLifetime::end() noexcept {
  if (state_) {
    (*state_)->fulfiller->fulfill();
    state_.reset();
  }
}

}  // namespace tolva

/*
 * Keeps waiting promises in a queue that is settled from the front, oldest first. Each wait()
 * creates a Node that links itself in on construction and leaves when settled or destroyed,
 * whichever comes first. Fulfilling and rejecting both go through settleFront and do nothing when
 * nobody waits.
 */
#include "async/kj_signal.h"

#include <kj/debug.h>

#include "base/errors/try_and_catch.h"

namespace tolva::kj_asio {

KjSignal::Node::Node(kj::PromiseFulfiller<void>& fulfiller, Queue& queue) : BaseNode(fulfiller), queue_(queue) {
  queue_.add(*this);
}

KjSignal::Node::~Node() {
  try {
    remove();
  } catch (...) {
    logException(logging::Severity::debug, std::current_exception(), "KjSignal::Node dtor", true);
  }
}

void KjSignal::Node::remove() {
  // A settled waiter is already unlinked by the time its destructor gets here.
  if (link.isLinked()) {
    queue_.remove(*this);
  }
}

KjSignal::KjSignal() : queue_(std::make_unique<Queue>()) {}

KjSignal::~KjSignal() {
  // A moved-from signal has a null queue_ and nothing to reject.
  if (queue_) {
    reject(KJ_EXCEPTION(FAILED, "Awaited value will not be produced."));
  }
}

kj::Promise<void> KjSignal::wait() { return kj::newAdaptedPromise<void, Node>(*queue_); }

namespace {
// Settles the first waiter and takes it out of the queue, unless settling it
// already did.
template <class Settle>
void settleFront(KjSignal::Queue& queue, Settle&& settle) {
  auto& waiter = queue.front();
  settle(waiter.fulfiller);
  if (waiter.link.isLinked()) {
    queue.remove(waiter);
  }
}
}  // namespace

void KjSignal::fulfill() {
  while (!queue_->empty()) {
    settleFront(*queue_, [](kj::PromiseFulfiller<void>& f) { f.fulfill(); });
  }
}

void KjSignal::fulfillOne() {
  if (!queue_->empty()) {
    settleFront(*queue_, [](kj::PromiseFulfiller<void>& f) { f.fulfill(); });
  }
}

void KjSignal::reject(kj::Exception&& exception) {
  while (!queue_->empty()) {
    // Every waiter gets a copy because the next pass needs the exception again; rejectOne has a
    // single taker and moves it.
    settleFront(*queue_, [&](kj::PromiseFulfiller<void>& f) { f.reject(kj::cp(exception)); });
  }
}

void KjSignal::rejectOne(kj::Exception&& exception) {
  if (!queue_->empty()) {
    settleFront(*queue_, [&](kj::PromiseFulfiller<void>& f) { f.reject(kj::mv(exception)); });
  }
}

bool KjSignal::empty() const { return queue_->empty(); }

}  // namespace tolva::kj_asio

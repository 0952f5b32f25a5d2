#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

#include "base/errors/assertion.h"

namespace tolva {

namespace detail {
// The value of handshakes that carry no argument.
struct NoType {};
}  // namespace detail

// A named request slot between any number of requesting threads and one
// serving thread. A requester posts its value and waits, bounded, for the
// server to serve it; the server reads `requested` without a lock, then
// serves (serve()), and the failure of a service goes to the requester of
// that request alone. A request that timed out stays pending: the server
// still serves it on its next pass, and a request posted after it is served
// after it, in the order they came, each with its own value; what a late
// service fails with goes to nobody. The server tests `requested` again under
// `mutex` before it serves, since a requester may have withdrawn it meanwhile.
//
// `value` holds the request served next (or under service); the requests
// posted behind it wait in line. `mutex` is held for short steps only, never
// during a service: a service may wait on a server (a module's reset asks it
// for values), and a stop that wakes the requesters (wake()) must not wait for
// that. A service under way is marked by `serving`; it reads `value`, which
// nobody changes meanwhile.
template <class T>
struct AsymmetricLock {
  AsymmetricLock(std::string lockName, std::function<void()> afterWait)
      : name(std::move(lockName)), callback(std::move(afterWait)) {}

  // Posts `argument` and waits until it is served or `timeout` has passed, a
  // service under way included, or until `abandon` (when given) tells that
  // nobody will serve it any more. Then runs `callback` and rethrows the
  // failure of the service. True when the request was served. The service may
  // run on after the requester gave up: it uses a copy of the argument.
  bool request(T const& argument, std::chrono::nanoseconds timeout, std::function<bool()> const& abandon = {}) {
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    Requester me;
    {
      std::unique_lock lock(mutex);
      enqueue(argument, &me);
      auto const abandoned = [&] { return abandon && !(serving && first_ == &me) && abandon(); };
      condition.wait_until(lock, deadline, [&] { return me.served || abandoned(); });
      // Nobody will serve a request given up for a stop: it is withdrawn, so
      // that a module started again does not act on it unasked. One that
      // merely timed out stays pending.
      if (!me.served) abandoned() ? withdraw(me) : leave(me);
    }
    if (callback) callback();
    if (me.failure) std::rethrow_exception(me.failure);
    return me.served;
  }

  // The steps of a requester whose value refers to what it owns (a read into
  // the caller's tree), under `mutex` (held by `lock`): post(), awaitService(),
  // and when that finds it unserved, `requested = false` and `value = T{}`
  // under the same hold, which withdraw it; the failure is then taken from
  // `exception`. Such a requester is the slot's only one: it finds the slot
  // empty, since each of its requests is served or withdrawn before it returns.
  void post(std::unique_lock<std::mutex>& lock, T const& argument) {
    TOLVA_ASSERT(lock.owns_lock() && !requested && line_.empty(), "a requester that withdraws its own is alone");
    enqueue(argument, nullptr);
  }

  // Waits until the request posted with post() is served or `deadline` has
  // passed, or until `abandon` (when given) tells that nobody will serve it; a
  // service under way is waited for to its end in any case, since it uses
  // what the requester owns. True when it was served.
  bool awaitService(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline,
                    std::function<bool()> const& abandon) {
    condition.wait_until(lock, deadline, [&] { return !requested || (!serving && abandon && abandon()); });
    condition.wait(lock, [this] { return !serving; });
    return !requested;
  }

  // The server's side: serves the pending requests, in the order they came,
  // with `work`, which gets the value; what it throws goes to the requester.
  // Requests posted meanwhile wait for the next call.
  template <class Work>
  void serve(Work&& work) {
    if (!requested) return;
    std::size_t pending = 0;
    {
      std::lock_guard lock(mutex);
      // Withdrawn by a requester that gave up meanwhile.
      if (!requested) return;
      pending = 1 + line_.size();
    }
    while (pending-- > 0 && serveFirst(work)) {
    }
  }

  // Wakes a waiting requester so that it looks at its `abandon` test again.
  // Never waits for a service.
  void wake() {
    { std::lock_guard lock(mutex); }
    condition.notify_all();
  }

  std::string const name;
  std::function<void()> callback;
  // Run under `mutex` once a request is posted: tells the server that one waits.
  std::function<void()> posted;
  T value{};
  // The failure of the last service, for a requester that posted with post().
  std::exception_ptr exception;
  std::atomic<bool> requested{false};
  // Guarded by `mutex`: a service is under way.
  bool serving = false;
  std::condition_variable condition;
  std::mutex mutex;

 private:
  // What a waiting requester learns of its request, on its own stack.
  struct Requester {
    bool served = false;
    std::exception_ptr failure;
  };
  struct Queued {
    T value;
    // Null once its requester has gone (timed out).
    Requester* requester;
  };

  // The steps below run under `mutex`.
  void enqueue(T const& argument, Requester* requester) {
    if (requested) {
      line_.push_back(Queued{argument, requester});
    } else {
      value = argument;
      exception = nullptr;
      first_ = requester;
      requested = true;
    }
    if (posted) posted();
  }

  // The next request in line takes the place of the one in `value`.
  void advance() {
    if (line_.empty()) {
      value = T{};
      first_ = nullptr;
      requested = false;
      return;
    }
    value = std::move(line_.front().value);
    first_ = line_.front().requester;
    line_.pop_front();
  }

  // A requester that gave up for a stop takes its request back; not while it is served.
  void withdraw(Requester& me) {
    if (first_ == &me) {
      advance();
      return;
    }
    for (auto it = line_.begin(); it != line_.end(); ++it) {
      if (it->requester == &me) {
        line_.erase(it);
        return;
      }
    }
  }

  // A requester that timed out: its request stays pending, with nobody to learn of its service.
  void leave(Requester& me) {
    if (first_ == &me) {
      first_ = nullptr;
      return;
    }
    for (auto& queued : line_) {
      if (queued.requester == &me) queued.requester = nullptr;
    }
  }

  template <class Work>
  bool serveFirst(Work& work) {
    {
      std::lock_guard lock(mutex);
      if (!requested) return false;
      serving = true;
    }
    std::exception_ptr failure;
    try {
      work(static_cast<T const&>(value));
    } catch (...) {
      failure = std::current_exception();
    }
    {
      std::lock_guard lock(mutex);
      exception = failure;
      if (first_ != nullptr) {
        first_->served = true;
        first_->failure = failure;
      }
      serving = false;
      advance();
    }
    condition.notify_all();
    return true;
  }

  // The requester of the request in `value`; null when it gave up or posted with post().
  Requester* first_ = nullptr;
  std::deque<Queued> line_;
};

}  // namespace tolva

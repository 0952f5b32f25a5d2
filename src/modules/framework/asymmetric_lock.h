#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <utility>

namespace tolva {

namespace detail {
// The value of handshakes that carry no argument.
struct NoType {};
}  // namespace detail

// A named request slot between any number of requesting threads and one
// serving thread. A requester posts its value and waits, bounded, for the
// server to clear `requested`; the server reads `requested` without a lock,
// then serves (serve()), storing a failure in `exception` for the requester.
// A request that timed out stays pending: the server still serves it on its
// next pass, and the next request on the slot discards what that late service
// stored. The server tests `requested` again under `mutex` before it serves,
// since a requester may have withdrawn it meanwhile.
//
// `mutex` is held for short steps only, never during a service: a service may
// wait on a server (a module's reset asks it for values), and a stop that wakes
// the requesters (wake()) must not wait for that. A service under way is marked
// by `serving` instead: no requester returns and no new request is posted
// while it lasts, since the service reads the value and stores the failure.
template <class T>
struct AsymmetricLock {
  AsymmetricLock(std::string lockName, std::function<void()> afterWait)
      : name(std::move(lockName)), callback(std::move(afterWait)) {}

  // Posts `value` and waits until it is served or `timeout` has passed, or
  // until `abandon` (when given) tells that nobody will serve it any more.
  // Then runs `callback` and rethrows the failure of the service. True when
  // the request was served.
  bool request(T const& argument, std::chrono::nanoseconds timeout, std::function<bool()> const& abandon = {}) {
    bool served = false;
    std::exception_ptr failure;
    {
      std::unique_lock lock(mutex);
      post(lock, argument);
      served = awaitService(lock, std::chrono::steady_clock::now() + timeout, abandon);
      // Nobody will serve a request given up for a stop: it is withdrawn, so
      // that a module started again does not act on it unasked. One that
      // merely timed out stays pending.
      if (!served && abandon && abandon()) requested = false;
      failure = exception;
    }
    if (callback) callback();
    if (failure) std::rethrow_exception(failure);
    return served;
  }

  // A requester's steps, under `mutex` (held by `lock`). Posts `argument` once
  // the service of an earlier request has ended.
  void post(std::unique_lock<std::mutex>& lock, T const& argument) {
    condition.wait(lock, [this] { return !serving; });
    value = argument;
    exception = nullptr;
    requested = true;
    if (posted) posted();
  }

  // Waits until the request is served or `deadline` has passed, or until
  // `abandon` (when given) tells that nobody will serve it; a service under
  // way is waited for to its end in any case. True when it was served.
  bool awaitService(std::unique_lock<std::mutex>& lock, std::chrono::steady_clock::time_point deadline,
                    std::function<bool()> const& abandon) {
    condition.wait_until(lock, deadline, [&] { return !requested || (!serving && abandon && abandon()); });
    condition.wait(lock, [this] { return !serving; });
    return !requested;
  }

  // The server's side: serves a pending request with `work`, which gets the
  // value; what it throws goes to the requester.
  template <class Work>
  void serve(Work&& work) {
    if (!requested) return;
    {
      std::lock_guard lock(mutex);
      // Withdrawn by a requester that gave up meanwhile.
      if (!requested) return;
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
      value = T{};
      exception = failure;
      requested = false;
      serving = false;
    }
    condition.notify_all();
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
  std::exception_ptr exception;
  std::atomic<bool> requested{false};
  // Guarded by `mutex`: a service is under way.
  bool serving = false;
  std::condition_variable condition;
  std::mutex mutex;
};

}  // namespace tolva

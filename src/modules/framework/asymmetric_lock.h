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
// then serves under `mutex`, storing a failure in `exception` for the
// requester. A request that timed out stays pending: the server still serves
// it on its next pass, and the next request on the slot discards what that
// late service stored. The server tests `requested` again under `mutex`
// before it serves, since a requester may have withdrawn it meanwhile.
template <class T>
struct AsymmetricLock {
  AsymmetricLock(std::string lockName, std::function<void()> afterWait)
      : name(std::move(lockName)), callback(std::move(afterWait)) {}

  // Posts `value` and waits until it is served or `timeout` has passed, or
  // until `abandon` (when given) tells that nobody will serve it any more.
  // Then runs `callback` and rethrows the failure of the service. True when
  // the request was served.
  bool request(T const& argument, std::chrono::nanoseconds timeout, std::function<bool()> const& abandon = {}) {
    std::unique_lock lock(mutex);
    value = argument;
    exception = nullptr;
    requested = true;
    if (posted) posted();
    auto const deadline = std::chrono::steady_clock::now() + timeout;
    condition.wait_until(lock, deadline, [&] { return !requested || (abandon && abandon()); });
    bool const served = !requested;
    // Nobody will serve a request given up for a stop: it is withdrawn, so that
    // a module started again does not act on it unasked. One that merely timed
    // out stays pending.
    if (!served && abandon && abandon()) requested = false;
    if (callback) callback();
    if (exception) std::rethrow_exception(exception);
    return served;
  }

  // Wakes a waiting requester so that it looks at its `abandon` test again.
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
  std::condition_variable condition;
  std::mutex mutex;
};

}  // namespace tolva

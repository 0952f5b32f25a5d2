#pragma once

#include <chrono>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "modules/framework/asymmetric_lock.h"
#include "modules/framework/basic_core_module.h"
#include "nodes/core_node_tree.h"

namespace tolva {
namespace detail {

// A pointer that observes an object it does not own; empty by default.
template <class T>
class ObserverPtr {
 public:
  ObserverPtr() = default;
  explicit ObserverPtr(T* pointer) : pointer_(pointer) {}
  T* get() const { return pointer_; }
  T& operator*() const { return *pointer_; }
  explicit operator bool() const { return pointer_ != nullptr; }

 private:
  T* pointer_ = nullptr;
};

}  // namespace detail

// The caller's side of a read that the module thread serves by filling the
// caller's tree (AsymmetricLock::serve). Waits the module's handshake time-out
// (5 s) at most, and a transfer under way to its end. A read that times out
// withdraws its request and the tree under the mutex before it throws, so the
// module thread never writes into a tree the caller has given up. Returns at
// once, the tree as it was, while a stop is pending.
template <class T>
void execLocked(BasicCoreModule& module, AsymmetricLock<detail::ObserverPtr<T>>& lock,
                detail::ObserverPtr<T> const& observer) {
  if (module.stopPending()) return;
  bool served = false;
  std::exception_ptr failure;
  {
    std::unique_lock guard(lock.mutex);
    lock.post(guard, observer);
    served = lock.awaitService(guard, std::chrono::steady_clock::now() + module.handshakeTimeout(),
                               [&module] { return module.stopPending(); });
    if (!served) {
      lock.requested = false;
      lock.value = detail::ObserverPtr<T>();
    }
    failure = std::exchange(lock.exception, nullptr);
  }
  if (lock.callback) lock.callback();
  if (failure) std::rethrow_exception(failure);
  if (module.stopPending()) {
    TOLVA_LOG(warning) << "Thread exited during locked " << lock.name << " of " << module.name() << " module.";
    return;
  }
  if (!served) {
    BOOST_THROW_EXCEPTION(QXAPIException("Timeout during " + lock.name + " in " + module.name() + " module."));
  }
}

// The module thread's transfer of a read: `tree` is emptied and takes the
// records of `results`. While the module runs, the finished records are moved
// and the newest record stays in the module (copied to the reader) when it is
// unfinished, or when it is finished and `keepNewestFinished`; once the module
// has finished, the whole tree changes hands.
void handOverRecords(CoreNodeTree& results, CoreNodeTree& tree, bool finished, bool keepNewestFinished);

// The caller's side of a module's read. A thread that is ending is given the
// time of a handshake to end; once it has ended nobody else touches the
// results, and `transfer` runs on the caller's thread, so that what the module
// holds is still read after its thread stopped (or failed, for example when
// its server went away). Otherwise the module thread serves the read.
template <class Transfer>
void readResults(BasicCoreModule& module, AsymmetricLock<detail::ObserverPtr<CoreNodeTree>>& lock,
                 CoreNodeTree& tree, Transfer&& transfer) {
  for (auto const deadline = std::chrono::steady_clock::now() + module.handshakeTimeout();
       module.stopPending() && module.isRunning() && std::chrono::steady_clock::now() < deadline;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (!module.isRunning()) {
    std::lock_guard guard(lock.mutex);
    transfer(detail::ObserverPtr<CoreNodeTree>(&tree));
    return;
  }
  execLocked(module, lock, detail::ObserverPtr<CoreNodeTree>(&tree));
}

}  // namespace tolva

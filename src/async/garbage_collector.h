#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include <kj/async.h>

#include "async/task_sets.h"

namespace tolva::kj_asio {

namespace detail {

// What a custody holder and its pointers share: whether the object still
// lives. Readers on other threads hold the mutex while they read the object,
// so the loop cannot destroy it under them.
struct CustodyState {
  std::mutex mutex;
  bool alive = true;
};

template <class T>
class Custody {
 public:
  Custody(std::shared_ptr<CustodyState> state, std::unique_ptr<T> object)
      : state_(std::move(state)), object_(std::move(object)) {}
  Custody(Custody&&) noexcept = default;
  Custody& operator=(Custody&&) noexcept = default;
  Custody(Custody const&) = delete;
  Custody& operator=(Custody const&) = delete;

  ~Custody() {
    if (!state_) {
      return;  // moved from
    }
    std::lock_guard lock(state_->mutex);
    state_->alive = false;
    object_.reset();
  }

 private:
  std::shared_ptr<CustodyState> state_;
  std::unique_ptr<T> object_;
};

}  // namespace detail

// Points at an object that a GarbageCollector holds on its event loop. The
// pointer may be moved to and destroyed on any thread; its destruction hands
// the object back to the collector's loop, which destroys it there.
//
// The object may also go first, when the collector itself is destroyed. Read it
// only through lock(): the access is empty once the object is gone, and while
// an access lives the collector cannot destroy the object.
template <class T>
class CrossThreadUniquePtr {
 public:
  class Access {
   public:
    T* get() const noexcept { return object_; }
    T* operator->() const noexcept { return object_; }
    T& operator*() const noexcept { return *object_; }
    explicit operator bool() const noexcept { return object_ != nullptr; }

   private:
    friend class CrossThreadUniquePtr;
    Access(std::unique_lock<std::mutex> lock, T* object) : lock_(std::move(lock)), object_(object) {}
    std::unique_lock<std::mutex> lock_;
    T* object_;
  };

  CrossThreadUniquePtr(CrossThreadUniquePtr&&) noexcept = default;
  CrossThreadUniquePtr& operator=(CrossThreadUniquePtr&& other) noexcept {
    release();
    object_ = other.object_;
    state_ = std::move(other.state_);
    fulfiller_ = std::move(other.fulfiller_);
    return *this;
  }
  CrossThreadUniquePtr(CrossThreadUniquePtr const&) = delete;
  CrossThreadUniquePtr& operator=(CrossThreadUniquePtr const&) = delete;

  ~CrossThreadUniquePtr() { release(); }

  Access lock() const {
    std::unique_lock lock(state_->mutex);
    T* object = state_->alive ? object_ : nullptr;
    return Access(std::move(lock), object);
  }

 private:
  friend class GarbageCollector;
  CrossThreadUniquePtr(T* object, std::shared_ptr<detail::CustodyState> state,
                       kj::Own<kj::CrossThreadPromiseFulfiller<void>> fulfiller)
      : object_(object), state_(std::move(state)), fulfiller_(kj::mv(fulfiller)) {}

  void release() noexcept {
    if (fulfiller_.get() != nullptr) {
      // Fulfilling after the collector has gone is harmless: nobody listens.
      fulfiller_->fulfill();
      fulfiller_ = nullptr;
    }
  }

  T* object_ = nullptr;
  std::shared_ptr<detail::CustodyState> state_;
  kj::Own<kj::CrossThreadPromiseFulfiller<void>> fulfiller_;
};

// Shared ownership of an object in a collector's custody: the object goes
// back to its loop when the last copy is gone, on whichever thread that is.
template <class T>
class CrossThreadSharedPtr {
 public:
  explicit CrossThreadSharedPtr(CrossThreadUniquePtr<T>&& pointer)
      : pointer_(std::make_shared<CrossThreadUniquePtr<T>>(std::move(pointer))) {}

  typename CrossThreadUniquePtr<T>::Access lock() const { return pointer_->lock(); }
  long useCount() const noexcept { return pointer_.use_count(); }

 private:
  std::shared_ptr<CrossThreadUniquePtr<T>> pointer_;
};

// Keeps objects that must be destroyed on this event loop's thread while
// pointers to them travel elsewhere. One task per object: it ends when the
// object's last pointer is released, and the object is destroyed with it.
// Destroying the collector destroys the objects it still holds.
class GarbageCollector : public ThrowingTaskSet {
 public:
  // On the collector's loop thread.
  template <class T>
  CrossThreadUniquePtr<T> doTakeIntoCustody(std::unique_ptr<T> object) {
    auto state = std::make_shared<detail::CustodyState>();
    T* const raw = object.get();
    auto paf = kj::newPromiseAndCrossThreadFulfiller<void>();
    add(kj::mv(paf.promise).attach(detail::Custody<T>(state, std::move(object))));
    return CrossThreadUniquePtr<T>(raw, std::move(state), kj::mv(paf.fulfiller));
  }
};

}  // namespace tolva::kj_asio

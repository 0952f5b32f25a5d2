#pragma once

#include <concepts>
#include <type_traits>
#include <limits>
#include <mutex>

namespace tolva {

// Policies of IdGenerator: whether 0 may be handed out.
struct SkipZero {};
struct AllowZero {};

// Hands out ids in ascending order, wrapping at the end of T's range. With
// SkipZero the ids run 1 .. max, 1, 2, ... and never 0, which stays free to mean
// "no id". Mutex guards the counter; a NullMutex serves single-threaded owners.
template <std::unsigned_integral T, class ZeroPolicy, class Mutex>
class IdGenerator {
 public:
  IdGenerator() = default;
  explicit IdGenerator(T first) : counter_(first) {}

  T next() {
    std::lock_guard lock(mutex_);
    T id = counter_;
    if constexpr (std::is_same_v<ZeroPolicy, SkipZero>) {
      if (id == 0) {
        id = 1;
      }
    }
    counter_ = static_cast<T>(id + 1);
    return id;
  }

 private:
  Mutex mutex_;
  T counter_ = 0;
};

}  // namespace tolva

#pragma once

namespace tolva::utils::detail {

// A mutex that locks nothing, for templates parameterised on a mutex type
// where the object is used by one thread only.
class NullMutex {
 public:
  void lock() noexcept {}
  void unlock() noexcept {}
  bool try_lock() noexcept { return true; }  // NOLINT: standard Lockable name
};

}  // namespace tolva::utils::detail

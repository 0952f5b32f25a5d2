#pragma once

#include <chrono>
#include <utility>

#include "base/errors/exception.h"

namespace tolva::threading {

// Whether the caller wants the call it waits in to end. A face whose callers can
// say so while they wait (the Python face: a signal that the interpreter holds
// for its main thread, a Ctrl-C) sets a check for the calling thread around
// each call; the waits of a call that can last (for a reply, for a poll's
// recording time, for the event loop that runs the call) ask it between their
// slices, at points where the call can end as a time-out ends it. A thread
// without a check (every thread of the C face, module threads) is never
// interrupted.
class InterruptionCheck {
 public:
  virtual ~InterruptionCheck() = default;
  // Throws CallInterrupted when the call is to end; returns to go on. Called
  // often: it decides itself how often it looks.
  virtual void check() = 0;

 protected:
  InterruptionCheck() = default;
  InterruptionCheck(InterruptionCheck const&) = default;
  InterruptionCheck& operator=(InterruptionCheck const&) = default;
};

// Whether a wait that cannot end on its own side (a call that another thread's
// event loop runs) may be ended by the check: only where the work can be
// cancelled as a time-out cancels it, and not, say, the end of a connection.
enum class WaitInterruption { refused, allowed };

// What ends an interrupted call: the caller asked for it, nothing failed.
class CallInterrupted : public Exception {
 public:
  CallInterrupted() : Exception("The call was interrupted.") {}
};

namespace detail {
inline InterruptionCheck*& currentInterruptionCheck() noexcept {
  thread_local InterruptionCheck* current = nullptr;
  return current;
}
}  // namespace detail

// Sets `check` for the calling thread while it lives (nested ones restore the
// outer one).
class ScopedInterruptionCheck {
 public:
  explicit ScopedInterruptionCheck(InterruptionCheck& check) noexcept
      : outer_(std::exchange(detail::currentInterruptionCheck(), &check)) {}
  ~ScopedInterruptionCheck() { detail::currentInterruptionCheck() = outer_; }
  ScopedInterruptionCheck(ScopedInterruptionCheck const&) = delete;
  ScopedInterruptionCheck& operator=(ScopedInterruptionCheck const&) = delete;

 private:
  InterruptionCheck* outer_;
};

// Asked by the waits: throws CallInterrupted when the calling thread's check
// says the call is to end.
inline void interruptionPoint() {
  if (auto* check = detail::currentInterruptionCheck()) check->check();
}

// Whether the calling thread has a check at all: a wait that cannot end early
// without work of its own (a call on another thread's loop) does that work
// only then.
inline bool interruptible() noexcept { return detail::currentInterruptionCheck() != nullptr; }

// How long a wait that asks the check sleeps between two questions at most.
inline constexpr std::chrono::milliseconds kInterruptionSlice{20};

}  // namespace tolva::threading

#pragma once

#include <chrono>

namespace tolva {

// How a blocking poll waits between two reads of its transport: by sleeping
// the thread, or by suspending a fiber so that its event loop keeps running.
// Passed for the length of one poll and never kept.
class ExecutionFlow {
 public:
  virtual void suspendFor(std::chrono::milliseconds duration) const = 0;
  // Whether the poll may block the calling thread on its transport (a plain
  // thread) instead of pausing through suspendFor (a fiber whose loop must
  // keep running).
  virtual bool mayBlockThread() const { return false; }

 protected:
  ~ExecutionFlow() = default;
};

}  // namespace tolva

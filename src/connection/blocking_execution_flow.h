#pragma once

#include <chrono>

#include "connection/execution_flow.h"

namespace tolva {

// The execution flow of a plain thread: a pause sleeps the calling thread.
class BlockingExecutionFlow final : public ExecutionFlow {
 public:
  void suspendFor(std::chrono::milliseconds duration) const override;
  bool mayBlockThread() const override { return true; }
};

}  // namespace tolva

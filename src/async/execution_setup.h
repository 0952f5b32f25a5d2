#pragma once

#include <variant>

#include "async/any_executor.h"
#include "async/async_behavior.h"
#include "async/kj_io_context_thread.h"
#include "async/runnable_owner.h"

namespace tolva::kj_asio {

// Work runs on the calling thread's own loop.
struct RunLocally {
  AsyncBehavior behavior;
};

// Work runs on a shared event-loop thread.
struct RunInSeparateThread {
  threading::SharedRunnable<KjIoContextThread> thread;
};

// Where the asynchronous work of a connection runs.
class ExecutionSetup : public std::variant<RunLocally, RunInSeparateThread> {
 public:
  using std::variant<RunLocally, RunInSeparateThread>::variant;
};

// A thread-local executor bound to the calling thread, or a dedicated one on a
// copy of the thread handle. Throws for an unknown async behaviour.
AnyExecutor makeExecutor(ExecutionSetup const& setup);

}  // namespace tolva::kj_asio

/*
 * Maps the setup's variant to a type-erased executor; the behaviour is known only at run time, so
 * a switch picks between the two template instances.
 */
#include "async/execution_setup.h"

#include "async/dedicated_thread_executor.h"
#include "async/thread_local_executor.h"
#include "base/errors/exception.h"

namespace tolva::kj_asio {

AnyExecutor makeExecutor(ExecutionSetup const& setup) {
  if (auto const* local = std::get_if<RunLocally>(&setup)) {
    switch (local->behavior) {
      case AsyncBehavior::Deferred:
        return AnyExecutor::of(ThreadLocalExecutor<AsyncBehavior::Deferred>());
      case AsyncBehavior::Immediate:
        return AnyExecutor::of(ThreadLocalExecutor<AsyncBehavior::Immediate>());
    }
    // Both enumerators return above, so only a value cast from outside them, such as 2, gets here.
    BOOST_THROW_EXCEPTION(Exception("Unrecognized async behavior option"));
  }
  return AnyExecutor::of(DedicatedThreadExecutor(std::get<RunInSeparateThread>(setup).thread));
}

}  // namespace tolva::kj_asio

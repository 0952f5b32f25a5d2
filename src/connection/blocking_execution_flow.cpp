/*
 * Pauses by sleeping the calling thread, so an event loop there stalls.
 */
#include "connection/blocking_execution_flow.h"

#include "base/utils/steady_sleep.h"

namespace tolva {

void BlockingExecutionFlow::suspendFor(std::chrono::milliseconds duration) const { steadySleep(duration); }

}  // namespace tolva

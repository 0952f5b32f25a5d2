/*
 * Implements waiting by polling: a wait is a counter in the module and a check repeated on
 * successive calls, so limits count calls and do not measure time. initializeWait() zeroes the
 * counter and stores the message, limit and next state, which handleWait() uses with waitStep()
 * until the wait ends. extClockLocked() uses the same counter, so two waits cannot overlap.
 */
#include "modules/mds/mds_wait.h"

#include <algorithm>

#include "base/logging/log_record.h"
#include "session/client_session.h"

namespace tolva {

std::int32_t MultiDeviceSyncModule::MultiDeviceSyncStrategyBase::initializeWait(std::string const& message,
                                                                                std::uint32_t nextState,
                                                                                std::uint32_t timeoutMs) {
  waitMessage_ = message;
  waitTimeout_ = timeoutMs;
  waitNextState_ = nextState;
  state = waitStates_.waiting;
  module->waitRounds() = 0;
  // The 1 lets a strategy return this call directly as the result of its step.
  return 1;
}

void MultiDeviceSyncModule::MultiDeviceSyncStrategyBase::handleWait() {
  switch (mds::waitStep(*module, waitMessage_, waitTimeout_)) {
    case mds::WaitResult::done:
      state = static_cast<std::int32_t>(waitNextState_);
      break;
    case mds::WaitResult::timedOut:
      state = waitStates_.failed;
      break;
    case mds::WaitResult::pending:
      break;
  }
}

}  // namespace tolva

namespace tolva::mds {

WaitResult waitStep(MultiDeviceSyncModule& module, std::string const& message, std::uint32_t timeoutMs) {
  // Readiness is tested before the limit, so devices that finish by the last check still succeed.
  // For 5000 the limit is 50: counts 0 to 50 stay pending and 51 times out.
  if (module.allHaveState(4, true)) return WaitResult::done;
  auto& rounds = module.waitRounds();
  if (timeoutMs / 100 < rounds) {
    module.printFeedback(message);
    return WaitResult::timedOut;
  }
  ++rounds;
  return WaitResult::pending;
}

std::uint64_t largestTimestamp(MultiDeviceSyncModule& module) {
  // Stays 0 when there are no devices.
  std::uint64_t maxTime = 0;
  for (std::size_t i = 0; i < module.deviceCount(); ++i) {
    auto const t = static_cast<std::uint64_t>(module.session().getInt(module.devicePath(i, "/$device$/status/time")));
    TOLVA_LOG(debug) << "Timestamp device " << module.deviceId(i) << ":" << t;
    maxTime = std::max(maxTime, t);
  }
  return maxTime;
}

bool extClockLocked(MultiDeviceSyncModule& module, std::uint64_t rounds, bool& timedOut) {
  timedOut = false;
  auto& counted = module.waitRounds();
  // The caller must zero the counter before the first round. The round is counted before the
  // devices are asked, so one that ends early at an unlocked device counts too.
  if (counted <= rounds) {
    ++counted;
    for (std::size_t i = 0; i < module.deviceCount(); ++i) {
      if (!module.deviceExtClockLocked(i)) return false;
    }
    return true;
  }
  module.printFeedback("Timeout during external lock wait. The following device(s) did not lock in time:");
  for (std::size_t i = 0; i < module.deviceCount(); ++i) {
    if (!module.deviceExtClockLocked(i)) module.printFeedbackAppend("\nDevice " + module.deviceId(i));
  }
  timedOut = true;
  return false;
}

}  // namespace tolva::mds

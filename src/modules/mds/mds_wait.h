#pragma once

#include <cstdint>
#include <string>

#include "modules/mds/mds_module.h"

// Steps that the strategies of the trigger-line families share.
namespace tolva::mds {

enum class WaitResult { pending, done, timedOut };

// One check of a pending wait: done when every device, the first included,
// reports bit 2 of "ready". Otherwise, once the module's wait counter is past
// timeoutMs / 100 checks, reports `message` and times out; else counts the check.
WaitResult waitStep(MultiDeviceSyncModule& module, std::string const& message, std::uint32_t timeoutMs);

// The largest "status/time" of the devices, compared as unsigned; each read is
// logged at debug.
std::uint64_t largestTimestamp(MultiDeviceSyncModule& module);

// One round of the wait for the external clock: true once every device is
// locked, false while one is not and the module's wait counter has not passed
// `rounds` (the round is counted). Past it, the devices that did not lock are
// reported and `timedOut` is set.
bool extClockLocked(MultiDeviceSyncModule& module, std::uint64_t rounds, bool& timedOut);

}  // namespace tolva::mds

/*
 * Runs the VTR synchronisation as a state machine: a call of synchronize() handles the current
 * state once and returns 1 while work remains, 2 after a failure and 3 when done. Steps that the
 * devices must confirm go through initializeWait(), which parks the machine in VTR_WAIT and
 * remembers where to continue; handleWait() later moves there or to VTR_ERROR. The external clock
 * wait and the delay step set the next state themselves. Progress is kept in the state and the
 * module's wait counter between calls.
 */
#include "modules/mds/mds_strategy_vtr.h"

#include <algorithm>

#include "base/logging/log_record.h"
#include "modules/mds/mds_wait.h"
#include "session/client_session.h"

namespace tolva {

namespace {

// Rounds of the external clock wait before it times out (the 52nd call).
constexpr std::uint64_t vtrExtLockRounds = 50;
// The timestamps start this many ticks after the largest one read.
constexpr std::uint64_t vtrTimestampLead = 137438953472ull;

}  // namespace

std::int32_t MultiDeviceSyncStrategyVTR::synchronize() {
  using Op = MultiDeviceSyncModule::Firmware_op_enum;
  switch (state) {
    case VTR_EXT_LOCK_START:
      module->printFeedback("Wait until all devices are locked to external clock...");
      handleExtLockStart();
      return 1;
    case VTR_EXT_LOCK_WAIT:
      handleExtLockWait();
      return 1;
    case VTR_CALIBRATE_ALT:
    case VTR_CALIBRATE:
      module->printFeedback("Trigger line delay calibration...");
      module->startOperation(Op::FW_OP_CALIBRATE_TRIGGER_DELAY);
      return initializeWait("Timeout during trigger cable delay calibration. Please check the trigger cables.",
                            VTR_MEASURE, 5000);
    case VTR_MEASURE:
      module->printFeedback("Measuring trigger line delay...");
      module->startOperation(Op::FW_OP_MEASURE_TRIGGER_DELAY);
      return initializeWait("Timeout during delay measurement.", VTR_APPLY_DELAY, 5000);
    case VTR_APPLY_DELAY:
      applyDelay();
      state = VTR_PHASE_SYNC;
      return 1;
    case VTR_PHASE_SYNC:
      module->printFeedback("Synchronizing slower clocks...");
      module->startPhaseSync();
      // A limit of 12000 gives 12000 / 100 = 120 and fails on the 122nd check, against the 52nd
      // for the 5000 of the other steps.
      return initializeWait("Timeout during phase synchronization.", VTR_PREPARE_TIMESTAMP, 12000);
    case VTR_PREPARE_TIMESTAMP:
      module->printFeedback("Preparing to synchronize timestamps...");
      module->prepareTimestampSync();
      return initializeWait("Timeout during prepare timestamp sync.", VTR_ARM, 5000);
    case VTR_ARM:
      module->printFeedback("Arming trigger...");
      module->armTimestampSync();
      return initializeWait("Timeout during arming of timestamp synchronization.", VTR_TIMESTAMP_SYNC, 5000);
    case VTR_TIMESTAMP_SYNC:
      module->printFeedback("Synchronizing timestamps...");
      handleTimestampSync();
      return initializeWait("Timeout during timestamp synchronization.", VTR_FINALIZE, 5000);
    case VTR_WAIT:
      handleWait();
      return 1;
    case VTR_FINALIZE:
      module->printFeedback("Starting monitoring...");
      module->handleFinalize();
      return initializeWait("Timeout during finalization.", VTR_DONE, 5000);
    case VTR_DONE:
      module->printFeedback("Synchronization done. Monitoring...");
      // The state stays VTR_DONE, so a further call sets the count to 1000 and returns 3 again.
      module->monitorRounds() = 1000;
      return 3;
    case VTR_ERROR:
      return 2;
    default:
      return 1;
  }
}

void MultiDeviceSyncStrategyVTR::handleExtLockStart() {
  for (std::size_t i = 0; i < module->deviceCount(); ++i) {
    module->session().syncSetInt(module->devicePath(i, "/$device$/system/extclk"), 1);
  }
  // The counter is shared with the other waits and extClockLocked() does not clear it, so rounds
  // left from an earlier wait would shorten this one.
  module->waitRounds() = 0;
  state = VTR_EXT_LOCK_WAIT;
}

void MultiDeviceSyncStrategyVTR::handleExtLockWait() {
  // With neither a lock nor a timeout the state is kept, and the next round checks again.
  bool timedOut = false;
  if (mds::extClockLocked(*module, vtrExtLockRounds, timedOut)) {
    state = VTR_CALIBRATE;
  } else if (timedOut) {
    state = VTR_ERROR;
  }
}

// Gives each device after the first the running sum of the delays from device 1 up to itself.
// Measured delays of 7, 3 and 4 write 3 to device 1 and 3 + 4 = 7 to device 2; the 7 of device 0
// is stored and reported, but neither summed nor written.
void MultiDeviceSyncStrategyVTR::applyDelay() {
  std::int32_t sum = 0;
  auto& results = module->measurements();
  for (std::size_t i = 0; i < module->deviceCount(); ++i) {
    auto const d = static_cast<std::int32_t>(module->session().getInt(module->devicePath(i, "/$device$/raw/mds/measure")));
    results.at(i).delay = d;
    auto const text = "Got delay of " + std::to_string(d) + " for device " + std::to_string(i);
    module->printFeedback(text);
    TOLVA_LOG(status) << text;
    if (i > 0) {
      // Added as unsigned because signed overflow would be undefined behaviour; an oversized sum
      // wraps instead.
      sum = static_cast<std::int32_t>(static_cast<std::uint32_t>(sum) + static_cast<std::uint32_t>(d));
      module->session().syncSetInt(module->devicePath(i, "/$device$/raw/mds/trigdelay"), sum);
    }
  }
}

void MultiDeviceSyncStrategyVTR::handleTimestampSync() {
  auto const base = mds::largestTimestamp(*module) + vtrTimestampLead;
  std::size_t const n = module->deviceCount();
  for (std::size_t j = 0; j < n; ++j) {
    // Device 1 comes first and device 0 last, in steps of 8. With three devices, device 1 gets
    // base, device 2 base + 8 and device 0 base + 16; a single device gets base.
    std::uint64_t const position = j >= 1 ? j - 1 : n - 1;
    std::uint64_t const value = base + 8 * position;
    auto const path = module->devicePath(j, "/$device$/raw/mds/timestamp");
    module->session().syncSetInt(path, static_cast<std::int64_t>(value));
    TOLVA_LOG(debug) << path << " = " << value;
    if (j > 0) module->session().syncSetInt(module->devicePath(j, "/$device$/raw/mds/start"), 8);
  }
  // Device 0 gets its own start value only after all timestamps and the other devices' start
  // values are written, so this has to stay behind the loop.
  module->session().syncSetInt(module->devicePath(0, "/$device$/raw/mds/start"), 7);
}

bool MultiDeviceSyncStrategyVTR::monitor() {
  // A failed timestamp check ends the round before any clock is read; after that, the first device
  // whose extclk no longer reads 1 ends it.
  if (!module->checkTsMismatch(0.5)) return false;
  for (std::size_t i = 0; i < module->deviceCount(); ++i) {
    if (module->session().getInt(module->devicePath(i, "/$device$/system/extclk")) != 1) {
      module->printFeedback("Lost external clock with " + module->deviceId(i) + ".");
      return false;
    }
  }
  return true;
}

void MultiDeviceSyncStrategyVTR::disable() { module->startOperation(MultiDeviceSyncModule::FW_OP_STOP); }

void MultiDeviceSyncStrategyVTR::init() {
  for (std::size_t i = 0; i < module->deviceCount(); ++i) {
    module->session().syncSetInt(module->devicePath(i, "/$device$/raw/mds/ready"), 0);
    module->session().syncSetInt(module->devicePath(i, "/$device$/raw/mds/start"), 0);
  }
  // A second loop, so that ready and start are cleared on all devices before the first index is
  // written.
  for (std::size_t i = 0; i < module->deviceCount(); ++i) {
    module->session().setInt(module->devicePath(i, "/$device$/raw/mds/index"), static_cast<std::int64_t>(i));
  }
}

void MultiDeviceSyncStrategyVTR::syncOscPhases() { module->printFeedback("Osc sync not supported on VTR."); }

}  // namespace tolva

#pragma once

#include <cstdint>
#include <string>

#include "modules/mds/mds_module.h"

namespace tolva {

// Synchronises instruments of the VTR family that share a trigger ring and an
// external clock, one step per module round: external clock lock, trigger
// line calibration and delay measurement, compensating delays, phase sync of
// the slower clocks, timestamp alignment, then monitoring. Every operation is
// carried out by the instruments' firmware; the strategy waits round by round
// until every device reports it done.
class MultiDeviceSyncStrategyVTR : public MultiDeviceSyncModule::MultiDeviceSyncStrategyBase {
 public:
  enum InternalStateVTR_t : std::int32_t {
    VTR_EXT_LOCK_START = 0,
    VTR_EXT_LOCK_WAIT = 1,
    VTR_CALIBRATE_ALT = 2,
    VTR_CALIBRATE = 3,
    VTR_MEASURE = 4,
    VTR_APPLY_DELAY = 5,
    VTR_PHASE_SYNC = 6,
    VTR_PREPARE_TIMESTAMP = 7,
    VTR_ARM = 8,
    VTR_TIMESTAMP_SYNC = 9,
    VTR_WAIT = 10,
    VTR_FINALIZE = 11,
    VTR_DONE = 12,
    VTR_ERROR = 13,
  };

  explicit MultiDeviceSyncStrategyVTR(MultiDeviceSyncModule* module)
      : MultiDeviceSyncStrategyBase(module, {VTR_WAIT, VTR_ERROR}) {}

  std::int32_t synchronize() override;
  bool monitor() override;
  void disable() override;
  void init() override;
  void syncOscPhases() override;

 private:
  void handleExtLockStart();
  void handleExtLockWait();
  void applyDelay();
  void handleTimestampSync();
};

}  // namespace tolva

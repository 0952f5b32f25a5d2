#pragma once

#include <cstdint>
#include <string>

#include "modules/mds/mds_module.h"

namespace tolva {

// Synchronises instruments of the TQAWG family: waits for their reference
// clocks, switches them to the external clock, finds the order in which their
// trigger lines are chained, measures and compensates the trigger delays and
// aligns the timestamps, one step per module round. On request it also links
// the oscillator phases of synchronised devices.
class MultiDeviceSyncStrategyTQAWG : public MultiDeviceSyncModule::MultiDeviceSyncStrategyBase {
 public:
  enum InternalStateTQAWG_t : std::int32_t {
    TQAWG_EXT_LOCK_START = 0,
    TQAWG_EXT_LOCK_WAIT = 1,
    TQAWG_CONNECTIVITY = 2,
    TQAWG_UNUSED = 3,
    TQAWG_CALIBRATE = 4,
    TQAWG_MEASURE = 5,
    TQAWG_APPLY_DELAY = 6,
    TQAWG_AFTER_DELAY = 7,
    TQAWG_PREPARE_TIMESTAMP = 8,
    TQAWG_ARM = 9,
    TQAWG_TIMESTAMP_SYNC = 10,
    TQAWG_WAIT = 11,
    TQAWG_FINALIZE = 12,
    TQAWG_DONE = 13,
    TQAWG_ERROR = 14,
  };

  explicit MultiDeviceSyncStrategyTQAWG(MultiDeviceSyncModule* module)
      : MultiDeviceSyncStrategyBase(module, {TQAWG_WAIT, TQAWG_ERROR}) {}

  std::int32_t synchronize() override;
  bool monitor() override;
  void disable() override;
  void syncOscPhases() override;

 private:
  void handleExtLockStart();
  void handleExtLockWait();
  void handleConnectivity();
  void applyDelay();
  void handleTimestampSync();
  void setAll(std::string const& pathTemplate, std::int64_t value, bool synchronous);
  void connectivityError(std::string const& detail);
};

}  // namespace tolva

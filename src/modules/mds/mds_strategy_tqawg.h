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

  using MultiDeviceSyncStrategyBase::MultiDeviceSyncStrategyBase;

  std::int32_t synchronize() override;
  bool monitor() override;
  void disable() override;
  void syncOscPhases() override;

  std::int32_t currentState() const { return state; }

 private:
  std::int32_t initializeWait(std::string const& message, std::uint32_t nextState, std::uint32_t timeoutMs);
  void handleWait();
  void handleExtLockStart();
  void handleExtLockWait();
  void handleConnectivity();
  void applyDelay();
  void handleTimestampSync();
  void setAll(std::string const& pathTemplate, std::int64_t value, bool synchronous);
  void connectivityError(std::string const& detail);

  std::int32_t state = TQAWG_EXT_LOCK_START;
  std::string waitMessage;
  std::uint32_t waitTimeout = 0;
  std::uint32_t waitNextState = 0;
};

}  // namespace tolva

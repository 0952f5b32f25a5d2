#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "modules/mds/mds_module.h"

namespace tolva {

// Synchronises instruments of the JV family: the first device drives the sync
// signal on the trigger lines, the others take it and the external clock; once
// every device sees a valid signal, the next pulse (an event of the first
// device's timestamp) sets a common timestamp two seconds ahead on all of them
// and resets their signal processors. Monitoring compares the timestamps and
// the devices' armed state. Its states: 0 prepare, 1 wait for a valid sync
// signal, 2 wait for the pulse, 3 wait for completion.
class MultiDeviceSyncStrategyJV : public MultiDeviceSyncModule::MultiDeviceSyncStrategyBase {
 public:
  using MultiDeviceSyncStrategyBase::MultiDeviceSyncStrategyBase;

  std::int32_t synchronize() override;
  bool monitor() override;
  void disable() override;
  void syncOscPhases() override;

  // Major and minor of a board revision ("1.4"); -1 and -1 when it is not two
  // decimal numbers separated by ".".
  static std::pair<int, int> parseRevision(std::string const& revision);

 private:
  void handleTimestampSyncJV();
  void handleTimestampSyncWaitValid();
  void handleTimestampSyncWaitTs();
  bool handleWaitCompleteJV();
  void checkHardwareRevisions();
};

}  // namespace tolva

#pragma once

#include <cstdint>

#include "modules/mds/mds_module.h"

namespace tolva {

// Synchronises instruments of the KX4 family in one round: the first device
// keeps its own clock, every other one is switched to the external clock and
// told a common time one second after the latest device time, and a reset on
// the first device starts all of them there. Monitoring compares neighbouring
// timestamps.
class MultiDeviceSyncStrategyKX4 : public MultiDeviceSyncModule::MultiDeviceSyncStrategyBase {
 public:
  using MultiDeviceSyncStrategyBase::MultiDeviceSyncStrategyBase;

  std::int32_t synchronize() override;
  bool monitor() override;
  void disable() override {}
  void syncOscPhases() override;
};

}  // namespace tolva

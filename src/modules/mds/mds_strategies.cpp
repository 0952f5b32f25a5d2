#include "modules/mds/mds_strategy_tqawg.h"
#include "modules/mds/mds_strategy_vtr.h"

namespace tolva {

// The family strategies join here, one per family; a family without one is
// reported by the device check.
std::shared_ptr<MultiDeviceSyncModule::MultiDeviceSyncStrategyBase> makeMultiDeviceSyncStrategy(
    MultiDeviceSyncModule& module, DeviceFamily family) {
  switch (family) {
    case DeviceFamily::VTR:
      return std::make_shared<MultiDeviceSyncStrategyVTR>(&module);
    case DeviceFamily::TQAWG:
      return std::make_shared<MultiDeviceSyncStrategyTQAWG>(&module);
    default:
      return nullptr;
  }
}

}  // namespace tolva

#include "modules/mds/mds_module.h"

namespace tolva {

// The family strategies join here, one per family; until a family's strategy
// is built, the device check of that family reports that it has none.
std::shared_ptr<MultiDeviceSyncModule::MultiDeviceSyncStrategyBase> makeMultiDeviceSyncStrategy(
    MultiDeviceSyncModule& module, DeviceFamily family) {
  static_cast<void>(module);
  static_cast<void>(family);
  return nullptr;
}

}  // namespace tolva

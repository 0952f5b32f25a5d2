/*
 * Makes a new strategy for one device family, working on the given module through a pointer it
 * does not own. Families without a strategy, and masks of several, give an empty pointer, which
 * the caller has to expect.
 */
#include "modules/mds/mds_strategy_jv.h"
#include "modules/mds/mds_strategy_kx4.h"
#include "modules/mds/mds_strategy_tqawg.h"
#include "modules/mds/mds_strategy_vtr.h"

namespace tolva {

// The strategy of each of the four families.
std::shared_ptr<MultiDeviceSyncModule::MultiDeviceSyncStrategyBase> makeMultiDeviceSyncStrategy(
    MultiDeviceSyncModule& module, DeviceFamily family) {
  // Without a default label, a compiler that checks enum switches can report a family that is
  // added but not listed.
  switch (family) {
    case DeviceFamily::KX4:
      return std::make_shared<MultiDeviceSyncStrategyKX4>(&module);
    case DeviceFamily::JV:
      return std::make_shared<MultiDeviceSyncStrategyJV>(&module);
    case DeviceFamily::VTR:
      return std::make_shared<MultiDeviceSyncStrategyVTR>(&module);
    case DeviceFamily::TQAWG:
      return std::make_shared<MultiDeviceSyncStrategyTQAWG>(&module);
    case DeviceFamily::NONE:
    case DeviceFamily::RHV:
    case DeviceFamily::BQTR:
    case DeviceFamily::SIMDV:
    case DeviceFamily::RHVACC:
    case DeviceFamily::WRN:
    case DeviceFamily::WOBN:
    case DeviceFamily::UNKNOWN:
      return nullptr;
  }
  return nullptr;  // a mask of several families
}

}  // namespace tolva

/*
 * Synchronises KX4 instruments in a single call, without using `state`: tick counts are read and
 * scaled to seconds, and one common start time goes back to the devices. The calls to sync()
 * separate the stages, which have to keep their order: the first device's clock, the times, the
 * other devices, the reset.
 */
#include "modules/mds/mds_strategy_kx4.h"

#include <boost/multiprecision/cpp_bin_float.hpp>

#include "session/client_session.h"

namespace tolva {

std::int32_t MultiDeviceSyncStrategyKX4::synchronize() {
  using Quad = boost::multiprecision::cpp_bin_float_quad;
  auto& client = module->session();
  std::size_t const n = module->deviceCount();
  client.setInt(module->devicePath(0, "/$device$/system/extclk"), 0);
  client.setInt(module->devicePath(0, "/$device$/system/syncenable"), 0);
  client.sync();
  Quad maxTime = 0;
  Quad const timebase = module->timebaseSeconds();
  // With a timebase of 0.5 s and tick counts of 3 and 4, the times are 1.5 and 2.0 and the sync
  // time becomes 3.0.
  for (std::size_t i = 0; i < n; ++i) {
    Quad const t = timebase * Quad(client.getInt(module->devicePath(i, "/$device$/status/time")));
    if (t > maxTime) maxTime = t;
  }
  // One second after the latest device time.
  auto const syncTime = static_cast<double>(maxTime + 1);
  for (std::size_t i = 1; i < n; ++i) {
    client.setInt(module->devicePath(i, "/$device$/system/extclk"), 1);
    client.setInt(module->devicePath(i, "/$device$/system/syncenable"), 1);
    client.setDouble(module->devicePath(i, "/$device$/system/synctime"), syncTime);
  }
  client.sync();
  client.setDouble(module->devicePath(0, "/$device$/system/synctime"), syncTime);
  // The reset comes last, when the other devices have been given the sync time; the node then
  // returns to 0.
  client.setInt(module->devicePath(0, "/$device$/system/syncreset"), 1);
  client.sync();
  client.setInt(module->devicePath(0, "/$device$/system/syncreset"), 0);
  client.sync();
  module->printFeedback("Sync Done. Monitoring...");
  module->monitorRounds() = 100;
  return 3;
}

bool MultiDeviceSyncStrategyKX4::monitor() { return module->checkTsMismatch(0.1); }

void MultiDeviceSyncStrategyKX4::syncOscPhases() { module->printFeedback("Osc sync not supported on KX4."); }

}  // namespace tolva

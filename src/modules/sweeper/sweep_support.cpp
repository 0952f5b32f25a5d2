/*
 * Holds small helpers that convert a settling setting, set up saving and work out the averaging
 * time of a point.
 */
#include "modules/sweeper/sweep_support.h"

#include <cmath>

#include "base/logging/log_record.h"
#include "modules/framework/basic_core_module.h"

namespace tolva::detail {

double settlingTcToInaccuracy(double tc) {
  // First order decay: 5 tc leave exp(-5), about 0.0067.
  double const inaccuracy = std::exp(-tc);
  TOLVA_LOG(warning) << "Sweeper: Deprecated usage of tc settling time specification. "
                     << "Use settling/inaccuracy instead. "
                     << "Will use first order settling behavior to convert " << tc << " tc to " << inaccuracy
                     << " inaccuracy setting.";
  return inaccuracy;
}

ModuleSave makeModuleSave(threading::ExceptionCarrier& carrier, BasicCoreModule& module,
                          std::string sessionDirectoryName, std::string& directory) {
  return ModuleSave(carrier, std::move(sessionDirectoryName), module, directory, module.name(), "sweeper");
}

double pointAveragingTime(std::uint64_t samples, double minRate, double averagingTime, double tcTime) {
  double const perTc = tcTime > averagingTime ? tcTime : averagingTime;
  // All demands must be met, so the longest time wins: 100 samples at 1000 per second take 0.1 s,
  // which outweighs an averagingTime of 0.05 s.
  double const bySamples = static_cast<double>(samples) / minRate;
  return bySamples > perTc ? bySamples : perTc;
}

}  // namespace tolva::detail

#pragma once

#include <cstdint>
#include <string>

#include "base/threading/exception_carrier.h"
#include "modules/framework/module_save.h"

namespace tolva {

class BasicCoreModule;

namespace detail {

// The inaccuracy that a first-order filter reaches after `tc` time constants, exp(-tc), with a warning that
// "settling/tc" is deprecated. Not clamped: the receiving parameter has limits of its own.
double settlingTcToInaccuracy(double tc);

// The time a grid point spends averaging, s: the longest of `samples` at the slowest demodulator rate
// `minRate`, the averaging time and `tcTime`, the averaging time constants' share.
double pointAveragingTime(std::uint64_t samples, double minRate, double averagingTime, double tcTime);

// The save object of a sweep engine: files named after the engine's thread, module name "sweeper".
// `directory` must outlive the object.
ModuleSave makeModuleSave(threading::ExceptionCarrier& carrier, BasicCoreModule& module,
                          std::string sessionDirectoryName, std::string& directory);

}  // namespace detail
}  // namespace tolva

#pragma once

#include <cstdint>

#include "modules/framework/module_param.h"

namespace tolva {

// The most cells a module's grid may hold: each cell holds a whole sample, so
// a grid beyond this would not fit into memory.
inline constexpr long kMaxGridCells = 1L << 24;

// Refuses a grid of `value` x `other` cells beyond kMaxGridCells: the
// parameter takes `previous` back without running its handler, and
// QXAPIException names the size asked for.
void requireGridFits(ModuleParamInt& param, long previous, long value, long other);

}  // namespace tolva

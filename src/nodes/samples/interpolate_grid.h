#pragma once

#include "nodes/tick_type.h"

namespace tolva {

// The value a grid point gets between two records of a type that cannot be
// blended; each such type specialises it beside its own declaration.
template <class T>
T interpolateGrid(T const& before, T const& after, TickType gridTimestamp, bool linear);

}  // namespace tolva

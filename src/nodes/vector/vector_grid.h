#pragma once

#include "nodes/samples/interpolate_grid.h"
#include "nodes/tick_type.h"
#include "nodes/vector/core_vector_data.h"
#include "nodes/vector/rhv_vector_data.h"

namespace tolva {

// A vector record is never blended: a grid point between two records gets the
// record before it, whole (its own time stamp, shared buffers, decoded
// header), whatever the grid time or mode.
template <>
CoreVectorData interpolateGrid<CoreVectorData>(CoreVectorData const& before, CoreVectorData const& after,
                                               TickType gridTimestamp, bool linear);
template <>
RhvWaveformVectorData interpolateGrid<RhvWaveformVectorData>(RhvWaveformVectorData const& before,
                                                             RhvWaveformVectorData const& after,
                                                             TickType gridTimestamp, bool linear);
template <>
RhvResultLoggerVectorData interpolateGrid<RhvResultLoggerVectorData>(RhvResultLoggerVectorData const& before,
                                                                     RhvResultLoggerVectorData const& after,
                                                                     TickType gridTimestamp, bool linear);
template <>
RhvScopeVectorData interpolateGrid<RhvScopeVectorData>(RhvScopeVectorData const& before,
                                                       RhvScopeVectorData const& after, TickType gridTimestamp,
                                                       bool linear);
template <>
RhvDemodulatorVectorData interpolateGrid<RhvDemodulatorVectorData>(RhvDemodulatorVectorData const& before,
                                                                   RhvDemodulatorVectorData const& after,
                                                                   TickType gridTimestamp, bool linear);

}  // namespace tolva

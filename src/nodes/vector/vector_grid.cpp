#include "nodes/vector/vector_grid.h"

namespace tolva {

template <>
CoreVectorData interpolateGrid<CoreVectorData>(CoreVectorData const& before, CoreVectorData const&, TickType, bool) {
  return before;
}

template <>
RhvWaveformVectorData interpolateGrid<RhvWaveformVectorData>(RhvWaveformVectorData const& before,
                                                             RhvWaveformVectorData const&, TickType, bool) {
  return before;
}

template <>
RhvResultLoggerVectorData interpolateGrid<RhvResultLoggerVectorData>(RhvResultLoggerVectorData const& before,
                                                                     RhvResultLoggerVectorData const&, TickType,
                                                                     bool) {
  return before;
}

template <>
RhvScopeVectorData interpolateGrid<RhvScopeVectorData>(RhvScopeVectorData const& before, RhvScopeVectorData const&,
                                                       TickType, bool) {
  return before;
}

template <>
RhvDemodulatorVectorData interpolateGrid<RhvDemodulatorVectorData>(RhvDemodulatorVectorData const& before,
                                                                   RhvDemodulatorVectorData const&, TickType, bool) {
  return before;
}

}  // namespace tolva

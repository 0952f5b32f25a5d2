// Vector nodes: plain vector records and the four RHV record kinds. Each
// polled event carries frames of a transfer, assembled inside the node's last
// value (see appendVectorData). Records have no scalar value and are never
// blended on a grid.

#include "nodes/instances/record_grid.h"
#include "nodes/qx_data_impl.h"
#include "nodes/vector/append_vector_data.h"
#include "nodes/vector/vector_grid.h"

namespace tolva {
namespace detail {

template <class T>
struct VectorSampleTraits {
  static constexpr std::uint32_t untimedCode = 0;
  static constexpr bool alwaysEquisampled = false;
  static double toDouble(T const&) { return std::numeric_limits<double>::quiet_NaN(); }
  static void appendData(QxData<T>& node, QXEvent const& event) { appendVectorData(node, event); }
};

// Cells take the record before the grid time through interpolateGrid; the
// rest is the rule of all records.
template <class T>
struct VectorGrid : PreviousRecordGrid<T> {
  static T pick(T const& P, T const& N, TickType V, TickType, bool linear) { return interpolateGrid(P, N, V, linear); }
};

template <>
struct SampleTraits<CoreVectorData> : VectorSampleTraits<CoreVectorData> {};
template <>
struct SampleTraits<RhvWaveformVectorData> : VectorSampleTraits<RhvWaveformVectorData> {};
template <>
struct SampleTraits<RhvResultLoggerVectorData> : VectorSampleTraits<RhvResultLoggerVectorData> {};
template <>
struct SampleTraits<RhvScopeVectorData> : VectorSampleTraits<RhvScopeVectorData> {};
template <>
struct SampleTraits<RhvDemodulatorVectorData> : VectorSampleTraits<RhvDemodulatorVectorData> {};

template <>
struct GridTraits<CoreVectorData> : VectorGrid<CoreVectorData> {};
template <>
struct GridTraits<RhvWaveformVectorData> : VectorGrid<RhvWaveformVectorData> {};
template <>
struct GridTraits<RhvResultLoggerVectorData> : VectorGrid<RhvResultLoggerVectorData> {};
template <>
struct GridTraits<RhvScopeVectorData> : VectorGrid<RhvScopeVectorData> {};
template <>
struct GridTraits<RhvDemodulatorVectorData> : VectorGrid<RhvDemodulatorVectorData> {};

}  // namespace detail

template class QxData<CoreVectorData>;
template class QxData<RhvWaveformVectorData>;
template class QxData<RhvResultLoggerVectorData>;
template class QxData<RhvScopeVectorData>;
template class QxData<RhvDemodulatorVectorData>;

}  // namespace tolva

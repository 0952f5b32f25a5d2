// Pulse-counter nodes: every event takes the equisampled road with hole
// handling; grid cells hold whole samples, never a combination.

#include "nodes/instances/record_grid.h"
#include "nodes/qx_data_impl.h"
#include "nodes/samples/core_samples.h"

namespace tolva {
namespace detail {

template <>
struct SampleTraits<CoreCounterSample> {
  using Record = QXCntSample;
  static constexpr std::uint32_t untimedCode = 0;
  static constexpr bool alwaysEquisampled = true;
  static double toDouble(CoreCounterSample const&) { return kNaN; }
};

template <>
struct GridTraits<CoreCounterSample> : PreviousRecordGrid<CoreCounterSample> {};

}  // namespace detail

template class QxData<CoreCounterSample>;

}  // namespace tolva

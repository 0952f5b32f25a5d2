#include "nodes/instances/border_entries.h"
#include "nodes/instances/grid_cells.h"
#include "nodes/qx_data_impl.h"
#include "nodes/samples/core_samples.h"

namespace tolva {
namespace detail {

template <>
struct SampleTraits<CoreAuxInSample> {
  using Record = QXAuxInSample;
  static constexpr std::uint32_t untimedCode = 0;
  static constexpr bool alwaysEquisampled = true;
  static double toDouble(CoreAuxInSample const&) { return kNaN; }
  static bool hasNans(QxData<CoreAuxInSample> const& node) {
    return checkBorderEntries(node, [](CoreAuxInSample const& s) { return std::isnan(s.ch0) && s.timestamp == 0; });
  }
};

template <>
struct GridTraits<CoreAuxInSample>
    : FieldwiseGrid<CoreAuxInSample, &CoreAuxInSample::ch0, &CoreAuxInSample::ch1> {};

}  // namespace detail

template class QxData<CoreAuxInSample>;

}  // namespace tolva

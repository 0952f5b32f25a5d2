/*
 * Instantiates the node container for DIO samples: every event takes the equisampled road, and the
 * grid rules come unchanged from WholeSampleGrid.
 */
#include "nodes/instances/grid_cells.h"
#include "nodes/qx_data_impl.h"
#include "nodes/samples/core_samples.h"

namespace tolva {
namespace detail {

template <>
struct SampleTraits<CoreDioSample> {
  using Record = QXDIOSample;
  static constexpr std::uint32_t untimedCode = 0;
  static constexpr bool alwaysEquisampled = true;
  // NaN, as a DIO sample offers no scalar here.
  static double toDouble(CoreDioSample const&) { return kNaN; }
};

template <>
struct GridTraits<CoreDioSample> : WholeSampleGrid<CoreDioSample> {};

}  // namespace detail

template class QxData<CoreDioSample>;

}  // namespace tolva

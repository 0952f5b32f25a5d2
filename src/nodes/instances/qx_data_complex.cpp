#include "nodes/instances/grid_cells.h"
#include "nodes/qx_data_impl.h"
#include "nodes/samples/core_samples.h"

namespace tolva {
namespace detail {

template <>
struct SampleTraits<CoreComplex> {
  using Record = QXComplexData;
  static constexpr std::uint32_t untimedCode = 0;
  static constexpr bool alwaysEquisampled = false;
  static double toDouble(CoreComplex const&) { return kNaN; }
};

template <>
struct GridTraits<CoreComplex> : WholeSampleGrid<CoreComplex> {};

}  // namespace detail

template class QxData<CoreComplex>;

}  // namespace tolva

/*
 * Instantiates the node container for doubles, which come as timestamped QXDoubleDataTS records
 * or, under value type QXVT_DOUBLE_DATA, as plain doubles without time.
 */
#include "nodes/instances/grid_cells.h"
#include "nodes/qx_data_impl.h"
#include "nodes/samples/core_samples.h"

namespace tolva {
namespace detail {

template <>
struct SampleTraits<CoreDouble> {
  using Record = QXDoubleDataTS;
  using Untimed = double;
  static constexpr std::uint32_t untimedCode = QXVT_DOUBLE_DATA;
  static constexpr bool alwaysEquisampled = false;
  static double toDouble(CoreDouble const& s) { return s.value; }
};

// Only `value` is listed for blending.
template <>
struct GridTraits<CoreDouble> : FieldwiseGrid<CoreDouble, &CoreDouble::value> {};

}  // namespace detail

template class QxData<CoreDouble>;

}  // namespace tolva

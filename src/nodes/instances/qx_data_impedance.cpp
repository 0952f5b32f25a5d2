// Impedance nodes: every event takes the equisampled road with hole handling;
// grid cells are averaged and interpolated field by field.

#include "nodes/instances/grid_cells.h"
#include "nodes/qx_data_impl.h"
#include "nodes/samples/core_samples.h"

namespace tolva {
namespace detail {

template <>
struct SampleTraits<CoreImpedanceSample> {
  using Record = QXImpedanceSample;
  static constexpr std::uint32_t untimedCode = 0;
  static constexpr bool alwaysEquisampled = true;
  static double toDouble(CoreImpedanceSample const&) { return kNaN; }
};

// `flags` and `trigger` are never blended: they come from one sample.
template <>
struct GridTraits<CoreImpedanceSample>
    : FieldwiseGrid<CoreImpedanceSample, &CoreImpedanceSample::realz, &CoreImpedanceSample::imagz,
                    &CoreImpedanceSample::frequency, &CoreImpedanceSample::phase, &CoreImpedanceSample::param0,
                    &CoreImpedanceSample::param1, &CoreImpedanceSample::drive, &CoreImpedanceSample::bias> {};

}  // namespace detail

template class QxData<CoreImpedanceSample>;

}  // namespace tolva

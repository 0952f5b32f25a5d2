#include <cmath>

#include "nodes/instances/grid_cells.h"
#include "nodes/qx_data_impl.h"
#include "nodes/samples/core_samples.h"

namespace tolva {
namespace detail {

template <>
struct SampleTraits<CoreInteger> {
  using Record = QXIntegerDataTS;
  using Untimed = std::int64_t;
  static constexpr std::uint32_t untimedCode = QXVT_INTEGER_DATA;
  static constexpr bool alwaysEquisampled = false;
  static double toDouble(CoreInteger const& s) { return static_cast<double>(s.value); }
};

// Integers are interpolated in single precision and rounded half away from
// zero; they are never averaged: where a mean would be formed the cell gets 0,
// and repeated writes under an averaging operation only raise the counts.
template <>
struct GridTraits<CoreInteger> {
  static constexpr bool supported = true;
  static constexpr bool marksHoles = false;

  static CoreInteger pick(CoreInteger const& P, CoreInteger const& N, TickType V, TickType D, bool linear) {
    if (!linear) {
      return CoreInteger(V, nearestOf(P, N, V, D).value);
    }
    if (D == 0) {
      return CoreInteger(V, P.value);
    }
    float const product =
        static_cast<float>(N.value - P.value) * (static_cast<float>(V - P.timestamp) / static_cast<float>(D));
    float const rounded = product >= 0.0f ? product + 0.5f : product - 0.5f;
    return CoreInteger(V, P.value + static_cast<std::int64_t>(rounded));
  }
  static void meanStart(CoreInteger&, CoreInteger const&) {}
  static void meanAdd(CoreInteger&, CoreInteger const&, std::size_t) {}
  static CoreInteger meanResult(CoreInteger const&, CoreInteger const&, CoreInteger const&, TickType V, TickType) {
    return CoreInteger(V, 0);
  }
  static void write(CoreInteger& cell, CoreInteger const& x, std::uint32_t, GridOperation op) {
    if (op == GridOperation::replace) {
      cell = x;
    }
  }
  static CoreInteger holeValue(TickType V) { return CoreInteger(V, 0); }
};

}  // namespace detail

template class QxData<CoreInteger>;

}  // namespace tolva

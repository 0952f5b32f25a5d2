// Scope nodes: one whole wave per event, no hole handling; the node's last
// value is not updated by appending.

#include "nodes/qx_data_impl.h"
#include "nodes/samples/core_scope_wave.h"

namespace tolva {
namespace detail {

template <>
struct SampleTraits<CoreScopeWave> {
  using Record = ScopeWave;
  static constexpr std::uint32_t untimedCode = 0;
  static constexpr bool alwaysEquisampled = false;
  static double toDouble(CoreScopeWave const&) { return kNaN; }

  static void appendData(QxData<CoreScopeWave>& node, QXEvent const& event) {
    std::string const path = getPath(event);
    node.checkAppendOrigin(path);
    node.setName(path);
    if (event.count == 0) {
      return;
    }
    auto& chunk = node.getLastDataChunk();
    if (chunk.data.empty()) {
      chunk.data.reserve(100);
    }
    switch (event.valueType) {
      case QXVT_SCOPE_WAVE_EX:
        chunk.data.emplace_back(*selectUnionPtr<QXScopeWaveEx>(event), node.getTimeBase(), true);
        break;
      case QXVT_SCOPE_WAVE:
        chunk.data.emplace_back(*selectUnionPtr<QXScopeWave>(event), node.getTimeBase(), true);
        break;
      case QXVT_SCOPE_WAVE_BASIC:
        chunk.data.emplace_back(*selectUnionPtr<ScopeWave>(event), true);
        return;
      default:
        BOOST_THROW_EXCEPTION(Exception("Attempt to append non-scope event to scope data"));
    }
    updateLastTimestamp(chunk.continuousTime, chunk.data.back().timestamp);
  }

  // The last wave takes the time; the chunk header's changed time stays.
  static void updateTimeStamp(QxData<CoreScopeWave>& node, TickType timestamp) {
    auto& chunk = node.getLastDataChunk();
    chunk.updateElementTimeStamp(timestamp);
    chunk.continuousTime.lastTimestamp = timestamp;
  }
};

// Waves are never blended: a cell takes the earlier wave whole; where several
// waves meet around a grid time it gets an empty wave stamped with that time;
// an averaging operation leaves the cell as it was and only counts.
template <>
struct GridTraits<CoreScopeWave> {
  static constexpr bool supported = true;
  static constexpr bool marksHoles = false;

  static CoreScopeWave pick(CoreScopeWave const& P, CoreScopeWave const& N, TickType V, TickType, bool linear) {
    return interpolateGrid(P, N, V, linear);
  }
  static void meanStart(CoreScopeWave&, CoreScopeWave const&) {}
  static void meanAdd(CoreScopeWave&, CoreScopeWave const&, std::size_t) {}
  static CoreScopeWave meanResult(CoreScopeWave const&, CoreScopeWave const&, CoreScopeWave const&, TickType V,
                                  TickType) {
    CoreScopeWave empty(0.0);
    empty.timestamp = V;
    return empty;
  }
  static void write(CoreScopeWave& cell, CoreScopeWave const& x, std::uint32_t, GridOperation op) {
    if (op == GridOperation::replace) {
      cell = x;
    }
  }
  static CoreScopeWave holeValue(TickType V) {
    CoreScopeWave empty(0.0);
    empty.timestamp = V;
    return empty;
  }
};

}  // namespace detail

template class QxData<CoreScopeWave>;

}  // namespace tolva

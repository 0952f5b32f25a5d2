// PWA nodes: one wave per event, no hole handling.

#include "nodes/qx_data_impl.h"
#include "nodes/samples/core_pwa_wave.h"

namespace tolva {
namespace detail {

template <>
struct SampleTraits<CorePwaWave> {
  using Record = QXPWAWave;
  static constexpr std::uint32_t untimedCode = 0;
  static constexpr bool alwaysEquisampled = false;
  static double toDouble(CorePwaWave const&) { return kNaN; }

  static void appendData(QxData<CorePwaWave>& node, QXEvent const& event) {
    std::string const path = getPath(event);
    node.checkAppendOrigin(path);
    if (event.count != 0) {
      // The bin count comes from the peer: a wave that runs past the event's
      // data area is dropped whole, before anything changes.
      QXPWAWave const& record = *selectUnionPtr<QXPWAWave>(event);
      if (pwaWaveBytes(record.binCount) > QX_EVENT_DATA_SIZE) {
        TOLVA_LOG(error) << "PWA wave for '" << path << "' claims " << record.binCount
                         << " bins, more than its event holds; the wave is dropped.";
        return;
      }
    }
    node.setName(path);
    if (event.count == 0) {
      return;
    }
    auto& chunk = node.getLastDataChunk();
    chunk.data.emplace_back(*selectUnionPtr<QXPWAWave>(event));
    updateLastTimestamp(chunk.continuousTime, chunk.data.back().timestamp);
    node.setLastValue(chunk.data.back());
  }
};

// Waves are never blended: the grid mode is not consulted, a cell takes the
// earlier wave with its own timestamp, where waves would be averaged it gets an
// empty wave at the grid time, and an averaging operation writes nothing.
template <>
struct GridTraits<CorePwaWave> {
  static constexpr bool supported = true;
  static constexpr bool marksHoles = false;

  static CorePwaWave pick(CorePwaWave const& P, CorePwaWave const&, TickType, TickType, bool) { return P; }
  static void meanStart(CorePwaWave&, CorePwaWave const&) {}
  static void meanAdd(CorePwaWave&, CorePwaWave const&, std::size_t) {}
  static CorePwaWave meanResult(CorePwaWave const&, CorePwaWave const&, CorePwaWave const&, TickType V, TickType) {
    CorePwaWave empty;
    empty.timestamp = V;
    return empty;
  }
  static void write(CorePwaWave& cell, CorePwaWave const& x, std::uint32_t, GridOperation op) {
    if (op == GridOperation::replace) {
      cell = x;
    }
  }
  static CorePwaWave holeValue(TickType V) {
    CorePwaWave empty;
    empty.timestamp = V;
    return empty;
  }
};

}  // namespace detail

template class QxData<CorePwaWave>;

}  // namespace tolva

#include "nodes/instances/border_entries.h"
#include "nodes/instances/grid_cells.h"
#include "nodes/qx_data_impl.h"
#include "nodes/samples/core_samples.h"

namespace tolva {
namespace detail {

template <>
struct SampleTraits<CoreDemodSample> {
  using Record = QXDemodSample;
  static constexpr std::uint32_t untimedCode = 0;
  static constexpr bool alwaysEquisampled = true;
  static double toDouble(CoreDemodSample const&) { return kNaN; }
  static bool alignFront(QxData<CoreDemodSample>& node, std::uint64_t& timestamp);
  static bool hasNans(QxData<CoreDemodSample> const& node) {
    return checkBorderEntries(node, [](CoreDemodSample const& s) { return std::isnan(s.x) && s.timestamp == 0; });
  }
};

template <>
struct GridTraits<CoreDemodSample>
    : FieldwiseGrid<CoreDemodSample, &CoreDemodSample::x, &CoreDemodSample::y, &CoreDemodSample::frequency,
                    &CoreDemodSample::phase, &CoreDemodSample::auxin0, &CoreDemodSample::auxin1> {};

// Drops the samples before `timestamp` from the last chunk so that the nodes of
// one poll start together; a node that starts later raises `timestamp`.
bool SampleTraits<CoreDemodSample>::alignFront(QxData<CoreDemodSample>& node, std::uint64_t& timestamp) {
  auto& chunk = node.getLastDataChunk();
  std::vector<CoreDemodSample>& data = chunk.data;
  if (data.empty()) {
    return false;
  }
  TickType const first = data.front().timestamp;
  if (timestamp < first) {
    timestamp = first;
    return false;
  }
  if (timestamp == first) {
    return true;
  }
  ContinuousTime const& ct = chunk.continuousTime;
  std::size_t index = 0;
  if (ct.fillHoles && ct.minDelta != 0 && !ct.invalidTimestamp) {
    // Filled data is evenly spaced: the index follows from the spacing.
    index = static_cast<std::size_t>((timestamp - first) / ct.minDelta);
    if (index >= data.size()) {
      return false;
    }
  } else {
    auto found = std::find_if(data.begin(), data.end(), [&](CoreDemodSample const& s) {
      return s.timestamp >= timestamp;
    });
    if (found == data.end()) {
      return false;
    }
    index = static_cast<std::size_t>(found - data.begin());
  }
  timestamp = data[index].timestamp;
  data.erase(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(index));
  return true;
}

}  // namespace detail

template class QxData<CoreDemodSample>;

}  // namespace tolva

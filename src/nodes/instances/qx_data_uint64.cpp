// Untyped unsigned 64-bit values without timestamps.

#include "nodes/instances/grid_cells.h"
#include "nodes/qx_data_impl.h"
#include "nodes/samples/core_samples.h"

namespace tolva {
namespace detail {

template <>
struct SampleTraits<std::uint64_t> {
  using Record = std::uint64_t;
  static constexpr std::uint32_t untimedCode = 0;
  static constexpr bool alwaysEquisampled = false;
  // NaN although the element is a number: the integer cannot be read through this conversion.
  static double toDouble(std::uint64_t) { return kNaN; }

  static void appendData(QxData<std::uint64_t>& node, QXEvent const& event) {
    std::string const path = getPath(event);
    node.checkAppendOrigin(path);
    // Must stay ahead of setName and the insert, so that a count too large for the event is
    // refused while name and data are unchanged.
    checkEventRecords(event, sizeof(std::uint64_t));
    node.setName(path);
    auto& chunk = node.getLastDataChunk();
    auto const* values = selectUnionPtr<std::uint64_t>(event);
    reserveFor(chunk.data, event.count);
    chunk.data.insert(chunk.data.end(), values, values + event.count);
    // Tests the chunk, not the event: an empty event on a chunk holding 5 and 9 sets the last
    // value to 9 again.
    if (!chunk.data.empty()) {
      node.setLastValue(chunk.data.back());
    }
  }
};

template <>
struct GridTraits<std::uint64_t> : NoGrid {};

}  // namespace detail

template class QxData<std::uint64_t>;

}  // namespace tolva

// Trigger nodes: events are appended as they come, without hole handling or
// loss detection; grid cells hold whole samples.

#include "nodes/instances/record_grid.h"
#include "nodes/qx_data_impl.h"
#include "nodes/samples/core_samples.h"

namespace tolva {
namespace detail {

template <>
struct SampleTraits<CoreTriggerSample> {
  using Record = QXTrigSample;
  static double toDouble(CoreTriggerSample const&) { return kNaN; }

  // Whatever the value type, the records are read as trigger samples.
  static void appendData(QxData<CoreTriggerSample>& node, QXEvent const& event) {
    std::string const path = getPath(event);
    node.checkAppendOrigin(path);
    // The count comes from the peer: refuse it before anything changes.
    checkEventRecords(event, sizeof(QXTrigSample));
    node.setName(path);
    if (event.count == 0) {
      return;
    }
    auto& chunk = node.getLastDataChunk();
    QXTrigSample const* records = selectUnionPtr<QXTrigSample>(event);
    reserveFor(chunk.data, event.count);
    for (std::uint32_t i = 0; i < event.count; ++i) {
      chunk.data.emplace_back(records[i]);
    }
    chunk.continuousTime.lastTimestamp = chunk.data.back().timestamp;
    node.setLastValue(chunk.data.back());
  }
};

template <>
struct GridTraits<CoreTriggerSample> : PreviousRecordGrid<CoreTriggerSample> {};

}  // namespace detail

template class QxData<CoreTriggerSample>;

}  // namespace tolva

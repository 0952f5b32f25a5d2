// Tree-change and asynchronous-reply nodes: records that report something
// rather than measure it. They are appended as they come, without hole
// handling, and never blended on a grid.

#include "nodes/instances/record_grid.h"
#include "nodes/qx_data_impl.h"
#include "nodes/samples/core_samples.h"

namespace tolva {
namespace detail {

namespace {

// Appends one element per record of the event to the last chunk; the caller
// has checked the record count against the event's data area.
template <class T, class Record>
void appendRecords(QxData<T>& node, QXEvent const& event) {
  auto& chunk = node.getLastDataChunk();
  reserveFor(chunk.data, event.count);
  for (Record const& record : viewContent<Record>(event)) {
    chunk.data.emplace_back(record);
  }
}

// The timed road: an empty event changes nothing; otherwise the records are
// appended and the newest one sets the chunk's last timestamp (a step back is
// only warned about) and the node's last value.
template <class T, class Record>
void appendTimedRecords(QxData<T>& node, QXEvent const& event) {
  if (event.count == 0) {
    return;
  }
  appendRecords<T, Record>(node, event);
  auto& chunk = node.getLastDataChunk();
  updateLastTimestamp(chunk.continuousTime, chunk.data.back().timestamp);
  node.setLastValue(chunk.data.back());
}

}  // namespace

template <>
struct SampleTraits<CoreTreeChange> {
  using Record = QXTreeChangeData;
  static constexpr std::uint32_t untimedCode = QXVT_TREE_CHANGE;
  using Untimed = TreeChange;
  static constexpr bool alwaysEquisampled = false;
  static double toDouble(CoreTreeChange const&) { return kNaN; }

  static void appendData(QxData<CoreTreeChange>& node, QXEvent const& event) {
    std::string const path = getPath(event);
    node.checkAppendOrigin(path);
    bool const untimed = event.valueType == QXVT_TREE_CHANGE;
    checkEventRecords(event, untimed ? sizeof(TreeChange) : sizeof(QXTreeChangeData));
    node.setName(path);
    if (untimed) {
      if (event.count > 0) {
        appendRecords<CoreTreeChange, TreeChange>(node, event);
      }
      // Changes without time still order the node: each event counts one tick.
      auto& chunk = node.getLastDataChunk();
      ++chunk.continuousTime.lastTimestamp;
      if (event.count > 0) {
        node.setLastValue(chunk.data.back());
      }
      return;
    }
    appendTimedRecords<CoreTreeChange, QXTreeChangeData>(node, event);
  }
};

template <>
struct GridTraits<CoreTreeChange> : PreviousRecordGrid<CoreTreeChange> {};

template <>
struct SampleTraits<CoreAsyncReply> {
  using Record = QXAsyncReply;
  static constexpr std::uint32_t untimedCode = 0;
  static constexpr bool alwaysEquisampled = false;
  static double toDouble(CoreAsyncReply const&) { return kNaN; }

  static void appendData(QxData<CoreAsyncReply>& node, QXEvent const& event) {
    std::string const path = getPath(event);
    node.checkAppendOrigin(path);
    checkEventRecords(event, sizeof(QXAsyncReply));
    node.setName(path);
    appendTimedRecords<CoreAsyncReply, QXAsyncReply>(node, event);
  }
};

template <>
struct GridTraits<CoreAsyncReply> : PreviousRecordGrid<CoreAsyncReply> {};

}  // namespace detail

template class QxData<CoreTreeChange>;
template class QxData<CoreAsyncReply>;

}  // namespace tolva

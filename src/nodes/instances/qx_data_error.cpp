// Error nodes: streamed errors are kept only when the poll asked for hole
// detection, and raised at once when it asked to throw on loss.

#include <cstddef>

#include <fmt/format.h>

#include "nodes/instances/record_grid.h"
#include "nodes/poll_flags.h"
#include "nodes/qx_data_impl.h"
#include "nodes/samples/core_error.h"
#include "nodes/samples/core_samples.h"

namespace tolva {
namespace detail {

namespace {

// Every record, its message text included, must lie inside the event's data
// area; count and lengths come from the peer.
void checkErrorRecords(QXEvent const& event) {
  checkEventRecords(event, sizeof(QXError));
  QXError const* records = selectUnionPtr<QXError>(event);
  for (std::uint32_t i = 0; i < event.count; ++i) {
    std::uint64_t const end = static_cast<std::uint64_t>(i) * sizeof(QXError) + offsetof(QXError, message.bytes) +
                              records[i].message.length;
    if (end > QX_EVENT_DATA_SIZE) {
      BOOST_THROW_EXCEPTION(QXAPIException(
          fmt::format("Error record {} for '{}' claims a message of {} bytes, more than its event holds.", i,
                      getPath(event), records[i].message.length),
          QX_ERROR_LENGTH));
    }
  }
}

}  // namespace

template <>
struct SampleTraits<CoreError> {
  using Record = QXError;
  static double toDouble(CoreError const&) { return kNaN; }

  static void appendData(QxData<CoreError>& node, QXEvent const& event) {
    PollFlags const flags = node.getPollFlags();
    if ((flags & DETECT) == 0) {
      return;
    }
    std::string const path = getPath(event);
    node.checkAppendOrigin(path);
    bool const errors = event.valueType == QXVT_ERROR && event.count != 0;
    if (errors) {
      checkErrorRecords(event);
    }
    node.setName(path);
    if (!errors) {
      return;
    }
    for (std::uint32_t i = 0; i < event.count; ++i) {
      auto& chunk = node.getLastDataChunk();
      chunk.data.emplace_back(event, i);
      if ((flags & THROW) != 0) {
        // The error stays stored; the rest of the event and the last value
        // are left as they are.
        chunk.data.back().raiseError();
      }
    }
    node.setLastValue(node.getLastDataChunk().data.back());
  }
};

template <>
struct GridTraits<CoreError> : PreviousRecordGrid<CoreError> {};

}  // namespace detail

template class QxData<CoreError>;

}  // namespace tolva

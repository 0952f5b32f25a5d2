#pragma once

// Member definitions of QxData<T>: appending polled events to the last chunk,
// with the continuity checks and hole filling of equisampled streams. Part of
// qx_data_impl.h, which the files in src/nodes/instances/ include.

#include <concepts>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/errors/client_exceptions.h"
#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "nodes/detail/qx_data_helpers.h"
#include "nodes/event/event_access.h"
#include "nodes/node_traits.h"
#include "nodes/qx_data.h"

namespace tolva {

// ---- appending polled events --------------------------------------------------

namespace detail {
// Sample types whose events are arrays of records with a time stamp each. The
// record type is asked for first, so that types without one are simply not
// such types.
template <class T>
concept TimestampedRecords = requires { typename SampleTraits<T>::Record; } &&
                             requires(typename SampleTraits<T>::Record const& r) {
                               { r.timestamp } -> std::convertible_to<std::uint64_t>;
                             };
}  // namespace detail

template <class T>
TickType QxData<T>::getTimeStamp(QXEvent const& event, std::size_t index) const {
  if constexpr (detail::TimestampedRecords<T>) {
    // Records lie sizeof(Record) apart, also for types that append them their own way.
    return selectUnionPtr<typename detail::SampleTraits<T>::Record>(event)[index].timestamp;
  } else {
    return 0;
  }
}

template <class T>
void QxData<T>::appendData(QXEvent const& event) {
  if constexpr (detail::OwnAppend<T>) {
    detail::SampleTraits<T>::appendData(*this, event);
  } else if constexpr (!detail::RecordArrays<T>) {
    QxNode::appendData(event);
  } else {
    using Traits = detail::SampleTraits<T>;
    std::string const path = getPath(event);
    checkAppendOrigin(path);
    if constexpr (Traits::untimedCode != 0) {
      if (event.valueType == Traits::untimedCode) {
        checkEventRecords(event, sizeof(typename Traits::Untimed));
        setName(path);
        if (event.count == 0) {
          return;
        }
        Chunk& chunk = getLastDataChunk();
        auto const* values = selectUnionPtr<typename Traits::Untimed>(event);
        reserveInLast(chunk, event.count);
        for (std::uint32_t i = 0; i < event.count; ++i) {
          chunk.data.emplace_back(values[i]);
        }
        last_ = chunk.data.back();
        return;
      }
    }
    // Refuse a count that runs past the data area before anything changes.
    checkEventRecords(event, sizeof(typename Traits::Record));
    setName(path);
    if (Traits::alwaysEquisampled || isEquiSampled()) {
      appendDataEquisampled(event);
      return;
    }
    appendPlain(event);
  }
}

template <class T>
void QxData<T>::appendDataNonEquisampled(QXEvent const& event) {
  if constexpr (!detail::RecordArrays<T>) {
    appendData(event);
  } else {
    checkEventRecords(event, sizeof(typename detail::SampleTraits<T>::Record));
    appendPlain(event);
  }
}

template <class T>
void QxData<T>::reserveInLast(Chunk& chunk, std::size_t count) {
  if (chunk.data.empty() && chunks_.size() > 1) count = std::max(count, getPreviousDataChunk().data.size());
  detail::reserveFor(chunk.data, count);
}

template <class T>
void QxData<T>::appendPlain(QXEvent const& event) {
  if constexpr (detail::RecordArrays<T>) {
    using Record = typename detail::SampleTraits<T>::Record;
    if (event.count == 0) {
      return;
    }
    Chunk& chunk = getLastDataChunk();
    Record const* records = selectUnionPtr<Record>(event);
    reserveInLast(chunk, event.count);
    detail::appendRecords(chunk.data, records, event.count, chunk.roomWrittenBefore());
    chunk.continuousTime.lastTimestamp = detail::timestampOf(chunk.data.back());
    last_ = chunk.data.back();
  }
}

namespace detail {
// Missing timestamps whose storage a node keeps from one event to the next.
inline constexpr std::size_t kKeptMissingTimestamps = 4096;
}  // namespace detail

template <class T>
void QxData<T>::appendDataEquisampled(QXEvent const& event) {
  if constexpr (!detail::RecordArrays<T>) {
    appendData(event);
  } else {
    using Record = typename detail::SampleTraits<T>::Record;
    checkEventRecords(event, sizeof(Record));
    if (event.count == 0) {
      return;
    }
    Chunk& chunk = getLastDataChunk();
    ContinuousTime& ct = chunk.continuousTime;
    if (chunks_.size() > 1 && chunk.data.empty()) {
      // Continuity checking runs on across the chunk boundary.
      ContinuousTime const& previous = getPreviousDataChunk().continuousTime;
      ct.lastTimestamp = previous.lastTimestamp;
      ct.minDelta = previous.minDelta;
      ct.pendingDeviation = previous.pendingDeviation;
    }
    if (!ct.detectHoles && !ct.fillHoles) {
      appendPlain(event);
      return;
    }
    Record const* records = selectUnionPtr<Record>(event);
    // The timestamps are read in the records, where the copy reads them again right after.
    detail::TimestampView const stamps(&records->timestamp, sizeof(Record), event.count);
    // A step back in time splits the event: each run of non-decreasing
    // timestamps is checked and filled as an event of its own, so that no
    // placeholder is merged in beside samples of another run.
    std::vector<TickType>& missing = missingScratch_;
    std::size_t placeholders = 0;
    for (std::size_t begin = 0; begin < stamps.size();) {
      std::size_t const end = detail::runEnd(begin, stamps.size(), [&](std::size_t i) { return stamps[i]; });
      std::size_t count = end - begin;
      bool dropRest = false;
      missing.clear();
      try {
        sampleLossDetector_.missingInRun(stamps.subview(begin, count), ct, missing);
      } catch (detail::InvalidTimeDeltaException const& e) {
        // Keep what came before the invalid gap; drop the rest of the event.
        missing = e.missingTimestamps();
        count = e.index();
        dropRest = true;
      }
      if (missing.size() > detail::kMaxPlaceholdersPerEvent - placeholders) {
        // Beyond the cap the timestamps cannot be trusted: the earliest
        // placeholders stay, the rest are not filled.
        missing.resize(detail::kMaxPlaceholdersPerEvent - placeholders);
        ct.invalidTimestamp = true;
      }
      placeholders += missing.size();
      doAppendDataEquisampled(event, begin, missing, count, chunk);
      if (dropRest) {
        break;
      }
      begin = end;
    }
    if (missing.capacity() > detail::kKeptMissingTimestamps) {
      std::vector<TickType>().swap(missing);  // an event of many holes does not pin its list
    }
    if (!chunk.data.empty()) {
      last_ = chunk.data.back();
    }
    if (ct.throwIfSampleLoss && ct.dataLoss) {
      BOOST_THROW_EXCEPTION(ApiSampleLossException("Sample loss in '" + getPath(event) + "' detected."));
    }
  }
}

template <class T>
void QxData<T>::doAppendDataEquisampled(QXEvent const& event, std::size_t first,
                                        std::vector<TickType> const& missing, std::size_t count, Chunk& chunk) {
  if constexpr (detail::RecordArrays<T>) {
    using Record = typename detail::SampleTraits<T>::Record;
    Record const* records = selectUnionPtr<Record>(event) + first;
    reserveInLast(chunk, count + missing.size());
    if (missing.empty()) {
      detail::appendRecords(chunk.data, records, count, chunk.roomWrittenBefore());
    } else {
      auto cursor = missing.begin();
      for (std::size_t i = 0; i < count; ++i) {
        TickType const ts = records[i].timestamp;
        while (cursor != missing.end() && *cursor < ts) {
          T placeholder{};
          placeholder.timestamp = *cursor;
          chunk.data.push_back(std::move(placeholder));
          ++cursor;
        }
        chunk.data.emplace_back(records[i]);
      }
    }
    if (count > 0) {
      chunk.continuousTime.lastTimestamp = detail::timestampOf(chunk.data.back());
    }
  }
}

}  // namespace tolva

#pragma once

// Member definitions of QxData<T> and QxDataChunk<T>. Included only by the
// files in src/nodes/instances/, each of which specialises the traits of
// node_traits.h for its sample type and then instantiates the template.

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <optional>
#include <span>

#include "base/errors/client_exceptions.h"
#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/utils/clock.h"
#include "nodes/core_node_visitor.h"
#include "nodes/detail/huge_pages.h"
#include "nodes/event/event_access.h"
#include "nodes/node_traits.h"
#include "nodes/qx_data.h"

namespace tolva {

namespace detail {

// Room for `extra` more samples without giving up geometric growth, so that
// many small appends stay linear in the samples appended. Large buffers are
// advised onto huge pages before the samples move in.
template <class V>
void reserveFor(V& values, std::size_t extra) {
  std::size_t const needed = values.size() + extra;
  if (needed <= values.capacity()) {
    return;
  }
  std::size_t const capacity = std::max(needed, 2 * values.capacity());
  if (capacity * sizeof(typename V::value_type) < kHugePageAdviceBytes) {
    values.reserve(capacity);
    return;
  }
  V grown;
  grown.reserve(capacity);
  adviseHugePages(grown.data(), capacity * sizeof(typename V::value_type));
  grown.insert(grown.end(), std::make_move_iterator(values.begin()), std::make_move_iterator(values.end()));
  values.swap(grown);
}

// First sample in [first, last) whose timestamp is not less than t; samples are
// in timestamp order and compared through the signed difference.
template <class It>
It lowerBoundTs(It first, It last, TickType t) {
  return std::partition_point(first, last, [t](auto const& s) { return deltaTimestamp(t, timestampOf(s)) < 0; });
}

// First sample in [first, last) whose timestamp is greater than t.
template <class It>
It upperBoundTs(It first, It last, TickType t) {
  return std::partition_point(first, last, [t](auto const& s) { return deltaTimestamp(t, timestampOf(s)) <= 0; });
}

}  // namespace detail

// ---- QxDataChunk --------------------------------------------------------------

template <class T>
void QxDataChunk<T>::clear() {
  data.clear();
  continuousTime = ContinuousTime{};
  header = std::make_shared<ChunkHeader>();
}

template <class T>
void QxDataChunk<T>::shrink(std::size_t n) {
  if (n <= 20 || data.capacity() <= 2 * n) {
    return;
  }
  TOLVA_LOG(debug) << "Buffer shrinking from " << data.capacity() << " to " << n;
  data.shrink_to_fit();
  if (data.size() < n) {
    data.reserve(n);
  }
}

template <class T>
void QxDataChunk<T>::setNonEditedHeaderFields(std::shared_ptr<ChunkHeader> const& newHeader) {
  std::uint32_t const status = header ? header->status : 0;
  std::uint32_t const color = header ? header->color : 0;
  std::string const name = header ? header->name : std::string();
  // Every chunk keeps a header: none given means a fresh one.
  header = newHeader ? newHeader : std::make_shared<ChunkHeader>();
  if (status & CHUNK_STATUS_COLOR_EDITED) {
    header->color = color;
    header->status |= CHUNK_STATUS_COLOR_EDITED;
  }
  if (status & CHUNK_STATUS_NAME_EDITED) {
    header->name = name;
    header->status |= CHUNK_STATUS_NAME_EDITED;
  }
}

// ---- construction -------------------------------------------------------------

template <class T>
QxData<T>::QxData(bool timestamped) : QxNode(timestamped) {}

template <class T>
QxData<T>::QxData(bool timestamped, T const& value) : QxNode(timestamped) {
  auto chunk = std::make_shared<Chunk>();
  chunk->data.push_back(value);
  chunks_.push_back(std::move(chunk));
}

template <class T>
QxData<T>::QxData(bool timestamped, Chunk const& chunk) : QxNode(timestamped) {
  chunks_.push_back(std::make_shared<Chunk>(chunk));
}

template <class T>
QxData<T>::QxData(QxData const& other)
    : QxNode(other), last_(other.last_), chunks_(other.chunks_), sampleLossDetector_(other.sampleLossDetector_) {}

template <class T>
QxData<T>::~QxData() = default;

template <class T>
void QxData<T>::accept(CoreNodeVisitor& visitor) const {
  // Taking the overload by its exact type avoids overload resolution, which
  // would instantiate the containers of every other sample type.
  void (CoreNodeVisitor::*visit)(QxData<T> const&) = &CoreNodeVisitor::visit;
  (visitor.*visit)(*this);
}

template <class T>
std::shared_ptr<QxNode> QxData<T>::copyEmpty() {
  auto copy = std::make_shared<QxData<T>>(isTimestamped());
  copy->takeSettingsFrom(*this);
  return copy;
}

template <class T>
std::shared_ptr<QxNode> QxData<T>::copyLastDataChunk() {
  auto copy = std::make_shared<QxData<T>>(isTimestamped());
  copy->takeSettingsFrom(*this);
  if (!chunks_.empty()) {
    copy->pushBackChunk(*chunks_.back());
  }
  return copy;
}

template <class T>
std::shared_ptr<QxNode> QxData<T>::copyDataChunksNewerThan(TickType timestamp) {
  std::shared_ptr<QxData<T>> result;
  for (auto it = chunks_.rbegin(); it != chunks_.rend() && (*it)->header->createdTimestamp > timestamp; ++it) {
    if (!result) {
      result = std::make_shared<QxData<T>>(isTimestamped(), **it);
    } else {
      result->pushBackChunk(**it);
    }
    result->takeSettingsFrom(*this);
  }
  if (!result) {
    return std::make_shared<QxNodeNone>(false);
  }
  result->chunks_.reverse();
  return result;
}

// ---- plain queries ------------------------------------------------------------

template <class T>
bool QxData<T>::empty() const {
  return chunks_.empty();
}

template <class T>
bool QxData<T>::emptyChunks() const {
  return std::all_of(chunks_.begin(), chunks_.end(), [](ChunkPtr const& c) { return c->data.empty(); });
}

template <class T>
double QxData<T>::toDouble() const {
  if (chunks_.empty() || chunks_.back()->data.empty()) {
    return detail::SampleTraits<T>::toDouble(last_);
  }
  return detail::SampleTraits<T>::toDouble(chunks_.back()->data.back());
}

template <class T>
std::size_t QxData<T>::size() const {
  return chunks_.size();
}

template <class T>
typename QxData<T>::Chunk& QxData<T>::getLastDataChunk() {
  if (chunks_.empty()) {
    throwLastDataChunkNotFound();
  }
  return *chunks_.back();
}

template <class T>
typename QxData<T>::Chunk const& QxData<T>::getLastDataChunk() const {
  if (chunks_.empty()) {
    throwLastDataChunkNotFound();
  }
  return *chunks_.back();
}

template <class T>
typename QxData<T>::ChunkPtr& QxData<T>::getLastDataChunkPtr() {
  if (chunks_.empty()) {
    throwLastDataChunkNotFound();
  }
  return chunks_.back();
}

template <class T>
typename QxData<T>::ChunkPtr QxData<T>::back() const {
  if (chunks_.empty()) {
    throwLastDataChunkNotFound();
  }
  return chunks_.back();
}

template <class T>
typename QxData<T>::Chunk const& QxData<T>::getPreviousDataChunk() const {
  if (chunks_.size() < 2) {
    BOOST_THROW_EXCEPTION(QXAPIException("Accessing previous data chunk without one."));
  }
  return **std::prev(chunks_.end(), 2);
}

template <class T>
bool QxData<T>::dataLoss() const {
  return getLastDataChunk().continuousTime.dataLoss;
}

template <class T>
T const& QxData<T>::getLast() const {
  if (chunks_.empty() || chunks_.back()->data.empty()) {
    return last_;
  }
  return chunks_.back()->data.back();
}

template <class T>
bool QxData<T>::hasNans() const {
  if constexpr (requires(QxData<T> const& node) { detail::SampleTraits<T>::hasNans(node); }) {
    return detail::SampleTraits<T>::hasNans(*this);
  } else {
    return false;
  }
}

template <class T>
void QxData<T>::postprocess() {}

// ---- chunk list ---------------------------------------------------------------

template <class T>
ContinuousTime QxData<T>::settingsTemplate() const {
  ContinuousTime settings;
  if (!chunks_.empty()) {
    cloneSettings(chunks_.back()->continuousTime, settings);
  }
  return settings;
}

template <class T>
void QxData<T>::resize(std::size_t count) {
  ContinuousTime const settings = settingsTemplate();
  while (chunks_.size() < count) {
    auto chunk = std::make_shared<Chunk>();
    cloneSettings(settings, chunk->continuousTime);
    chunks_.push_back(std::move(chunk));
  }
  while (chunks_.size() > count) {
    chunks_.pop_front();
  }
}

template <class T>
void QxData<T>::growBy(std::size_t count) {
  ContinuousTime const settings = settingsTemplate();
  for (std::size_t i = 0; i < count; ++i) {
    auto chunk = std::make_shared<Chunk>();
    cloneSettings(settings, chunk->continuousTime);
    chunks_.push_back(std::move(chunk));
  }
}

template <class T>
bool QxData<T>::alignFront(std::uint64_t& timestamp) {
  if constexpr (requires(QxData<T>& node, std::uint64_t& t) { detail::SampleTraits<T>::alignFront(node, t); }) {
    return detail::SampleTraits<T>::alignFront(*this, timestamp);
  } else {
    return true;
  }
}

template <class T>
void QxData<T>::throwIfSampleLoss(bool on) {
  for (auto& chunk : chunks_) chunk->continuousTime.throwIfSampleLoss = on;
}

template <class T>
void QxData<T>::detectHoles(bool on) {
  for (auto& chunk : chunks_) chunk->continuousTime.detectHoles = on;
}

template <class T>
void QxData<T>::fillHoles(bool on) {
  for (auto& chunk : chunks_) chunk->continuousTime.fillHoles = on;
}

template <class T>
TickType QxData<T>::getTimeStampDelta() const {
  return getLastDataChunk().continuousTime.minDelta;
}

template <class T>
std::shared_ptr<ChunkHeader> QxData<T>::getChunkHeader(std::size_t index) const {
  if (index >= chunks_.size()) {
    BOOST_THROW_EXCEPTION(QXAPIException("Chunk index " + std::to_string(index) + " is out of range."));
  }
  return (*std::next(chunks_.begin(), static_cast<std::ptrdiff_t>(index)))->header;
}

template <class T>
std::shared_ptr<ChunkHeader> QxData<T>::getLastChunkHeader() const {
  return getLastDataChunk().header;
}

template <class T>
void QxData<T>::setLastChunkHeader(std::shared_ptr<ChunkHeader> const& header) {
  // Readers take a chunk's header for granted.
  if (!header) {
    BOOST_THROW_EXCEPTION(QXAPIException("A data chunk needs a header; none was given."));
  }
  getLastDataChunk().header = header;
}

template <class T>
void QxData<T>::setLastContinuousTime(ContinuousTime const& continuousTime) {
  getLastDataChunk().continuousTime = continuousTime;
}

template <class T>
void QxData<T>::markDataLoss() {
  getLastDataChunk().continuousTime.dataLoss = true;
}

template <class T>
void QxData<T>::updateTimeStamp(TickType timestamp) {
  if constexpr (requires(QxData<T>& node, TickType t) { detail::SampleTraits<T>::updateTimeStamp(node, t); }) {
    detail::SampleTraits<T>::updateTimeStamp(*this, timestamp);
    return;
  }
  Chunk& chunk = getLastDataChunk();
  if constexpr (detail::TimedSample<T>) {
    if (!chunk.data.empty()) {
      detail::setTimestampOf(chunk.data.back(), timestamp);
    }
    chunk.header->changedTimestamp = timestamp;
  }
  chunk.continuousTime.lastTimestamp = timestamp;
}

template <class T>
void QxData<T>::setNodeLastTimeStamp(TickType timestamp) {
  getLastDataChunk().continuousTime.lastTimestamp = timestamp;
}

template <class T>
TickType QxData<T>::getLatestTimeStamp() const {
  return getLastDataChunk().continuousTime.lastTimestamp;
}

template <class T>
void QxData<T>::pushBackChunk(Chunk const& chunk) {
  chunks_.push_back(std::make_shared<Chunk>(chunk));
}

template <class T>
void QxData<T>::pushBackChunk(ChunkPtr chunk) {
  chunks_.push_back(std::move(chunk));
}

template <class T>
void QxData<T>::pushBackChunk(T const& value) {
  getLastDataChunk().data.push_back(value);
}

template <class T>
void QxData<T>::appendNodeData(std::vector<T>& samples) {
  if (samples.empty()) {
    TOLVA_LOG(error) << "Received empty data for path " << getName();
    return;
  }
  Chunk& chunk = getLastDataChunk();
  if constexpr (detail::TimedSample<T>) {
    chunk.continuousTime.lastTimestamp = detail::timestampOf(samples.back());
  }
  detail::reserveFor(chunk.data, samples.size());
  chunk.data.insert(chunk.data.end(), samples.begin(), samples.end());
  last_ = chunk.data.back();
}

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
        detail::reserveFor(chunk.data, event.count);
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
void QxData<T>::appendPlain(QXEvent const& event) {
  if constexpr (detail::RecordArrays<T>) {
    using Record = typename detail::SampleTraits<T>::Record;
    if (event.count == 0) {
      return;
    }
    Chunk& chunk = getLastDataChunk();
    Record const* records = selectUnionPtr<Record>(event);
    detail::reserveFor(chunk.data, event.count);
    for (std::uint32_t i = 0; i < event.count; ++i) {
      chunk.data.emplace_back(records[i]);
    }
    chunk.continuousTime.lastTimestamp = detail::timestampOf(chunk.data.back());
    last_ = chunk.data.back();
  }
}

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
    std::vector<TickType> timestamps(event.count);
    for (std::uint32_t i = 0; i < event.count; ++i) {
      timestamps[i] = records[i].timestamp;
    }
    // A step back in time splits the event: each run of non-decreasing
    // timestamps is checked and filled as an event of its own, so that no
    // placeholder is merged in beside samples of another run.
    std::size_t placeholders = 0;
    for (std::size_t begin = 0; begin < timestamps.size();) {
      std::size_t const end = detail::runEnd(begin, timestamps.size(), [&](std::size_t i) { return timestamps[i]; });
      std::span<TickType const> const run(timestamps.data() + begin, end - begin);
      std::vector<TickType> missing;
      std::size_t count = run.size();
      bool dropRest = false;
      try {
        missing = sampleLossDetector_.missingTimestamps(run, ct);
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
    detail::reserveFor(chunk.data, count + missing.size());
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
    if (count > 0) {
      chunk.continuousTime.lastTimestamp = detail::timestampOf(chunk.data.back());
    }
  }
}

// ---- ring, copy and transfer --------------------------------------------------

template <class T>
std::shared_ptr<QxData<T>> QxData<T>::sameTypeTarget(std::shared_ptr<QxNode> const& target) const {
  auto typed = std::dynamic_pointer_cast<QxData<T>>(target);
  if (!typed) {
    BOOST_THROW_EXCEPTION(QXAPIException("Nodes of different types cannot be transferred."));
  }
  return typed;
}

template <class T>
QxData<T> const& QxData<T>::sameTypeSource(QxNode const* source) const {
  auto const* typed = dynamic_cast<QxData<T> const*>(source);
  if (!typed) {
    BOOST_THROW_EXCEPTION(QXAPIException("Nodes of different types cannot be transferred."));
  }
  return *typed;
}

template <class T>
void QxData<T>::shiftBuffer() {
  if (chunks_.empty()) {
    throwLastDataChunkNotFound();
  }
  ChunkPtr chunk = chunks_.front();
  chunks_.pop_front();
  chunk->clear();
  if (chunks_.empty()) {
    // The ring had a single chunk: it stays, emptied, and the caller learns
    // that there was no other chunk to rotate to.
    chunks_.push_back(std::move(chunk));
    throwLastDataChunkNotFound();
  }
  Chunk const& last = *chunks_.back();
  chunk->shrink(last.data.size());
  cloneSettings(last.continuousTime, chunk->continuousTime);
  chunks_.push_back(std::move(chunk));
}

template <class T>
void QxData<T>::clearLastBuffer() {
  Chunk& chunk = getLastDataChunk();
  ContinuousTime const kept = chunk.continuousTime;
  std::size_t const held = chunk.data.size();
  if (held > 0) {
    last_ = chunk.data.back();
  }
  chunk.clear();
  chunk.shrink(2 * held);
  cloneSettings(kept, chunk.continuousTime);
}

template <class T>
void QxData<T>::clearSampleLostDetector() {
  sampleLossDetector_.clearLastTimestamp();
}

template <class T>
StreamPosition QxData<T>::streamPosition() const {
  StreamPosition position;
  if constexpr (detail::RecordArrays<T>) {
    position.lastTimestamp = sampleLossDetector_.lastTimestamp();
    if (chunks_.empty()) {
      return position;
    }
    // An empty last chunk continues the stream of the one before it.
    Chunk const& chunk = chunks_.back()->data.empty() && chunks_.size() > 1 ? getPreviousDataChunk() : *chunks_.back();
    position.minDelta = chunk.continuousTime.minDelta;
    position.pendingDeviation = chunk.continuousTime.pendingDeviation;
    if (!chunk.data.empty()) {
      // Also kept while detection is off, when the detector sees nothing.
      position.lastTimestamp = chunk.continuousTime.lastTimestamp;
    }
  }
  return position;
}

template <class T>
void QxData<T>::continueStream(StreamPosition const& position) {
  if constexpr (detail::RecordArrays<T>) {
    if (position.lastTimestamp) {
      sampleLossDetector_.continueFrom(*position.lastTimestamp);
    } else {
      sampleLossDetector_.clearLastTimestamp();
    }
    if (chunks_.empty()) {
      return;
    }
    Chunk& chunk = *chunks_.back();
    chunk.continuousTime.minDelta = position.minDelta;
    chunk.continuousTime.pendingDeviation = position.pendingDeviation;
    if (position.lastTimestamp && chunk.data.empty()) {
      chunk.continuousTime.lastTimestamp = *position.lastTimestamp;
    }
  }
}

template <class T>
void QxData<T>::copyTo(std::shared_ptr<QxNode> target, std::size_t count) const {
  if (count != chunks_.size()) {
    BOOST_THROW_EXCEPTION(QXAPIException("Not enough or too many chunks available to copy."));
  }
  auto typed = sameTypeTarget(target);
  typed->setChunked(isChunked());
  typed->setEquiSampled(isEquiSampled());
  // Counted, not walked to the end: copied into itself, the list grows while
  // it is read.
  auto chunk = chunks_.begin();
  for (std::size_t i = 0; i < count; ++i, ++chunk) {
    typed->pushBackChunk(**chunk);
  }
}

template <class T>
void QxData<T>::copySelectedTo(std::shared_ptr<QxNode> target, std::size_t count) const {
  if (count != chunks_.size()) {
    BOOST_THROW_EXCEPTION(QXAPIException("Not enough or too many chunks available to copy."));
  }
  auto typed = sameTypeTarget(target);
  typed->setChunked(isChunked());
  typed->setEquiSampled(isEquiSampled());
  auto chunk = chunks_.begin();
  for (std::size_t i = 0; i < count; ++i, ++chunk) {
    if ((*chunk)->header && ((*chunk)->header->status & CHUNK_STATUS_SELECTED)) {
      typed->pushBackChunk(**chunk);
    }
  }
}

template <class T>
void QxData<T>::transfer(std::shared_ptr<QxNode> target, std::size_t count) {
  auto typed = sameTypeTarget(target);
  std::size_t moved = 0;
  while (moved < count && !chunks_.empty()) {
    typed->chunks_.push_back(std::move(chunks_.front()));
    chunks_.pop_front();
    ++moved;
  }
  typed->last_ = last_;
  if (moved < count) {
    BOOST_THROW_EXCEPTION(QXAPIException("Not enough chunks available to transfer."));
  }
}

template <class T>
void QxData<T>::takeChunkOff(std::shared_ptr<QxData<T>> const& target, std::size_t count, std::size_t& moved) {
  while (moved < count && !chunks_.empty()) {
    ChunkPtr chunk = std::move(chunks_.front());
    chunks_.pop_front();
    chunk->clear();
    if (!target->chunks_.empty()) {
      cloneSettings(target->chunks_.back()->continuousTime, chunk->continuousTime);
    }
    target->chunks_.push_back(std::move(chunk));
    ++moved;
  }
}

template <class T>
void QxData<T>::transferRecycle(std::shared_ptr<QxNode> target, std::size_t count) {
  auto typed = sameTypeTarget(target);
  std::size_t moved = 0;
  takeChunkOff(typed, count, moved);
  typed->growBy(count - moved);
}

template <class T>
void QxData<T>::transferAndClear(std::shared_ptr<QxNode> target, std::size_t count) {
  auto typed = sameTypeTarget(target);
  std::size_t moved = 0;
  takeChunkOff(typed, count, moved);
  if (moved < count) {
    BOOST_THROW_EXCEPTION(QXAPIException("Not enough chunks available to transfer."));
  }
}

template <class T>
void QxData<T>::moveFirstChunkData(std::shared_ptr<QxNode> target) {
  auto typed = std::dynamic_pointer_cast<QxData<T>>(target);
  if (!typed || chunks_.empty() || typed->chunks_.empty()) {
    return;
  }
  Chunk& source = *chunks_.front();
  Chunk& destination = *typed->chunks_.back();
  source.data.swap(destination.data);
  destination.continuousTime = source.continuousTime;
  destination.setNonEditedHeaderFields(source.header);
  chunks_.pop_front();
}

template <class T>
void QxData<T>::removeEmptyChunks() {
  chunks_.remove_if([](ChunkPtr const& c) { return c->data.empty(); });
}

template <class T>
void QxData<T>::removeUnfinishedChunks() {
  if (!chunks_.empty() && !(chunks_.back()->header && isFinished(*chunks_.back()->header))) {
    chunks_.pop_back();
  }
}

template <class T>
bool QxData<T>::removeChunk(TickType createdTimestamp) {
  auto found = std::find_if(chunks_.begin(), chunks_.end(), [&](ChunkPtr const& c) {
    return c->header && c->header->createdTimestamp == createdTimestamp;
  });
  if (found == chunks_.end()) {
    return false;
  }
  ChunkPtr const chunk = *found;
  bool const wasLast = chunk == chunks_.back();
  chunks_.remove(chunk);
  return wasLast;
}

template <class T>
bool QxData<T>::findChunkByCreatedTS(TickType createdTimestamp, iterator& position) {
  position = std::find_if(chunks_.begin(), chunks_.end(), [&](ChunkPtr const& c) {
    return c->header && c->header->createdTimestamp == createdTimestamp;
  });
  return position != chunks_.end();
}

template <class T>
std::unique_ptr<QxData<T>> QxData<T>::transferAllDataChunks() {
  ChunkList taken;
  taken.swap(chunks_);
  auto result = std::make_unique<QxData<T>>(*this);
  result->chunks_.swap(taken);
  return result;
}

// ---- making and splitting chunks ------------------------------------------------

template <class T>
typename QxData<T>::ChunkPtr QxData<T>::makeNodeAddEmptyChunk(ContinuousTime const& continuity,
                                                              std::vector<std::shared_ptr<QxNode>>& output) {
  auto node = std::make_shared<QxData<T>>(isTimestamped());
  node->setTimeBase(getTimeBase());
  node->last_ = last_;
  auto chunk = std::make_shared<Chunk>();
  chunk->continuousTime = continuity;
  node->chunks_.push_back(chunk);
  output.push_back(std::move(node));
  return chunk;
}

template <class T>
void QxData<T>::makeNodeAddChunk(typename std::vector<T>::const_iterator first,
                                 typename std::vector<T>::const_iterator last, ContinuousTime const& continuity,
                                 std::vector<std::shared_ptr<QxNode>>& output) {
  ChunkPtr chunk = makeNodeAddEmptyChunk(continuity, output);
  chunk->data.assign(first, last);
}

template <class T>
void QxData<T>::splitNonTimestampNode(std::vector<std::shared_ptr<QxNode>>& output,
                                      StreamingTransitions const& transitions) {
  std::size_t const pieces = (transitions.size() + 1) / 2;
  if (pieces == 0 || chunks_.empty()) {
    return;
  }
  for (std::size_t i = 0; i < pieces; ++i) {
    auto node = std::make_shared<QxData<T>>(isTimestamped());
    node->pushBackChunk(*chunks_.front());
    node->last_ = last_;
    output.push_back(std::move(node));
  }
}

template <class T>
void QxData<T>::split(std::vector<std::shared_ptr<QxNode>>& output, StreamingTransitions const& transitions,
                      std::string const& device) {
  if constexpr (!detail::TimedSample<T>) {
    splitNonTimestampNode(output, transitions);
  } else {
    if (chunks_.empty() || transitions.empty()) {
      BOOST_THROW_EXCEPTION(QXAPIException("No chunk available to split."));
    }
    Chunk const& chunk = *chunks_.front();
    std::vector<T> const& data = chunk.data;
    if (!isTimestamped()) {
      if (!transitions.back().excludesUntimed) {
        makeNodeAddChunk(data.begin(), data.end(), chunk.continuousTime, output);
      }
      return;
    }
    auto segmentStart = data.begin();
    auto search = data.begin();
    for (auto const& transition : transitions) {
      search = detail::lowerBoundTs(search, data.end(), transition.timestampForDevice(device));
      if (transition.startsSegment) {
        segmentStart = search;
      } else {
        makeNodeAddChunk(segmentStart, search, chunk.continuousTime, output);
      }
    }
    if (transitions.back().startsSegment) {
      makeNodeAddChunk(segmentStart, data.end(), chunk.continuousTime, output);
    }
  }
}

template <class T>
bool QxData<T>::makeDataChunk(QxNode const* source, TickType start, TickType end, TickType trigger, bool widen) {
  if constexpr (!detail::TimedSample<T> || !detail::GridTraits<T>::supported) {
    return false;
  } else {
    QxData<T> const& src = sameTypeSource(source);
    auto chunk = std::make_shared<Chunk>();
    chunk->continuousTime.trigger = trigger;
    chunks_.push_back(chunk);
    for (auto const& sourceChunk : src.chunks_) {
      std::vector<T> const& data = sourceChunk->data;
      auto a = detail::lowerBoundTs(data.begin(), data.end(), start);
      auto b = detail::lowerBoundTs(a, data.end(), end);
      if (widen) {
        if (a != data.begin() && a != data.end()) --a;
        if (b != data.begin() && b != data.end()) ++b;
      }
      chunk->data.reserve(chunk->data.size() + static_cast<std::size_t>(std::distance(a, b)));
      chunk->data.insert(chunk->data.end(), a, b);
    }
    return true;
  }
}

template <class T>
bool QxData<T>::appendToDataChunk(QxNode const* source, TickType start, TickType end, TickType trigger, bool widen) {
  if constexpr (!detail::TimedSample<T> || !detail::GridTraits<T>::supported) {
    return false;
  } else {
    QxData<T> const& src = sameTypeSource(source);
    if (!chunks_.empty() && !chunks_.back()->data.empty() &&
        detail::timestampOf(chunks_.back()->data.back()) >= start) {
      Chunk& chunk = *chunks_.back();
      TickType const lastTs = detail::timestampOf(chunk.data.back());
      for (auto const& sourceChunk : src.chunks_) {
        std::vector<T> const& data = sourceChunk->data;
        auto a = detail::upperBoundTs(data.begin(), data.end(), lastTs);
        auto b = detail::lowerBoundTs(a, data.end(), end);
        if (widen && b != data.begin() && b != data.end()) ++b;
        detail::reserveFor(chunk.data, static_cast<std::size_t>(std::distance(a, b)));
        chunk.data.insert(chunk.data.end(), a, b);
      }
      return false;
    }
    return makeDataChunk(source, start, end, trigger, widen);
  }
}

template <class T>
bool QxData<T>::makeDataChunkResampled(QxNode const* source, ChunkMetaData& metaData, TickType t0, TickType dt,
                                       TickType trigger, std::size_t columns, GridMode mode, GridOperation operation,
                                       bool forceNewChunk, std::size_t row, std::size_t rows, GridDirection direction) {
  using G = detail::GridTraits<T>;
  if constexpr (!detail::TimedSample<T> || !G::supported) {
    return false;
  } else {
    QxData<T> const& src = sameTypeSource(source);
    if (dt == 0) {
      return false;  // no grid to place anything on
    }
    std::size_t const cells = rows * columns;
    bool const newChunk = chunks_.empty() || forceNewChunk || metaData.cellCounts.size() != cells;
    if (newChunk) {
      chunks_.push_back(std::make_shared<Chunk>());
      metaData.cellCounts.clear();
      metaData.rowValues.clear();
      metaData.maxCount = 0;
    }
    metaData.cellCounts.resize(cells, 0);
    metaData.rowValues.resize(rows, 0);
    Chunk& chunk = *chunks_.back();
    chunk.data.resize(cells);
    chunk.continuousTime.trigger = trigger;
    if (row >= rows || columns == 0) {
      return newChunk;
    }

    bool const reversed =
        direction == GridDirection::reverse || (direction == GridDirection::bidirectional && row % 2 == 1);
    auto cellOf = [&](std::size_t i) { return row * columns + (reversed ? columns - 1 - i : i); };
    auto write = [&](std::size_t i, T const& x) {
      std::size_t const c = cellOf(i);
      G::write(chunk.data[c], x, metaData.cellCounts[c], operation);
      std::uint32_t const count = ++metaData.cellCounts[c];
      metaData.maxCount = std::max(metaData.maxCount, count);
    };
    auto gridTime = [&](std::size_t i) { return t0 + static_cast<TickType>(i) * dt; };

    // A source without any chunk is refused here, after the grid chunk has
    // been prepared: there is nothing to take a spacing from.
    bool const fast = src.getTimeStampDelta() == dt && (src.getLatestTimeStamp() - t0) % dt == 0;
    if (fast) {
      TOLVA_LOG(status) << "Ultra fast grid assignment possible";
      TickType const end = t0 + static_cast<TickType>(columns) * dt;
      std::size_t i = 0;
      for (auto const& sourceChunk : src.chunks_) {
        std::vector<T> const& data = sourceChunk->data;
        // A later chunk is searched from the grid point reached so far: its
        // records before that point have no cell left.
        auto a = detail::lowerBoundTs(data.begin(), data.end(), gridTime(i));
        auto b = detail::lowerBoundTs(a, data.end(), end);
        for (auto it = a; it != b; ++it) {
          while (i < columns && gridTime(i) < detail::timestampOf(*it)) ++i;
          if (i >= columns) break;
          write(i, *it);
          ++i;
        }
      }
      return newChunk;
    }

    TickType const h = dt / 2;
    TickType const lo = t0 < h ? t0 : t0 - h;
    TickType const hi = lo + static_cast<TickType>(columns) * dt;
    std::size_t i = 0;
    T const* earlier = nullptr;  // most recent sample at or before the grid time
    TickType smallestGap = 0;
    bool gapRecorded = false;
    // One scratch element for the whole call: meanStart overwrites it, and
    // element types that own buffers are not built anew for every grid point.
    T mean{};
    for (auto const& sourceChunk : src.chunks_) {
      if (i >= columns) break;
      std::vector<T> const& data = sourceChunk->data;
      if (data.empty()) continue;
      auto const first = data.begin();
      auto const last = data.end();
      auto a = detail::lowerBoundTs(first, last, lo);
      auto b = detail::lowerBoundTs(a, last, hi);
      if (a != first && a != last) --a;
      if (b != first && b != last) ++b;
      auto scan = a;
      while (i < columns) {
        TickType const V = gridTime(i);
        TickType const meanFrom = V < h ? 0 : V - h;
        std::size_t meanCount = 0;
        std::size_t walked = 0;
        auto it = scan;
        for (; it != b && detail::timestampOf(*it) <= V; ++it) {
          ++walked;
          earlier = &*it;
          if (walked >= 4 && detail::timestampOf(*it) >= meanFrom) {
            if (meanCount == 0) {
              G::meanStart(mean, *it);
            } else {
              G::meanAdd(mean, *it, meanCount);
            }
            ++meanCount;
          }
        }
        auto laterIt = it;
        if (it != b) {
          scan = it;
        } else if (a == b && b == first && earlier) {
          // The whole chunk lies after the window: its first sample closes the gap.
          laterIt = first;
          meanCount = 0;
        } else {
          if (b == last && !earlier) {
            earlier = &data.back();
          }
          break;  // this column continues in the next chunk
        }
        T const& later = *laterIt;
        if (earlier && detail::timestampOf(*earlier) <= V) {
          TickType const gap = detail::timestampOf(later) - detail::timestampOf(*earlier);
          if (gapRecorded && gap >= 2 * smallestGap) {
            if constexpr (G::marksHoles) {
              chunk.data[cellOf(i)] = G::holeValue(V);
            }
          } else {
            if (meanCount > 0) {
              TickType const meanTo = V + h;
              for (auto e = laterIt; e != b && detail::timestampOf(*e) < meanTo; ++e) {
                G::meanAdd(mean, *e, meanCount);
                ++meanCount;
              }
              write(i, G::meanResult(mean, *earlier, later, V, gap));
            } else {
              write(i, G::pick(*earlier, later, V, gap, mode == GridMode::linear));
            }
            smallestGap = gapRecorded ? std::min(smallestGap, gap) : gap;
            gapRecorded = true;
          }
        }
        ++i;
      }
    }
    return newChunk;
  }
}

}  // namespace tolva

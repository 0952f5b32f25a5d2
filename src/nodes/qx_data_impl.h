#pragma once

// Member definitions of QxData<T> and QxDataChunk<T>. Included only by the
// files in src/nodes/instances/, each of which specialises the traits of
// node_traits.h for its sample type and then instantiates the template. This
// file holds the chunk, construction, plain queries and the chunk list; the
// other members are in the files included at its end.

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
#include "nodes/detail/qx_data_helpers.h"
#include "nodes/event/event_access.h"
#include "nodes/node_traits.h"
#include "nodes/qx_data.h"

namespace tolva {

// ---- QxDataChunk --------------------------------------------------------------

template <class T>
void QxDataChunk<T>::clear() {
  // The count holds for one block of storage. If the vector has reallocated or been swapped since
  // the last clear, its pointer differs and the count starts again from zero.
  if (data.data() != writtenStorage_) {
    writtenStorage_ = data.data();
    writtenBefore_ = 0;
  }
  // The maximum is kept because a shorter refill does not undo earlier writes: 1000 samples,
  // clear, 300 samples, clear leaves 1000, as long as the storage stays the same.
  writtenBefore_ = std::max(writtenBefore_, data.size());
  data.clear();
  // This resets the detect, fill and throw switches along with the timestamps, so a caller that
  // recycles the chunk must copy the settings back in to keep them.
  continuousTime = ContinuousTime{};
  header = std::make_shared<ChunkHeader>();
}

template <class T>
void QxDataChunk<T>::shrink(std::size_t n) {
  // With n = 100, a capacity of 200 is left alone, while 250 is cut. The gap between n and twice n
  // avoids reallocating for small differences.
  if (n <= 20 || data.capacity() <= 2 * n) {
    return;
  }
  TOLVA_LOG(debug) << "Buffer shrinking from " << data.capacity() << " to " << n;
  data.shrink_to_fit();
  // Fitting may leave less room than n, for example 30 samples when n is 100, so the room for n is
  // taken again here.
  if (data.size() < n) {
    data.reserve(n);
  }
}

template <class T>
void QxDataChunk<T>::setNonEditedHeaderFields(std::shared_ptr<ChunkHeader> const& newHeader) {
  // The edited fields are read before the header pointer is replaced, since the old header may be
  // gone afterwards.
  std::uint32_t const status = header ? header->status : 0;
  std::uint32_t const color = header ? header->color : 0;
  std::string const name = header ? header->name : std::string();
  // Every chunk keeps a header: none given means a fresh one.
  header = newHeader ? newHeader : std::make_shared<ChunkHeader>();
  // The kept colour is written into the header object the caller passed, so its other holders see
  // it too. Setting the edited bit again lets the colour survive the next replacement as well; the
  // name below follows the same rule.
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

// Samples appended to a shared chunk through one container show up in the other. The reserved
// room, recent fill counts, grid storage and scratch list are not taken over and start at their
// defaults.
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

// The copy has no chunks and a default last value, so one must be pushed before anything is
// appended to it.
template <class T>
std::shared_ptr<QxNode> QxData<T>::copyEmpty() {
  auto copy = std::make_shared<QxData<T>>(isTimestamped());
  copy->takeSettingsFrom(*this);
  return copy;
}

// The chunk is copied deeply, so later appends here do not reach the copy. A node without chunks
// gives a node without chunks, and the last value is not carried over.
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
  // The walk goes from newest to oldest and stops at the first chunk that is not newer, without
  // looking further back. With creation times 10, 20, 30 and a timestamp of 15, it takes 30, then
  // 20.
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
  // Chunks were collected newest first; the list must run oldest first again.
  std::reverse(result->chunks_.begin(), result->chunks_.end());
  return result;
}

template <class T>
std::shared_ptr<QxNode> QxData<T>::shareDataChunksNewerThan(TickType timestamp) {
  // Walked from the back. The chunks lie far apart (their samples are between
  // them), so each step would wait first for the chunk's header pointer and
  // then for the header: the header pointers of the chunks a few steps further
  // and the headers of those half-way there are asked for ahead, so that
  // their loads overlap.
  constexpr std::ptrdiff_t kAhead = 8;
  auto const begin = chunks_.begin();
  auto const size = static_cast<std::ptrdiff_t>(chunks_.size());
  auto first = chunks_.end();
  // The minimum keeps both iterators inside short lists. With 20 chunks they start at 4 and 12, so
  // a header pointer is requested eight steps before the header behind it is; with 5 chunks both
  // start at the beginning and nothing is prefetched.
  auto pointerAhead = first - std::min(size, 2 * kAhead);
  auto headerAhead = first - std::min(size, kAhead);
  while (first != begin) {
    if (pointerAhead != begin) {
      --pointerAhead;
      __builtin_prefetch(&(*pointerAhead)->header);
    }
    if (headerAhead != begin) {
      --headerAhead;
      __builtin_prefetch((*headerAhead)->header.get());
    }
    auto const previous = std::prev(first);
    if ((*previous)->header->createdTimestamp <= timestamp) {
      break;
    }
    // Moves only past chunks that are newer, so on exit this marks the oldest chunk to share, or
    // the end if there is none.
    first = previous;
  }
  if (first == chunks_.end()) {
    return std::make_shared<QxNodeNone>(false);
  }
  auto result = std::make_shared<QxData<T>>(isTimestamped());
  result->takeSettingsFrom(*this);
  result->chunks_.assign(first, std::prev(chunks_.end()));
  // The last chunk is copied rather than shared because appends still write to it; the result
  // would otherwise change under its reader. If it is the sole match, the range assigned above is
  // empty.
  result->pushBackChunk(*chunks_.back());
  return result;
}

// ---- plain queries ------------------------------------------------------------

template <class T>
bool QxData<T>::empty() const {
  return chunks_.empty();
}

// Also true for a node with no chunks at all.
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

// Returns the list's own slot, so assigning to the result replaces the chunk in the node; back()
// hands out a separate owner instead.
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
  return *chunks_[chunks_.size() - 2];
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

// Types whose traits define no such check answer false without their samples being looked at.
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
  // Chunks are dropped from the front, so the newest data survives: resizing A, B, C to 2 leaves
  // B, C. Resizing to 0 also loses the switches, and chunks added later start from default
  // settings.
  while (chunks_.size() > count) {
    chunks_.pop_front();
  }
}

// Existing chunks all stay, and the last of the new empty ones becomes the target of later
// appends.
template <class T>
void QxData<T>::growBy(std::size_t count) {
  ContinuousTime const settings = settingsTemplate();
  for (std::size_t i = 0; i < count; ++i) {
    auto chunk = std::make_shared<Chunk>();
    cloneSettings(settings, chunk->continuousTime);
    chunks_.push_back(std::move(chunk));
  }
}

// Without a rule in the traits the timestamp is left unchanged and the answer is true.
template <class T>
bool QxData<T>::alignFront(std::uint64_t& timestamp) {
  if constexpr (requires(QxData<T>& node, std::uint64_t& t) { detail::SampleTraits<T>::alignFront(node, t); }) {
    return detail::SampleTraits<T>::alignFront(*this, timestamp);
  } else {
    return true;
  }
}

// Sets the chunks present now; on a node without chunks the call leaves no trace. The switch has
// no effect alone, because appendDataEquisampled returns before the loss check unless detecting or
// filling is on.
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
  return chunks_[index]->header;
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

// Replaces the whole record, switches included, not just the timestamps.
template <class T>
void QxData<T>::setLastContinuousTime(ContinuousTime const& continuousTime) {
  getLastDataChunk().continuousTime = continuousTime;
}

// The flag marks the last chunk alone; appendDataEquisampled does not carry it over when it
// continues into a new chunk.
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
  // For timed samples the newest sample and the header's change time move together with the
  // continuity record; an empty chunk still gets the latter two. Untimed types change just the
  // record.
  if constexpr (detail::TimedSample<T>) {
    if (!chunk.data.empty()) {
      detail::setTimestampOf(chunk.data.back(), timestamp);
    }
    chunk.header->changedTimestamp = timestamp;
  }
  chunk.continuousTime.lastTimestamp = timestamp;
}

// Unlike updateTimeStamp, this leaves the samples and the header as they are.
template <class T>
void QxData<T>::setNodeLastTimeStamp(TickType timestamp) {
  getLastDataChunk().continuousTime.lastTimestamp = timestamp;
}

// Read from the continuity record, not from the samples, so it can answer for an empty last chunk.
template <class T>
TickType QxData<T>::getLatestTimeStamp() const {
  return getLastDataChunk().continuousTime.lastTimestamp;
}

template <class T>
std::optional<TickType> QxData<T>::getOldestTimeStamp() const {
  if constexpr (detail::TimedSample<T>) {
    // Empty chunks at the front are skipped. Relies on chunks and samples being in oldest-first
    // order, as no timestamps are compared.
    for (ChunkPtr const& chunk : chunks_) {
      if (!chunk->data.empty()) return detail::timestampOf(chunk->data.front());
    }
  }
  return std::nullopt;
}

template <class T>
void QxData<T>::pushBackChunk(Chunk const& chunk) {
  chunks_.push_back(std::make_shared<Chunk>(chunk));
}

// Shares the given chunk instead of copying it. The pointer must not be null, since the other
// methods dereference list entries unchecked.
template <class T>
void QxData<T>::pushBackChunk(ChunkPtr chunk) {
  chunks_.push_back(std::move(chunk));
}

// Leaves the last value and the continuity record untouched, unlike appendNodeData.
template <class T>
void QxData<T>::pushBackChunk(T const& value) {
  getLastDataChunk().data.push_back(value);
}

template <class T>
void QxData<T>::appendNodeData(std::vector<T>& samples) {
  // Returning here also protects the reads of the last element below, which need at least one
  // sample.
  if (samples.empty()) {
    TOLVA_LOG(error) << "Received empty data for path " << getName();
    return;
  }
  Chunk& chunk = getLastDataChunk();
  if constexpr (detail::TimedSample<T>) {
    // The samples are taken as they come, with no hole detection or filling; just the newest
    // timestamp is recorded.
    chunk.continuousTime.lastTimestamp = detail::timestampOf(samples.back());
  }
  detail::reserveFor(chunk.data, samples.size());
  chunk.data.insert(chunk.data.end(), samples.begin(), samples.end());
  last_ = chunk.data.back();
}

}  // namespace tolva

#include "nodes/qx_data_append_impl.h"
#include "nodes/qx_data_transfer_impl.h"
#include "nodes/qx_data_slice_impl.h"

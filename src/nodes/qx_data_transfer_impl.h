#pragma once

// Member definitions of QxData<T>: the chunk ring, the stream position, and
// copying and moving chunks between nodes. Part of qx_data_impl.h, which the
// files in src/nodes/instances/ include.

#include <algorithm>
#include <cstddef>
#include <memory>

#include "base/errors/client_exceptions.h"
#include "base/errors/exception.h"
#include "nodes/detail/qx_data_helpers.h"
#include "nodes/node_traits.h"
#include "nodes/qx_data.h"

namespace tolva {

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
  recentFills_[recentFillsNext_++ % recentFills_.size()] = chunk->data.size();
  chunk->clear();
  if (chunks_.empty()) {
    // The ring had a single chunk: it stays, emptied, and the caller learns
    // that there was no other chunk to rotate to.
    chunks_.push_back(std::move(chunk));
    throwLastDataChunkNotFound();
  }
  Chunk const& last = *chunks_.back();
  // Room kept for the ring is not given back: what reserveChunks asked for, and twice the most the chunks held
  // of late. Room never written costs address space only, while memory given back is faulted in again, page by
  // page, by the burst that needs it; a chunk that has less than the most of late grows to twice it at once,
  // as a vector grows, rather than a little at every turn.
  std::size_t const recent = *std::max_element(recentFills_.begin(), recentFills_.end());
  std::size_t const room = std::max(chunkRoom_, 2 * recent);
  chunk->shrink(std::max(last.data.size(), room));
  if (chunk->data.capacity() < recent) detail::reserveCapacity(chunk->data, room);
  detail::reserveCapacity(chunk->data, chunkRoom_);
  cloneSettings(last.continuousTime, chunk->continuousTime);
  chunks_.push_back(std::move(chunk));
}

template <class T>
void QxData<T>::reserveChunks(std::size_t samples) {
  if constexpr (detail::RecordArrays<T>) {
    // More than this is not taken ahead: a chunk that needs it grows to it.
    constexpr std::size_t kMostBytes = std::size_t{256} << 20;
    chunkRoom_ = std::min(samples, kMostBytes / sizeof(T));
    for (ChunkPtr const& chunk : chunks_) {
      detail::reserveCapacity(chunk->data, chunkRoom_);
    }
  }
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
std::shared_ptr<QxData<T>> QxData<T>::copyTarget(std::shared_ptr<QxNode> const& target, std::size_t count) const {
  if (count != chunks_.size()) {
    BOOST_THROW_EXCEPTION(QXAPIException("Not enough or too many chunks available to copy."));
  }
  auto typed = sameTypeTarget(target);
  typed->setChunked(isChunked());
  typed->setEquiSampled(isEquiSampled());
  return typed;
}

template <class T>
void QxData<T>::copyTo(std::shared_ptr<QxNode> target, std::size_t count) const {
  auto typed = copyTarget(target, count);
  // By position, and counted rather than walked to the end: copied into
  // itself, the sequence grows while it is read.
  for (std::size_t i = 0; i < count; ++i) {
    typed->pushBackChunk(*chunks_[i]);
  }
}

template <class T>
void QxData<T>::copySelectedTo(std::shared_ptr<QxNode> target, std::size_t count) const {
  auto typed = copyTarget(target, count);
  for (std::size_t i = 0; i < count; ++i) {
    Chunk const& chunk = *chunks_[i];
    if (chunk.header && (chunk.header->status & CHUNK_STATUS_SELECTED)) {
      typed->pushBackChunk(chunk);
    }
  }
}

template <class T>
void QxData<T>::shareTo(std::shared_ptr<QxNode> target, std::size_t count, bool selectedOnly) const {
  auto typed = copyTarget(target, count);
  for (std::size_t i = 0; i < count; ++i) {
    ChunkPtr chunk = chunks_[i];
    if (selectedOnly && !(chunk->header && (chunk->header->status & CHUNK_STATUS_SELECTED))) {
      continue;
    }
    if (i + 1 < count) {
      typed->chunks_.push_back(std::move(chunk));
    } else {
      typed->pushBackChunk(*chunk);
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
  chunks_.erase(std::remove_if(chunks_.begin(), chunks_.end(), [](ChunkPtr const& c) { return c->data.empty(); }),
                chunks_.end());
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
  chunks_.erase(std::remove(chunks_.begin(), chunks_.end(), chunk), chunks_.end());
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

}  // namespace tolva

/*
 * Keeps the most recent messages in memory, up to a fixed number of entries, under one mutex. The
 * entries sit in a ring, while their payload bytes lie one after the other in a list of chunks,
 * addressed by positions that keep growing. Recording claims a ring slot, dropping the oldest
 * entry when full, and then appends the payload; chunks that no remaining entry needs are reused
 * or freed.
 */
#include "sim/wire_log.h"

#include <algorithm>
#include <cstring>

namespace tolva::sim {

// The first field with the name wins; a missing field and an empty one both give an empty string.
std::string WireRecord::field(std::string const& name) const {
  for (auto const& [key, value] : fields) {
    if (key == name) return value;
  }
  return {};
}

WireLog::WireLog(std::size_t capacity) : capacity_(capacity) {}

WireLog::~WireLog() = default;

void WireLog::record(WireRecord record) {
  std::lock_guard lock(mutex_);
  if (auto* entry =
          start(record.connection, record.listener, record.protocol, record.type, record.reference, record.payload)) {
    entry->method = std::move(record.method);
    entry->fields = std::move(record.fields);
  }
}

void WireLog::record(std::uint64_t connection, std::string_view listener, Protocol protocol, std::uint16_t type,
                     std::uint16_t reference, std::span<std::uint8_t const> payload) {
  std::lock_guard lock(mutex_);
  if (auto* entry = start(connection, listener, protocol, type, reference, payload)) {
    // The slot may have held an earlier message, whose method and fields would otherwise show up
    // in this one.
    entry->method.clear();
    entry->fields.clear();
  }
}

// Called with mutex_ held. The returned pointer is good only until the next push(), which may move
// the ring.
WireLog::Entry* WireLog::start(std::uint64_t connection, std::string_view listener, Protocol protocol,
                               std::uint16_t type, std::uint16_t reference, std::span<std::uint8_t const> payload) {
  // A log without capacity stores nothing and counts the message as dropped.
  if (capacity_ == 0) {
    ++dropped_;
    return nullptr;
  }
  auto& entry = push();
  entry.connection = connection;
  entry.listener.assign(listener);
  entry.protocol = protocol;
  entry.type = type;
  entry.reference = reference;
  appendPayload(entry, payload);
  return &entry;
}

WireLog::Entry& WireLog::push() {
  if (count_ == capacity_) dropOldest();
  if (count_ == ring_.size()) {
    // Grown in doublings, oldest first again.
    std::vector<Entry> grown(std::min(capacity_, std::max<std::size_t>(64, ring_.size() * 2)));
    // Slots are found modulo the ring size, so the entries must be laid out afresh from index 0
    // when that size changes.
    for (std::size_t i = 0; i < count_; ++i) grown[i] = std::move(ring_[(head_ + i) % ring_.size()]);
    ring_ = std::move(grown);
    head_ = 0;
  }
  auto& entry = ring_[(head_ + count_) % ring_.size()];
  ++count_;
  return entry;
}

void WireLog::dropOldest() {
  head_ = (head_ + 1) % ring_.size();
  --count_;
  ++dropped_;
  // The new oldest entry marks the first byte still needed; with no entry left, that is the end of
  // the data.
  releaseChunksBefore(count_ > 0 ? ring_[head_].payloadAt : end_);
}

void WireLog::appendPayload(Entry& entry, std::span<std::uint8_t const> payload) {
  entry.payloadAt = end_;
  entry.payloadSize = payload.size();
  // With no chunk held, numbering restarts at the one that end_ falls in.
  if (chunks_.empty()) firstChunk_ = end_ / kChunk;
  auto const* from = payload.data();
  auto left = payload.size();
  while (left > 0) {
    auto const index = static_cast<std::size_t>(end_ / kChunk - firstChunk_);
    if (index == chunks_.size()) {
      if (!spare_.empty()) {
        chunks_.push_back(std::move(spare_.back()));
        spare_.pop_back();
      } else {
        chunks_.push_back(std::make_unique_for_overwrite<std::uint8_t[]>(kChunk));
      }
    }
    auto const at = static_cast<std::size_t>(end_ % kChunk);
    // A payload may span chunks: 30 bytes with 10 free in the current chunk are copied as 10 and
    // then 20.
    auto const n = std::min(left, kChunk - at);
    std::memcpy(chunks_[index].get() + at, from, n);
    from += n;
    left -= n;
    end_ += n;
  }
}

void WireLog::copyPayload(Entry const& entry, std::vector<std::uint8_t>& out) const {
  out.resize(entry.payloadSize);
  auto position = entry.payloadAt;
  std::size_t done = 0;
  while (done < entry.payloadSize) {
    auto const index = static_cast<std::size_t>(position / kChunk - firstChunk_);
    auto const at = static_cast<std::size_t>(position % kChunk);
    auto const n = std::min(entry.payloadSize - done, kChunk - at);
    std::memcpy(out.data() + done, chunks_[index].get() + at, n);
    done += n;
    position += n;
  }
}

void WireLog::releaseChunksBefore(std::uint64_t position) {
  std::size_t released = 0;
  // Only chunks that lie wholly before the position go. With firstChunk_ 2 and a position 5 bytes
  // into chunk 4, chunks 2 and 3 are released and 4 stays.
  while (released < chunks_.size() && (firstChunk_ + released + 1) * kChunk <= position) {
    if (spare_.size() < kSpareChunks) spare_.push_back(std::move(chunks_[released]));
    ++released;
  }
  chunks_.erase(chunks_.begin(), chunks_.begin() + static_cast<std::ptrdiff_t>(released));
  firstChunk_ += released;
}

std::vector<WireRecord> WireLog::records() const {
  std::lock_guard lock(mutex_);
  // Copies everything under the lock, oldest first, so the result does not change with later
  // recording.
  std::vector<WireRecord> out(count_);
  for (std::size_t i = 0; i < count_; ++i) {
    auto const& entry = ring_[(head_ + i) % ring_.size()];
    auto& record = out[i];
    record.connection = entry.connection;
    record.listener = entry.listener;
    record.protocol = entry.protocol;
    record.type = entry.type;
    record.reference = entry.reference;
    copyPayload(entry, record.payload);
    record.method = entry.method;
    record.fields = entry.fields;
  }
  return out;
}

std::size_t WireLog::size() const {
  std::lock_guard lock(mutex_);
  return count_;
}

std::uint64_t WireLog::dropped() const {
  std::lock_guard lock(mutex_);
  return dropped_;
}

// Cleared entries are not added to dropped_, and the ring keeps its slots for reuse.
void WireLog::clear() {
  std::lock_guard lock(mutex_);
  head_ = 0;
  count_ = 0;
  releaseChunksBefore(end_);
  // The chunk being filled goes too: the next payload starts a fresh one.
  if (!chunks_.empty()) {
    if (spare_.size() < kSpareChunks) spare_.push_back(std::move(chunks_.back()));
    chunks_.clear();
  }
  // Rounds up to a chunk boundary: 5 bytes into chunk 2 becomes the start of chunk 3, and a
  // position already on a boundary stays.
  end_ = (end_ + kChunk - 1) / kChunk * kChunk;
  firstChunk_ = end_ / kChunk;
}

}  // namespace tolva::sim

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "nodes/chunk_header.h"
#include "nodes/continuous_time.h"

namespace tolva {

// One block of samples of a node: the samples oldest first, their continuity
// record and a shared header. Copying a chunk is deep, its header included.
template <class T>
struct QxDataChunk {
  ContinuousTime continuousTime;
  std::vector<T> data;
  std::shared_ptr<ChunkHeader> header = std::make_shared<ChunkHeader>();

  QxDataChunk() = default;
  QxDataChunk(QxDataChunk const& other)
      : continuousTime(other.continuousTime), data(other.data), header(copyHeader(other.header)) {}
  QxDataChunk& operator=(QxDataChunk const& other) {
    if (this != &other) {
      continuousTime = other.continuousTime;
      data = other.data;
      header = copyHeader(other.header);
    }
    return *this;
  }
  QxDataChunk(QxDataChunk&&) noexcept = default;
  QxDataChunk& operator=(QxDataChunk&&) noexcept = default;

  void push_back(T const& value) { data.push_back(value); }
  bool empty() const noexcept { return data.empty(); }
  // How many samples of the storage's room were written before the chunk was last cleared (a ring's chunks are
  // cleared and refilled): room there was touched already, and an append may ask for it ahead of its writes.
  std::size_t roomWrittenBefore() const noexcept { return data.data() == writtenStorage_ ? writtenBefore_ : 0; }

  // Empties the chunk for reuse: the samples go but their storage stays, the
  // continuity record is reset, and the chunk gets a fresh zero header (the old
  // header object, possibly shared, is left alone).
  void clear();

  // Gives storage back when the capacity exceeds twice `n` samples and `n` is
  // above 20; the capacity afterwards is the larger of the sample count and n.
  void shrink(std::size_t n);

  // Takes `newHeader` (shared), keeping a colour or name that the user edited;
  // without one the chunk gets a fresh header.
  void setNonEditedHeaderFields(std::shared_ptr<ChunkHeader> const& newHeader);

  // Memory held by samples that own storage (waves): the sum over the samples.
  std::size_t sizeInBytes() const
    requires requires(T const& t) { t.sizeInBytes(); }
  {
    std::size_t total = 0;
    for (T const& sample : data) total += sample.sizeInBytes();
    return total;
  }

  // Stamps the newest wave of the chunk with `ts` (all its timestamps).
  void updateElementTimeStamp(std::uint64_t ts)
    requires requires(T& t) { t.firstsampletimestamp; }
  {
    if (!data.empty()) {
      data.back().timestamp = data.back().firstsampletimestamp = data.back().triggertimestamp = ts;
    }
  }

 private:
  static std::shared_ptr<ChunkHeader> copyHeader(std::shared_ptr<ChunkHeader> const& h) {
    return h ? std::make_shared<ChunkHeader>(*h) : std::make_shared<ChunkHeader>();
  }

 private:
  // The storage that roomWrittenBefore counts for: other storage (the samples moved elsewhere) was not written.
  T const* writtenStorage_ = nullptr;
  std::size_t writtenBefore_ = 0;
};

}  // namespace tolva

#include "files/mat/mat_drawn.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ostream>
#include <unordered_map>
#include <utility>

#include "files/mat/mat_sink.h"

namespace tolva {

namespace {

// Elements per block: a block of doubles is 64 KiB.
constexpr std::size_t kTile = 8192;
// Rows drawn of every array of a source before the next rows: few enough that
// the samples they read (256 demodulator samples are 16 KiB) stay in the L1
// cache from the first array's draw to the last one's, instead of being read
// again from L3 for every array.
constexpr std::size_t kDrawnRows = 256;
// Arrays shorter than this are drawn where they stand: read once either way.
constexpr std::size_t kLeftOpenFrom = 1024;

thread_local MATDrawnValues* openValues = nullptr;

}  // namespace

void writeDrawnValues(std::ostream& out, MATByteFill fill, std::size_t count, std::size_t width,
                      void const* source) {
  if (count == 0) return;
  if (openValues != nullptr && count >= kLeftOpenFrom) {
    auto const offset = static_cast<long long>(out.tellp());
    openValues->open_.push_back({offset, std::move(fill), count, width, source});
    out.seekp(static_cast<std::streamoff>(count * width), std::ios::cur);
    return;
  }
  alignas(8) unsigned char small[512];
  std::vector<unsigned char> large;
  unsigned char* block = small;
  if (std::min(count, kTile) * width > sizeof small) {
    large.resize(std::min(count, kTile) * width);
    block = large.data();
  }
  for (std::size_t first = 0; first < count; first += kTile) {
    std::size_t const n = std::min(count - first, kTile);
    fill(first, n, block);
    out.write(reinterpret_cast<char const*>(block), static_cast<std::streamsize>(n * width));
  }
}

MATDrawnValues::MATDrawnValues() : outer_(openValues) { openValues = this; }

MATDrawnValues::~MATDrawnValues() { openValues = outer_; }

namespace {

// Staging of the values drawn for a stream that is not a MATFileSink.
constexpr std::size_t kOwnStaging = std::size_t{1} << 20;
// The file offsets at which the pieces of an array's values end.
constexpr std::size_t kAligned = std::size_t{64} << 10;

}  // namespace

void MATDrawnValues::finish(std::ostream& out) {
  openValues = outer_;
  auto const end = out.tellp();
  // The arrays of one source together, in file order; one without a source alone.
  std::vector<std::vector<Open const*>> groups;
  std::unordered_map<void const*, std::size_t> bySource;
  for (Open const& array : open_) {
    if (array.source == nullptr) {
      groups.push_back({&array});
      continue;
    }
    auto const [position, added] = bySource.try_emplace(array.source, groups.size());
    if (added) groups.emplace_back();
    groups[position->second].push_back(&array);
  }

  // The values are staged in the file's own buffers, as many rows of every
  // array of a group as one holds, and each array's part written in one piece.
  auto* const sink = dynamic_cast<MATFileSink*>(out.rdbuf());
  std::vector<unsigned char> own;
  unsigned char* staging = nullptr;
  std::size_t capacity = 0;
  if (!open_.empty() && out) {
    if (sink != nullptr) {
      staging = sink->staging(capacity);
      if (staging == nullptr) out.setstate(std::ios::badbit);
    } else {
      own.resize(kOwnStaging);
      staging = own.data();
      capacity = own.size();
    }
  }
  auto const write = [&](long long offset, unsigned char const* bytes, std::size_t count) {
    if (sink != nullptr) {
      if (!sink->queueWrite(bytes, count, static_cast<std::uint64_t>(offset))) out.setstate(std::ios::badbit);
      return;
    }
    out.seekp(static_cast<std::streamoff>(offset));
    out.write(reinterpret_cast<char const*>(bytes), static_cast<std::streamsize>(count));
  };

  // Each array's values go to the file in pieces that end at a multiple of
  // kAligned in the file (the last piece excepted): what is drawn past the
  // last such boundary waits at the start of the array's slot for the next
  // round. Writes that start and end on such boundaries let the kernel keep
  // the file in large pages; pieces that start anywhere cost it a small page
  // and its bookkeeping for every 4 KiB.
  std::vector<Open const*> part;
  std::vector<std::size_t> slots;
  std::vector<std::size_t> carried;
  std::vector<std::size_t> written;
  for (std::size_t g = 0; g < groups.size() && staging != nullptr && out; ++g) {
    auto const& group = groups[g];
    // Parts of a group small enough that a block of each of their arrays, and
    // what each carries, fit the staging.
    for (std::size_t next = 0; next < group.size() && out;) {
      part.clear();
      std::size_t width = 0;
      while (next < group.size() &&
             (part.empty() || (width + group[next]->width) * kTile + (part.size() + 1) * kAligned <= capacity)) {
        width += group[next]->width;
        part.push_back(group[next++]);
      }
      // Without room for what waits, every piece is written as drawn.
      bool const aligning = width * kTile + part.size() * kAligned <= capacity;
      std::size_t const room = aligning ? capacity - part.size() * kAligned : capacity;
      std::size_t rows = std::max<std::size_t>(room / width, 1);
      if (rows >= kTile) rows -= rows % kTile;
      std::size_t const tile = std::min(rows, kDrawnRows);
      std::size_t count = 0;
      slots.clear();
      std::size_t slot = 0;
      for (Open const* array : part) {
        count = std::max(count, array->count);
        slots.push_back(slot);
        slot += rows * array->width + (aligning ? kAligned : 0);
      }
      carried.assign(part.size(), 0);
      written.assign(part.size(), 0);
      for (std::size_t first = 0; first < count && out; first += rows) {
        std::size_t const last = std::min(count, first + rows);
        for (std::size_t from = first; from < last; from += tile) {
          std::size_t const to = std::min(last, from + tile);
          for (std::size_t k = 0; k < part.size(); ++k) {
            Open const& array = *part[k];
            if (from >= array.count) continue;
            array.fill(from, std::min(to, array.count) - from,
                       staging + slots[k] + carried[k] + (from - first) * array.width);
          }
        }
        // Anything staged after this round goes to the sink's other buffer,
        // while this one is written; so does what this round carries over.
        unsigned char* coming = staging;
        bool const more = last < count || next < group.size() || g + 1 < groups.size();
        if (sink != nullptr && more) {
          coming = sink->otherStaging();
          if (coming == nullptr) {
            out.setstate(std::ios::badbit);
            break;
          }
        }
        for (std::size_t k = 0; k < part.size() && out; ++k) {
          Open const& array = *part[k];
          if (first >= array.count) continue;
          unsigned char* const values = staging + slots[k];
          std::size_t const staged = carried[k] + (std::min(last, array.count) - first) * array.width;
          auto const start = static_cast<std::uint64_t>(array.offset) + written[k];
          std::size_t n = staged;
          if (aligning && last < array.count) {
            std::uint64_t const boundary = (start + staged) / kAligned * kAligned;
            n = boundary > start ? static_cast<std::size_t>(boundary - start) : 0;
          }
          if (n > 0) write(static_cast<long long>(start), values, n);
          if (n < staged) std::memmove(coming + slots[k], values + n, staged - n);
          carried[k] = staged - n;
          written[k] += n;
        }
        staging = coming;
      }
    }
  }
  open_.clear();
  if (sink != nullptr && !sink->drain()) out.setstate(std::ios::badbit);
  out.seekp(end);
}

}  // namespace tolva

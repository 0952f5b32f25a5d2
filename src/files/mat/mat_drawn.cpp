#include "files/mat/mat_drawn.h"

#include <algorithm>
#include <ostream>
#include <unordered_map>
#include <utility>

namespace tolva {

namespace {

// Elements per block: a block of doubles is 64 KiB.
constexpr std::size_t kTile = 8192;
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
  std::vector<unsigned char> block;
  for (auto const& group : groups) {
    std::size_t count = 0;
    for (Open const* array : group) {
      count = std::max(count, array->count);
      block.resize(std::max(block.size(), std::min(array->count, kTile) * array->width));
    }
    for (std::size_t first = 0; first < count && out; first += kTile) {
      for (Open const* array : group) {
        if (first >= array->count) continue;
        std::size_t const n = std::min(array->count - first, kTile);
        array->fill(first, n, block.data());
        out.seekp(static_cast<std::streamoff>(array->offset + static_cast<long long>(first * array->width)));
        out.write(reinterpret_cast<char const*>(block.data()), static_cast<std::streamsize>(n * array->width));
      }
    }
  }
  open_.clear();
  out.seekp(end);
}

}  // namespace tolva

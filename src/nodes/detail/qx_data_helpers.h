#pragma once

// Helpers of the member definitions of QxData<T> (qx_data_impl.h and the
// files it includes): growing a sample buffer, appending to it and searching
// samples by time.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>

#include "base/errors/assertion.h"
#include "base/utils/clock.h"
#include "base/utils/huge_pages.h"
#include "nodes/node_traits.h"
#include "nodes/tick_type.h"

namespace tolva {

namespace detail {

// A capacity of exactly `capacity` samples when the buffer has less. Large
// buffers are advised onto huge pages before the samples move in.
template <class V>
void reserveCapacity(V& values, std::size_t capacity) {
  if (capacity <= values.capacity()) {
    return;
  }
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

// Room for `extra` more samples without giving up geometric growth, so that
// many small appends stay linear in the samples appended.
template <class V>
void reserveFor(V& values, std::size_t extra) {
  std::size_t const needed = values.size() + extra;
  if (needed <= values.capacity()) {
    return;
  }
  reserveCapacity(values, std::max(needed, 2 * values.capacity()));
}

// How many samples ahead of a walk through a ring's samples or room (4 KiB of demodulator samples) the walk
// asks for them: a ring's memory was last used a turn ago and has left the caches, and the walks are too
// short for the hardware to run ahead of them in time.
inline constexpr std::size_t kRingAhead = 64;

// Asks for the sample kRingAhead after `at` ahead of its read, where [at, end) reaches it.
template <class It>
void prefetchAhead(It at, It end) {
  if (constexpr auto ahead = static_cast<std::ptrdiff_t>(kRingAhead); end - at > ahead) {
    __builtin_prefetch(&*(at + ahead));
  }
}

// Appends `count` records, as samples made from them, to a buffer that has room for them. Room below
// `writtenBefore` samples was written before (a ring's recycled chunk): it is asked for kRingAhead samples ahead of
// the writes. Room never written is not: it is not mapped yet, and asking for it costs a page walk each time.
template <class V, class Record>
void appendRecords(V& values, Record const* records, std::size_t count, std::size_t writtenBefore) {
  TOLVA_ASSERT(values.capacity() - values.size() >= count, "records appended beyond the room taken for them");
  auto const* const room = values.data() + values.size();
  std::size_t const warm = std::min(count, writtenBefore > values.size() ? writtenBefore - values.size() : 0);
  for (std::size_t i = 0; i < count; ++i) {
    if (i + kRingAhead < warm) __builtin_prefetch(room + i + kRingAhead, 1);
    values.emplace_back(records[i]);
  }
}

// The searches by time below take the samples' spacing where it is known (0: not known). Grids and frames are
// cut from ring chunks of millions of samples written a buffer period ago, where each probe of a binary search
// misses the caches, twenty-odd a cut; with the spacing, the search probes first where the time lies if no sample
// is missing before it, and a chunk that lies wholly on one side of the time costs its first and last sample.

// The partition point of `before` (true for the samples that lie before t) in [first, last). With the samples'
// spacing, the first probe is `steps(q, r)` samples after the first sample, where q and r are the quotient and
// remainder of the ticks from it to t by the spacing.
template <class It, class Before, class Steps>
It partitionByTime(It first, It last, TickType t, TickType spacing, Before const& before, Steps const& steps) {
  if (first == last || !before(*first)) return first;
  if (before(*(last - 1))) return last;
  if (spacing != 0) {
    auto const ahead = static_cast<std::uint64_t>(deltaTimestamp(timestampOf(*first), t));
    std::uint64_t const n = steps(ahead / spacing, ahead % spacing);
    if (n > 0 && n < static_cast<std::uint64_t>(last - first)) {
      It const at = first + static_cast<std::ptrdiff_t>(n);
      if (!before(*at) && before(*(at - 1))) return at;
    }
  }
  return std::partition_point(first, last, before);
}

// First sample in [first, last) whose timestamp is not less than t; samples are
// in timestamp order and compared through the signed difference.
template <class It>
It lowerBoundTs(It first, It last, TickType t, TickType spacing = 0) {
  // The first step of `spacing` from the first sample that reaches t.
  return partitionByTime(
      first, last, t, spacing, [t](auto const& s) { return deltaTimestamp(t, timestampOf(s)) < 0; },
      [](std::uint64_t q, std::uint64_t r) { return q + (r != 0 ? 1 : 0); });
}

// First sample in [first, last) whose timestamp is greater than t.
template <class It>
It upperBoundTs(It first, It last, TickType t, TickType spacing = 0) {
  // The first step of `spacing` from the first sample that passes t.
  return partitionByTime(
      first, last, t, spacing, [t](auto const& s) { return deltaTimestamp(t, timestampOf(s)) <= 0; },
      [](std::uint64_t q, std::uint64_t) { return q + 1; });
}

}  // namespace detail

}  // namespace tolva

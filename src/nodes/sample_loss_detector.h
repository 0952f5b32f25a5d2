#pragma once

#include <cstddef>
#include <cstring>
#include <initializer_list>
#include <optional>
#include <span>
#include <vector>

#include "base/errors/exception.h"
#include "nodes/continuous_time.h"
#include "nodes/tick_type.h"

namespace tolva::detail {

// A gap between two samples that is no whole multiple of the expected spacing.
// Carries the missing timestamps found before it and the index of the sample
// whose gap failed, so that the caller can keep what came before.
class InvalidTimeDeltaException : public Exception {
 public:
  InvalidTimeDeltaException(std::vector<TickType> missing, std::size_t index)
      : missing_(std::move(missing)), index_(index) {}

  std::vector<TickType> const& missingTimestamps() const noexcept { return missing_; }
  std::size_t index() const noexcept { return index_; }

 private:
  std::vector<TickType> missing_;
  std::size_t index_;
};

// The timestamps of a block read where they lie: in a plain array, or as the
// first field of records `stride` bytes apart, so that the records of an event
// are checked in place, without a copy of their timestamps.
class TimestampView {
 public:
  explicit TimestampView(std::span<TickType const> timestamps) noexcept
      : base_(reinterpret_cast<unsigned char const*>(timestamps.data())),
        stride_(sizeof(TickType)),
        size_(timestamps.size()) {}
  TimestampView(TickType const* first, std::size_t stride, std::size_t size) noexcept
      : base_(reinterpret_cast<unsigned char const*>(first)), stride_(stride), size_(size) {}

  TickType operator[](std::size_t i) const noexcept {
    TickType t;
    std::memcpy(&t, base_ + i * stride_, sizeof t);
    return t;
  }
  std::size_t size() const noexcept { return size_; }
  TickType front() const noexcept { return (*this)[0]; }
  TickType back() const noexcept { return (*this)[size_ - 1]; }
  TimestampView subview(std::size_t offset, std::size_t count) const noexcept {
    TimestampView part = *this;
    part.base_ += offset * stride_;
    part.size_ = count;
    return part;
  }

 private:
  unsigned char const* base_;
  std::size_t stride_;
  std::size_t size_;
};

// Finds missing samples of one equisampled stream. It remembers the newest
// timestamp it has seen, so that each block is also checked against the one
// before it; the findings go into the chunk's ContinuousTime.
class SampleLossDetector {
 public:
  // Forget the remembered timestamp: the next block is not checked against
  // earlier data.
  void clearLastTimestamp() noexcept { last_.reset(); }
  // Check the next block against `last`, as if it had been seen here.
  void continueFrom(TickType last) noexcept { last_ = last; }

  std::optional<TickType> lastTimestamp() const noexcept { return last_; }

  // The timestamps missing before and between `timestamps` (one block, in
  // record order); empty unless filling is on and loss was found. Updates the
  // loss flags of `record`. Throws InvalidTimeDeltaException for a gap that is
  // no whole multiple of the spacing; the remembered timestamp then stays where
  // the block before that gap's run left it.
  //
  // A timestamp that goes back, against the remembered one or inside the
  // block, is invalid: it is logged and flagged, it takes no part in the
  // spacing checks and nothing is filled across it. The block then falls into
  // runs of non-decreasing timestamps, each checked as if it were a block of
  // its own; the list is ascending within each run, so a caller that merges
  // it into the samples should hand over one run at a time (see runEnd).
  std::vector<TickType> missingTimestamps(TimestampView timestamps, ContinuousTime& record);
  std::vector<TickType> missingTimestamps(std::span<TickType const> timestamps, ContinuousTime& record) {
    return missingTimestamps(TimestampView(timestamps), record);
  }
  std::vector<TickType> missingTimestamps(std::initializer_list<TickType> timestamps, ContinuousTime& record) {
    return missingTimestamps(std::span<TickType const>(timestamps.begin(), timestamps.size()), record);
  }

  // missingTimestamps of a block that is one run of non-decreasing timestamps
  // (the caller has split it, see runEnd), appended to `missing`: a caller
  // that merges each run as it comes checks it once and keeps one list for
  // all its blocks. On InvalidTimeDeltaException, `missing` is left as the
  // exception's list.
  void missingInRun(TimestampView run, ContinuousTime& record, std::vector<TickType>& missing) {
    checkRun(run, 0, record, missing);
  }

  // Checks one vector block whose samples carry first, first + delta, ...:
  // a block that does not start one delta after the previous one is a lost
  // block, and a delta other than the stream's is a rate change; no
  // tolerance and no filling. A block of one sample shows no spacing, and its
  // delta may be only near the stream's: it follows the block before it when
  // it starts one delta after it or one spacing of the stream (within the
  // tolerance between blocks); it is a lost block otherwise.
  void detectVectorTransferGap(TickType first, TickType delta, std::size_t count, ContinuousTime& record);

 private:
  // Checks one run of non-decreasing timestamps; `offset` is the index of its
  // first one in the caller's block.
  void checkRun(TimestampView run, std::size_t offset, ContinuousTime& record, std::vector<TickType>& missing);
  // The spacing from the remembered timestamp (there is one) to `first`; none,
  // logged and marked, where time went back.
  std::optional<std::uint64_t> spacingTo(TickType first, ContinuousTime& record);
  // Checks the spacing from the remembered timestamp (there is one) to
  // `first` against minDelta, with the tolerance between blocks.
  void checkSpacingTo(TickType first, ContinuousTime& record);
  // detectVectorTransferGap of a block of one sample, after an earlier one.
  void checkOneSample(TickType first, TickType delta, ContinuousTime& record);

  std::optional<TickType> last_;
};

// Most placeholders one event may add: each gap is capped, but an event of
// many gaps would otherwise grow a chunk by thousands of samples per record.
inline constexpr std::size_t kMaxPlaceholdersPerEvent = std::size_t{1} << 20;

// The end of the run of non-decreasing timestamps that starts at `begin`:
// the index of the first timestamp smaller than the one before it, or the size.
template <class GetTimestamp>
std::size_t runEnd(std::size_t begin, std::size_t size, GetTimestamp timestampAt) {
  std::size_t end = begin + 1;
  while (end < size && timestampAt(end) >= timestampAt(end - 1)) {
    ++end;
  }
  return end;
}

// Appends the timestamps missing between `previous` and `current` to `out`, at
// most 9999 for one gap. Throws InvalidTimeDeltaException (after setting
// invalidTimestamp) when the gap is no whole multiple of minDelta. A `current`
// before `previous` sets invalidTimestamp and lists nothing.
void fillMissingTimestamps(TickType current, TickType previous, ContinuousTime& record, std::vector<TickType>& out,
                           std::size_t index);

}  // namespace tolva::detail

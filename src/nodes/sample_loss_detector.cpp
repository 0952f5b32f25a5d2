#include "nodes/sample_loss_detector.h"

#include <algorithm>

namespace tolva::detail {

namespace {

// Tolerances of a spacing against minDelta: between blocks, and inside a block.
constexpr std::uint64_t kBoundaryTolerance = 15;
constexpr std::uint64_t kInBlockTolerance = 16;
// Longest gap, in spacings, that filling bridges.
constexpr std::uint64_t kMaxFillSpacings = 10000;

std::uint64_t offBy(std::uint64_t spacing, std::uint64_t d) { return spacing > d ? spacing - d : d - spacing; }

// A spacing beyond the tolerance: the first one is held pending; a second one
// in a row means the rate changed for good.
void deviation(ContinuousTime& record, std::uint64_t spacing) {
  if (record.pendingDeviation) {
    record.pendingDeviation = false;
    record.minDelta = spacing;
    record.rateChange = true;
  } else {
    record.pendingDeviation = true;
  }
}

// A spacing within the tolerance confirms that a pending deviation was a gap.
void regular(ContinuousTime& record) {
  if (record.pendingDeviation) {
    record.pendingDeviation = false;
    record.dataLoss = true;
    record.blockLoss = true;
  }
}

}  // namespace

std::vector<TickType> SampleLossDetector::missingTimestamps(TimestampView timestamps, ContinuousTime& record) {
  std::vector<TickType> missing;
  for (std::size_t begin = 0; begin < timestamps.size();) {
    std::size_t const end = runEnd(begin, timestamps.size(), [&](std::size_t i) { return timestamps[i]; });
    checkRun(timestamps.subview(begin, end - begin), begin, record, missing);
    begin = end;
  }
  return missing;
}

std::optional<std::uint64_t> SampleLossDetector::spacingTo(TickType first, ContinuousTime& record) {
  if (first < *last_) {
    logIllegalTimestamp(first, *last_);
    record.invalidTimestamp = true;
    return std::nullopt;
  }
  return first - *last_;
}

void SampleLossDetector::checkSpacingTo(TickType first, ContinuousTime& record) {
  auto const spacing = spacingTo(first, record);
  if (!spacing) return;
  std::uint64_t const d = record.minDelta;
  if (d == 0) {
    record.minDelta = *spacing;
  } else if (offBy(*spacing, d) > kBoundaryTolerance) {
    deviation(record, *spacing);
  } else {
    regular(record);
  }
}

void SampleLossDetector::checkOneSample(TickType first, TickType delta, ContinuousTime& record) {
  // One sample shows no spacing of its own, and its header's pace may be only
  // the nearest the decimation allows (or none at all): the timestamp says
  // whether it follows the sample before it, at the header's pace or at the
  // spacing the stream has shown.
  auto const spacing = spacingTo(first, record);
  if (!spacing) return;
  std::uint64_t const d = record.minDelta;
  if (*spacing == delta) {
    if (d != 0 && d != delta) {
      record.pendingDeviation = false;
      record.rateChange = true;
    }
    record.minDelta = delta;
  } else if (d == 0) {
    record.minDelta = *spacing;
  } else if (offBy(*spacing, d) > kBoundaryTolerance) {
    record.dataLoss = true;
    record.blockLoss = true;
  }
}

void SampleLossDetector::checkRun(TimestampView run, std::size_t offset, ContinuousTime& record,
                                  std::vector<TickType>& missing) {
  TickType const first = run.front();
  // Filling against the previous block only makes sense when time went forward.
  bool const boundaryUsable = last_.has_value() && first >= *last_;

  if (record.detectHoles || record.fillHoles) {
    if (last_) {
      checkSpacingTo(first, record);
    }
    std::size_t const n = run.size();
    if (n >= 2) {
      if (record.minDelta == 0) {
        record.minDelta = run[1] - run[0];
      }
      // The run does not decrease, so its span cannot wrap; dividing instead
      // of multiplying keeps (n - 1) * minDelta from wrapping either.
      std::uint64_t const span = run.back() - first;
      if (span % (n - 1) == 0 && span / (n - 1) == record.minDelta) {
        regular(record);
      } else {
        for (std::size_t i = 1; i < n; ++i) {
          std::uint64_t const spacing = run[i] - run[i - 1];
          std::uint64_t const d = record.minDelta;
          if (offBy(spacing, d) > kInBlockTolerance) {
            deviation(record, spacing);
          } else {
            regular(record);
          }
        }
      }
    }
  }

  if (record.fillHoles && record.dataLoss && record.minDelta != 0) {
    if (record.rateChange) {
      record.invalidTimestamp = true;
    } else {
      if (boundaryUsable) {
        fillMissingTimestamps(first, *last_, record, missing, offset);
      }
      for (std::size_t i = 1; i < run.size(); ++i) {
        fillMissingTimestamps(run[i], run[i - 1], record, missing, offset + i);
      }
    }
  }
  last_ = run.back();
}

void SampleLossDetector::detectVectorTransferGap(TickType first, TickType delta, std::size_t count,
                                                 ContinuousTime& record) {
  if (count == 0) {
    return;
  }
  if (record.detectHoles) {
    if (count >= 2) {
      // The record's samples lie delta apart: that is the stream's spacing,
      // and the record must start one spacing after the sample before it.
      if (last_ && first != *last_ + delta) {
        record.dataLoss = true;
        record.blockLoss = true;
      }
      if (record.minDelta != 0 && record.minDelta != delta) {
        record.pendingDeviation = false;
        record.rateChange = true;
      } else {
        regular(record);
      }
      record.minDelta = delta;
    } else if (last_) {
      checkOneSample(first, delta, record);
    }
  }
  last_ = first + (count - 1) * delta;
}

void fillMissingTimestamps(TickType current, TickType previous, ContinuousTime& record, std::vector<TickType>& out,
                           std::size_t index) {
  std::uint64_t const d = record.minDelta;
  if (d == 0) {
    return;  // no spacing known: nothing can be placed
  }
  if (current < previous) {
    // Time went back: nothing lies between the two.
    record.invalidTimestamp = true;
    return;
  }
  std::uint64_t const gap = current - previous;
  if (gap % d != 0) {
    record.invalidTimestamp = true;
    BOOST_THROW_EXCEPTION(InvalidTimeDeltaException(out, index));
  }
  std::uint64_t const spacings = std::min(gap / d, kMaxFillSpacings);
  for (std::uint64_t k = 1; k < spacings; ++k) {
    out.push_back(previous + k * d);
  }
}

}  // namespace tolva::detail

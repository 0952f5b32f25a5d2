#pragma once

#include <cstdint>
#include <optional>

#include "nodes/tick_type.h"

namespace tolva {

// Continuity record of one chunk: the hole-handling settings the poll flags
// switch on, the expected timestamp spacing and what loss detection found.
struct ContinuousTime {
  bool detectHoles = false;
  bool fillHoles = false;
  bool throwIfSampleLoss = false;
  // Expected spacing of consecutive timestamps in ticks; 0 while unknown.
  std::uint64_t minDelta = 0;
  // The last spacing deviated from minDelta; the next one decides between a
  // gap and a rate change.
  bool pendingDeviation = false;
  bool dataLoss = false;
  bool blockLoss = false;
  bool rateChange = false;
  // A spacing was no whole multiple of minDelta, or filling was impossible.
  bool invalidTimestamp = false;
  std::uint64_t trigger = 0;
  // Timestamp of the newest sample appended to the chunk.
  TickType lastTimestamp = 0;

  // What loss detection found (loss, rate change, invalid timestamps) is
  // forgotten; the settings and the stream's state stay.
  void clearFindings() noexcept {
    dataLoss = false;
    blockLoss = false;
    rateChange = false;
    invalidTimestamp = false;
  }
  // Adds what loss detection found in `other` to what this record says.
  void addFindingsOf(ContinuousTime const& other) noexcept {
    dataLoss = dataLoss || other.dataLoss;
    blockLoss = blockLoss || other.blockLoss;
    rateChange = rateChange || other.rateChange;
    invalidTimestamp = invalidTimestamp || other.invalidTimestamp;
  }
};

// Where a sample stream stands for loss detection after its newest sample. A
// container that takes the stream over from another (the next poll's container
// of the same path) checks its first samples against it, so that a gap between
// the two is found like any other.
struct StreamPosition {
  // The newest sample's timestamp; none: nothing to check against.
  std::optional<TickType> lastTimestamp;
  std::uint64_t minDelta = 0;
  bool pendingDeviation = false;
};

// Copies the hole-handling settings and the last timestamp, nothing else: a new
// chunk continues the stream with clean loss indicators.
void cloneSettings(ContinuousTime const& from, ContinuousTime& to) noexcept;

// Stores `timestamp` as the last timestamp, warning first when it goes back.
void updateLastTimestamp(ContinuousTime& record, TickType timestamp);

// Warns "Illegal timestamp 0x... < 0x... (last) detected.".
void logIllegalTimestamp(TickType timestamp, TickType last);

}  // namespace tolva

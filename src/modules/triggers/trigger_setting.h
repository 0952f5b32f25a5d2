#pragma once

#include <cstdint>
#include <string>

#include "base/utils/path_signal_pair.h"
#include "nodes/chunk_operations.h"

namespace tolva {

// The kinds of software trigger, as the modules' parameter "type" numbers them.
enum class TriggerType : std::int64_t {
  continuous = 0,
  edge = 1,
  digital = 2,
  pulse = 3,
  trackingEdge = 4,
  change = 5,
  hardware = 6,
  trackingPulse = 7,
  eventCount = 8,
  // The data acquisition module's triggers of the device's burst records (their headers), not searched in the
  // data.
  burst = 9,
};

// The whole configuration of a module's software trigger. Module parameters are
// bound to the fields, and every trigger object reads them live through a
// reference, so a change takes effect in a running search.
struct TriggerSetting {
  explicit TriggerSetting(std::uint64_t index) : index(index) {}

  std::uint64_t getIndex() const { return index; }
  // Whether "type" is that kind (a number no kind has is none of them).
  bool is(TriggerType kind) const { return type == static_cast<std::int64_t>(kind); }
  GridMode gridModeKind() const { return static_cast<GridMode>(gridMode); }
  // Why this setting finds no trigger whatever data come, as a clause for a module's wait notice (its
  // parameters named with `paramPrefix`, "" or "0/"), or empty: a pulse trigger counts a pulse whose width
  // lies above pulseMin and at most at pulseMax; every kind but the event count needs an edge, a tracking
  // trigger the low-pass, a digital trigger a mask, a hardware trigger a line within the trigger word, an event
  // count a mode it knows; and the samples of the source path (`nodePath`) need a kind of that type at all.
  std::string findsNoTrigger(std::string const& paramPrefix) const;
  // Stores the hysteresis and derives the band bounds from the current edge:
  // rising edges widen the band below the level, falling edges above it.
  void updateHysteresis(double value);

  std::string nodeSignal;
  std::string path;
  std::string nodePath;
  std::int64_t type = 1;
  std::int64_t edge = 1;
  std::int64_t source = 2;
  std::int64_t eventCountMode = 1;
  std::int64_t count = 1;
  double level = 0.0;
  double hysteresis = 0.0;
  double hysteresisLow = 0.0;
  double hysteresisHigh = 0.0;
  bool findLevel = false;
  std::int64_t holdOffCount = 0;
  double holdOffTime = 0.2;
  double delay = -0.001;
  double duration = 0.01;
  double bandwidth = 0.0;
  std::int64_t bits = 1;
  std::uint32_t bitMask = 1;
  std::int64_t hwTriggerMask = 4;
  bool retrigger = false;
  double pulseMin = 0.0;
  double pulseMax = 0.001;
  bool endless = false;
  std::int32_t gridMode = 0;
  std::int32_t gridOperation = 1;
  std::int32_t gridCols = 512;
  std::int32_t gridRows = 1;
  std::int32_t gridRepetitions = 1;
  bool gridRowRepetition = false;
  std::int32_t gridDirection = 0;
  std::uint64_t index;
};

// Signal indices of `TriggerSetting::source` beyond the sample values.
inline constexpr std::uint64_t kTriggerIndexSignal = 253;
inline constexpr std::uint64_t kHardwareTriggerSignal = 254;

// The signal index a trigger source names: which value of a sample the analog
// triggers read, or 254 for the hardware trigger bits. Throws QXAPIException
// "Illegal source path/signal for trigger: <path.signal>." for anything else.
std::uint64_t signalIndexFromNode(PathSignalPair const& pair);

// The hardware trigger bit mask a source names. Throws QXAPIException "Illegal
// source path/signal for HW trigger: <path.signal>." for anything else.
std::uint64_t hwTriggerIndexFromNode(PathSignalPair const& pair);

}  // namespace tolva

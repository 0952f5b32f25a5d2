#pragma once

#include <concepts>
#include <cstdint>
#include <limits>

#include "base/errors/exception.h"
#include "nodes/chunk_operations.h"
#include "nodes/tick_type.h"
#include "tolva/qx_records.h"

namespace tolva {
template <class T>
class QxData;
}  // namespace tolva

namespace tolva::detail {

// A sample that carries its own device timestamp as its first field.
template <class T>
concept FieldTimedSample = requires(T const& t) {
  { t.timestamp } -> std::convertible_to<std::uint64_t>;
};

// A sample whose timestamp is reached through getTimestamp/setTimestamp (module
// result waves keep it inside their header).
template <class T>
concept AccessorTimedSample = !FieldTimedSample<T> && requires(T const& t, T& m) {
  { getTimestamp(t) } -> std::convertible_to<std::uint64_t>;
  setTimestamp(m, std::uint64_t{});
};

template <class T>
concept TimedSample = FieldTimedSample<T> || AccessorTimedSample<T>;

template <class T>
TickType timestampOf(T const& sample) {
  if constexpr (FieldTimedSample<T>) {
    return sample.timestamp;
  } else if constexpr (AccessorTimedSample<T>) {
    return getTimestamp(sample);
  } else {
    return 0;
  }
}

template <TimedSample T>
void setTimestampOf(T& sample, TickType timestamp) {
  if constexpr (FieldTimedSample<T>) {
    sample.timestamp = timestamp;
  } else {
    setTimestamp(sample, timestamp);
  }
}

// How a container of T reads polled events and answers toDouble(). Each
// instantiation in src/nodes/instances/ specialises it:
//   using Record = ...;                         C record of timestamped events
//   static constexpr std::uint32_t untimedCode; value type of plain untimed values (0: none)
//   using Untimed = ...;                        that plain value (when untimedCode != 0)
//   static constexpr bool alwaysEquisampled;    hole handling whatever the node's flag says
//   static double toDouble(T const&);
// and, where the type departs from the reference behaviour:
//   static void appendData(QxData<T>&, QXEvent const&);
//   static bool alignFront(QxData<T>&, std::uint64_t&);
//   static bool hasNans(QxData<T> const&);
//   static void updateTimeStamp(QxData<T>&, TickType);
template <class T>
struct SampleTraits;

// Types that read their events in their own way (one value or wave per event).
template <class T>
concept OwnAppend = requires(QxData<T>& node, QXEvent const& event) { SampleTraits<T>::appendData(node, event); };

// Containers whose events are arrays of timestamped records, read by the
// reference road with hole handling.
template <class T>
concept RecordArrays = TimedSample<T> && !OwnAppend<T> && requires(typename SampleTraits<T>::Record const& r) {
  { r.timestamp } -> std::convertible_to<std::uint64_t>;
};

// What a grid cell of T receives when chunks are resampled. Specialised per
// instantiation:
//   static constexpr bool supported;            false: the grid members do nothing
//   static constexpr bool marksHoles;           holes get holeValue() written
//   static T pick(P, N, V, D, linear);          value at grid time V from its neighbours
//   static void meanStart(T& mean, T const& s);
//   static void meanAdd(T& mean, T const& s, std::size_t n);   n samples so far
//   static T meanResult(T const& mean, T const& P, T const& N, TickType V, TickType D);
//   static void write(T& cell, T const& x, std::uint32_t count, GridOperation op);
//   static T holeValue(TickType V);
//   static constexpr bool firstWriteCopies;     optional: write() with count 0 is `cell = x`
template <class T>
struct GridTraits;

// Grid rules whose first write of a cell copies the sample, so that fresh cells can take runs of samples whole.
template <class G>
concept FirstWriteCopies = requires { requires G::firstWriteCopies; };

// The earlier neighbour unless the grid time lies more than half the gap past it.
template <class T>
T const& nearestOf(T const& P, T const& N, TickType V, TickType D) {
  return (V - P.timestamp) > D / 2 ? N : P;
}

// Linear interpolation between the values of two neighbours.
inline double lerp(double p, double n, TickType pTs, TickType V, TickType D) {
  if (D == 0) {
    return p;
  }
  return p + (n - p) * (static_cast<double>(V - pTs) / static_cast<double>(D));
}

// Running mean: n values so far.
inline double meanStep(double mean, double x, std::size_t n) {
  double const k = static_cast<double>(n);
  return k / (k + 1.0) * mean + x / (k + 1.0);
}

}  // namespace tolva::detail

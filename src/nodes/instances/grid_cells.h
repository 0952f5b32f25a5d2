#pragma once

// Grid cell rules shared by several instantiations; included only by the files
// of this folder.

#include "nodes/node_traits.h"

namespace tolva::detail {

// Values formed field by field: nearest or linear between the neighbours,
// running means, and averaging of repeated writes. Fields not listed (bit
// fields) come whole from the sample picked, from the first sample of a mean,
// from the earlier neighbour of an interpolation, and stay in a cell that is
// averaged into.
template <class T, auto... Fields>
struct FieldwiseGrid {
  static constexpr bool supported = true;
  static constexpr bool marksHoles = false;
  // A cell written for the first time (count 0) is the sample as it is.
  static constexpr bool firstWriteCopies = true;

  static T pick(T const& P, T const& N, TickType V, TickType D, bool linear) {
    T x = linear ? P : nearestOf(P, N, V, D);
    if (linear) {
      ((x.*Fields = lerp(P.*Fields, N.*Fields, P.timestamp, V, D)), ...);
    }
    x.timestamp = V;
    return x;
  }
  static void meanStart(T& mean, T const& s) { mean = s; }
  static void meanAdd(T& mean, T const& s, std::size_t n) {
    ((mean.*Fields = meanStep(mean.*Fields, s.*Fields, n)), ...);
  }
  static T meanResult(T const& mean, T const&, T const&, TickType V, TickType) {
    T x = mean;
    x.timestamp = V;
    return x;
  }
  static void write(T& cell, T const& x, std::uint32_t count, GridOperation op) {
    if (op == GridOperation::replace || count == 0) {
      cell = x;
    } else {
      ((cell.*Fields = meanStep(cell.*Fields, x.*Fields, count)), ...);
    }
  }
  static T holeValue(TickType V) {
    T x{};
    x.timestamp = V;
    return x;
  }
};

// Samples that are never blended: each cell takes one whole source sample
// with its own timestamp, and a hole is marked by the default sample stamped
// with the grid time.
template <class T>
struct WholeSampleGrid {
  static constexpr bool supported = true;
  static constexpr bool marksHoles = true;
  static constexpr bool firstWriteCopies = true;

  static T pick(T const& P, T const& N, TickType V, TickType D, bool) { return nearestOf(P, N, V, D); }
  static void meanStart(T&, T const&) {}
  static void meanAdd(T&, T const&, std::size_t) {}
  static T meanResult(T const&, T const& P, T const& N, TickType V, TickType D) { return nearestOf(P, N, V, D); }
  static void write(T& cell, T const& x, std::uint32_t, GridOperation) { cell = x; }
  static T holeValue(TickType V) {
    T x{};
    x.timestamp = V;
    return x;
  }
};

// Types that have no place on a time grid.
struct NoGrid {
  static constexpr bool supported = false;
  static constexpr bool marksHoles = false;
};

}  // namespace tolva::detail

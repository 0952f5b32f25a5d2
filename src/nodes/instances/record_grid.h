#pragma once

// Grid cell rules of records that carry no value to blend (counter, trigger
// and error samples, module result waves, tree changes, asynchronous replies,
// vector records); included only by the files of this folder.

#include <cstddef>
#include <cstdint>

#include "nodes/node_traits.h"

namespace tolva::detail {

// A record is never averaged or interpolated. Under replace a cell takes the
// record before its grid time whole, with the record's own timestamp, whatever
// the grid mode; where several records meet around a grid time the cell gets
// the default record stamped with that time. Average and stdev write nothing
// (the template still counts the hit), and holes stay as the grid left them.
template <class T>
struct PreviousRecordGrid {
  static constexpr bool supported = true;
  static constexpr bool marksHoles = false;

  static T pick(T const& P, T const&, TickType, TickType, bool) { return P; }
  static void meanStart(T&, T const&) {}
  static void meanAdd(T&, T const&, std::size_t) {}
  static T meanResult(T const&, T const&, T const&, TickType V, TickType) {
    T empty{};
    setTimestampOf(empty, V);
    return empty;
  }
  static void write(T& cell, T const& x, std::uint32_t, GridOperation op) {
    if (op == GridOperation::replace) {
      cell = x;
    }
  }
  static T holeValue(TickType V) { return meanResult(T{}, T{}, T{}, V, 0); }
};

}  // namespace tolva::detail

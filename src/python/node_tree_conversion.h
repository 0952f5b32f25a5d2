#pragma once

#include <pybind11/pybind11.h>

#include "nodes/mattree.h"

namespace tolva {

// The Python value of a path-tree node and everything below it: a dict per
// node with fields (field name -> value of its first element), the node's value
// at a leaf, and an empty dict for a leaf without data.
template <class T>
pybind11::object mxTreeConversion(mattree<T>& node, bool debug);

}  // namespace tolva

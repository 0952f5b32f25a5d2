#pragma once

#include <pybind11/pybind11.h>

namespace tolva {

// Defines the enumeration qxListEnum of node listing flags on `module`: integer
// semantics, members combine with the bit operators and convert to int.
void defineListEnum(pybind11::module_& module);

}  // namespace tolva

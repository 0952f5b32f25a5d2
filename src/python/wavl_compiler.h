#pragma once

#include <pybind11/pybind11.h>

#include <string>

namespace tolva {

// Registers the sequencer compiler on `module`. With `forward`: "_" + name is
// the library's own compiler and `name` the function that hands the call to a
// separately installed, compatible compiler package first; without: `name`
// alone, on the library's own compiler.
void makeWavlCompiler(pybind11::module_& module, std::string const& name, bool forward);

}  // namespace tolva

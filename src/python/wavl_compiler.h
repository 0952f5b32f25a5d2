#pragma once

#include <pybind11/pybind11.h>

#include <string>

#include "base/utils/version/cal_ver.h"

namespace tolva {

// Registers the sequencer compiler on `module`. With `forward`: "_" + name is
// the library's own compiler and `name` the function that hands the call to a
// separately installed, compatible compiler package first; without: `name`
// alone, on the library's own compiler.
void makeWavlCompiler(pybind11::module_& module, std::string const& name, bool forward);
// The same, with the release that an installed package's version is compared
// with given instead of the library's own (tests stand for other builds).
void makeWavlCompiler(pybind11::module_& module, std::string const& name, bool forward, CalVer const& ownVersion);

}  // namespace tolva

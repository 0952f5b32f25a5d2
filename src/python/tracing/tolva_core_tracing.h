#pragma once

#include <pybind11/pybind11.h>

namespace tolva::tracing::python {

// Adds the submodule "_tracing" to `module`: the exporter, processor, tracer and
// span classes and the functions that configure and switch tracing.
void makeTracingModule(pybind11::module_& module);

}  // namespace tolva::tracing::python

#pragma once

// numpy's C interface for the conversions of this folder. Every call goes through
// the table `qxPyArray`, which importNumpyArray() fills once per process (per
// extension module that links this library). Include this header instead of
// numpy's own.

#include <Python.h>

#ifndef NPY_NO_DEPRECATED_API
#define NPY_NO_DEPRECATED_API NPY_1_7_API_VERSION
#endif
#define PY_ARRAY_UNIQUE_SYMBOL qxPyArray
#ifndef TOLVA_NUMPY_API_DEFINITION
#define NO_IMPORT_ARRAY
#endif
#include <numpy/arrayobject.h>

namespace tolva {

// Loads the numpy C interface from numpy.core._multiarray_umath and checks its
// ABI version (0x01000009), feature version (13 or later) and byte order (little
// endian). Does nothing once the table is loaded. On failure it prints the
// Python error, leaves an ImportError pending and throws std::runtime_error with
// the same text: "Failed to import numpy. Is it installed?", then the interpreter
// the module was built for (TOLVA_PYTHON_EXECUTABLE, set by the build, and the
// version of the headers) and the one running it (sys.executable, its version).
// A failure that is no Exception (a KeyboardInterrupt, a SystemExit) is left
// pending as it came and thrown as pybind11::error_already_set.
void importNumpyArray();

}  // namespace tolva

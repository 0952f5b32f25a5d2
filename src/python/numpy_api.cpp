#define TOLVA_NUMPY_API_DEFINITION
#include "python/numpy_api.h"

#include <stdexcept>

namespace tolva {

namespace {

constexpr unsigned kAbiVersion = 0x01000009;
constexpr unsigned kMinimumFeatureVersion = 0xd;
constexpr char const* kImportFailed = "Failed to import numpy. Is it installed?";

// Loads the table and runs the checks; false with a Python error pending when
// one fails. The table pointer is kept even when a later check fails.
bool loadTable() {
  PyObject* numpy = PyImport_ImportModule("numpy.core._multiarray_umath");
  if (numpy == nullptr) return false;
  PyObject* capsule = PyObject_GetAttrString(numpy, "_ARRAY_API");
  Py_DECREF(numpy);
  if (capsule == nullptr) {
    PyErr_SetString(PyExc_AttributeError, "_ARRAY_API not found");
    return false;
  }
  if (!PyCapsule_CheckExact(capsule)) {
    PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is not PyCapsule object");
    Py_DECREF(capsule);
    return false;
  }
  qxPyArray = static_cast<void**>(PyCapsule_GetPointer(capsule, nullptr));
  Py_DECREF(capsule);
  if (qxPyArray == nullptr) {
    PyErr_SetString(PyExc_RuntimeError, "_ARRAY_API is NULL pointer");
    return false;
  }
  if (PyArray_GetNDArrayCVersion() != kAbiVersion) {
    PyErr_Format(PyExc_RuntimeError, "module compiled against ABI version 0x%x but this version of numpy is 0x%x",
                 kAbiVersion, static_cast<unsigned>(PyArray_GetNDArrayCVersion()));
    return false;
  }
  if (PyArray_GetNDArrayCFeatureVersion() < kMinimumFeatureVersion) {
    PyErr_Format(PyExc_RuntimeError,
                 "module compiled against API version 0x%x but this version of numpy is 0x%x",
                 kMinimumFeatureVersion, static_cast<unsigned>(PyArray_GetNDArrayCFeatureVersion()));
    return false;
  }
  int const endianness = PyArray_GetEndianness();
  if (endianness == NPY_CPU_UNKNOWN_ENDIAN) {
    PyErr_SetString(PyExc_RuntimeError, "FATAL: module compiled as unknown endian");
    return false;
  }
  if (endianness != NPY_CPU_LITTLE) {
    PyErr_SetString(PyExc_RuntimeError,
                    "FATAL: module compiled as little endian, but detected different endianness at runtime");
    return false;
  }
  return true;
}

}  // namespace

void importNumpyArray() {
  if (qxPyArray != nullptr) return;
  if (loadTable()) return;
  PyErr_Print();
  PyErr_SetString(PyExc_ImportError, kImportFailed);
  throw std::runtime_error(kImportFailed);
}

}  // namespace tolva

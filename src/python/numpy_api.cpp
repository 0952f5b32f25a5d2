#define TOLVA_NUMPY_API_DEFINITION
#include "python/numpy_api.h"

#include <algorithm>
#include <stdexcept>
#include <string>

#include <pybind11/pybind11.h>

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

// The interpreter running this module and its version, as sys.executable and the
// interpreter itself give them. Bytes of the path that are no UTF-8 come escaped
// (\udcff), so that the message stays text.
std::string runningInterpreter() {
  std::string path;
  PyObject* executable = PySys_GetObject("executable");  // borrowed
  if (executable != nullptr && PyUnicode_Check(executable)) {
    if (PyObject* bytes = PyUnicode_AsEncodedString(executable, "utf-8", "backslashreplace"); bytes != nullptr) {
      path.assign(PyBytes_AS_STRING(bytes), static_cast<std::size_t>(PyBytes_GET_SIZE(bytes)));
      Py_DECREF(bytes);
    }
    PyErr_Clear();
  }
  if (path.empty()) path = "an interpreter that gives no path in sys.executable";
  std::string version = Py_GetVersion();
  version.resize(std::min(version.find(' '), version.size()));
  return path + " (Python " + version + ")";
}

// numpy is looked for by the interpreter that runs the module, which need not be
// the one the module was built for: the message names both.
std::string importFailedMessage() {
  return std::string(kImportFailed) + " This module was built for " TOLVA_PYTHON_EXECUTABLE " (Python " PY_VERSION
         ") and runs in " + runningInterpreter() + ".";
}

}  // namespace

void importNumpyArray() {
  if (qxPyArray != nullptr) return;
  if (loadTable()) return;
  // An interrupt (Ctrl-C) or an exit during numpy's import is no missing
  // numpy: it goes on to the caller as it came.
  if (!PyErr_ExceptionMatches(PyExc_Exception)) throw pybind11::error_already_set();
  PyErr_Print();
  std::string const message = importFailedMessage();
  PyErr_SetString(PyExc_ImportError, message.c_str());
  throw std::runtime_error(message);
}

}  // namespace tolva

/*
 * Decodes raw bytes into a new Python str and raises Python's pending error if decoding itself
 * fails.
 */
#include "python/python_text.h"

namespace py = pybind11;

namespace tolva {

py::str pythonText(std::string_view bytes) {
  PyObject* decoded = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()), "replace");
  if (decoded == nullptr) throw py::error_already_set();
  return py::reinterpret_steal<py::str>(decoded);
}

}  // namespace tolva

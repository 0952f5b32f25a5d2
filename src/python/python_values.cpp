/*
 * Turns Python arguments into C++ values ready to be set on nodes. For a batch, collectSetItems
 * checks the sequence, forms each path through pairPath and utf8Argument, and passes the value to
 * classifyValue, which tries scalars first and falls back to pythonToQxVector. The view that one
 * returns borrows the Python object's memory until copyToOwnedVector detaches it. No state is kept
 * between calls, but apart from copyToOwnedVector and wideTextBytes the functions work on Python
 * objects and need the interpreter lock.
 */
#include "python/python_values.h"

#include <cstring>
#include <stdexcept>

#include <pybind11/complex.h>

#include "base/errors/exception.h"
#include "nodes/vector/vector_element.h"
#include "python/numpy_api.h"

namespace py = pybind11;

namespace tolva {

namespace {

// Being noreturn, it lets pythonToQxVector end in a call to it without a return value.
[[noreturn]] void fail(char const* message) { BOOST_THROW_EXCEPTION(Exception(message)); }

// Signed and unsigned types share a case because the bits go out unchanged: an int8 of -1 arrives
// as the uint8 255. On false, `type` is left untouched.
bool elementTypeOf(int typenum, QXVectorElementType_enum& type) {
  switch (typenum) {
    case NPY_BYTE:
    case NPY_UBYTE: type = QX_VECTOR_ELEMENT_TYPE_UINT8; return true;
    case NPY_SHORT:
    case NPY_USHORT: type = QX_VECTOR_ELEMENT_TYPE_UINT16; return true;
    case NPY_INT:
    case NPY_UINT: type = QX_VECTOR_ELEMENT_TYPE_UINT32; return true;
    case NPY_LONG:
    case NPY_ULONG: type = QX_VECTOR_ELEMENT_TYPE_UINT64; return true;
    case NPY_FLOAT: type = QX_VECTOR_ELEMENT_TYPE_FLOAT; return true;
    case NPY_DOUBLE: type = QX_VECTOR_ELEMENT_TYPE_DOUBLE; return true;
    case NPY_CFLOAT: type = QX_VECTOR_ELEMENT_TYPE_COMPLEX_FLOAT; return true;
    case NPY_CDOUBLE: type = QX_VECTOR_ELEMENT_TYPE_COMPLEX_DOUBLE; return true;
    default: return false;
  }
}

// Whether the value is no array of one or more dimensions.
bool isScalarCandidate(py::handle value) {
  // Numpy scalars and zero-dimensional arrays report ndim 0 and count as scalars. Without this
  // test an array of shape (1,) could convert to a float and be set as a double instead of a
  // vector.
  if (!py::hasattr(value, "ndim")) return true;
  return py::cast<long>(value.attr("ndim")) == 0;
}

}  // namespace

QXVectorRef pythonToQxVector(py::handle value) {
  // Taken before any type test, so an object without a length raises Python's own error rather
  // than "Illegal type".
  Py_ssize_t const length = PyObject_Length(value.ptr());
  if (length < 0) throw py::error_already_set();
  QXVectorRef view;
  view.count = static_cast<std::uint64_t>(length);
  py::object ndarray = py::module_::import("numpy").attr("ndarray");
  if (py::isinstance(value, ndarray)) {
    auto* array = reinterpret_cast<PyArrayObject*>(value.ptr());
    // Bytes in foreign order would reach the node as other numbers.
    if (!elementTypeOf(PyArray_TYPE(array), view.elementType) || !PyArray_ISNOTSWAPPED(array)) {
      fail("Illegal numpy array type");
    }
    if (PyArray_NDIM(array) != 1) fail("Illegal number of dimensions in array (ndim != 1)");
    // The view carries no stride: a slice such as a[::2] would be read as the neighbouring
    // elements, so it is refused.
    if (!PyArray_IS_C_CONTIGUOUS(array) || !PyArray_ISALIGNED(array)) {
      fail("Numpy array must be contiguous in memory");
    }
    view.data = PyArray_DATA(array);
    return view;
  }
  if (PyBytes_Check(value.ptr())) {
    view.elementType = QX_VECTOR_ELEMENT_TYPE_UINT8;
    view.data = PyBytes_AS_STRING(value.ptr());
    return view;
  }
  if (PyUnicode_Check(value.ptr())) {
    Py_ssize_t size = 0;
    // The str caches this buffer and frees it with itself, so the view is valid as long as the str
    // is.
    char const* text = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
    if (text == nullptr) throw py::error_already_set();
    view.elementType = QX_VECTOR_ELEMENT_TYPE_ASCIIZ;
    view.data = text;
    // Replaces the length in code points by that in bytes: "é" has length 1 but takes 2 bytes.
    view.count = static_cast<std::uint64_t>(size);
    return view;
  }
  fail("Illegal type");
}

QXVectorRef copyToOwnedVector(QXVectorRef const& view) {
  QXVectorRef copy = view;
  std::size_t const bytes = view.count * getElementSize(view.elementType);
  copy.owner = std::make_shared<std::vector<unsigned char>>(bytes);
  // An empty vector may have a null data pointer, which memcpy must not be given even for zero
  // bytes.
  if (bytes != 0) std::memcpy(copy.owner->data(), view.data, bytes);
  // The buffer is held through a shared pointer, so `data` stays valid when the view is copied or
  // moved.
  copy.data = copy.owner->data();
  return copy;
}

void requireSequence(py::handle items, std::string const& what) {
  if (!PyDict_Check(items.ptr()) && PySequence_Check(items.ptr()) != 0) return;
  throw py::type_error(what + " must be a list or tuple, not " +
                       py::cast<std::string>(py::type::handle_of(items).attr("__name__")));
}

std::string utf8Argument(py::handle text, std::string const& what) {
  if (PyBytes_Check(text.ptr())) return py::cast<std::string>(text);
  if (!PyUnicode_Check(text.ptr())) {
    throw py::type_error(what + " must be a str, not " +
                         py::cast<std::string>(py::type::handle_of(text).attr("__name__")));
  }
  Py_ssize_t size = 0;
  char const* bytes = PyUnicode_AsUTF8AndSize(text.ptr(), &size);
  if (bytes == nullptr) {
    // The encoding error must be cleared before repr runs and the ValueError takes its place. The
    // repr escapes the surrogate, so it can be converted where the text itself could not.
    PyErr_Clear();
    throw py::value_error(what + " is not valid text (it holds a lone surrogate): " +
                          py::cast<std::string>(py::repr(text)));
  }
  return std::string(bytes, static_cast<std::size_t>(size));
}

SetItem classifyValue(std::string path, py::handle value, bool copyVector) {
  // A Python bool is Integral too, so True is set as the integer 1.
  if (py::isinstance(value, py::module_::import("numbers").attr("Integral"))) {
    int overflow = 0;
    long const number = PyLong_AsLongAndOverflow(py::int_(py::reinterpret_borrow<py::object>(value)).ptr(), &overflow);
    if (overflow != 0) {
      throw std::overflow_error("The value for '" + path + "' does not fit into a 64-bit integer: " +
                               py::cast<std::string>(py::str(value)));
    }
    // -1 is also a legitimate value; only a pending Python error tells a failed conversion from
    // it.
    if (number == -1 && PyErr_Occurred() != nullptr) throw py::error_already_set();
    return PathValue<long>{std::move(path), number};
  }
  if (isScalarCandidate(value)) {
    py::module_ numbers = py::module_::import("numbers");
    // A complex number that is no real one would convert to a float by losing
    // its imaginary part (numpy's complex scalars do so with a mere warning).
    bool const complexOnly =
        py::isinstance(value, numbers.attr("Complex")) && !py::isinstance(value, numbers.attr("Real"));
    // A str does not load as a number here, so "1.5" stays a text.
    py::detail::make_caster<double> asDouble;
    if (!complexOnly && asDouble.load(value, true)) {
      return PathValue<double>{std::move(path), static_cast<double>(asDouble)};
    }
    py::detail::make_caster<std::complex<double>> asComplex;
    if (asComplex.load(value, true)) {
      return PathValue<std::complex<double>>{std::move(path), static_cast<std::complex<double>>(asComplex)};
    }
    if (PyUnicode_Check(value.ptr())) {
      // Code points as they are, lone surrogates included; they are left out
      // only when the text is encoded for sending.
      Py_ssize_t size = 0;
      wchar_t* text = PyUnicode_AsWideCharString(value.ptr(), &size);
      if (text == nullptr) throw py::error_already_set();
      // Built with the explicit size, so that embedded NULs are kept at this stage.
      std::wstring wide(text, static_cast<std::size_t>(size));
      PyMem_Free(text);
      return PathValue<std::wstring>{std::move(path), std::move(wide)};
    }
  }
  // Reached by bytes and by arrays of one or more dimensions; a list also ends here and fails with
  // "Illegal type".
  QXVectorRef const view = pythonToQxVector(value);
  return PathValue<QXVectorRef>{std::move(path), copyVector ? copyToOwnedVector(view) : view};
}

std::string pairPath(py::handle item) {
  if (py::len(item) != 2) BOOST_THROW_EXCEPTION(Exception("Path and value must form a pair in the list."));
  // Joining leaves a plain str as it is and turns ("a", "b") into "ab"; an element that is not a
  // str raises Python's TypeError.
  return utf8Argument(py::str("").attr("join")(item[py::int_(0)]), "The path of a pair");
}

std::vector<SetItem> collectSetItems(py::handle items) {
  requireSequence(items, "The items to set");
  std::size_t const n = py::len(items);
  std::vector<SetItem> collected;
  collected.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    py::object item = items[py::int_(i)];
    // Pairs must be iterable; anything else fails as Python's iter() does.
    py::iter(item);
    std::string path = pairPath(item);
    collected.push_back(classifyValue(std::move(path), item[py::int_(1)], true));
  }
  return collected;
}

std::string wideTextBytes(std::wstring const& text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (wchar_t const c : text) {
    // Where wchar_t is signed, a negative value becomes a huge unsigned one and is dropped below
    // instead of passing as ASCII.
    auto const code = static_cast<std::uint32_t>(c);
    if (code == 0) break;
    if (code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) continue;
    if (code < 0x80) {
      bytes.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      bytes.push_back(static_cast<char>(0xC0 | (code >> 6)));
      bytes.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      // U+20AC gives E2 82 AC: the top 4 bits, then two groups of 6.
      bytes.push_back(static_cast<char>(0xE0 | (code >> 12)));
      bytes.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      bytes.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      // U+1F600 gives F0 9F 98 80: the top 3 bits, then three groups of 6.
      bytes.push_back(static_cast<char>(0xF0 | (code >> 18)));
      bytes.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      bytes.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      bytes.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return bytes;
}

}  // namespace tolva

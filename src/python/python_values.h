#pragma once

#include <pybind11/pybind11.h>

#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "tolva/qx_types.h"

namespace tolva {

// A typed view of vector data taken from a Python object: the element data, its
// type and count, and the owner of a private copy (empty while `data` points
// into the Python object, which must then outlive the view).
struct QXVectorRef {
  void const* data = nullptr;
  QXVectorElementType_enum elementType = QX_VECTOR_ELEMENT_TYPE_UINT8;
  std::uint64_t count = 0;
  std::shared_ptr<std::vector<unsigned char>> owner;
};

// The vector view of a one-dimensional, contiguous, aligned numpy array of a
// supported element type in native byte order (signed integers go as the
// unsigned type of their width), of a bytes object (uint8) or of a str (asciiz,
// its UTF-8 bytes; the count is the number of bytes). Anything else throws
// tolva::Exception: "Illegal numpy array type", "Illegal number of dimensions in
// array (ndim != 1)", "Numpy array must be contiguous in memory" or "Illegal
// type". An object without a length raises the Python error of len().
QXVectorRef pythonToQxVector(pybind11::handle value);

// The same view with the data copied into a buffer the view owns.
QXVectorRef copyToOwnedVector(QXVectorRef const& view);

// Checks that `items` is a sequence (a list or tuple of pairs or paths, say),
// not a dict or an object without order: TypeError "<what> must be a list
// or tuple, not <type>" otherwise.
void requireSequence(pybind11::handle items, std::string const& what);

// A caller's str (or bytes) as UTF-8 text: a str that cannot be encoded (a
// lone surrogate) raises ValueError naming `what`; anything else raises
// TypeError naming it.
std::string utf8Argument(pybind11::handle text, std::string const& what);

// A node path with one value, the unit in which Python values are set.
template <class T>
struct PathValue {
  std::string path;
  T value;
};

// One classified value of a set; the text is kept as the code points it had.
using SetItem = std::variant<PathValue<std::wstring>, PathValue<double>, PathValue<std::complex<double>>,
                             PathValue<long>, PathValue<QXVectorRef>>;

// Classifies `value` for a set, first match wins: an instance of numbers.Integral
// is an integer (a value beyond 64 bits raises OverflowError naming the path); a value that
// is no array of one or more dimensions and converts to a float is a double,
// else one that converts to a complex is a complex, else a str is a text; all
// else is a vector (pythonToQxVector), copied when `copyVector` is set.
SetItem classifyValue(std::string path, pybind11::handle value, bool copyVector);

// Sets one classified value through the setter of its kind on `target`: a
// vector goes as the Python object it came from, and a text as its code points
// where the target takes them, else as that object too.
template <class Target>
void setClassified(Target& target, std::string const& path, SetItem const& item, pybind11::object const& value) {
  std::visit(
      [&](auto const& pv) {
        using V = std::decay_t<decltype(pv.value)>;
        if constexpr (std::is_same_v<V, long>) {
          target.setInt(path, pv.value);
        } else if constexpr (std::is_same_v<V, double>) {
          target.setDouble(path, pv.value);
        } else if constexpr (std::is_same_v<V, std::complex<double>>) {
          target.setComplex(path, pv.value);
        } else if constexpr (std::is_same_v<V, std::wstring>) {
          if constexpr (requires { target.setString(path, pv.value); }) {
            target.setString(path, pv.value);
          } else {
            target.setString(path, value);
          }
        } else {
          target.setVector(path, value);
        }
      },
      item);
}

// Converts a sequence of (path, value) pairs, each path being the pair's first
// element joined with "" (a str or a sequence of str). Every pair is converted
// before the caller sends any; vectors are copied, so the values may go away
// once the interpreter lock is released. A pair that is not of length 2 throws
// "Path and value must form a pair in the list.".
std::vector<SetItem> collectSetItems(pybind11::handle items);

// The path of a pair as collectSetItems forms it, after checking the pair.
std::string pairPath(pybind11::handle item);

// The UTF-8 bytes of a text: cut at its first NUL, surrogates and code points
// beyond U+10FFFF left out.
std::string wideTextBytes(std::wstring const& text);

}  // namespace tolva

#pragma once

#include <hdf5.h>

#include <complex>
#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

#include "files/hdf5/h5/save_driver.h"

// A small owning layer over the HDF5 C library: handles that close
// themselves, files that are opened or created but never truncated, paths
// whose every component is tested, and failures as tolva::Exceptions that name
// the operation and the object (the library's own printing on stderr is off).
namespace tolva::h5 {

// Switches the library's printing of failures off for the calling thread (the
// error stack is per thread), and at the first call keeps the library from
// installing its exit function. Every function of this layer calls it.
void quietErrors();

// Throws an Exception "HDF5: cannot <operation> '<object>': <the library's reason>".
[[noreturn]] void fail(std::string const& operation, std::string const& object);

// An HDF5 identifier and the function that releases it. Move-only.
class Handle {
 public:
  using Closer = herr_t (*)(hid_t);

  Handle() = default;
  Handle(hid_t id, Closer closer) : id_(id), closer_(closer) {}
  Handle(Handle&& other) noexcept : id_(other.id_), closer_(other.closer_) { other.id_ = H5I_INVALID_HID; }
  Handle& operator=(Handle&& other) noexcept;
  Handle(Handle const&) = delete;
  Handle& operator=(Handle const&) = delete;
  ~Handle() { reset(); }

  hid_t id() const noexcept { return id_; }
  bool valid() const noexcept { return id_ >= 0; }
  // Releases the identifier; a failure is ignored (nothing can be done here).
  void reset() noexcept;
  // Gives the identifier up without releasing it.
  hid_t release() noexcept {
    hid_t const id = id_;
    id_ = H5I_INVALID_HID;
    return id;
  }

 private:
  hid_t id_ = H5I_INVALID_HID;
  Closer closer_ = nullptr;
};

// An identifier returned by the library, or the failure of `operation`.
Handle checked(hid_t id, Handle::Closer closer, std::string const& operation, std::string const& object);
void check(herr_t status, std::string const& operation, std::string const& object);

// An open file.
class File {
 public:
  // Opens an existing file for reading and writing, or creates it; contents
  // are never discarded. A file that exists but is no HDF5 file fails.
  static File openOrCreate(std::string const& path);
  static File openReadOnly(std::string const& path);

  hid_t id() const noexcept { return handle_.id(); }
  std::string const& path() const noexcept { return path_; }
  // True when `path` names this open file still (not a file made there since).
  bool isAt(std::string const& path) const;
  void flush();
  // Closes the file, writing what the library still holds; a failure throws.
  // Whether it throws or not, the file is closed and released in the library.
  void close();

 private:
  File(Handle handle, std::string path, std::shared_ptr<WriteFailure> failure = nullptr);
  // Throws when a write of the file (through the save driver) failed.
  void checkWrites() const;

  // What the save driver records of the file's writes (files opened for
  // writing only).
  std::shared_ptr<WriteFailure> failure_;
  Handle handle_;
  std::string path_;
  // The identity of the file opened: device and inode.
  std::uint64_t device_ = 0;
  std::uint64_t inode_ = 0;
};

// True when every component of the absolute `path` exists below the root of
// `loc` (the root itself always does).
bool exists(hid_t loc, std::string const& path);
// True when the last component of `path` exists, its parents being known to.
bool lastComponentExists(hid_t loc, std::string const& path);
// The object kind at `path`: H5O_TYPE_GROUP, H5O_TYPE_DATASET, ...; fails
// when there is none.
H5O_type_t objectType(hid_t loc, std::string const& path);

Handle openGroup(hid_t loc, std::string const& path);
// Creates the group with its missing parents.
Handle createGroup(hid_t loc, std::string const& path);
Handle openDataset(hid_t loc, std::string const& path);
// A dataset opened without a chunk cache of its own: what is written to it
// goes to the file at once, so that it may stay open between writes.
Handle openDatasetWritingThrough(hid_t loc, std::string const& path);
// The names of a group's members in ascending byte order.
std::vector<std::string> memberNames(hid_t group, std::string const& path);
// True when the member `name` of `group` is a hard link (not a soft or external one).
bool isHardLink(hid_t group, std::string const& name, std::string const& path);

bool hasAttribute(hid_t object, std::string const& name);
// Scalar attributes: texts are variable-length UTF-8 strings.
void writeAttribute(hid_t object, std::string const& name, std::string const& value);
void writeAttribute(hid_t object, std::string const& name, double value);
std::string readStringAttribute(hid_t object, std::string const& name, std::string const& objectName);
double readDoubleAttribute(hid_t object, std::string const& name, std::string const& objectName);

// Data types.
Handle copyType(hid_t type);
// Variable-length string type of the given character set.
Handle stringType(H5T_cset_t characterSet);
// Compound of members "r" and "i" of the native type of T.
template <class T>
Handle complexType();

template <class V>
struct NativeType;
template <> struct NativeType<float> { static hid_t id() { return H5T_NATIVE_FLOAT; } };
template <> struct NativeType<double> { static hid_t id() { return H5T_NATIVE_DOUBLE; } };
template <> struct NativeType<unsigned char> { static hid_t id() { return H5T_NATIVE_UCHAR; } };
template <> struct NativeType<short> { static hid_t id() { return H5T_NATIVE_SHORT; } };
template <> struct NativeType<unsigned short> { static hid_t id() { return H5T_NATIVE_USHORT; } };
template <> struct NativeType<int> { static hid_t id() { return H5T_NATIVE_INT; } };
template <> struct NativeType<unsigned int> { static hid_t id() { return H5T_NATIVE_UINT; } };
template <> struct NativeType<unsigned long> { static hid_t id() { return H5T_NATIVE_ULONG; } };
template <> struct NativeType<long> { static hid_t id() { return H5T_NATIVE_LONG; } };

// The type datasets of element type V are created with (and written from).
template <class V>
Handle elementType() {
  if constexpr (std::is_same_v<V, std::string>) {
    return stringType(H5T_CSET_UTF8);
  } else if constexpr (std::is_same_v<V, std::complex<float>>) {
    return complexType<float>();
  } else if constexpr (std::is_same_v<V, std::complex<double>>) {
    return complexType<double>();
  } else {
    return copyType(NativeType<V>::id());
  }
}

// Dataset creation. `maxDims` empty: fixed extent; `chunk` empty: contiguous.
Handle createDataset(hid_t loc, std::string const& path, hid_t type, std::vector<hsize_t> const& dims,
                     std::vector<hsize_t> const& maxDims = {}, std::vector<hsize_t> const& chunk = {});
std::vector<hsize_t> extent(hid_t dataset, std::string const& path);
std::vector<hsize_t> chunkDims(hid_t dataset, std::string const& path);
hsize_t elementCount(std::vector<hsize_t> const& dims);

// Writes `count` elements of `memType` at element `offset` of a rank-1
// dataset, or the whole dataset when `offset` is 0 and `count` its size.
void writeRange(hid_t dataset, std::string const& path, hid_t memType, void const* data, hsize_t offset,
                hsize_t count);
void writeAll(hid_t dataset, std::string const& path, hid_t memType, void const* data);
// The chunk length of a rank-1 chunked dataset whose chunks may be written as
// they lie in memory in `memType`: no filters, and a stored type that equals
// it. 0 for any other dataset.
hsize_t rawChunkLength(hid_t dataset, std::string const& path, hid_t memType);
// Writes one whole chunk, `bytes` as they are, at element `offset` (a chunk
// boundary inside the extent) of a dataset that rawChunkLength accepted;
// nothing of the chunk is filled or copied on the way.
void writeRawChunk(hid_t dataset, std::string const& path, hsize_t offset, void const* data, std::size_t bytes);
void readAll(hid_t dataset, std::string const& path, hid_t memType, void* data);

// Values of V in the memory layout the library takes (texts as pointers).
// Numbers are written as the library's own native types, which need no copy.
template <class V>
void write(hid_t dataset, std::string const& path, std::vector<V> const& values, hsize_t offset, bool whole) {
  if constexpr (std::is_arithmetic_v<V>) {
    hid_t const type = NativeType<V>::id();
    whole ? writeAll(dataset, path, type, values.data())
          : writeRange(dataset, path, type, values.data(), offset, values.size());
  } else if constexpr (std::is_same_v<V, std::string>) {
    Handle const type = elementType<V>();
    std::vector<char const*> pointers;
    pointers.reserve(values.size());
    for (auto const& text : values) pointers.push_back(text.c_str());
    whole ? writeAll(dataset, path, type.id(), pointers.data())
          : writeRange(dataset, path, type.id(), pointers.data(), offset, pointers.size());
  } else {
    Handle const type = elementType<V>();
    whole ? writeAll(dataset, path, type.id(), values.data())
          : writeRange(dataset, path, type.id(), values.data(), offset, values.size());
  }
}

// Reads a whole dataset of any rank as a flat vector of V (row-major),
// converting numbers as the library does; texts are variable-length strings.
template <class V>
std::vector<V> readVector(hid_t loc, std::string const& path);
std::vector<std::string> readStrings(hid_t loc, std::string const& path);

}  // namespace tolva::h5

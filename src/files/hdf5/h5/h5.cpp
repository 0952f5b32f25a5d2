/*
 * Turns HDF5 C calls into functions that return owning handles or plain values and throw with the
 * library's reason on failure. New identifiers mostly pass through checked() and status codes
 * through check(); both hand a negative result to fail(), which reads the error stack of the
 * calling thread. Files are opened through the save driver, so flushing and closing consult its
 * record of failed writes as well as the library's status. Variable-length texts arrive in memory
 * the library allocated, which is copied and then given back to it.
 */
#include "files/hdf5/h5/h5.h"

#include <sys/stat.h>

#include <cstring>
#include <mutex>

#include <boost/filesystem/operations.hpp>

#include "base/errors/exception.h"

namespace tolva::h5 {

namespace {

// The library's own exit function closes every file still in its table. A file whose close failed (the disk
// full) stays there, on what that close freed, and closing it again at exit crashed the process. Every file is
// closed by its owner here; the exit function is not installed (before the library's first use by this
// process, or it has no effect).
void keepTheLibraryFromClosingAtExit() {
  static std::once_flag once;
  std::call_once(once, [] { static_cast<void>(H5dont_atexit()); });
}

}  // namespace

void quietErrors() {
  // Comes first because H5dont_atexit has to precede any other use of the library, and
  // H5Eset_auto2 below is one.
  keepTheLibraryFromClosingAtExit();
  thread_local bool quiet = false;
  if (!quiet) {
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    quiet = true;
  }
}

namespace {

// The most specific description on the thread's error stack: the first entry
// pushed, where the library noticed the problem.
herr_t firstDescription(unsigned n, H5E_error2_t const* entry, void* data) {
  auto& text = *static_cast<std::string*>(data);
  if (n == 0 && entry->desc != nullptr) {
    text = entry->desc;
  }
  return 0;
}

// Empties the stack after reading it, so that no later message repeats this reason. It has to run
// before further library calls, which reset the stack.
std::string libraryReason() {
  std::string reason;
  H5Ewalk2(H5E_DEFAULT, H5E_WALK_UPWARD, firstDescription, &reason);
  H5Eclear2(H5E_DEFAULT);
  return reason;
}

// Splits an absolute path into its non-empty components.
std::vector<std::string> components(std::string const& path) {
  std::vector<std::string> parts;
  // For "/a//b" the empty stretches before a and between the two slashes are skipped, which gives
  // a and b. "/" and an empty path give no components.
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t const end = std::min(path.find('/', start), path.size());
    if (end > start) parts.push_back(path.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

}  // namespace

void fail(std::string const& operation, std::string const& object) {
  std::string message = "HDF5: cannot " + operation + " '" + object + "'";
  // The reason is in the message before the throw, so handles closed during unwinding cannot
  // disturb it.
  std::string const reason = libraryReason();
  if (!reason.empty()) message += ": " + reason;
  BOOST_THROW_EXCEPTION(Exception(message));
}

Handle& Handle::operator=(Handle&& other) noexcept {
  // Without this test a self-assignment would close the identifier it is about to keep.
  if (this != &other) {
    reset();
    id_ = other.id_;
    closer_ = other.closer_;
    other.id_ = H5I_INVALID_HID;
  }
  return *this;
}

void Handle::reset() noexcept {
  if (id_ >= 0 && closer_ != nullptr) {
    quietErrors();
    closer_(id_);
  }
  // Makes a second reset(), or the destructor after it, do nothing.
  id_ = H5I_INVALID_HID;
}

Handle checked(hid_t id, Handle::Closer closer, std::string const& operation, std::string const& object) {
  if (id < 0) fail(operation, object);
  return Handle(id, closer);
}

void check(herr_t status, std::string const& operation, std::string const& object) {
  if (status < 0) fail(operation, object);
}

namespace {
bool identify(std::string const& path, std::uint64_t& device, std::uint64_t& inode) {
  struct stat status {};
  if (::stat(path.c_str(), &status) != 0) return false;
  device = status.st_dev;
  inode = status.st_ino;
  return true;
}
}  // namespace

// failure_ is declared before handle_ and so outlives it: the record still exists while the handle
// closes the file. If the path cannot be examined, device_ and inode_ stay 0.
File::File(Handle handle, std::string path, std::shared_ptr<WriteFailure> failure)
    : failure_(std::move(failure)), handle_(std::move(handle)), path_(std::move(path)) {
  identify(path_, device_, inode_);
}

void File::checkWrites() const {
  // A file opened read-only has no record; error is an errno value, 0 while no write has failed.
  if (!failure_ || failure_->error == 0) return;
  BOOST_THROW_EXCEPTION(
      Exception("HDF5: cannot " + failure_->operation + " file '" + path_ + "': " + std::strerror(failure_->error)));
}

bool File::isAt(std::string const& path) const {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  // The path is examined anew: a file renamed over the old one has another inode and fails the
  // test. Paths are compared as text, so another spelling of the same path fails too.
  return handle_.valid() && path == path_ && identify(path, device, inode) && device == device_ && inode == inode_;
}

File File::openOrCreate(std::string const& path) {
  quietErrors();
  // Written through the save driver: a write that fails leaves the library a file it can close.
  auto failure = std::make_shared<WriteFailure>();
  Handle const access = checked(saveDriverAccess(failure), H5Pclose, "set up the file driver for", path);
  boost::system::error_code ec;
  if (!boost::filesystem::exists(path, ec)) {
    // Exclusive: a file made meanwhile by someone else is opened, not replaced.
    hid_t const id = H5Fcreate(path.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, access.id());
    if (id >= 0) return File(Handle(id, H5Fclose), path, std::move(failure));
    // Drops the reason for the failed creation, so that a failure to open reports its own.
    H5Eclear2(H5E_DEFAULT);
  }
  return File(checked(H5Fopen(path.c_str(), H5F_ACC_RDWR, access.id()), H5Fclose, "open file", path), path,
              std::move(failure));
}

File File::openReadOnly(std::string const& path) {
  quietErrors();
  // Through the save driver as well: a file this process still writes is then
  // the same file to the library, which shares it rather than opening it again.
  Handle const access =
      checked(saveDriverAccess(std::make_shared<WriteFailure>()), H5Pclose, "set up the file driver for", path);
  return File(checked(H5Fopen(path.c_str(), H5F_ACC_RDONLY, access.id()), H5Fclose, "open file", path), path);
}

void File::flush() {
  quietErrors();
  check(H5Fflush(handle_.id(), H5F_SCOPE_GLOBAL), "flush file", path_);
  // A failed write may show in the driver's record alone, so a good status from the library is not
  // enough.
  checkWrites();
}

void File::close() {
  quietErrors();
  // A second close() ends here, as does one on a moved-from file.
  if (!handle_.valid()) return;
  // The handle lets go first, so that a failed close is not tried again. A
  // file written through the save driver closes whatever its writes met.
  if (H5Fclose(handle_.release()) < 0) {
    fail("close file", path_);
  }
  checkWrites();
}

bool lastComponentExists(hid_t loc, std::string const& path) {
  quietErrors();
  // This tells only that the link is there; whether it leads to an object is asked next.
  htri_t const link = H5Lexists(loc, path.c_str(), H5P_DEFAULT);
  if (link < 0) fail("look up", path);
  if (link == 0) return false;
  htri_t const object = H5Oexists_by_name(loc, path.c_str(), H5P_DEFAULT);
  if (object < 0) {
    // A link whose parent is no group, or a dangling soft link.
    H5Eclear2(H5E_DEFAULT);
    return false;
  }
  return object > 0;
}

bool exists(hid_t loc, std::string const& path) {
  // "/a/b/c" is looked up as "/a", "/a/b" and "/a/b/c", stopping at the first one missing, since
  // H5Lexists fails rather than answers no when a parent is absent. A path without components,
  // such as "/", counts as existing without a look-up.
  std::string prefix;
  for (auto const& part : components(path)) {
    prefix += "/" + part;
    if (!lastComponentExists(loc, prefix)) return false;
  }
  return true;
}

H5O_type_t objectType(hid_t loc, std::string const& path) {
  quietErrors();
  H5O_info_t info;
  check(H5Oget_info_by_name2(loc, path.c_str(), &info, H5O_INFO_BASIC, H5P_DEFAULT), "inspect", path);
  return info.type;
}

Handle openGroup(hid_t loc, std::string const& path) {
  quietErrors();
  return checked(H5Gopen2(loc, path.c_str(), H5P_DEFAULT), H5Gclose, "open group", path);
}

Handle createGroup(hid_t loc, std::string const& path) {
  quietErrors();
  Handle const lcpl = checked(H5Pcreate(H5P_LINK_CREATE), H5Pclose, "create properties for", path);
  // Covers missing parents only: if the group itself exists already, H5Gcreate2 still fails.
  check(H5Pset_create_intermediate_group(lcpl.id(), 1), "set properties for", path);
  return checked(H5Gcreate2(loc, path.c_str(), lcpl.id(), H5P_DEFAULT, H5P_DEFAULT), H5Gclose, "create group",
                 path);
}

Handle openDataset(hid_t loc, std::string const& path) {
  quietErrors();
  return checked(H5Dopen2(loc, path.c_str(), H5P_DEFAULT), H5Dclose, "open dataset", path);
}

Handle openDatasetWritingThrough(hid_t loc, std::string const& path) {
  quietErrors();
  Handle const dapl = checked(H5Pcreate(H5P_DATASET_ACCESS), H5Pclose, "create properties for", path);
  // With 0 bytes no chunk fits in the cache, so none waits there for a flush or for the dataset to
  // be closed.
  check(H5Pset_chunk_cache(dapl.id(), H5D_CHUNK_CACHE_NSLOTS_DEFAULT, 0, H5D_CHUNK_CACHE_W0_DEFAULT),
        "set the chunk cache of", path);
  return checked(H5Dopen2(loc, path.c_str(), dapl.id()), H5Dclose, "open dataset", path);
}

namespace {
herr_t collectName(hid_t, char const* name, H5L_info_t const*, void* data) {
  // The name is copied because the library's text lasts only for this call; returning 0 asks for
  // the next link.
  static_cast<std::vector<std::string>*>(data)->emplace_back(name);
  return 0;
}
}  // namespace

std::vector<std::string> memberNames(hid_t group, std::string const& path) {
  quietErrors();
  std::vector<std::string> names;
  check(H5Literate(group, H5_INDEX_NAME, H5_ITER_INC, nullptr, collectName, &names), "list the members of", path);
  return names;
}

bool isHardLink(hid_t group, std::string const& name, std::string const& path) {
  quietErrors();
  H5L_info_t info;
  check(H5Lget_info(group, name.c_str(), &info, H5P_DEFAULT), "inspect", path);
  return info.type == H5L_TYPE_HARD;
}

bool hasAttribute(hid_t object, std::string const& name) {
  quietErrors();
  htri_t const found = H5Aexists(object, name.c_str());
  if (found < 0) fail("check for attribute", name);
  return found > 0;
}

namespace {
void writeScalarAttribute(hid_t object, std::string const& name, hid_t type, void const* value) {
  Handle const space = checked(H5Screate(H5S_SCALAR), H5Sclose, "create dataspace for attribute", name);
  // The same type describes the stored attribute and the value in memory, so nothing is converted.
  // If the object already has an attribute of this name, creation fails and the old value stays.
  Handle const attribute =
      checked(H5Acreate2(object, name.c_str(), type, space.id(), H5P_DEFAULT, H5P_DEFAULT), H5Aclose,
              "create attribute", name);
  check(H5Awrite(attribute.id(), type, value), "write attribute", name);
}

Handle openAttribute(hid_t object, std::string const& name, std::string const& objectName) {
  return checked(H5Aopen(object, name.c_str(), H5P_DEFAULT), H5Aclose, "open attribute",
                 objectName + "@" + name);
}

void requireScalar(hid_t attribute, std::string const& what) {
  Handle const space = checked(H5Aget_space(attribute), H5Sclose, "read the extent of attribute", what);
  // Counting elements instead of asking for the scalar class lets an array of length 1 pass. The
  // readers rely on this check: they give H5Aread room for one value, and more would run past it.
  hssize_t const n = H5Sget_simple_extent_npoints(space.id());
  if (n != 1) {
    BOOST_THROW_EXCEPTION(Exception("HDF5: attribute '" + what + "' holds " + std::to_string(n) +
                                    " values where one is expected"));
  }
}
}  // namespace

void writeAttribute(hid_t object, std::string const& name, std::string const& value) {
  quietErrors();
  Handle const type = stringType(H5T_CSET_UTF8);
  char const* text = value.c_str();
  writeScalarAttribute(object, name, type.id(), &text);
}

void writeAttribute(hid_t object, std::string const& name, double value) {
  quietErrors();
  writeScalarAttribute(object, name, H5T_NATIVE_DOUBLE, &value);
}

std::string readStringAttribute(hid_t object, std::string const& name, std::string const& objectName) {
  quietErrors();
  std::string const what = objectName + "@" + name;
  Handle const attribute = openAttribute(object, name, objectName);
  requireScalar(attribute.id(), what);
  Handle const stored = checked(H5Aget_type(attribute.id()), H5Tclose, "read the type of attribute", what);
  if (H5Tget_class(stored.id()) != H5T_STRING) {
    BOOST_THROW_EXCEPTION(Exception("HDF5: attribute '" + what + "' is no text"));
  }
  if (H5Tis_variable_str(stored.id()) > 0) {
    Handle const type = stringType(H5Tget_cset(stored.id()));
    char* text = nullptr;
    check(H5Aread(attribute.id(), type.id(), &text), "read attribute", what);
    // The library allocated the text, so it is copied before being given back. A null pointer
    // becomes an empty text.
    std::string value = text != nullptr ? text : "";
    H5free_memory(text);
    return value;
  }
  // Fixed-length texts (as other writers make them) are read as they are stored,
  // up to the first NUL.
  std::size_t const size = H5Tget_size(stored.id());
  std::string buffer(size, '\0');
  check(H5Aread(attribute.id(), stored.id(), buffer.data()), "read attribute", what);
  // With a size of 4, the bytes a, b, NUL, NUL give "ab"; if there is no NUL, find() returns npos
  // and all 4 are kept.
  return buffer.substr(0, buffer.find('\0'));
}

double readDoubleAttribute(hid_t object, std::string const& name, std::string const& objectName) {
  quietErrors();
  std::string const what = objectName + "@" + name;
  Handle const attribute = openAttribute(object, name, objectName);
  requireScalar(attribute.id(), what);
  double value = 0.0;
  check(H5Aread(attribute.id(), H5T_NATIVE_DOUBLE, &value), "read attribute", what);
  return value;
}

Handle copyType(hid_t type) {
  quietErrors();
  // The copy may be changed and closed by its owner, which the library's predefined types do not
  // allow.
  return checked(H5Tcopy(type), H5Tclose, "copy", "data type");
}

Handle stringType(H5T_cset_t characterSet) {
  Handle type = copyType(H5T_C_S1);
  check(H5Tset_size(type.id(), H5T_VARIABLE), "make variable-length", "string type");
  check(H5Tset_cset(type.id(), characterSet), "set the character set of", "string type");
  return type;
}

template <class T>
Handle complexType() {
  quietErrors();
  // Matches std::complex<T>, which holds the real part and then the imaginary one: for float the
  // compound takes 8 bytes with r at 0 and i at 4, for double 16 bytes with i at 8.
  Handle type = checked(H5Tcreate(H5T_COMPOUND, 2 * sizeof(T)), H5Tclose, "create", "complex type");
  check(H5Tinsert(type.id(), "r", 0, NativeType<T>::id()), "insert member r into", "complex type");
  check(H5Tinsert(type.id(), "i", sizeof(T), NativeType<T>::id()), "insert member i into", "complex type");
  return type;
}
template Handle complexType<float>();
template Handle complexType<double>();

Handle createDataset(hid_t loc, std::string const& path, hid_t type, std::vector<hsize_t> const& dims,
                     std::vector<hsize_t> const& maxDims, std::vector<hsize_t> const& chunk) {
  quietErrors();
  // The rank comes from dims alone, so a maxDims that is not empty must have as many entries. An
  // extent that may grow needs chunk as well, as the library refuses it for contiguous storage.
  Handle const space =
      checked(H5Screate_simple(static_cast<int>(dims.size()), dims.data(), maxDims.empty() ? nullptr : maxDims.data()),
              H5Sclose, "create dataspace for", path);
  Handle const lcpl = checked(H5Pcreate(H5P_LINK_CREATE), H5Pclose, "create properties for", path);
  check(H5Pset_create_intermediate_group(lcpl.id(), 1), "set properties for", path);
  Handle const dcpl = checked(H5Pcreate(H5P_DATASET_CREATE), H5Pclose, "create properties for", path);
  if (!chunk.empty()) {
    check(H5Pset_chunk(dcpl.id(), static_cast<int>(chunk.size()), chunk.data()), "set the chunk size of", path);
  }
  return checked(H5Dcreate2(loc, path.c_str(), type, space.id(), lcpl.id(), dcpl.id(), H5P_DEFAULT), H5Dclose,
                 "create dataset", path);
}

std::vector<hsize_t> extent(hid_t dataset, std::string const& path) {
  quietErrors();
  Handle const space = checked(H5Dget_space(dataset), H5Sclose, "read the extent of", path);
  // The rank sizes the vector before the dimensions are written into it. A scalar has rank 0 and
  // yields an empty vector, which elementCount() counts as one element.
  int const rank = H5Sget_simple_extent_ndims(space.id());
  if (rank < 0) fail("read the rank of", path);
  std::vector<hsize_t> dims(static_cast<std::size_t>(rank));
  if (rank > 0) check(H5Sget_simple_extent_dims(space.id(), dims.data(), nullptr), "read the extent of", path);
  return dims;
}

std::vector<hsize_t> chunkDims(hid_t dataset, std::string const& path) {
  quietErrors();
  Handle const dcpl = checked(H5Dget_create_plist(dataset), H5Pclose, "read the properties of", path);
  if (H5Pget_layout(dcpl.id()) != H5D_CHUNKED) return {};
  hsize_t dims[H5S_MAX_RANK];
  int const rank = H5Pget_chunk(dcpl.id(), H5S_MAX_RANK, dims);
  if (rank < 0) fail("read the chunk size of", path);
  return std::vector<hsize_t>(dims, dims + rank);
}

hsize_t elementCount(std::vector<hsize_t> const& dims) {
  // Starting at 1 gives a scalar its one element: {} is 1, {3, 4} is 12 and {5, 0} is 0.
  hsize_t n = 1;
  for (hsize_t d : dims) n *= d;
  return n;
}

void writeRange(hid_t dataset, std::string const& path, hid_t memType, void const* data, hsize_t offset,
                hsize_t count) {
  quietErrors();
  if (count == 0) return;
  Handle const fileSpace = checked(H5Dget_space(dataset), H5Sclose, "read the extent of", path);
  // Offset 10 and count 5 select elements 10 to 14. Both are single numbers, so the dataset must
  // have rank 1. The extent is not enlarged here and must already reach offset + count.
  check(H5Sselect_hyperslab(fileSpace.id(), H5S_SELECT_SET, &offset, nullptr, &count, nullptr), "select elements of",
        path);
  Handle const memSpace = checked(H5Screate_simple(1, &count, nullptr), H5Sclose, "create dataspace for", path);
  check(H5Dwrite(dataset, memType, memSpace.id(), fileSpace.id(), H5P_DEFAULT, data), "write dataset", path);
}

void writeAll(hid_t dataset, std::string const& path, hid_t memType, void const* data) {
  quietErrors();
  if (elementCount(extent(dataset, path)) == 0) return;
  // H5S_ALL on both sides takes the shape from the file, so data must hold as many elements as the
  // extent; its size is not checked.
  check(H5Dwrite(dataset, memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, data), "write dataset", path);
}

hsize_t rawChunkLength(hid_t dataset, std::string const& path, hid_t memType) {
  quietErrors();
  std::vector<hsize_t> const chunk = chunkDims(dataset, path);
  if (chunk.size() != 1) return 0;
  Handle const dcpl = checked(H5Dget_create_plist(dataset), H5Pclose, "read the properties of", path);
  int const filters = H5Pget_nfilters(dcpl.id());
  if (filters < 0) fail("read the filters of", path);
  // A raw chunk bypasses the filters, so a filtered dataset would receive unencoded bytes that a
  // reader then tries to decode.
  if (filters > 0) return 0;
  Handle const stored = checked(H5Dget_type(dataset), H5Tclose, "read the type of", path);
  htri_t const same = H5Tequal(stored.id(), memType);
  if (same < 0) fail("compare the type of", path);
  // Type conversion is bypassed as well. With chunks of 1024 elements and a memType of native
  // double, a stored native double gives 1024 and a stored float gives 0.
  return same > 0 ? chunk[0] : 0;
}

void writeRawChunk(hid_t dataset, std::string const& path, hsize_t offset, void const* data, std::size_t bytes) {
  quietErrors();
  // The filter mask 0 marks no filter as skipped. offset counts elements, not bytes: the second
  // chunk of 1024 doubles has offset 1024 and 8192 bytes.
  check(H5Dwrite_chunk(dataset, H5P_DEFAULT, 0, &offset, bytes, data), "write a chunk of", path);
}

void readAll(hid_t dataset, std::string const& path, hid_t memType, void* data) {
  quietErrors();
  if (elementCount(extent(dataset, path)) == 0) return;
  check(H5Dread(dataset, memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, data), "read dataset", path);
}

template <class V>
std::vector<V> readVector(hid_t loc, std::string const& path) {
  Handle const dataset = openDataset(loc, path);
  // Dimensions {2, 3} give 6 values; a scalar gives one, and an extent with a 0 in it gives an
  // empty vector.
  std::vector<V> values(elementCount(extent(dataset.id(), path)));
  Handle const type = elementType<V>();
  readAll(dataset.id(), path, type.id(), values.data());
  return values;
}
template std::vector<float> readVector<float>(hid_t, std::string const&);
template std::vector<double> readVector<double>(hid_t, std::string const&);
template std::vector<unsigned char> readVector<unsigned char>(hid_t, std::string const&);
template std::vector<short> readVector<short>(hid_t, std::string const&);
template std::vector<unsigned short> readVector<unsigned short>(hid_t, std::string const&);
template std::vector<int> readVector<int>(hid_t, std::string const&);
template std::vector<unsigned int> readVector<unsigned int>(hid_t, std::string const&);
template std::vector<unsigned long> readVector<unsigned long>(hid_t, std::string const&);
template std::vector<long> readVector<long>(hid_t, std::string const&);
template std::vector<std::complex<float>> readVector<std::complex<float>>(hid_t, std::string const&);
template std::vector<std::complex<double>> readVector<std::complex<double>>(hid_t, std::string const&);

std::vector<std::string> readStrings(hid_t loc, std::string const& path) {
  Handle const dataset = openDataset(loc, path);
  std::vector<hsize_t> const dims = extent(dataset.id(), path);
  std::vector<char*> pointers(elementCount(dims), nullptr);
  Handle const type = stringType(H5T_CSET_UTF8);
  readAll(dataset.id(), path, type.id(), pointers.data());
  std::vector<std::string> texts;
  texts.reserve(pointers.size());
  for (char* p : pointers) {
    texts.emplace_back(p != nullptr ? p : "");
    // Each text was allocated by the library during the read, so it goes back through the
    // library's own function once copied.
    H5free_memory(p);
  }
  return texts;
}

}  // namespace tolva::h5

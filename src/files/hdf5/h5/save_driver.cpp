/*
 * Implements an HDF5 file driver on POSIX calls in which a failed write, truncation or close goes
 * into a shared WriteFailure instead of back to the library. saveDriverAccess puts that record
 * into a file access property list, and openFile takes it from there into the SaveFile that the
 * other callbacks recover from their H5FD_t. Once a failure is recorded, writeFile keeps its bytes
 * in memory, and readFile lays them over what the disk holds, so the library still reads what it
 * wrote. Failures to open, read or lock and address overflows are reported as errors in the usual
 * way.
 */
#include "files/hdf5/h5/save_driver.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

namespace tolva::h5 {
namespace {

// The driver's settings in a file access property list: the record of the
// owner of the file. The library copies and frees them through the class.
struct Settings {
  // Copies of the settings share this pointer, so the owner, the property list and the open file
  // all see one record.
  std::shared_ptr<WriteFailure> failure;
};

// What the driver keeps of an open file. `pub` comes first: the library sees
// the file as its H5FD_t.
struct SaveFile {
  H5FD_t pub;
  int fd = -1;
  haddr_t eoa = 0;
  // The file size as the library is told it. Writes kept in memory count too, so it can exceed the
  // size on disk.
  haddr_t eof = 0;
  dev_t device = 0;
  ino_t inode = 0;
  std::shared_ptr<WriteFailure> failure;
  // What the writes since the first failure carried, in the order written.
  std::vector<std::pair<haddr_t, std::vector<unsigned char>>> kept;
};

// The largest address an off_t reaches.
constexpr haddr_t kMaxAddress = (haddr_t{1} << (8 * sizeof(off_t) - 1)) - 1;

SaveFile* fileOf(H5FD_t* file) { return reinterpret_cast<SaveFile*>(file); }
SaveFile const* fileOf(H5FD_t const* file) { return reinterpret_cast<SaveFile const*>(file); }

// Subtracts rather than adding addr + size, which could wrap around. The test of addr comes first
// so that the subtraction cannot wrap either: at addr = kMaxAddress - 10, a size of 10 passes and
// 11 does not.
bool outOfRange(haddr_t addr, std::size_t size) {
  return addr == HADDR_UNDEF || addr > kMaxAddress || size > kMaxAddress - addr;
}

// Returns -1 so that a callback can report and fail in one statement; openFile ignores the value
// and returns null.
herr_t pushError(hid_t minor, char const* what, char const* name, int error) {
  H5Epush2(H5E_DEFAULT, __FILE__, "save driver", __LINE__, H5E_ERR_CLS, H5E_VFL, minor,
           "%s: name = '%s', errno = %d, error message = '%s'", what, name, error, std::strerror(error));
  return -1;
}

// The first failure stays, as a nonzero error blocks later ones. An error of 0 becomes EIO,
// because 0 in the record means that nothing failed.
void recordFailure(SaveFile& file, char const* operation, int error) {
  if (file.failure && file.failure->error == 0) {
    file.failure->error = error == 0 ? EIO : error;
    file.failure->operation = operation;
  }
}

// A failed truncation counts as well, so the writes after it also go to memory.
bool failed(SaveFile const& file) { return file.failure && file.failure->error != 0; }

void* copySettings(void const* settings) { return new Settings(*static_cast<Settings const*>(settings)); }

herr_t freeSettings(void* settings) {
  delete static_cast<Settings*>(settings);
  return 0;
}

// The caller gets a new object, to be released through freeSettings.
void* settingsOf(H5FD_t* file) { return new Settings{fileOf(file)->failure}; }

H5FD_t* openFile(char const* name, unsigned flags, hid_t fapl, haddr_t maxaddr) {
  if (name == nullptr || *name == '\0' || maxaddr == 0 || maxaddr == HADDR_UNDEF || maxaddr > kMaxAddress) {
    pushError(H5E_CANTOPENFILE, "unable to open file", name == nullptr ? "" : name, EINVAL);
    return nullptr;
  }
  int oflags = (flags & H5F_ACC_RDWR) ? O_RDWR : O_RDONLY;
  if (flags & H5F_ACC_TRUNC) oflags |= O_TRUNC;
  if (flags & H5F_ACC_CREAT) oflags |= O_CREAT;
  if (flags & H5F_ACC_EXCL) oflags |= O_EXCL;
  // O_CLOEXEC keeps the descriptor out of programs this process starts with exec. The mode 0666 is
  // narrowed by the umask.
  int const fd = ::open(name, oflags | O_CLOEXEC, 0666);
  if (fd < 0) {
    pushError(H5E_CANTOPENFILE, "unable to open file", name, errno);
    return nullptr;
  }
  struct stat status {};
  if (::fstat(fd, &status) != 0) {
    // Saved first, since close may overwrite errno.
    int const error = errno;
    ::close(fd);
    pushError(H5E_CANTOPENFILE, "unable to fstat file", name, error);
    return nullptr;
  }
  auto* file = new SaveFile();
  file->fd = fd;
  file->eof = static_cast<haddr_t>(status.st_size);
  file->device = status.st_dev;
  file->inode = status.st_ino;
  // The settings stay the property list's own. Copying the shared pointer lets the record outlive
  // the list.
  if (auto const* settings = static_cast<Settings const*>(H5Pget_driver_info(fapl))) {
    file->failure = settings->failure;
  }
  return &file->pub;
}

herr_t closeFile(H5FD_t* handle) {
  SaveFile* const file = fileOf(handle);
  // The object is deleted whether or not close succeeds, and close is not tried again.
  if (::close(file->fd) != 0) recordFailure(*file, "close", errno);
  delete file;
  return 0;
}

// Device and inode identify the file, so two paths to the same file compare equal.
int compareFiles(H5FD_t const* first, H5FD_t const* second) {
  SaveFile const* const a = fileOf(first);
  SaveFile const* const b = fileOf(second);
  if (a->device != b->device) return a->device < b->device ? -1 : 1;
  if (a->inode != b->inode) return a->inode < b->inode ? -1 : 1;
  return 0;
}

herr_t queryFeatures(H5FD_t const*, unsigned long* flags) {
  if (flags != nullptr) {
    *flags = H5FD_FEAT_AGGREGATE_METADATA | H5FD_FEAT_ACCUMULATE_METADATA | H5FD_FEAT_DATA_SIEVE |
             H5FD_FEAT_AGGREGATE_SMALLDATA | H5FD_FEAT_POSIX_COMPAT_HANDLE | H5FD_FEAT_DEFAULT_VFD_COMPATIBLE;
  }
  return 0;
}

haddr_t endOfAddresses(H5FD_t const* file, H5FD_mem_t) { return fileOf(file)->eoa; }

// Only notes the new end; the size on disk follows in truncateFile.
herr_t setEndOfAddresses(H5FD_t* file, H5FD_mem_t, haddr_t addr) {
  if (addr > kMaxAddress) return pushError(H5E_OVERFLOW, "address overflow", "", EOVERFLOW);
  fileOf(file)->eoa = addr;
  return 0;
}

haddr_t endOfFile(H5FD_t const* file, H5FD_mem_t) { return fileOf(file)->eof; }

herr_t handleOf(H5FD_t* file, hid_t, void** handle) {
  *handle = &fileOf(file)->fd;
  return 0;
}

herr_t readFile(H5FD_t* handle, H5FD_mem_t, hid_t, haddr_t addr, std::size_t size, void* buffer) {
  SaveFile const& file = *fileOf(handle);
  if (outOfRange(addr, size)) return pushError(H5E_OVERFLOW, "address overflow in read", "", EOVERFLOW);
  auto* out = static_cast<unsigned char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    ssize_t const got = ::pread(file.fd, out + done, size - done, static_cast<off_t>(addr + done));
    if (got < 0) {
      if (errno == EINTR) continue;
      return pushError(H5E_READERROR, "file read failed", "", errno);
    }
    // End of the file on disk: the rest of the buffer is filled below.
    if (got == 0) break;
    done += static_cast<std::size_t>(got);
  }
  // Beyond the end of the file everything reads as zeros.
  std::fill(out + done, out + size, 0);
  // What could not be written reads as it was written.
  for (auto const& [at, bytes] : file.kept) {
    // Copies the overlap of one kept write with the read. With 50 bytes kept at 100 and a read of
    // 40 at 130, from is 130 and to is 150, so 20 bytes go from offset 30 of the kept ones to the
    // start of the buffer. Going through the writes in order lets the newest win.
    haddr_t const from = std::max(at, addr);
    haddr_t const to = std::min<haddr_t>(at + bytes.size(), addr + size);
    if (from < to) std::memcpy(out + (from - addr), bytes.data() + (from - at), to - from);
  }
  return 0;
}

herr_t writeFile(H5FD_t* handle, H5FD_mem_t, hid_t, haddr_t addr, std::size_t size, void const* buffer) {
  SaveFile& file = *fileOf(handle);
  if (outOfRange(addr, size)) return pushError(H5E_OVERFLOW, "address overflow in write", "", EOVERFLOW);
  auto const* in = static_cast<unsigned char const*>(buffer);
  std::size_t done = 0;
  while (!failed(file) && done < size) {
    ssize_t const put = ::pwrite(file.fd, in + done, size - done, static_cast<off_t>(addr + done));
    if (put < 0 && errno == EINTR) continue;
    if (put <= 0) {
      // A result of 0 sets no errno, so it is recorded as a full disk.
      recordFailure(file, "write", put < 0 ? errno : ENOSPC);
      break;
    }
    done += static_cast<std::size_t>(put);
  }
  // Keeps just the part that did not reach the disk. If 60 of 100 bytes at 1000 were written, the
  // entry is 40 bytes at 1060.
  if (done < size) file.kept.emplace_back(addr + done, std::vector<unsigned char>(in + done, in + size));
  file.eof = std::max<haddr_t>(file.eof, addr + size);
  return 0;
}

herr_t truncateFile(H5FD_t* handle, hid_t, hbool_t) {
  SaveFile& file = *fileOf(handle);
  if (file.eoa == file.eof) return 0;
  // On failure eof keeps its value, so a later call with the same end tries again.
  if (::ftruncate(file.fd, static_cast<off_t>(file.eoa)) != 0) {
    recordFailure(file, "truncate", errno);
    return 0;
  }
  file.eof = file.eoa;
  return 0;
}

herr_t lockFile(H5FD_t* handle, hbool_t readWrite) {
  SaveFile const& file = *fileOf(handle);
  // LOCK_NB makes a conflicting lock fail at once instead of waiting. ENOSYS counts as success, so
  // systems without flock can still save.
  if (::flock(file.fd, (readWrite ? LOCK_EX : LOCK_SH) | LOCK_NB) != 0 && errno != ENOSYS) {
    return pushError(H5E_CANTLOCKFILE, "unable to lock file", "", errno);
  }
  return 0;
}

herr_t unlockFile(H5FD_t* handle) {
  SaveFile const& file = *fileOf(handle);
  if (::flock(file.fd, LOCK_UN) != 0 && errno != ENOSYS) {
    return pushError(H5E_CANTUNLOCKFILE, "unable to unlock file", "", errno);
  }
  return 0;
}

H5FD_class_t makeClass() {
  H5FD_class_t driver{};
  driver.name = "tolva_save";
  driver.maxaddr = kMaxAddress;
  driver.fc_degree = H5F_CLOSE_WEAK;
  driver.fapl_size = sizeof(Settings);
  driver.fapl_get = settingsOf;
  driver.fapl_copy = copySettings;
  driver.fapl_free = freeSettings;
  driver.open = openFile;
  driver.close = closeFile;
  driver.cmp = compareFiles;
  driver.query = queryFeatures;
  driver.get_eoa = endOfAddresses;
  driver.set_eoa = setEndOfAddresses;
  driver.get_eof = endOfFile;
  driver.get_handle = handleOf;
  driver.read = readFile;
  driver.write = writeFile;
  driver.truncate = truncateFile;
  driver.lock = lockFile;
  driver.unlock = unlockFile;
  H5FD_mem_t const map[] = H5FD_FLMAP_DICHOTOMY;
  std::copy(std::begin(map), std::end(map), std::begin(driver.fl_map));
  return driver;
}

// Registered once per process and never unregistered: files of this process may use it until its end.
hid_t driverId() {
  // A static local is initialized once even with several threads. A failed registration is kept
  // too, and later calls return the same negative id.
  static hid_t const id = [] {
    H5FD_class_t const driver = makeClass();
    return H5FDregister(&driver);
  }();
  return id;
}

}  // namespace

hid_t saveDriverAccess(std::shared_ptr<WriteFailure> failure) {
  hid_t const driver = driverId();
  if (driver < 0) return H5I_INVALID_HID;
  hid_t const fapl = H5Pcreate(H5P_FILE_ACCESS);
  if (fapl < 0) return H5I_INVALID_HID;
  // A local is enough: H5Pset_driver stores its own copy, made by copySettings.
  Settings const settings{std::move(failure)};
  if (H5Pset_driver(fapl, driver, &settings) < 0) {
    H5Pclose(fapl);
    return H5I_INVALID_HID;
  }
  return fapl;
}

}  // namespace tolva::h5

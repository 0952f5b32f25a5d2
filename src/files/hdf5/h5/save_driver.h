#pragma once

#include <hdf5.h>

#include <memory>
#include <string>

namespace tolva::h5 {

// What the save driver tells the owner of a file about writes that failed.
struct WriteFailure {
  // The errno of the first write (or truncation) of the file that failed, 0 while none did.
  int error = 0;
  // The operation that failed first, for the message.
  std::string operation;
};

// The file driver of the files this library writes: POSIX files, as the
// library's default driver writes them, except that a write or truncation that
// fails (a full disk, a file size limit) is not reported to the HDF5 library.
// It is recorded in `failure` (the first one) and what the write carried is
// kept in memory, where later reads of the file find it. A close of the file
// that the library would otherwise fail, and which then leaves the file's
// entry in the library's table on what that close freed (any later use of the
// library, in this process, by anyone, may crash on it), so always succeeds and
// releases everything; the owner reads `failure` afterwards and reports the
// save as failed. The returned file access property list is the caller's to
// close.
hid_t saveDriverAccess(std::shared_ptr<WriteFailure> failure);

}  // namespace tolva::h5

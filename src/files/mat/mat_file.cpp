#include "files/mat/mat_file.h"

#include <fcntl.h>

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>

#include <boost/filesystem/operations.hpp>
#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "files/mat/mat_drawn.h"
#include "files/mat/mat_sink.h"

namespace tolva {

char const* const MATDescription = "MATLAB 5.0 MAT-file, Created by duVURU";

void writeMATHeader(std::ostream& out) {
  char header[128];
  std::memset(header, ' ', 124);
  std::memcpy(header, MATDescription, std::strlen(MATDescription));
  header[124] = 0x00;
  header[125] = 0x01;
  header[126] = 'I';
  header[127] = 'M';
  out.write(header, sizeof header);
}

namespace {

[[noreturn]] void failWrite(boost::filesystem::path const& path, int error) {
  BOOST_THROW_EXCEPTION(QXAPIException("Failed to write file '" + path.string() + "': " + std::strerror(error) + "."));
}

}  // namespace

std::uint64_t writeMATFile(boost::filesystem::path const& path, MATBase& root) {
  namespace fs = boost::filesystem;
  MATWritePass const pass;
  root.stripChildNames(0);
  root.updateBytes();

  fs::path const directory = path.has_parent_path() ? path.parent_path() : fs::path(".");
  // A short name of its own, so that any target name the file system takes works.
  fs::path const temporary = directory / fs::unique_path(".mat-%%%%-%%%%-%%%%.part");
  std::uint64_t bytes = 0;
  try {
    int const fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      BOOST_THROW_EXCEPTION(QXAPIException("Failed to open file '" + path.string() + "': " +
                                           std::strerror(errno) + "."));
    }
    MATFileSink sink(fd);
    fs::permissions(temporary, fs::owner_read | fs::owner_write | fs::group_read | fs::others_read);
    // Only a new file's blocks are allocated ahead: a file renamed over
    // another keeps what the file system does for such a replacement (ext4
    // starts writing out the delayed blocks of a file renamed over another).
    boost::system::error_code absent;
    if (fs::symlink_status(path, absent).type() == fs::file_not_found) sink.reserve(128 + root.rootSize());
    std::ostream out(&sink);
    writeMATHeader(out);
    MATDrawnValues drawn;
    root.serializeRoot(out);
    drawn.finish(out);
    out.flush();
    if (!out) failWrite(path, sink.error() != 0 ? sink.error() : EIO);
    bytes = sink.size();
    if (!sink.close()) failWrite(path, sink.error());
    boost::system::error_code renamed;
    fs::rename(temporary, path, renamed);
    if (renamed) failWrite(path, renamed.value());
  } catch (...) {
    boost::system::error_code ignored;
    fs::remove(temporary, ignored);
    throw;
  }
  return bytes;
}

}  // namespace tolva

#include "files/mat/mat_file.h"

#include <cerrno>
#include <cstring>
#include <ostream>
#include <string>

#include <boost/filesystem/operations.hpp>

#include "base/utils/filesystem/file_replacement.h"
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

std::uint64_t writeMATFile(boost::filesystem::path const& path, MATBase& root) {
  namespace fs = boost::filesystem;
  MATWritePass const pass;
  root.stripChildNames(0);
  root.updateBytes();

  utils::filesystem::FileReplacement file(path, ".mat-%%%%-%%%%-%%%%.part");
  MATFileSink sink(file.release());
  fs::permissions(file.temporary(), fs::owner_read | fs::owner_write | fs::group_read | fs::others_read);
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
  if (!out) file.failWrite(sink.error() != 0 ? sink.error() : EIO);
  std::uint64_t const bytes = sink.size();
  if (!sink.close()) file.failWrite(sink.error());
  file.commit();
  return bytes;
}

}  // namespace tolva

#pragma once

#include <cstdint>
#include <iosfwd>

#include <boost/filesystem/path.hpp>

#include "files/mat/mat_elements.h"

namespace tolva {

// Descriptive text at the start of every MAT file header.
extern char const* const MATDescription;

// Writes the 128-byte level-5 header: the description padded with spaces,
// version 0x0100 and the little-endian indicator "IM".
void writeMATHeader(std::ostream& out);

// Writes `root` as a complete MAT file at `path` and returns the file's size.
// The tree is prepared (deep names stripped, byte counts computed, sizes
// checked) before anything is written; the file is written (through a
// MATFileSink) beside the target
// under a temporary name and renamed over it only when every write and the
// close succeeded. On failure the target is untouched and no temporary file
// stays. A file that replaces none has its blocks allocated before it is
// written (see MATFileSink::reserve).
std::uint64_t writeMATFile(boost::filesystem::path const& path, MATBase& root);

}  // namespace tolva

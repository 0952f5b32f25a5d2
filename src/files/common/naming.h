#pragma once

#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>

#include "nodes/chunk_operations.h"

namespace tolva {

// A node path as one file-name part: leading and trailing "/" removed, every
// other "/" and every "." replaced by "_" (/dev1/demods/0/sample gives
// dev1_demods_0_sample).
std::string devicePathToFsName(std::string path);

// The save sub-directory of a save name: the name with its character references
// resolved and the critical XML characters escaped again, "_" and the counter
// with at least three digits (sweep, 7 gives sweep_007). A name that holds "/"
// or a NUL byte once resolved would leave the save directory and is refused
// with an Exception naming it.
std::string makeSubDirectoryName(std::string name, std::uint64_t counter);

// A file name: the name treated as by makeSubDirectoryName, then "_", the counter
// with at least five digits, "." and the extension (x, 12, csv gives x_00012.csv).
std::string makeFileName(std::string name, std::uint64_t counter, std::string const& extension);

// The per-user settings folder of the application part "WebServer", where the
// user-editable save templates live.
boost::filesystem::path defaultSettingsPath();

// Texts of the grid settings of a chunk header; values outside the enumeration
// give the text of the default ("nearest", "replace", "forward").
std::string toString(GridMode mode);
std::string toString(GridOperation operation);
std::string toString(GridDirection direction);

}  // namespace tolva

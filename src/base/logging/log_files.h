#pragma once

#include <cstdint>
#include <string>

#include <boost/filesystem/path.hpp>

namespace tolva::logging::detail {

inline constexpr std::uintmax_t rotationSizeBytes = 1024 * 1024;
inline constexpr std::uintmax_t maxTotalStoredFileSizeBytes = 16 * 1024 * 1024;
inline constexpr std::uintmax_t minFreeSpaceBytes = 100 * 1024 * 1024;
inline constexpr std::size_t maxNumLogFiles = 512;

// Adds the rotating file sink; leaves the log without files when no directory
// can be used. File system errors while pruning or scanning are thrown.
void initFileLogging(std::string const& appName, std::string const& logPath);

// The directory to log into, created if needed, or an empty path. Problems are
// reported on standard error, never thrown.
boost::filesystem::path identifyLogDirectory(std::string const& appName, std::string const& logPath);

// Deletes the oldest files of the application beyond the file limit.
void enforceMaxLogFilesLimit(std::string const& appName, boost::filesystem::path const& directory);

}  // namespace tolva::logging::detail

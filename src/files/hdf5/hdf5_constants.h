#pragma once

#include <string>

// Names and values of the root attributes of every HDF5 file the export writes.
namespace tolva::HDF5Constants {

inline std::string const authorKeyword = "author";
inline std::string const authorValue = "file created by Meridan, Quenvar";
inline std::string const MeridanReleaseKeyword = "Meridan Release";
inline std::string const MeridanVersionKeyword = "Meridan Version";
inline std::string const MeridanHDF5VersionKeyword = "Meridan HDF5 Version";
// Version of the file layout; the reader accepts 0 to 1.99.
inline std::string const MeridanHDF5VersionValue = "1.0";
inline std::string const dateKeyword = "file creation date";
inline std::string const moduleKeyword = "module";
inline std::string const deviceTypeKeyword = "devicetype";

// The product release, two-digit year and month ("26.12").
std::string MeridanReleaseValue();
// The release followed by "." and the build number ("26.12.0").
std::string MeridanVersionValue();

}  // namespace tolva::HDF5Constants

#pragma once

#include <string>
#include "base/utils/never_destroyed.h"

// Names and values of the root attributes of every HDF5 file the export writes.
namespace tolva::HDF5Constants {

inline std::string const& authorKeyword = neverDestroyed<std::string>("author");
inline std::string const& authorValue = neverDestroyed<std::string>("file created by Meridan, Quenvar");
inline std::string const& MeridanReleaseKeyword = neverDestroyed<std::string>("Meridan Release");
inline std::string const& MeridanVersionKeyword = neverDestroyed<std::string>("Meridan Version");
inline std::string const& MeridanHDF5VersionKeyword = neverDestroyed<std::string>("Meridan HDF5 Version");
// Version of the file layout; the reader accepts 0 to 1.99.
inline std::string const& MeridanHDF5VersionValue = neverDestroyed<std::string>("1.0");
inline std::string const& dateKeyword = neverDestroyed<std::string>("file creation date");
inline std::string const& moduleKeyword = neverDestroyed<std::string>("module");
inline std::string const& deviceTypeKeyword = neverDestroyed<std::string>("devicetype");

// The product release, two-digit year and month ("26.12").
std::string MeridanReleaseValue();
// The release followed by "." and the build number ("26.12.0").
std::string MeridanVersionValue();

}  // namespace tolva::HDF5Constants

#pragma once

#include <cstdint>
#include <string>

#include "base/utils/version/cal_ver.h"

namespace tolva {

// The library's own release, fixed when it is built.
struct MeridanVersion {
  static constexpr std::uint64_t year = 26;
  static constexpr std::uint64_t month = 12;
  static constexpr std::uint64_t build = 0;
  // "26.12.0": year, month with two digits, build.
  static char const* const versionString;
  // The source-control commit of the build, "unknown" when it could not be read.
  static char const* const commitHash;
};

CalVer getMeridanVersion();

// The release text followed by " (" and the first 12 characters of the commit
// hash, then ")".
std::string getMeridanVersionWithCommitHash();

}  // namespace tolva

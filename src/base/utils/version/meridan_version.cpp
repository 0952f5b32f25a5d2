/*
 * Supplies the library's release as text and as a CalVer; the commit hash comes from a macro with
 * a fallback.
 */
#include "base/utils/version/meridan_version.h"

#ifndef TOLVA_COMMIT_HASH
#define TOLVA_COMMIT_HASH "unknown"
#endif

namespace tolva {

char const* const MeridanVersion::versionString = "26.12.0";
char const* const MeridanVersion::commitHash = TOLVA_COMMIT_HASH;

CalVer getMeridanVersion() {
  static CalVer const versionTriple(MeridanVersion::year, MeridanVersion::month, MeridanVersion::build);
  return versionTriple;
}

std::string getMeridanVersionWithCommitHash() {
  // substr takes at most 12 characters, so a shorter hash stays whole: "26.12.0 (unknown)".
  return std::string(MeridanVersion::versionString) + " (" + std::string(MeridanVersion::commitHash).substr(0, 12) +
         ")";
}

}  // namespace tolva

#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "base/utils/version/version_triple.h"

namespace tolva {

// A semantic version major.minor.patch. Parsing accepts the full published
// form (pre-release and build metadata are accepted and dropped); blanks around
// the text are ignored, and an empty text gives 0.0.0.
class SemVer {
 public:
  SemVer() = default;
  SemVer(std::uint64_t major, std::uint64_t minor, std::uint64_t patch) : triple_{major, minor, patch} {}
  // Throws Exception "Invalid version expression: '<text>'." for anything else.
  explicit SemVer(std::string_view text);

  std::uint64_t major() const { return triple_[0]; }
  std::uint64_t minor() const { return triple_[1]; }
  std::uint64_t patch() const { return triple_[2]; }

  bool operator<(SemVer const& other) const { return triple_ < other.triple_; }
  bool operator==(SemVer const& other) const { return triple_ == other.triple_; }

 private:
  VersionTriple triple_{0, 0, 0};
};

bool isSet(SemVer const& version);
std::string toString(SemVer const& version);
std::ostream& operator<<(std::ostream& out, SemVer const& version);

}  // namespace tolva

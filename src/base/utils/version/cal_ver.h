#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "base/utils/version/version_triple.h"

namespace tolva {

// A calendar version year.month.build (year in two digits, as 25 for 2025).
// The data server reports its revision as one, in a decimal form YYMMBBBBB or
// packed into 32 bits (year in bits 31-24, month 23-16, build 15-0).
class CalVer {
 public:
  CalVer() = default;
  CalVer(std::uint64_t year, std::uint64_t month, std::uint64_t build) : triple_{year, month, build} {}
  explicit CalVer(std::string const& text) : triple_(extractVersionTriple(text)) {}

  std::uint64_t year() const { return triple_[0]; }
  std::uint64_t month() const { return triple_[1]; }
  std::uint64_t build() const { return triple_[2]; }
  VersionTriple const& triple() const { return triple_; }

  friend bool operator==(CalVer const& a, CalVer const& b) { return a.triple_ == b.triple_; }
  friend bool operator<(CalVer const& a, CalVer const& b) { return a.triple_ < b.triple_; }
  friend bool operator>(CalVer const& a, CalVer const& b) { return b < a; }
  friend bool operator<=(CalVer const& a, CalVer const& b) { return !(b < a); }
  friend bool operator>=(CalVer const& a, CalVer const& b) { return !(a < b); }

 private:
  VersionTriple triple_{0, 0, 0};
};

bool isSet(CalVer const& version);

CalVer fromDecimal(unsigned int number);
// Reads the decimal form from a text (text after the number is ignored); an
// empty text gives 0.0.0, a text without a number throws Exception.
CalVer fromDecimal(std::string const& text);
unsigned int asDecimal(CalVer const& version);

CalVer fromBinary(unsigned int word);
unsigned int asBinary(CalVer const& version);

std::string toString(CalVer const& version);
std::ostream& operator<<(std::ostream& out, CalVer const& version);

}  // namespace tolva

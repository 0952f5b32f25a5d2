/*
 * Converts calendar versions between their three numbers, the decimal and the packed 32-bit form,
 * and text. Printing and isSet go through the underlying triple.
 */
#include "base/utils/version/cal_ver.h"

#include <stdexcept>

#include "base/errors/exception.h"

namespace tolva {

bool isSet(CalVer const& version) { return isSet(version.triple()); }

CalVer fromDecimal(unsigned int number) {
  // 261200000 gives 26.12.0, while a short number such as 34346 has no year or month digits and
  // gives 0.0.34346.
  return CalVer(number / 10000000 % 100, number / 100000 % 100, number % 100000);
}

CalVer fromDecimal(std::string const& text) {
  if (text.empty()) {
    return {};
  }
  unsigned long long number = 0;
  try {
    number = std::stoull(text);
  } catch (std::logic_error const&) {
    // std::logic_error covers both failures of stoull: no number and a number out of range.
    BOOST_THROW_EXCEPTION(Exception("Invalid revision '" + text + "'."));
  }
  return fromDecimal(static_cast<unsigned int>(number & 0xFFFFFFFFULL));
}

unsigned int asDecimal(CalVer const& version) {
  return static_cast<unsigned int>(version.year() % 100 * 10000000 + version.month() % 100 * 100000 +
                                   version.build() % 100000);
}

CalVer fromBinary(unsigned int word) { return CalVer(word >> 24, (word >> 16) & 0xFF, word & 0xFFFF); }

unsigned int asBinary(CalVer const& version) {
  // Each field is cut to its width so it cannot spill into its neighbour; 26.12.0 packs to
  // 436994048.
  return static_cast<unsigned int>(((version.year() & 0xFF) << 24) | ((version.month() & 0xFF) << 16) |
                                   (version.build() & 0xFFFF));
}

std::string toString(CalVer const& version) { return toString(version.triple()); }

std::ostream& operator<<(std::ostream& out, CalVer const& version) { return out << toString(version); }

}  // namespace tolva

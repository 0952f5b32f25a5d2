/*
 * Walks both texts together in two modes: text mode compares single characters, number mode reads
 * a digit run from each side and compares the values.
 */
#include "base/utils/alphanum_compare.h"

#include <cstdint>

namespace tolva {

namespace {
bool isDigit(char c) { return c >= '0' && c <= '9'; }

std::uint64_t readNumber(char const*& p) {
  std::uint64_t value = 0;  // wraps on overflow
  while (*p != '\0' && isDigit(*p)) {
    value = value * 10 + static_cast<std::uint64_t>(*p - '0');
    ++p;
  }
  return value;
}
}  // namespace

int alphanumCompare(char const* left, char const* right) {
  bool textMode = true;
  while (*left != '\0' && *right != '\0') {
    if (textMode) {
      bool const l = isDigit(*left);
      bool const r = isDigit(*right);
      if (l && r) {
        // Nothing is consumed here, so number mode starts at the first digit of both runs.
        textMode = false;
        continue;
      }
      // Where only one side has a digit, that side comes first.
      if (l) return -1;
      if (r) return 1;
      int const diff = static_cast<signed char>(*left) - static_cast<signed char>(*right);
      if (diff != 0) return diff;
      ++left;
      ++right;
    } else {
      auto const a = readNumber(left);
      auto const b = readNumber(right);
      if (a != b) return a < b ? -1 : 1;
      textMode = true;
    }
  }
  // One text is used up; the one with characters left comes second, so "a" precedes "ab".
  if (*right != '\0') return -1;
  if (*left != '\0') return 1;
  return 0;
}

int alphanumCompare(std::string const& left, std::string const& right) {
  return alphanumCompare(left.c_str(), right.c_str());
}

}  // namespace tolva

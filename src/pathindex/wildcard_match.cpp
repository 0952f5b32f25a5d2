#include "pathindex/wildcard_match.h"

namespace tolva::detail {

bool wildcardMatch(std::string_view pattern, std::string_view text) noexcept {
  std::size_t p = 0;
  std::size_t s = 0;
  std::size_t starAt = std::string_view::npos;  // position of the last '*' in the pattern
  std::size_t absorbedUpTo = 0;                 // where in the text that '*' stops absorbing
  while (s < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      starAt = p++;
      absorbedUpTo = s;
    } else if (p < pattern.size() && pattern[p] == text[s]) {
      ++p;
      ++s;
    } else if (starAt != std::string_view::npos) {
      p = starAt + 1;
      s = ++absorbedUpTo;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') {
    ++p;
  }
  return p == pattern.size();
}

}  // namespace tolva::detail

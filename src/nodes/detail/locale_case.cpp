#include "nodes/detail/locale_case.h"

#include <locale>

namespace tolva::detail {

std::string toLowerGlobalLocale(std::string text) {
  std::locale const locale;
  auto const& facet = std::use_facet<std::ctype<char>>(locale);
  for (char& c : text) {
    c = facet.tolower(c);
  }
  return text;
}

bool equalIgnoringCaseGlobalLocale(std::string const& a, std::string const& b) {
  if (a.size() != b.size()) {
    return false;
  }
  std::locale const locale;
  auto const& facet = std::use_facet<std::ctype<char>>(locale);
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (facet.toupper(a[i]) != facet.toupper(b[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace tolva::detail

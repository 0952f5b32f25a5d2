#include "capi/text_conversion.h"

#include <cwchar>

#include <boost/locale/encoding_utf.hpp>

#include "base/utils/escaping.h"

namespace tolva {

static_assert(sizeof(wchar_t) == 4, "a wide character holds one code point");

std::string wideToUtf8(wchar_t const* text) {
  wchar_t const* const end = text + std::wcslen(text);
  std::string utf8 = boost::locale::conv::utf_to_utf<char>(text, end, boost::locale::conv::skip);
  truncateUtf8Safe(utf8, maxWideTextBytes);
  return utf8;
}

std::wstring utf8ToWide(std::string const& text) {
  return boost::locale::conv::utf_to_utf<wchar_t>(text, boost::locale::conv::skip);
}

}  // namespace tolva

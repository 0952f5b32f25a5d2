#include "capi/text_conversion.h"

#include <cwchar>

#include <boost/locale/encoding_utf.hpp>
#include <boost/locale/utf.hpp>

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
  using Traits = boost::locale::utf::utf_traits<char>;
  std::wstring wide;
  wide.reserve(text.size());
  auto const end = text.end();
  for (auto at = text.begin(); at != end;) {
    // A bad sequence gives up only its first byte: what follows it is read
    // afresh, so that the character after a sequence cut short stays.
    auto next = at;
    auto const point = Traits::decode(next, end);
    if (point == boost::locale::utf::illegal || point == boost::locale::utf::incomplete) {
      ++at;
      continue;
    }
    wide.push_back(static_cast<wchar_t>(point));
    at = next;
  }
  return wide;
}

}  // namespace tolva

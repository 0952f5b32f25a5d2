#pragma once

#include <cstddef>
#include <string>

namespace tolva {

// The longest text, in UTF-8 bytes, that a C caller's wide text becomes.
inline constexpr std::size_t maxWideTextBytes = 65536;

// A caller's wide text (one Unicode code point per wchar_t, up to its
// terminating 0) as UTF-8. Units that are no code point (surrogates, values
// above 0x10FFFF) are left out; the result is cut to maxWideTextBytes without
// splitting a character.
std::string wideToUtf8(wchar_t const* text);

// A UTF-8 text as one wchar_t per code point; bytes that do not form a valid
// sequence are left out.
std::wstring utf8ToWide(std::string const& text);

}  // namespace tolva

// The text conversions of the C interface: a caller's wide text (the input as
// 32-bit units, any value a wchar_t holds) into UTF-8, and the bytes of a
// node's text into wide characters. Both leave out what is no character and
// keep the rest: the UTF-8 is valid and within its limit, and converting it
// back gives the caller's valid units, or a leading part of them when the
// limit cut the text.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <cwchar>
#include <string>

#include "base/utils/escaping.h"
#include "capi/text_conversion.h"
#include "fuzz_input.h"

using namespace tolva;

namespace {

bool isCodePoint(wchar_t unit) {
  auto const value = static_cast<std::uint32_t>(unit);
  return value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  fuzz::Input in(data, size);
  auto const split = in.take<std::uint32_t>() % (size + 1);
  auto const wideBytes = in.bytes(split);
  auto const bytes = in.rest();

  // The wide text ends at its first 0, as a C caller's does.
  std::wstring wide(wideBytes.size() / sizeof(wchar_t), L'\0');
  if (!wide.empty()) std::memcpy(wide.data(), wideBytes.data(), wide.size() * sizeof(wchar_t));
  wide.resize(std::wcslen(wide.c_str()));

  auto const utf8 = wideToUtf8(wide.c_str());
  if (utf8.size() > maxWideTextBytes) fuzz::broken("a wide text became longer than its limit");
  if (!isValidUtf8(utf8)) fuzz::broken("a wide text became invalid UTF-8");
  std::wstring kept;
  for (auto const unit : wide) {
    if (isCodePoint(unit)) kept += unit;
  }
  auto const back = utf8ToWide(utf8);
  if (kept.compare(0, back.size(), back) != 0) fuzz::broken("a wide text does not convert back to its characters");
  if (back.size() < kept.size() && utf8.size() + 4 <= maxWideTextBytes) {
    fuzz::broken("a wide text within the limit lost characters");
  }

  for (auto const unit : utf8ToWide(bytes)) {
    if (!isCodePoint(unit)) fuzz::broken("UTF-8 bytes became a unit that is no character");
  }
  return 0;
}

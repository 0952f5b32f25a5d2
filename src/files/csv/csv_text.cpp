/*
 * Appends numbers to a growing text by one of two routes, chosen whenever the locale is set. If
 * numbers read as in the classic locale, fmt formats them directly; otherwise a string stream kept
 * between calls does, and its characters are then copied over.
 */
#include "files/csv/csv_text.h"

#include <fmt/compile.h>
#include <fmt/format.h>

namespace tolva {

CSVText::CSVText() { setLocale(std::locale::classic()); }

void CSVText::setLocale(std::locale const& locale) {
  auto const& numbers = std::use_facet<std::numpunct<char>>(locale);
  plainNumbers_ = numbers.decimal_point() == '.' && numbers.grouping().empty();
  localised_.imbue(locale);
}

template <class V>
void CSVText::putLocalised(V value, int precision) {
  // Removes the previous value, which the reused stream still holds; its locale stays as imbued.
  localised_.str(std::string());
  localised_.precision(precision);
  localised_ << value;
  text_.append(localised_.view());
}

template <class I>
void CSVText::putInteger(I value) {
  if (!plainNumbers_) {
    putLocalised(value, kDefaultPrecision);
    return;
  }
  // The longest values, -9223372036854775808 and 18446744073709551615, take 20 characters each.
  char digits[24];
  text_.append(digits, fmt::format_to(digits, FMT_COMPILE("{}"), value));
}

template void CSVText::putInteger(std::int64_t);
template void CSVText::putInteger(std::uint64_t);

void CSVText::putDouble(double value, int precision) {
  if (!plainNumbers_) {
    putLocalised(value, precision);
    return;
  }
  // "{:.Ng}" gives what "%.Ng" gives, "nan", "-nan", "inf" and "-inf" included.
  char digits[32];
  switch (precision) {
    case 6: text_.append(digits, fmt::format_to(digits, FMT_COMPILE("{:.6g}"), value)); return;
    case 14: text_.append(digits, fmt::format_to(digits, FMT_COMPILE("{:.14g}"), value)); return;
    case 16: text_.append(digits, fmt::format_to(digits, FMT_COMPILE("{:.16g}"), value)); return;
    default: fmt::format_to(std::back_inserter(text_), "{:.{}g}", value, precision); return;
  }
}

}  // namespace tolva

/*
 * Turns numbers into text with unit prefixes, HTML entities and padded columns, and writes point
 * series through Boost formats. calculatePrefix() picks a prefix and factor by magnitude,
 * formatDouble() prints the scaled number and hands back the prefix, and renderPrefixUnit() joins
 * that prefix to the unit. Both steps need the same unit, because an exponent in it decides
 * whether the prefix is a letter or a power of ten. The double2String() overloads work apart from
 * this path.
 */
#include "base/utils/format_double.h"

#include <cmath>
#include <cstdio>
#include <cstring>

#include <boost/format.hpp>

#include "base/utils/never_destroyed.h"
#include "base/utils/regex.h"

namespace tolva {

namespace {

Regex const& unitExponent = neverDestroyed<Regex>("(&#178;|&#179;|\\^)");

// A prefix letter is raised together with its unit (a square km is a million square m, not a
// thousand), so units with an exponent get a power of ten instead.
bool hasExponent(std::string const& unit) { return boost::regex_search(unit, unitExponent); }

struct PrefixRow {
  char const* letter;
  char const* exponent;
  double factor;
};

PrefixRow const& prefixRow(double magnitude) {
  static PrefixRow const rows[] = {
      {"Y", "e24", 1e-24},  {"Z", "e21", 1e-21},       {"P", "e15", 1e-15},   {"T", "e12", 1e-12},
      {"G", "e9", 1e-9},    {"M", "e6", 1e-6},         {"k", "e3", 1e-3},     {"", "", 1},
      {"m", "e-3", 1e3},    {"&#956;", "e-6", 1e6},    {"n", "e-9", 1e9},     {"p", "e-12", 1e12},
      {"f", "e-15", 1e15},  {"a", "e-18", 1e18},       {"z", "e-21", 1e21},   {"y", "e-24", 1e24},
  };
  // 25000 has log10 4.39, so d is 4 and the row is "k", giving 25. Below one, truncation moves d
  // up: 0.002 has log10 -2.7, so d is -2 and the row is "m", giving 2. That is why the negative
  // limits are -2, -5, -8 and so on.
  auto const d = static_cast<int>(std::log10(magnitude));  // truncated toward zero
  if (d >= 24) return rows[0];
  if (d >= 21) return rows[1];
  if (d >= 15) return rows[2];
  if (d >= 12) return rows[3];
  if (d >= 9) return rows[4];
  if (d >= 6) return rows[5];
  if (d >= 3) return rows[6];
  // 0.5 also truncates to d 0; the test of the magnitude sends it on to "m", as 500.
  if (magnitude >= 1 && d >= 0) return rows[7];
  if (d >= -2) return rows[8];
  if (d >= -5) return rows[9];
  if (d >= -8) return rows[10];
  if (d >= -11) return rows[11];
  if (d >= -14) return rows[12];
  if (d >= -17) return rows[13];
  if (d >= -20) return rows[14];
  return rows[15];
}

}  // namespace

std::pair<std::string, double> calculatePrefix(double value, std::string unit) {
  bool const exponent = hasExponent(unit);
  double const a = std::fabs(value);
  // Zero, subnormal, infinite and NaN values stay unscaled; the logarithm of zero or infinity
  // could not be converted to int.
  if (!std::isnormal(a)) {
    return {"", 1.0};
  }
  auto const& row = prefixRow(a);
  return {exponent ? row.exponent : row.letter, row.factor};
}

// The factor leads from the prefixed number back to the plain one, so "k" gives 1e3 where
// calculatePrefix() gives 1e-3. A prefix outside the table yields an empty power and factor 1.
std::pair<std::string, double> prefix2value(std::string prefix) {
  static std::pair<char const*, std::pair<char const*, double>> const table[] = {
      {"G", {"e9", 1e9}},     {"M", {"e6", 1e6}},     {"k", {"e3", 1e3}},          {"m", {"e-3", 1e-3}},
      {"u", {"e-6", 1e-6}},   {"&#956;", {"e-6", 1e-6}}, {"n", {"e-9", 1e-9}},     {"p", {"e-12", 1e-12}},
      {"f", {"e-15", 1e-15}}, {"a", {"e-18", 1e-18}}, {"z", {"e-21", 1e-21}},
  };
  for (auto const& [name, result] : table) {
    if (prefix == name) return {result.first, result.second};
  }
  return {"", 1.0};
}

std::string renderPrefixUnit(std::string prefix, std::string unit, bool standalone) {
  if (unit.empty() && !prefix.empty()) {
    // Without a unit a lone letter would be unclear, so "k" is written out as a multiplication by
    // 1e3.
    auto const power = prefix2value(prefix).first;
    if (power.empty()) return {};
    return (standalone ? "&#215;&#8201;1" : "&#8201;&#215;&#8201;1") + power;
  }
  // The prefix is now a power such as "e3" that continues the number directly, as in 25e3;
  // standing alone it needs a leading 1 to be a number.
  if (hasExponent(unit)) {
    if (!prefix.empty()) {
      return standalone ? "1" + prefix + "&#8201;" + unit : prefix + "&#8201;" + unit;
    }
    return standalone ? unit : "&#8201;" + unit;
  }
  if (!standalone && !unit.empty()) {
    return "&#8201;" + prefix + unit;
  }
  return prefix + unit;
}

namespace detail {

// Shortens a printed exponent in place to its last keep digits. The positive form also drops the
// sign, so e+11 with keep 2 becomes e11; the negative form keeps it, so e-09 with keep 1 becomes
// e-9. Text without an "e", such as "inf", is left alone.
template <bool negative>
void shrinkExponent(char* text, int length, int keep) {
  auto const* e = static_cast<char const*>(std::memchr(text, 'e', static_cast<std::size_t>(length)));
  if (!e) return;
  auto const rest = static_cast<std::size_t>(length - (e - text));
  auto* sign = static_cast<char*>(std::memchr(text + (e - text), negative ? '-' : '+', rest));
  if (!sign || keep < 0 || keep > length) return;
  char* const lastDigits = text + length - keep;
  char* const target = negative ? sign + 1 : sign;
  if (target >= lastDigits) return;  // nothing to drop
  // The ranges may overlap, hence memmove; the extra byte is the terminating NUL.
  std::memmove(target, lastDigits, static_cast<std::size_t>(keep) + 1);
}

template void shrinkExponent<true>(char*, int, int);
template void shrinkExponent<false>(char*, int, int);

}  // namespace detail

std::pair<std::string, std::string> formatDouble(double value, bool withPrefix, std::string unit, int precision) {
  // Frequencies override the precision the caller passed.
  if (unit == "Hz") {
    precision = 12;
  }
  char buffer[28];
  auto print = [&](char const* format, auto... args) {
    int const n = std::snprintf(buffer, sizeof buffer, format, args...);
    // snprintf returns the length the full text would have had, so it is cut to what the buffer
    // holds before shrinkExponent() uses it as an offset.
    return n < 0 ? 0 : std::min(n, static_cast<int>(sizeof buffer) - 1);
  };
  if (std::isnan(value)) {
    print("%14s", "NaN");
    return {buffer, ""};
  }
  if (withPrefix) {
    auto const [prefix, factor] = calculatePrefix(value, unit);
    print("% 14.*f", precision, value * factor);
    return {buffer, prefix};
  }
  // Each range gives up mantissa digits for exponent digits to keep the text at 14 characters:
  // 1.5e11 prints 15 characters with e+11 and 14 once it is e11.
  double const a = std::fabs(value);
  if (a == 0.0 || (a >= 1e-8 && a < 1e11)) {
    print("% 14.*f", precision, value);
  } else if (a >= 1e11 && a < 1e100) {
    detail::shrinkExponent<false>(buffer, print("% 14.8e", value), 2);
  } else if (a >= 1e100) {
    detail::shrinkExponent<false>(buffer, print("% 14.7e", value), 3);
  } else if (a >= 1e-9) {
    detail::shrinkExponent<true>(buffer, print("% 14.8e", value), 1);
  } else if (a >= 1e-99) {
    detail::shrinkExponent<true>(buffer, print("% 14.7e", value), 2);
  } else {
    print("% 14.6e", value);
  }
  return {buffer, ""};
}

void double2String(std::vector<std::pair<double, double>> const& points, std::ostream& out, std::string format,
                   std::locale locale) {
  boost::format formatter(format, locale);
  for (auto const& [x, y] : points) {
    // A Boost format that has been output starts afresh at the next argument, so one parsed format
    // serves all points.
    out << (formatter % x % y);
  }
}

void double2String(std::vector<std::vector<std::pair<double, double>>> const& series, std::ostream& out,
                   std::string xFormat, std::string yFormat, std::string separator, std::string lineEnd,
                   std::locale locale) {
  if (series.empty()) {
    return;
  }
  if (series.size() == 1) {
    double2String(series.front(), out, xFormat + separator + yFormat + lineEnd, locale);
    return;
  }
  boost::format xFormatter(xFormat, locale);
  boost::format yFormatter(separator + yFormat, locale);
  // The longest series supplies the x column, the first one on a tie. Rows are matched by index,
  // and the x values of the other series are not looked at.
  auto const* longest = &series.front();
  for (auto const& s : series) {
    if (s.size() > longest->size()) longest = &s;
  }
  for (std::size_t i = 0; i < longest->size(); ++i) {
    out << (xFormatter % (*longest)[i].first);
    for (auto const& s : series) {
      if (i < s.size()) {
        out << (yFormatter % s[i].second);
      } else {
        // A series that has ended leaves an empty cell, so later columns keep their place.
        out << separator;
      }
    }
    out << lineEnd;
  }
}

}  // namespace tolva

#pragma once

#include <locale>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

namespace tolva {

// Numbers for users, 14 characters wide, with an SI prefix before their unit.
// Texts are meant for an HTML renderer: the micro sign, superscripts, the
// multiplication sign and the thin space are character references. A unit that
// carries an exponent ("m&#178;", "s^-1") gets a power of ten ("e-3") instead of
// a prefix letter, which would be read as part of the power.

// The prefix text and the factor that scales the value for display.
std::pair<std::string, double> calculatePrefix(double value, std::string unit);
// The power-of-ten text and the value of a prefix ("k" gives "e3" and 1e3).
std::pair<std::string, double> prefix2value(std::string prefix);
// The text after a number (standalone false) or on its own for a prefix and unit.
std::string renderPrefixUnit(std::string prefix, std::string unit, bool standalone);
// The number text and the prefix text; a unit of "Hz" always gets 12 decimals.
std::pair<std::string, std::string> formatDouble(double value, bool withPrefix, std::string unit, int precision);

namespace detail {
// Drops the '+' and leading zeros of a printf exponent in place ("e+11" becomes
// "e11"; with `negative`, "e-09" becomes "e-9"), keeping `keep` digits. Works on
// the first `length` characters and their terminating zero.
template <bool negative>
void shrinkExponent(char* text, int length, int keep);
}  // namespace detail

// One line per point, formatted by a Boost.Format text taking two arguments.
void double2String(std::vector<std::pair<double, double>> const& points, std::ostream& out, std::string format,
                   std::locale locale);
// Several series side by side: the first values of the longest series, then the
// second value of each series (only the separator where a series is shorter).
void double2String(std::vector<std::vector<std::pair<double, double>>> const& series, std::ostream& out,
                   std::string xFormat, std::string yFormat, std::string separator, std::string lineEnd,
                   std::locale locale);

}  // namespace tolva

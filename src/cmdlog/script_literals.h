#pragma once

#include <complex>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace tolva::cmdlog {

// Text values are written into the string literals of the generated scripts.
// A value is changed only where, written raw, it would end the literal, add
// code, change the value or stop the script from parsing; everything else
// stays as the caller wrote it.

// Content of a '…' literal of Python source: backslash, single quote, line
// feed, carriage return and NUL as \\ \' \n \r \x00; a byte that is not part of
// valid UTF-8 as \xNN (it replays as the code point U+00NN).
std::string pythonQuoted(std::string_view text);

// A whole MATLAB character-array expression: 'text' with single quotes doubled;
// with a carriage return or line feed inside, a bracketed concatenation such as
// ['a' char(10) 'b'].
std::string matlabLiteral(std::string_view text);

// Content of a "…" literal of C#: backslash, double quote, carriage return and
// line feed as \\ \" \r \n; the other line terminators of C# (U+0085, U+2028,
// U+2029) as \uNNNN.
std::string dotNetQuoted(std::string_view text);

// Whether the text would start a new line where it is written.
bool breaksLine(std::string_view text);

// Formatting arguments that write a text the way the names above describe.
struct PythonText {
  std::string_view text;
};
struct MatlabText {
  std::string_view text;
};
struct DotNetText {
  std::string_view text;
};

// Numbers: finite values as the template's precision gives them; a value that
// fixed notation cannot show (nan, inf) in the spelling that replays it in the
// script's language, such as float('inf') in Python.
enum class ScriptLanguage { Python, Matlab, DotNet };

struct ScriptReal {
  double value;
  ScriptLanguage language;
};

// A complex value as "re + imj" (Python) or "re + imi" (MATLAB), each part with
// five decimals; with a non-finite part as complex(re, im), which keeps both
// parts exact where the sum would mix them.
struct ScriptComplex {
  std::complex<double> value;
  ScriptLanguage language;
};

}  // namespace tolva::cmdlog

template <>
struct fmt::formatter<tolva::cmdlog::PythonText> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  fmt::format_context::iterator format(tolva::cmdlog::PythonText const& value, fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<tolva::cmdlog::MatlabText> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  fmt::format_context::iterator format(tolva::cmdlog::MatlabText const& value, fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<tolva::cmdlog::DotNetText> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  fmt::format_context::iterator format(tolva::cmdlog::DotNetText const& value, fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<tolva::cmdlog::ScriptReal> : fmt::formatter<double> {
  fmt::format_context::iterator format(tolva::cmdlog::ScriptReal const& number, fmt::format_context& ctx) const;
};

template <>
struct fmt::formatter<tolva::cmdlog::ScriptComplex> {
  constexpr auto parse(fmt::format_parse_context& ctx) { return ctx.begin(); }
  fmt::format_context::iterator format(tolva::cmdlog::ScriptComplex const& number, fmt::format_context& ctx) const;
};

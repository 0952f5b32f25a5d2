#include "cmdlog/script_literals.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>

#include "base/utils/escaping.h"

namespace tolva::cmdlog {
namespace {

constexpr char hexDigits[] = "0123456789abcdef";

template <class Out>
Out put(Out out, std::string_view text) {
  return std::copy(text.begin(), text.end(), out);
}

template <class Out>
Out writeHexByte(Out out, char prefix, std::uint8_t value) {
  *out++ = '\\';
  *out++ = prefix;
  *out++ = hexDigits[value >> 4];
  *out++ = hexDigits[value & 0xF];
  return out;
}

// Runs of characters that need nothing are copied whole.
template <class Out, class Special>
Out copyPlainRun(Out out, std::string_view text, std::size_t& i, Special special) {
  std::size_t const start = i;
  while (i < text.size() && !special(static_cast<std::uint8_t>(text[i]))) ++i;
  return put(out, text.substr(start, i - start));
}

template <class Out>
Out writePython(Out out, std::string_view text) {
  auto const special = [](std::uint8_t c) { return c == '\\' || c == '\'' || c == '\n' || c == '\r' || c == 0 || c >= 0x80; };
  std::size_t i = 0;
  while (true) {
    out = copyPlainRun(out, text, i, special);
    if (i == text.size()) return out;
    char const c = text[i];
    switch (c) {
      case '\\': out = put(out, "\\\\"); ++i; continue;
      case '\'': out = put(out, "\\'"); ++i; continue;
      case '\n': out = put(out, "\\n"); ++i; continue;
      case '\r': out = put(out, "\\r"); ++i; continue;
      case '\0': out = writeHexByte(out, 'x', 0); ++i; continue;
      default: break;
    }
    // A byte outside a well-formed sequence is escaped alone.
    auto const sequence = utf8SequenceAt(text, i);
    if (!sequence.wellFormed) {
      out = writeHexByte(out, 'x', static_cast<std::uint8_t>(c));
      ++i;
    } else {
      out = put(out, text.substr(i, sequence.length));
      i += sequence.length;
    }
  }
}

template <class Out>
Out writeMatlab(Out out, std::string_view text) {
  if (!breaksLine(text)) {
    *out++ = '\'';
    for (char c : text) {
      if (c == '\'') *out++ = '\'';
      *out++ = c;
    }
    *out++ = '\'';
    return out;
  }
  // MATLAB literals cannot hold a line break: the breaks go between the quoted
  // pieces as char(10) and char(13).
  *out++ = '[';
  bool first = true;
  auto separate = [&] {
    if (!first) *out++ = ' ';
    first = false;
  };
  std::size_t start = 0;
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '\n' && text[i] != '\r') continue;
    if (i > start) {
      separate();
      out = writeMatlab(out, text.substr(start, i - start));
    }
    if (i < text.size()) {
      separate();
      std::string_view const code = text[i] == '\n' ? "char(10)" : "char(13)";
      out = put(out, code);
    }
    start = i + 1;
  }
  *out++ = ']';
  return out;
}

template <class Out>
Out writeDotNet(Out out, std::string_view text) {
  auto const special = [](std::uint8_t c) { return c == '\\' || c == '"' || c == '\n' || c == '\r' || c == 0xC2 || c == 0xE2; };
  std::size_t i = 0;
  while (true) {
    out = copyPlainRun(out, text, i, special);
    if (i == text.size()) return out;
    auto const next = [&](std::size_t k) { return i + k < text.size() ? static_cast<std::uint8_t>(text[i + k]) : 0; };
    char const c = text[i];
    switch (c) {
      case '\\': out = put(out, "\\\\"); ++i; continue;
      case '"': out = put(out, "\\\""); ++i; continue;
      case '\n': out = put(out, "\\n"); ++i; continue;
      case '\r': out = put(out, "\\r"); ++i; continue;
      default: break;
    }
    // The line terminators of C# beyond CR and LF: U+0085, U+2028, U+2029.
    if (next(0) == 0xC2 && next(1) == 0x85) {
      out = put(out, "\\u0085");
      i += 2;
    } else if (next(0) == 0xE2 && next(1) == 0x80 && (next(2) == 0xA8 || next(2) == 0xA9)) {
      out = put(out, next(2) == 0xA8 ? "\\u2028" : "\\u2029");
      i += 3;
    } else {
      *out++ = c;
      ++i;
    }
  }
}

}  // namespace

namespace {

std::string_view nonFiniteSpelling(double value, ScriptLanguage language) {
  bool const nan = std::isnan(value);
  bool const negative = !nan && value < 0;
  switch (language) {
    case ScriptLanguage::Python:
      return nan ? "float('nan')" : negative ? "-float('inf')" : "float('inf')";
    case ScriptLanguage::Matlab:
      return nan ? "NaN" : negative ? "-Inf" : "Inf";
    case ScriptLanguage::DotNet:
      return nan ? "double.NaN" : negative ? "double.NegativeInfinity" : "double.PositiveInfinity";
  }
  return "nan";
}

}  // namespace

bool breaksLine(std::string_view text) { return text.find_first_of("\r\n") != std::string_view::npos; }

std::string pythonQuoted(std::string_view text) {
  std::string result;
  writePython(std::back_inserter(result), text);
  return result;
}

std::string matlabLiteral(std::string_view text) {
  std::string result;
  writeMatlab(std::back_inserter(result), text);
  return result;
}

std::string dotNetQuoted(std::string_view text) {
  std::string result;
  writeDotNet(std::back_inserter(result), text);
  return result;
}

}  // namespace tolva::cmdlog

fmt::format_context::iterator fmt::formatter<tolva::cmdlog::PythonText>::format(
    tolva::cmdlog::PythonText const& value, fmt::format_context& ctx) const {
  return tolva::cmdlog::writePython(ctx.out(), value.text);
}

fmt::format_context::iterator fmt::formatter<tolva::cmdlog::MatlabText>::format(
    tolva::cmdlog::MatlabText const& value, fmt::format_context& ctx) const {
  return tolva::cmdlog::writeMatlab(ctx.out(), value.text);
}

fmt::format_context::iterator fmt::formatter<tolva::cmdlog::DotNetText>::format(
    tolva::cmdlog::DotNetText const& value, fmt::format_context& ctx) const {
  return tolva::cmdlog::writeDotNet(ctx.out(), value.text);
}

fmt::format_context::iterator fmt::formatter<tolva::cmdlog::ScriptReal>::format(tolva::cmdlog::ScriptReal const& number,
                                                                                fmt::format_context& ctx) const {
  if (std::isfinite(number.value)) return fmt::formatter<double>::format(number.value, ctx);
  return tolva::cmdlog::put(ctx.out(), tolva::cmdlog::nonFiniteSpelling(number.value, number.language));
}

fmt::format_context::iterator fmt::formatter<tolva::cmdlog::ScriptComplex>::format(
    tolva::cmdlog::ScriptComplex const& number, fmt::format_context& ctx) const {
  using tolva::cmdlog::ScriptLanguage;
  double const re = number.value.real();
  double const im = number.value.imag();
  char const unit = number.language == ScriptLanguage::Matlab ? 'i' : 'j';
  if (std::isfinite(re) && std::isfinite(im)) return fmt::format_to(ctx.out(), "{:.5f} + {:.5f}{}", re, im, unit);
  auto part = [&](double v) { return tolva::cmdlog::ScriptReal{v, number.language}; };
  return fmt::format_to(ctx.out(), "complex({:.5f}, {:.5f})", part(re), part(im));
}

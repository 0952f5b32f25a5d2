#pragma once

#include <complex>
#include <concepts>
#include <cstdint>
#include <locale>
#include <sstream>
#include <string>
#include <string_view>
#include <type_traits>

namespace tolva {

// The text of a CSV data file as it is built, before it goes to the file in
// large blocks. Values are written as an output stream imbued with the same
// locale writes them with its default flags: integers in decimal, floating-
// point numbers as "%.<precision>g" (6 unless given), complex numbers as
// "(real,imag)", single characters and texts as they are. In a locale whose
// numbers read as in the classic one (decimal point ".", no digit grouping)
// the numbers are formatted directly; in any other, through a stream of that
// locale, so that the text is the same either way.
class CSVText {
 public:
  static constexpr int kDefaultPrecision = 6;

  CSVText();

  void setLocale(std::locale const& locale);

  CSVText& operator<<(char c) {
    text_.push_back(c);
    return *this;
  }
  CSVText& operator<<(signed char c) { return *this << static_cast<char>(c); }
  CSVText& operator<<(unsigned char c) { return *this << static_cast<char>(c); }
  CSVText& operator<<(std::string_view text) {
    text_.append(text);
    return *this;
  }
  CSVText& operator<<(char const* text) { return *this << std::string_view(text); }
  CSVText& operator<<(std::string const& text) { return *this << std::string_view(text); }

  template <std::integral I>
    requires(!std::is_same_v<I, char> && !std::is_same_v<I, signed char> && !std::is_same_v<I, unsigned char>)
  CSVText& operator<<(I value) {
    if constexpr (std::is_same_v<I, bool>) {
      putInteger(static_cast<std::uint64_t>(value));
    } else if constexpr (std::is_signed_v<I>) {
      putInteger(static_cast<std::int64_t>(value));
    } else {
      putInteger(static_cast<std::uint64_t>(value));
    }
    return *this;
  }
  CSVText& operator<<(double value) {
    putDouble(value, kDefaultPrecision);
    return *this;
  }
  CSVText& operator<<(float value) { return *this << static_cast<double>(value); }
  template <class F>
  CSVText& operator<<(std::complex<F> const& value) {
    return *this << '(' << value.real() << ',' << value.imag() << ')';
  }

  // A floating-point number with `precision` significant digits.
  void putDouble(double value, int precision);

  std::size_t size() const { return text_.size(); }
  bool empty() const { return text_.empty(); }
  std::string_view view() const { return text_; }
  void clear() { text_.clear(); }
  // Empties the text and gives its memory back.
  void release() { std::string().swap(text_); }

 private:
  // std::int64_t or std::uint64_t.
  template <class I>
  void putInteger(I value);
  template <class V>
  void putLocalised(V value, int precision);

  std::string text_;
  bool plainNumbers_ = true;
  std::ostringstream localised_;
};

}  // namespace tolva

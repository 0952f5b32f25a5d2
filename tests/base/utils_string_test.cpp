/*
 * Pins the edge cases of the string helpers and of JsonString merging with inputs and expected
 * results. The tables run through loops that print the input on failure, and since the sanitizers
 * change their argument in place, those loops pass a copy. The merge checks join two one-entry
 * objects with each other and with empty partners.
 */
#include <gtest/gtest.h>

#include <array>

#include <boost/regex.hpp>

#include "base/utils/alphanum_compare.h"
#include "base/utils/json_string.h"
#include "base/utils/string_utils.h"

namespace tolva {
namespace {

int sign(int v) { return (v > 0) - (v < 0); }

TEST(StringHelpers, NaturalOrder) {
  // Digit runs compare by value: 2 sorts before 10, and "01" equals "1". The last two rows put
  // byte 0x80 after the end of a string but before 'a', the order of a signed char.
  struct Case {
    char const* a;
    char const* b;
    int sign;
  } const cases[] = {{"dev2", "dev10", -1}, {"a01", "a1", 0},   {"abc", "abcd", -1}, {"9", "a", -1},
                     {"dev9x", "dev10", -1}, {"x9", "xa", -1},  {"b", "a", 1},       {"", "", 0},
                     {"a\x80", "a", 1},      {"a\x80", "aa", -1}};
  for (auto const& c : cases) {
    EXPECT_EQ(sign(alphanumCompare(c.a, c.b)), c.sign) << c.a << " vs " << c.b;
    EXPECT_EQ(sign(alphanumCompare(std::string(c.b), std::string(c.a))), -c.sign) << c.b << " vs " << c.a;
  }
}

TEST(StringHelpers, CheckedStringsAndByteArrays) {
  EXPECT_EQ(toCheckedString(nullptr), "");
  EXPECT_EQ(toCheckedString("x"), "x");
  std::array<char, 4> bytes{'?', '?', '?', '?'};
  EXPECT_TRUE(toRawByteArray("abc", bytes));
  EXPECT_EQ(std::string(bytes.data()), "abc");
  // Four characters and a terminator need five bytes, so the call reports failure, yet the array
  // still holds a terminated "abc".
  EXPECT_FALSE(toRawByteArray("abcd", bytes));
  EXPECT_EQ(std::string(bytes.data(), 4), std::string("abc\0", 4));
  EXPECT_FALSE(toRawByteArray("a", std::span<char>()));
}

TEST(StringHelpers, Lists) {
  EXPECT_TRUE(isInList("Foo, bar ,baz", "BAR"));
  EXPECT_FALSE(isInList("Foo, bar ,baz", " bar"));
  EXPECT_FALSE(isInList("", "x"));
  EXPECT_TRUE(isInList(",,x,,", "x"));
}

TEST(StringHelpers, ReplaceUnit) {
  // The bracketed number at the end is dropped as well; where no unit is found, the new one is
  // appended in parentheses.
  EXPECT_EQ(replaceUnit("Amplitude (V) [2]", "V", "dB"), "Amplitude (dB)");
  EXPECT_EQ(replaceUnit("Phase [1] [3]", "V", "deg"), "Phase (deg)");
  EXPECT_EQ(replaceUnit("Amplitude(V) rms", "V", "dB"), "Amplitude (dB) rms");
  EXPECT_EQ(replaceUnit("Signal (a.b)", "a.b", "c"), "Signal (c)");  // the old unit is literal
  EXPECT_EQ(replaceUnit("Signal (axb)", "a.b", "c"), "Signal (axb) (c)");
  EXPECT_THROW(replaceUnit("x", "\\E(", "c"), boost::regex_error);
}

TEST(StringHelpers, SanitizeFilename) {
  // "../" goes as a whole, or two dots would be left in front of "abc.txt". A result that is
  // empty, "." or ".." becomes "_", while "..." is kept.
  struct Case {
    std::string in;
    std::string out;
  } const cases[] = {{"../a/b:c*?.txt", "abc.txt"}, {"a\\b|\"c\"", "abc"}, {"..", "_"},
                     {".", "_"},                    {"", "_"},             {"../", "_"},
                     {"a\x01\n\x7f" "b", "ab"},     {"...", "..."}};
  for (auto const& c : cases) {
    auto name = c.in;
    sanitizeFilename(name);
    EXPECT_EQ(name, c.out) << c.in;
  }
  // A device name is cut from the front and an empty rest becomes "_". "x/COM3.csv" keeps its name
  // because COM3 does not stand at the start.
  struct Case2 {
    std::string in;
    std::string out;
  } const reserved[] = {{"COM1.txt", ".txt"}, {"com10.txt", "com10.txt"}, {"prn", "_"}, {"Prn.dat", ".dat"},
                        {"x/COM3.csv", "xCOM3.csv"}};
  for (auto const& c : reserved) {
    auto name = c.in;
    sanitizeInvalidFilename(name);
    EXPECT_EQ(name, c.out) << c.in;
  }
}

TEST(JsonString, Merging) {
  EXPECT_EQ(JsonString().str(), "{\n}\n");
  EXPECT_EQ(JsonString(static_cast<char const*>(nullptr)).str(), "{\n}\n");

  JsonString const a("{\n\"a\": {\"v\": 1}\n}\n");
  JsonString const b("{\n\"b\": {\"v\": 2}\n}\n");

  JsonString empty(std::string{});
  empty += a;
  EXPECT_EQ(empty.str(), a.str());

  JsonString fresh;
  fresh += a;
  EXPECT_EQ(fresh.str(), a.str());

  JsonString merged = a;
  merged += b;
  EXPECT_EQ(merged.str(), "{\n\"a\": {\"v\": 1},\n\"b\": {\"v\": 2}\n}\n");

  JsonString unchanged = a;
  unchanged += JsonString();
  EXPECT_EQ(unchanged.str(), a.str());
  unchanged += JsonString(std::string{});
  EXPECT_EQ(unchanged.str(), a.str());

  // An object written on one line adds no entry to the merge, so the result is just the right-hand
  // side.
  JsonString plain("{\"n\": 5}");
  plain += b;
  EXPECT_EQ(plain.str(), b.str());
}

}  // namespace
}  // namespace tolva

/*
 * Fixes how calendar and semantic versions are parsed, ordered, printed and packed into numbers.
 * The value 25.1.123 is taken through its decimal and binary forms and back, and printed as text.
 * Bad input ends in two ways: SemVer and the decimal text parser throw an Exception that quotes
 * the input, while extractVersionTriple() returns zeros.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "base/errors/exception.h"
#include "base/utils/version/cal_ver.h"
#include "base/utils/version/meridan_version.h"
#include "base/utils/version/sem_ver.h"

namespace tolva {
namespace {

TEST(CalVer, Encodings) {
  CalVer const v(25, 1, 123);
  // Year * 10^7 + month * 10^5 + build: 250000000 + 100000 + 123.
  EXPECT_EQ(asDecimal(v), 250100123u);
  EXPECT_EQ(fromDecimal(250100123u), v);
  // The top byte is the year (0x19 = 25), the next one the month, and the low 16 bits are the
  // build (0x7B = 123).
  EXPECT_EQ(asBinary(v), 0x1901007Bu);
  EXPECT_EQ(fromBinary(0x1901007Bu), v);
  // Month 2 gives 200000 and the build 70000, so the year 300 adds nothing here.
  EXPECT_EQ(asDecimal(CalVer(300, 2, 70000)), 270000u);
  EXPECT_EQ(toString(v), "25.1.123");
  std::ostringstream out;
  out << v;
  EXPECT_EQ(out.str(), "25.1.123");
}

TEST(CalVer, FromDecimalText) {
  // Reading stops at the first character that is not a digit; text without a leading digit throws,
  // unless it is empty.
  EXPECT_EQ(fromDecimal(std::string("250100123abc")), CalVer(25, 1, 123));
  EXPECT_EQ(fromDecimal(std::string("")), CalVer());
  for (std::string const text : {"abc", "99999999999999999999999"}) {
    try {
      fromDecimal(text);
      ADD_FAILURE() << text;
    } catch (Exception const& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid revision '" + text + "'.");
    }
  }
}

TEST(CalVer, TriplesAndOrder) {
  // Missing parts become 0 and a fourth is ignored, but one malformed part voids the whole triple:
  // "1.x.3" does not keep its 1.
  struct Case {
    char const* text;
    VersionTriple triple;
  } const cases[] = {{"23.10", {23, 10, 0}}, {"1.2.3.4", {1, 2, 3}}, {"1..2", {0, 0, 0}}, {"1.x.3", {0, 0, 0}},
                     {".5", {0, 0, 0}},      {"1.2 ", {0, 0, 0}},    {"", {0, 0, 0}},     {"7", {7, 0, 0}}};
  for (auto const& c : cases) {
    EXPECT_EQ(extractVersionTriple(c.text), c.triple) << c.text;
  }
  CalVer const v("23.10.2");
  EXPECT_LT(v, CalVer("23.11.0"));
  EXPECT_LT(CalVer("22.12.99"), v);
  EXPECT_FALSE(isSet(CalVer("0.0.0")));
  EXPECT_TRUE(isSet(v));
}

TEST(SemVer, Parsing) {
  EXPECT_EQ(SemVer("1.2.3-rc.1+build.5"), SemVer(1, 2, 3));
  EXPECT_EQ(SemVer(" 1.2.3 "), SemVer(1, 2, 3));
  EXPECT_FALSE(isSet(SemVer("")));
  EXPECT_FALSE(isSet(SemVer("   ")));
  EXPECT_EQ(SemVer("18446744073709551615.0.1").major(), 18446744073709551615u);
  // A component beyond 64 bits is refused as any other bad expression.
  for (std::string const text : {"1.2", "01.2.3", "v1.2.3", "1.2.3.4", "18446744073709551616.0.0",
                                 "1.22222222222222322222222.2"}) {
    try {
      SemVer v(text);
      ADD_FAILURE() << text;
    } catch (Exception const& e) {
      EXPECT_EQ(std::string(e.what()), "Invalid version expression: '" + text + "'.");
    }
  }
  EXPECT_EQ(toString(SemVer("2.0.10")), "2.0.10");
  EXPECT_LT(SemVer("2.0.9"), SemVer("2.0.10"));
}

TEST(MeridanVersion, OwnRelease) {
  auto const v = getMeridanVersion();
  EXPECT_TRUE(isSet(v));
  // The month is padded to two digits here, unlike in toString(), which gives "25.1.123".
  EXPECT_THAT(getMeridanVersionWithCommitHash(),
              ::testing::StartsWith(std::to_string(v.year()) + "." + (v.month() < 10 ? "0" : "") +
                                    std::to_string(v.month()) + "." + std::to_string(v.build()) + " ("));
  EXPECT_THAT(getMeridanVersionWithCommitHash(), ::testing::MatchesRegex(".* \\(([0-9a-f]{12}|unknown)\\)"));
}

}  // namespace
}  // namespace tolva

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <sstream>

#include <boost/format.hpp>

#include "base/utils/format_double.h"

namespace tolva {
namespace {

TEST(SiPrefix, CalculatePrefix) {
  struct Case {
    double value;
    char const* unit;
    char const* prefix;
    double factor;
  } const cases[] = {
      {0.0023, "V", "m", 1e3},         {0.0023, "m&#178;", "e-3", 1e3}, {1500, "", "k", 1e-3},
      {999, "", "", 1},                {0.5, "", "m", 1e3},             {0.001, "", "&#956;", 1e6},
      {0.0011, "", "m", 1e3},          {1e19, "", "P", 1e-15},          {-1500, "", "k", 1e-3},
      {0.0, "", "", 1},                {1e-310, "", "", 1},             {1e30, "s^2", "e24", 1e-24},
      {1e-30, "", "y", 1e24},
  };
  for (auto const& c : cases) {
    auto const [prefix, factor] = calculatePrefix(c.value, c.unit);
    EXPECT_EQ(prefix, c.prefix) << c.value;
    EXPECT_EQ(factor, c.factor) << c.value;
  }
  for (double v : {std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
    EXPECT_EQ(calculatePrefix(v, "V"), (std::pair<std::string, double>{"", 1.0}));
  }
  EXPECT_EQ(prefix2value("T"), (std::pair<std::string, double>{"", 1.0}));
  EXPECT_EQ(prefix2value("u"), (std::pair<std::string, double>{"e-6", 1e-6}));
  EXPECT_EQ(prefix2value("&#956;"), (std::pair<std::string, double>{"e-6", 1e-6}));
}

TEST(SiPrefix, RenderPrefixUnit) {
  EXPECT_EQ(renderPrefixUnit("m", "", true), "&#215;&#8201;1e-3");
  EXPECT_EQ(renderPrefixUnit("m", "", false), "&#8201;&#215;&#8201;1e-3");
  EXPECT_EQ(renderPrefixUnit("T", "", true), "");
  EXPECT_EQ(renderPrefixUnit("k", "V", false), "&#8201;kV");
  EXPECT_EQ(renderPrefixUnit("k", "V", true), "kV");
  EXPECT_EQ(renderPrefixUnit("e-3", "m&#178;", true), "1e-3&#8201;m&#178;");
  EXPECT_EQ(renderPrefixUnit("e-3", "m&#178;", false), "e-3&#8201;m&#178;");
  EXPECT_EQ(renderPrefixUnit("", "m&#178;", false), "&#8201;m&#178;");
  EXPECT_EQ(renderPrefixUnit("", "m&#178;", true), "m&#178;");
  EXPECT_EQ(renderPrefixUnit("", "", false), "");
}

TEST(SiPrefix, FormatDouble) {
  struct Case {
    double value;
    int precision;
    char const* text;
  } const cases[] = {
      {1.5e11, 6, " 1.50000000e11"}, {5e-9, 6, " 5.00000000e-9"},  {2e-100, 6, " 2.000000e-100"},
      {0.0, 3, "         0.000"},    {1e100, 6, " 1.0000000e100"}, {-2.5e-50, 6, "-2.5000000e-50"},
      {12.5, 2, "         12.50"},   {-1e-9, 6, "-1.00000000e-9"},
  };
  for (auto const& c : cases) {
    auto const [text, prefix] = formatDouble(c.value, false, "V", c.precision);
    EXPECT_EQ(text, c.text) << c.value;
    EXPECT_EQ(prefix, "");
  }
  EXPECT_EQ(formatDouble(std::nan(""), true, "V", 3).first, "           NaN");
  auto const [text, prefix] = formatDouble(0.0023, true, "V", 3);
  EXPECT_EQ(text, "         2.300");
  EXPECT_EQ(prefix, "m");
  EXPECT_EQ(formatDouble(1.0, false, "Hz", 2).first, " 1.000000000000");
  EXPECT_LE(formatDouble(1e300, true, "", 6).first.size(), 27u);
}

TEST(SiPrefix, ShrinkExponentLeavesShortExponents) {
  char text[] = "1e-9";
  detail::shrinkExponent<true>(text, 4, 1);
  EXPECT_STREQ(text, "1e-9");
  char plus[] = "1e+5";
  detail::shrinkExponent<false>(plus, 4, 1);
  EXPECT_STREQ(plus, "1e5");
  char none[] = "12.5";
  detail::shrinkExponent<false>(none, 4, 1);
  EXPECT_STREQ(none, "12.5");
}

TEST(SiPrefix, Tables) {
  std::ostringstream one;
  double2String({{1, 2}, {3, 4}}, one, "%1%;%2%\n", std::locale::classic());
  EXPECT_EQ(one.str(), "1;2\n3;4\n");

  std::ostringstream two;
  double2String({{{1, 10}, {2, 20}, {3, 30}}, {{9, 11}, {9, 21}}}, two, "%1%", "%1%", ",", "\n",
                std::locale::classic());
  EXPECT_EQ(two.str(), "1,10,11\n2,20,21\n3,30,\n");

  std::ostringstream none;
  double2String(std::vector<std::vector<std::pair<double, double>>>{}, none, "%1%", "%1%", ",", "\n",
                std::locale::classic());
  EXPECT_EQ(none.str(), "");

  std::ostringstream bad;
  EXPECT_THROW(double2String({{1, 2}}, bad, "%1%", std::locale::classic()), boost::io::format_error);
}

}  // namespace
}  // namespace tolva

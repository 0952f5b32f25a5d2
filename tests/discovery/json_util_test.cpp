#include "discovery/json_util.h"

#include <cmath>
#include <limits>
#include <optional>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

namespace tolva {
namespace {

boost::json::object holding(char const* valueJson) {
  return boost::json::parse(std::string("{\"k\":") + valueJson + "}").as_object();
}

// nullopt: the reader must fall back to the caller's default.
struct BoolCase {
  char const* json;
  std::optional<bool> expected;
};

TEST(JsonReaders, BoolFromIntegersAndStrictTexts) {
  BoolCase const cases[] = {
      {"1", true},       {"0", false},      {"-7", true},       {"true", {}},   {"false", {}},
      {"\"1\"", true},   {"\"01\"", true},  {"\"+1\"", true},   {"\"0\"", false}, {"\"-0\"", false},
      {"\"+00\"", false}, {"\"-1\"", {}},   {"\"10\"", {}},     {"\"\"", {}},   {"\"+\"", {}},
      {"\" 1\"", {}},    {"\"1 \"", {}},    {"\"0-0\"", {}},    {"1.0", {}},    {"null", {}},
      {"[1]", {}},       {"18446744073709551615", {}},
  };
  for (auto const& c : cases) {
    auto const object = holding(c.json);
    for (bool const fallback : {false, true}) {
      EXPECT_EQ(getValueFromJson<bool>(object, "k", fallback), c.expected.value_or(fallback))
          << c.json << " with default " << fallback;
    }
  }
  EXPECT_TRUE(getValueFromJson<bool>(holding("0"), "missing", true));
}

struct UnsignedCase {
  char const* json;
  std::optional<std::uint64_t> u16;
  std::optional<std::uint64_t> u32;
  std::optional<std::uint64_t> u64;
};

TEST(JsonReaders, UnsignedFromIntegersAndStrictTexts) {
  constexpr std::uint64_t max64 = std::numeric_limits<std::uint64_t>::max();
  UnsignedCase const cases[] = {
      {"70000", 4464, 70000, 70000},
      {"-1", 65535, 4294967295u, max64},
      {"\"70000\"", {}, 70000, 70000},
      {"\"65535\"", 65535, 65535, 65535},
      {"\"-1\"", 65535, 4294967295u, max64},
      {"\"+7\"", 7, 7, 7},
      {"\"-0\"", 0, 0, 0},
      {"\"4294967296\"", {}, {}, 4294967296u},
      {"\"18446744073709551615\"", {}, {}, max64},
      {"\"18446744073709551616\"", {}, {}, {}},
      {"\" 7\"", {}, {}, {}},
      {"\"7 \"", {}, {}, {}},
      {"\"\"", {}, {}, {}},
      {"\"-\"", {}, {}, {}},
      {"\"+-7\"", {}, {}, {}},
      {"\"0x10\"", {}, {}, {}},
      {"7.0", {}, {}, {}},
      {"18446744073709551615", {}, {}, {}},
      {"true", {}, {}, {}},
      {"null", {}, {}, {}},
      {"{}", {}, {}, {}},
  };
  for (auto const& c : cases) {
    auto const object = holding(c.json);
    EXPECT_EQ(getValueFromJson<std::uint16_t>(object, "k", 77), c.u16.value_or(77)) << c.json;
    EXPECT_EQ(getValueFromJson<std::uint32_t>(object, "k", 77), c.u32.value_or(77)) << c.json;
    EXPECT_EQ(getValueFromJson<std::uint64_t>(object, "k", 77), c.u64.value_or(77)) << c.json;
  }
  EXPECT_EQ(getValueFromJson<std::uint32_t>(holding("5"), "K", 77), 77u) << "keys match exactly";
}

TEST(JsonReaders, DoubleFromFloatsAndWholeDecimalTexts) {
  struct Case {
    char const* json;
    std::optional<double> expected;
  };
  double const inf = std::numeric_limits<double>::infinity();
  Case const cases[] = {
      {"1.5", 1.5},         {"\"2.5\"", 2.5},     {"\"-2.5e3\"", -2500}, {"\"+.5\"", 0.5},
      {"\"1E2\"", 100},     {"\"inf\"", inf},     {"\"-Infinity\"", -inf}, {"\"+INF\"", inf},
      {"3", {}},            {"\"1e\"", {}},       {"\"1e+\"", {}},       {"\"1.5x\"", {}},
      {"\" 1\"", {}},       {"\"\"", {}},         {"\"+-1\"", {}},       {"\"-\"", {}},
      {"\"0x10\"", {}},     {"null", {}},         {"true", {}},
  };
  for (auto const& c : cases) {
    auto const value = boost::json::parse(c.json);
    EXPECT_EQ(detail::getValue(value, 42.0), c.expected.value_or(42.0)) << c.json;
  }
  for (char const* nan : {"\"nan\"", "\"-NaN\"", "\"+nan\""}) {
    EXPECT_TRUE(std::isnan(detail::getValue(boost::json::parse(nan), 42.0))) << nan;
  }
}

TEST(JsonReaders, StringsAndStringLists) {
  EXPECT_EQ(detail::getValue(boost::json::parse("\"a\\nb\""), "d"), "a\nb");
  EXPECT_EQ(detail::getValue(boost::json::parse("5"), std::string("d")), "d");

  std::vector<std::string> const fallback{"d"};
  auto const object = boost::json::parse(R"({"list":["a",1,null,"",["x"]],"text":"a","empty":[]})").as_object();
  EXPECT_EQ(getVectorFromJson<std::string>(object, "list", fallback),
            (std::vector<std::string>{"a", "", "", "", ""}));
  EXPECT_EQ(getVectorFromJson<std::string>(object, "text", fallback), fallback);
  EXPECT_EQ(getVectorFromJson<std::string>(object, "missing", fallback), fallback);
  EXPECT_TRUE(getVectorFromJson<std::string>(object, "empty", fallback).empty());
}

TEST(JsonReaders, FixJsonFormatQuotesLineFeedsInsideStringsOnly) {
  struct Case {
    char const* in;
    char const* out;
  };
  Case const cases[] = {
      {"{\"a\":\"x\ny\"}", "{\"a\":\"x\\ny\"}"},
      {"{\"a\":1,\n\"b\":\"\n\n\"}", "{\"a\":1,\n\"b\":\"\\n\\n\"}"},
      {"no quotes\nat all", "no quotes\nat all"},
      {"\"open\nnever closed", "\"open\nnever closed"},
      {"\"a\"\n\"b\nc\"\n", "\"a\"\n\"b\\nc\"\n"},
      // An escaped quote still closes the run: the line feed after it is
      // outside, the one after the next quote inside.
      {"\"x\\\"\n\"\n\"", "\"x\\\"\n\"\\n\""},
      {"", ""},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(fixJsonFormat(c.in), c.out) << c.in;
  }
  // The repair is what lets such a datagram parse.
  EXPECT_NO_THROW(boost::json::parse(fixJsonFormat("{\"options\":\"MF\nPID\"}")));
}

}  // namespace
}  // namespace tolva

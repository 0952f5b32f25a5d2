/*
 * Checks how Value converts between int, double, bool and string, and how combine merges two
 * VarType or VarSubType operands. The longer lists are tables of inputs and expected results
 * walked by one loop. Refusals are checked by exception type and, for ValueException and
 * VarTypeException, by exact message text. The tests share no state, so their order does not
 * matter.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>

#include <boost/numeric/conversion/converter_policies.hpp>

#include "wavl/common/value.h"
#include "wavl/frontend/var_type.h"

namespace tolva {
namespace {

TEST(Value, ToIntTruncatesAndTakesUnsignedWordsAsTheyAre) {
  struct Case {
    Value value;
    int expected;
  };
  // The fraction is dropped before the range check, so 2147483647.9 still fits. Reals from 2^31 to
  // below 2^32 wrap as unsigned words: 3000000000 - 4294967296 = -1294967296. Text is parsed in a
  // type wider than 32 bits and then narrowed, so 4294967297 = 2^32 + 1 gives 1.
  Case const cases[] = {
      {Value(2147483647.9), 2147483647},  {Value(-2147483648.9), -2147483648}, {Value(3000000000.0), -1294967296},
      {Value(4294967295.0), -1},          {Value(2147483648.0), -2147483648},  {Value(-0.9), 0},
      {Value(true), 1},                   {Value(7), 7},                       {Value("  42abc"), 42},
      {Value("4294967297"), 1},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(c.value.toInt(), c.expected) << c.value.toString();
  }
}

TEST(Value, ToIntRefusesWhatDoesNotFit) {
  // 2^32 and -2^31 - 1 are the first whole numbers outside the accepted range on either side.
  EXPECT_THROW(Value(4294967296.0).toInt(), boost::numeric::positive_overflow);
  EXPECT_THROW(Value(-2147483649.0).toInt(), boost::numeric::negative_overflow);
  EXPECT_THROW(Value(std::nan("")).toInt(), boost::numeric::bad_numeric_cast);
  EXPECT_THROW(Value("abc").toInt(), std::invalid_argument);
  // Twenty nines exceed 64 bits too, so the parse itself fails, not the narrowing.
  EXPECT_THROW(Value("99999999999999999999").toInt(), std::out_of_range);
}

TEST(Value, ConvertsToDoubleBoolAndString) {
  EXPECT_EQ(Value(3).toDouble(), 3.0);
  EXPECT_EQ(Value(false).toDouble(), 0.0);
  EXPECT_EQ(Value("1.5e3xyz").toDouble(), 1500.0);
  EXPECT_THROW(Value("x").toDouble(), std::invalid_argument);

  // Reals near zero count as false: the threshold lies between 1e-16 and 3e-16.
  EXPECT_FALSE(Value(1e-16).toBool());
  EXPECT_TRUE(Value(3e-16).toBool());
  EXPECT_FALSE(Value(std::nan("")).toBool());
  EXPECT_TRUE(Value("true").toBool());
  EXPECT_FALSE(Value("True").toBool());
  EXPECT_FALSE(Value("1").toBool());
  EXPECT_TRUE(Value(-2).toBool());

  EXPECT_EQ(Value(2.5).toString(), "2.500000");
  EXPECT_EQ(Value(1e-7).toString(), "0.000000");
  EXPECT_EQ(Value(1.0).toString(), "1.000000");
  // The largest double has 309 digits before the point; the point and six decimals bring that to
  // 316.
  EXPECT_EQ(Value(std::numeric_limits<double>::max()).toString().size(), 316u);
  EXPECT_EQ(Value(true).toString(), "1");
  EXPECT_EQ(Value(-12).toString(), "-12");
}

TEST(Value, EqualityNeedsTheSameKind) {
  EXPECT_FALSE(Value(1) == Value(1.0));
  EXPECT_TRUE(Value(0.1 + 0.2) == Value(0.3));
  EXPECT_FALSE(Value(std::nan("")) == Value(std::nan("")));
  EXPECT_TRUE(Value("a") == Value(std::string("a")));
  EXPECT_FALSE(Value() == Value(0));
}

TEST(Value, AValueWithoutTypeRefusesEverything) {
  Value const none;
  // An exception of another type is not caught here and fails the test through the framework.
  auto expectMessage = [](auto&& f, char const* text) {
    try {
      f();
      ADD_FAILURE() << "no exception";
    } catch (ValueException const& e) {
      EXPECT_STREQ(e.what(), text);
    }
  };
  expectMessage([&] { (void)none.toInt(); }, "unknown value type detected in toInt conversion");
  expectMessage([&] { (void)none.toDouble(); }, "unknown value type detected in toDouble conversion");
  expectMessage([&] { (void)none.toBool(); }, "unknown value type detected in toBool conversion");
  expectMessage([&] { (void)none.toString(); }, "unknown value type detected in toString conversion");
  // Two values without a type throw when compared, while one against an int is merely unequal.
  expectMessage([&] { (void)(none == Value()); }, "unknown value type detected in comparison");
  EXPECT_STREQ(ValueException("").what(), "Value Exception");
}

TEST(VarType, CombineFollowsItsTable) {
  using enum VarType;
  struct Case {
    VarType first, second, expected;
  };
  // The order of the operands matters: const_ with string gives wave, but string with const_ gives
  // string.
  Case const cases[] = {
      {const_, string, wave}, {string, const_, string}, {void_, const_, var}, {notype, cvar, cvar},
      {cvar, notype, cvar},   {var, wave, wave},        {wave, var, var},     {const_, cvar, cvar},
      {cvar, string, wave},   {string, void_, void_},   {notype, notype, notype},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(combine(c.first, c.second), c.expected) << str(c.first) << " " << str(c.second);
  }
}

TEST(VarType, CombineRefusesUnknownTypes) {
  auto message = [](VarType a, VarType b) {
    try {
      combine(a, b);
    } catch (VarTypeException const& e) {
      return std::string(e.what());
    }
    return std::string("no exception");
  };
  EXPECT_EQ(message(VarType::var, VarType{7}), "can't combine variables of type var and notype");
  EXPECT_EQ(message(VarType{9}, VarType::void_), "can't combine variables of type notype and void");
  // Both operands print as notype, yet only -1 is refused; notype with notype is a valid pair.
  EXPECT_EQ(message(VarType::notype, VarType{-1}), "can't combine variables of type notype and notype");
  EXPECT_STREQ(VarTypeException("").what(), "VarType Exception");
}

TEST(VarType, CombineSubTypes) {
  using enum VarSubType;
  // Two vect operands lose the subtype, whereas in the mixed pairs below the first operand wins
  // unless it is none.
  EXPECT_EQ(combine(vect, vect), none);
  EXPECT_EQ(combine(vect, none), vect);
  EXPECT_EQ(combine(none, arg), arg);
  EXPECT_EQ(combine(bool_, vect), bool_);
  EXPECT_EQ(combine(arg, bool_), arg);
  EXPECT_EQ(str(VarSubType{9}), "none");
  EXPECT_EQ(str(VarType{9}), "notype");
  EXPECT_EQ(str(VarType::cvar), "cvar");
}

}  // namespace
}  // namespace tolva

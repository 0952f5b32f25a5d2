/*
 * Pins down the message table, the formatting built on it and the text form of a compiler message.
 * Table and formatter share their numbers, so a number without a text makes both the lookup and
 * the format call throw. Texts are compared in full, so a changed wording fails here.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include <boost/format.hpp>

#include "wavl/common/error_messages.h"

namespace tolva {
namespace {

TEST(ErrorMessages, EveryNumberButTwoHasAText) {
  for (int n = -1; n <= 257; ++n) {
    // The loop runs one step past both ends of the range; 47 and 53 are gaps inside it.
    bool const expected = n >= 0 && n <= 256 && n != 47 && n != 53;
    EXPECT_EQ(ErrorMessages::messages.contains(ErrorMessageT{n}), expected) << n;
    if (!expected) {
      EXPECT_THROW(errMsg[ErrorMessageT{n}], std::out_of_range) << n;
      EXPECT_THROW(ErrorMessages::format(ErrorMessageT{n}), std::out_of_range) << n;
    }
  }
  EXPECT_EQ(errMsg[ErrorMessageT::UninitializedVariable], "tried to access uninitialized variable '%1%'");
  EXPECT_EQ(errMsg[ErrorMessageT{256}], "unexpected error");
}

TEST(ErrorMessages, FormatsArgumentsByPlaceholderNumber) {
  // Placeholders go by number, not position: the third argument opens the text and the second, 3,
  // appears twice.
  EXPECT_EQ(ErrorMessages::format(ErrorMessageT{99}, 7, 3, "markers"),
            "markers value 7 is larger than the maximum possible value 3, will be capped to 3");
  EXPECT_EQ(ErrorMessages::format(ErrorMessageT{5}, 300, 8), "value 300 is out of range for 8 bits");
  EXPECT_EQ(ErrorMessages::format(ErrorMessageT{5}, 2.5, 8u), "value 2.5 is out of range for 8 bits");
  // A double prints with the six significant digits of a default stream, so 1234567.0 turns into
  // 1.23457e+06.
  EXPECT_EQ(ErrorMessages::format(ErrorMessageT{5}, 1234567.0, -3L), "value 1.23457e+06 is out of range for -3 bits");
  EXPECT_EQ(ErrorMessages::format(ErrorMessageT::InvalidArgumentType, "var", std::string("foo"), "x", "wave"),
            "invalid argument type var in function 'foo'; expects argument 'x' to be wave");
  EXPECT_EQ(ErrorMessages::format(ErrorMessageT{21}), "cache memory full");
}

TEST(ErrorMessages, ArgumentCountThatDoesNotFitThrows) {
  EXPECT_THROW(ErrorMessages::format(ErrorMessageT{24}), boost::io::too_few_args);
  EXPECT_THROW(ErrorMessages::format(ErrorMessageT{21}, 1), boost::io::too_many_args);
}

TEST(CompilerMessage, RendersKindLineAndText) {
  struct Case {
    CompilerMessage message;
    bool omitLine;
    char const* text;
  };
  Case const cases[] = {
      {{CompilerMessage::error, 12, "bad"}, false, "Compiler Error (line: 12): bad"},
      {{CompilerMessage::warning, 0, "careful"}, false, "Warning: careful"},
      {{CompilerMessage::info, 5, "note"}, true, "Info: note"},
      {{CompilerMessage::info, -1, "note"}, false, "Info: note"},
      {{CompilerMessage::CompilerMessageType{7}, 3, "odd"}, false, " (line: 3): odd"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(c.message.str(c.omitLine), c.text);
  }
}

}  // namespace
}  // namespace tolva

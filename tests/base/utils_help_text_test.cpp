#include <gtest/gtest.h>

#include "base/utils/help_text.h"

namespace tolva {
namespace {

TEST(HelpText, WrapsAtBlanksBeyondWidth) {
  EXPECT_EQ(limitTextWidth("aaa bbb ccc ddd", 7, 0, ""), "aaa bbb\nccc ddd");
  EXPECT_EQ(limitTextWidth("one two three four five", 10, 2, "k"), "  k: one\n     two\n     three\n     four five");
  EXPECT_EQ(limitTextWidth("unbreakable", 3, 0, ""), "unbreakable");
  // A blank at the very start is no break point; the last word never breaks.
  EXPECT_EQ(limitTextWidth(" abcdefgh ijk", 3, 0, ""), " abcdefgh ijk");
  EXPECT_EQ(limitTextWidth(" abcdefgh ijk lm", 3, 0, ""), " abcdefgh\nijk lm");
  EXPECT_EQ(limitTextWidth("", 10, 2, "k"), "  k: ");
  EXPECT_EQ(limitTextWidth("tab\tand\nnewline words more", 5, 0, ""), "tab\tand\nnewline\nwords more");
}

TEST(HelpText, KeywordListsGetEqualsSign) {
  auto const wrapped = limitTextWidth("\"a\", \"b\": first second third", 12, 0, "7");
  EXPECT_EQ(wrapped.substr(0, 4), "7 = ");
  EXPECT_EQ(wrapped, "7 = \"a\",\n   \"b\":\n   first\n   second third");
  EXPECT_EQ(limitTextWidth("\"a\" b", 40, 0, "7"), "7: \"a\" b");
}

TEST(HelpText, NodeAddressMessages) {
  EXPECT_EQ(formatNodeAddress(0), "0x00000000");
  EXPECT_EQ(formatNodeAddress(4660), "0x00001234");
  EXPECT_EQ(formatNodeAddress(4294967295u), "0xffffffff");
  EXPECT_EQ(duplicateNodeErrorMessage("dev1/demods/0/", 16),
            "The node with the path '/DEV1/DEMODS/0' and address 0x00000010 has already been assigned.");
  EXPECT_EQ(duplicateNodeAddressErrorMessage("/a", 1, "b"),
            "Cannnot assign a node with the path '/A' to the already occupied address 0x00000001 with path '/B'. "
            "Please make sure that the firmware installed on the device is compatible with this Meridan version.");
  EXPECT_EQ(duplicateNodePathErrorMessage("/a/", 2, 3),
            "Cannot assign a node with address 0x00000002 to the occupied path '/A' using address 0x00000003");
}

}  // namespace
}  // namespace tolva

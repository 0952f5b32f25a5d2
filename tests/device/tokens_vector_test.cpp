/*
 * Builds a path by extending a parent with one token at a time and checks size, last token and
 * text; the parent must exist first, and the root is empty.
 */
#include <gtest/gtest.h>

#include "device/tokens_vector.h"

namespace tolva {
namespace {

TEST(TokensVector, ChildrenExtendTheParent) {
  const TokensVector root;
  EXPECT_EQ(root.size(), 0u);
  EXPECT_EQ(root.asString(), "");

  const TokensVector device(root, PathTokenView("dev1234"));
  EXPECT_EQ(device.size(), 1u);
  EXPECT_EQ(*device.lastToken(), "dev1234");
  EXPECT_EQ(device.asString(), "/dev1234");

  const TokensVector demods(device, PathTokenView("demods"));
  EXPECT_EQ(demods.size(), 2u);
  EXPECT_EQ(*demods.lastToken(), "demods");
  EXPECT_EQ(demods.asString(), "/dev1234/demods");

  // An empty token still counts, which shows as a trailing "/" in the text.
  const TokensVector empty(demods, PathTokenView(""));
  EXPECT_EQ(empty.size(), 3u);
  EXPECT_EQ(empty.asString(), "/dev1234/demods/");
}

}  // namespace
}  // namespace tolva

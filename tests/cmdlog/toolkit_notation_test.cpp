/*
 * Pins the exact text that two static functions of ToolkitCommandFormatter make of node paths, one
 * adding session and device prefixes and the other translating the segments alone.
 */
#include <gtest/gtest.h>

#include "cmdlog/toolkit_command_formatter.h"

namespace tolva {
namespace {

TEST(ToolkitNotation, NodePathsBecomeAttributeExpressions) {
  struct Case {
    char const* path;
    char const* expression;
  };
  // The first segment decides the prefix: dev1234 becomes session.devices['dev1234'], whereas
  // DEV1234 and dev1 stay plain names. Digits become an index, so demods/12 gives demods[12] and
  // 0b gives [0]b. A star is quoted and bracketed only as a whole segment after another one; b*
  // and a lone * stay as they are.
  Case const cases[] = {
      {"/dev1234/demods/0/rate", "session.devices['dev1234'].demods[0].rate"},
      {"/dev1234/sigouts/0/enables/3", "session.devices['dev1234'].sigouts[0].enables[3]"},
      {"/dev1234/demods/*/rate", "session.devices['dev1234'].demods[\"*\"].rate"},
      {"/dev1234/demods/*", "session.devices['dev1234'].demods[\"*\"]"},
      {"/dev1234", "session.devices['dev1234']"},
      {"dev1234/demods/12/rate", "session.devices['dev1234'].demods[12].rate"},
      {"/qx/a/b", "session.a.b"},
      {"/a/b", "a.b"},
      {"/a/b*", "a.b*"},
      {"/a/0/*", "a[0][\"*\"]"},
      {"/a/0b", "a[0]b"},
      {"*", "*"},
      {"/DEV1234/demods/0", "DEV1234.demods[0]"},
      {"/dev1/x", "dev1.x"},  // a single digit is no device id here
      {"", ""},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(ToolkitCommandFormatter::pathToToolkitNotation(c.path), c.expression) << c.path;
  }
}

TEST(ToolkitNotation, ModulePathsGetNoSessionOrDevice) {
  EXPECT_EQ(ToolkitCommandFormatter::modulePathToToolkitNotation("x/y/2/z"), "x.y[2].z");
  EXPECT_EQ(ToolkitCommandFormatter::modulePathToToolkitNotation("/x/*"), "x[\"*\"]");
  // The leading dev1234 and qx, which pathToToolkitNotation rewrites, are ordinary segments here.
  EXPECT_EQ(ToolkitCommandFormatter::modulePathToToolkitNotation("/dev1234/qx/a"), "dev1234.qx.a");
  EXPECT_EQ(ToolkitCommandFormatter::modulePathToToolkitNotation("qx/a"), "qx.a");
  EXPECT_EQ(ToolkitCommandFormatter::modulePathToToolkitNotation(""), "");
  EXPECT_EQ(ToolkitCommandFormatter::sessionName, "session");
}

}  // namespace
}  // namespace tolva

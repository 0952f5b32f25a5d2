#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <unordered_set>

#include "base/errors/exception.h"
#include "base/paths/node_path.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

using ::testing::ElementsAre;

TEST(NodePath, NormalisesAndLogsRepairs) {
  struct Case {
    char const* in;
    char const* out;
    std::vector<std::string> logs;
  } const cases[] = {
      {"", "/", {"Paths should start with leading '/': "}},
      {"*", "*", {}},
      {"/", "/", {}},
      {"DEV123/Demods/0/Sample", "/dev123/demods/0/sample", {"Paths should start with leading '/': dev123/demods/0/sample"}},
      {"/dev123/demods/0/", "/dev123/demods/0", {"Paths should not end with a trailing '/': /dev123/demods/0/"}},
      {"dev1/", "/dev1", {"Paths should start with leading '/': dev1/", "Paths should not end with a trailing '/': /dev1/"}},
      {"/dev1/demods/*/rate", "/dev1/demods/*/rate", {}},
      {"/dev1/*", "/dev1/*", {}},
      {"/dev1/demods/0/rate.avg", "/dev1/demods/0/rate.avg", {}},
  };
  for (auto const& c : cases) {
    testing::LogCapture capture;
    EXPECT_EQ(NodePath(c.in).string(), c.out) << c.in;
    EXPECT_EQ(capture.messages(), c.logs) << c.in;
  }
}

TEST(NodePath, RefusesIllegalPaths) {
  struct Case {
    std::string in;
    std::string message;
  } const cases[] = {
      {"/dev123//demods", "Path: '/dev123//demods' is an illegal node path. '//' is disallowed."},
      {"/dev1/demod-0", "Path: '/dev1/demod-0' is an illegal node path. '-' is disallowed."},
      {"/dev1/a b", "Path: '/dev1/a b' is an illegal node path. ' ' is disallowed."},
      {"/d\xe4v", "Path: '/d\xe4v' is an illegal node path. '\xe4' is disallowed."},
      {"/dev1/demods.x/0", "Path: '/dev1/demods.x/0' is an illegal node path: Dots are only allowed in leaf nodes"},
      {"/dev1/./x", "Path: '/dev1/./x' is an illegal node path: Dots are only allowed in leaf nodes"},
  };
  for (auto const& c : cases) {
    try {
      NodePath path(c.in);
      ADD_FAILURE() << "accepted " << c.in;
    } catch (QXIllegalPathException const& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.code().value(), QX_ERROR_GENERAL);
    }
  }
}

TEST(NodePath, ComparesByText) {
  EXPECT_EQ(NodePath("/DEV1/x"), NodePath("/dev1/x"));
  EXPECT_LT(NodePath("/a"), NodePath("/b"));
  std::unordered_set<NodePath> set{NodePath("/A"), NodePath("/a")};
  EXPECT_EQ(set.size(), 1u);
  // The conversion hands out the stored text itself, not a copy.
  NodePath const path("/x");
  std::string const& text = path;
  EXPECT_EQ(text, "/x");
  EXPECT_EQ(&text, &path.string());
}

std::vector<std::string> texts(NodePaths const& paths) {
  std::vector<std::string> out;
  for (auto const& p : paths) out.push_back(p.string());
  return out;
}

TEST(NodePaths, SplitsAndJoins) {
  NodePaths const paths("/a,,/B");
  EXPECT_THAT(texts(paths), ElementsAre("/a", "/", "/b"));
  EXPECT_EQ(paths.asString(), "/a,/,/b");
  EXPECT_EQ(&paths.string(), &paths.asString());  // cached

  EXPECT_THAT(texts(NodePaths("")), ElementsAre("/"));
  EXPECT_THROW(NodePaths("/a, /b"), QXIllegalPathException);
  EXPECT_EQ(NodePaths(std::vector<NodePath>{}).asString(), "/");
  EXPECT_EQ(NodePaths(std::vector<std::string>{"A", "/b/"}).asString(), "/a,/b");
  EXPECT_EQ(NodePaths(NodePath("/x")).asString(), "/x");
}

}  // namespace
}  // namespace tolva

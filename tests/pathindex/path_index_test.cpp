/*
 * Builds small path trees and checks how nodes are added, looked up, visited and erased. Paths are
 * split into tokens with one node per token, so adding /a/b also creates /a. find compares tokens
 * exactly, while doMatch and erase accept wildcards; the `visited` helper turns a doMatch
 * traversal into a list of paths in the order of the calls.
 */
#include "pathindex/path_index.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tolva {
namespace {

using Index = PathIndex<int>;
using Node = Index::Node;

std::vector<std::string> visited(Index& index, std::string_view pattern, bool recursive, bool wildcards = true) {
  std::vector<std::string> paths;
  auto const tokens = tokenizePath(pattern);
  Index::doMatch(
      index.root(), Index::Tokens(tokens), [&paths](Node& n) { paths.push_back(n.tokens.asString()); },
      IncludeHidden(false), Recursive(recursive), MatchWildcards(wildcards));
  return paths;
}

TEST(PathIndex, AddingTakesOneIdPerToken) {
  Index index;
  auto [root, rootInserted] = index.addPath("/");
  EXPECT_EQ(&root, &index.root());
  EXPECT_FALSE(rootInserted);

  auto [ab, inserted] = index.addPath("/a/b");
  EXPECT_TRUE(inserted);
  EXPECT_EQ(ab.id, 2u);
  EXPECT_EQ(ab.parent->id, 1u);
  EXPECT_EQ(ab.tokens.asString(), "/a/b");

  // The missing leading slash, the doubled one and the trailing one make no difference to the
  // tokens, so this reaches the same node.
  auto [again, insertedAgain] = index.addPath("a//b/");
  EXPECT_EQ(&again, &ab);
  EXPECT_FALSE(insertedAgain);
  // Each token of an added path takes an id even if its node exists: here /a uses up 5 and the new
  // node gets 6. Ids are therefore not consecutive.
  EXPECT_EQ(index.addPath("/a/c").first.id, 6u);  // ids 3 and 4 went to the repeated /a/b
}

TEST(PathIndex, FindTakesExactTokensOnly) {
  Index index;
  index.addPath("/a/b");
  index.addPath("/dev*");
  ASSERT_NE(index.find("/a"), nullptr);
  EXPECT_EQ(index.find("/a")->tokens.asString(), "/a");
  EXPECT_EQ(index.find("/a/b/c"), nullptr);
  EXPECT_EQ(index.find(""), nullptr);
  // find treats the star as an ordinary character. /dev* is found only because a node with that
  // very name was added.
  EXPECT_EQ(index.find("/a/*"), nullptr);
  EXPECT_NE(index.find("/dev*"), nullptr);
}

TEST(PathIndex, TraversalsComeInByteOrderParentsFirst) {
  Index index;
  for (auto const* path : {"/dev2/x", "/dev10", "/DEV3", "/dev", "/dev1234", "/de", "/DEV1234"}) {
    index.addPath(path);
  }
  // Upper case sorts before lower case, and digits are compared as characters, which puts /dev1234
  // before /dev2. /dev2 is listed although it was only added as the parent of /dev2/x.
  EXPECT_EQ(visited(index, "/*", false),
            (std::vector<std::string>{"/DEV1234", "/DEV3", "/de", "/dev", "/dev10", "/dev1234", "/dev2"}));
  EXPECT_EQ(visited(index, "/dev2", false), (std::vector<std::string>{"/dev2"}));
  EXPECT_EQ(visited(index, "/dev2", true), (std::vector<std::string>{"/dev2", "/dev2/x"}));
  EXPECT_EQ(visited(index, "/dev*", false, false), (std::vector<std::string>{}));
}

TEST(PathIndex, WildcardRule) {
  struct Case {
    std::string_view pattern;
    std::string_view text;
    bool matches;
  };
  // A star may stand for no characters at all, but the text around it must still match separately:
  // "a*a" needs two characters. A question mark has no special meaning.
  for (auto const& c : std::vector<Case>{{"*", "anything", true},  {"*", "", true},
                                         {"dev*", "dev", true},    {"dev*", "dev1234", true},
                                         {"dev*", "de", false},    {"dev*", "DEV1234", false},
                                         {"*34", "dev1234", true}, {"d*4", "dev1234", true},
                                         {"a*a", "a", false},      {"**", "x", true},
                                         {"?", "?", true},         {"?", "x", false},
                                         {"a*b*c", "aXbYbc", true}, {"a*b", "aXbY", false}}) {
    EXPECT_EQ(detail::wildcardMatch(c.pattern, c.text), c.matches) << c.pattern << " ~ " << c.text;
  }
}

TEST(PathIndex, EraseRemovesSubTreesAndKeepsParents) {
  Index index;
  index.addPath("/a/b/c");
  index.addPath("/a/d/e");
  index.addPath("/f");
  index.erase("/a/b", DoNothing());
  EXPECT_EQ(index.find("/a/b"), nullptr);
  EXPECT_NE(index.find("/a/d/e"), nullptr);
  index.erase("/a/*");
  ASSERT_NE(index.find("/a"), nullptr);
  EXPECT_TRUE(index.find("/a")->children.empty());
  // An empty path has no tokens and erases nothing, rather than the whole tree.
  index.erase("");
  EXPECT_NE(index.find("/f"), nullptr);
}

TEST(PathIndex, HiddenNodesSkipWildcardsButNotExactLookups) {
  Index index;
  index.addPath("/a");
  index.addPath("/b").first.hidden = true;
  EXPECT_EQ(visited(index, "/*", false), (std::vector<std::string>{"/a"}));
  EXPECT_EQ(visited(index, "/b", false), (std::vector<std::string>{"/b"}));
}

}  // namespace
}  // namespace tolva

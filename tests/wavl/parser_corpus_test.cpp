// Runs the scanner and parser corpus: each case states the tokens, the
// reported errors and/or the syntax tree its program must give.

#include <gtest/gtest.h>

#include "wavl/corpus.h"
#include "wavl/parse_support.h"

namespace tolva::testing {
namespace {

TEST(WavlParserCorpus, EveryCaseGivesItsTokensErrorsAndTree) {
  auto const cases = readCorpusFolder("parser");
  // An empty folder would let the loop pass without a single check, so it fails here.
  ASSERT_FALSE(cases.empty());
  for (auto const& c : cases) {
    SCOPED_TRACE(c.file + ":" + std::to_string(c.lineInFile) + " " + c.title);
    // Sections are optional: a case is checked only against those it states, and a missing one
    // asserts nothing.
    if (auto const* tokens = c.section("tokens")) {
      std::vector<std::string> lexErrors;
      std::string joined;
      // Tokens and section lines are both joined with single spaces, so a case may wrap its token
      // list freely.
      for (auto const& t : scanTokens(c.program, &lexErrors)) joined += (joined.empty() ? "" : " ") + t;
      std::string expected;
      for (auto const& l : tokens->lines) expected += (expected.empty() ? "" : " ") + l;
      EXPECT_EQ(joined, expected);
    }
    ParseOutcome const outcome = parseProgram(c.program);
    if (auto const* errors = c.section("errors")) {
      EXPECT_EQ(outcome.errors, errors->lines);
      // An empty errors section demands a clean parse: no message and no exception text.
      EXPECT_EQ(outcome.failure, errors->lines.empty() ? "" : "Syntax error while parsing sequence");
    }
    if (auto const* tree = c.section("tree")) {
      std::string expected;
      for (auto const& l : tree->lines) expected += (expected.empty() ? "" : " ") + l;
      EXPECT_EQ(dumpTree(outcome.root.get()), expected);
    }
  }
}

}  // namespace
}  // namespace tolva::testing

#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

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

// Splits at line feeds; an empty text is one empty line.
std::vector<std::string> lines(std::string const& text) {
  std::vector<std::string> result(1);
  for (char c : text) {
    if (c == '\n') {
      result.emplace_back();
    } else {
      result.back() += c;
    }
  }
  return result;
}

TEST(HelpText, EndsForAnyWidthWithWordsWiderThanTheLine) {
  // A continuation indent that leaves the next word no room once made every
  // break insert another indent in front of that word, for ever.
  EXPECT_EQ(limitTextWidth("one two three four five", 10, 2, "ke"),
            "  ke: one\n      two\n      three\n      four five");
  EXPECT_EQ(limitTextWidth("one two three", 5, 2, "verylonglabel"),
            "  verylonglabel:\n                 one\n                 two three");

  std::string const texts[] = {"one two three four five", "a bb ccc dddd eeeee ffffff",
                               "supercalifragilistic word x", "x extraordinarilylongword y z",
                               "\"a\", \"b\": first second third"};
  std::string const labels[] = {"", "k", "ke", "a-very-long-label-name"};
  for (auto const& text : texts) {
    for (auto const& label : labels) {
      for (unsigned long indent = 0; indent < 4; ++indent) {
        for (unsigned long width = 1; width <= 40; ++width) {
          SCOPED_TRACE(text + " | " + label + " | indent " + std::to_string(indent) + " | width " +
                       std::to_string(width));
          auto const wrapped = limitTextWidth(text, width, indent, label);
          auto const continuation = label.empty() ? indent : indent + label.size() + 2;
          std::string const lineBreak = "\n" + std::string(continuation, ' ');

          // Only blanks became line breaks: every word is there, whole and in order.
          std::string joined = wrapped;
          for (auto at = joined.find(lineBreak); at != std::string::npos; at = joined.find(lineBreak, at + 1)) {
            joined.replace(at, lineBreak.size(), " ");
          }
          auto const separator = text.front() == '"' ? " = " : ": ";
          auto const prefix = label.empty() ? std::string() : std::string(indent, ' ') + label + separator;
          EXPECT_EQ(joined, prefix + text);

          auto const split = lines(wrapped);
          for (std::size_t i = 1; i < split.size(); ++i) {
            // Exactly the continuation indent, then a word: no break inside an indent.
            EXPECT_EQ(split[i].substr(0, continuation), std::string(continuation, ' '));
            ASSERT_GT(split[i].size(), continuation);
            EXPECT_NE(split[i][continuation], ' ');
            // A line wider than the width holds a single word (the last line may
            // hold more: the last word never causes a break).
            if (!label.empty() && i + 1 < split.size() && split[i].size() > width) {
              EXPECT_EQ(split[i].find(' ', continuation), std::string::npos) << split[i];
            }
          }
        }
      }
    }
  }
}

TEST(HelpText, KeywordListDetection) {
  // The plain scan agrees with the expression it replaces on short texts.
  std::regex const reference(R"re(^("[^"]+")(, "[^"]+")*: [\S\s]*)re", std::regex::ECMAScript);
  std::string const texts[] = {"\"a\": x",       "\"a\": ",          "\"a\":",        "\"a\" : x",  "\"\": x",
                               "\"a\", \"b\": x", "\"a\",\"b\": x",    "\"a\", \"\": x", "\"a\", b: x", "\"a\", \"b: x",
                               "\"a b\": x",     "\"a\nb\": x\ny",   "a: x",         "",           "\"",
                               "\"a\", \"b\", \"c\": x", "\"a\", \"b\", : x", "\"a\": \"b\": x", " \"a\": x"};
  for (auto const& text : texts) {
    auto const expected = std::regex_match(text, reference) ? "L = " : "L: ";
    EXPECT_EQ(limitTextWidth(text, 200, 0, "L").substr(0, std::string(expected).size()), expected) << text;
  }

  // A help text of 100 KB once overflowed the stack of the recursive matcher.
  std::string body;
  while (body.size() < 100'000) body += "lorem ipsum dolor ";
  EXPECT_EQ(limitTextWidth("\"a\", \"b\": " + body, 80, 0, "7").substr(0, 4), "7 = ");
  EXPECT_EQ(limitTextWidth(body, 80, 0, "7").substr(0, 3), "7: ");
  std::string keywords;
  while (keywords.size() < 100'000) keywords += "\"kw\", ";
  EXPECT_EQ(limitTextWidth(keywords + "\"last\": x", 80, 0, "7").substr(0, 4), "7 = ");
  EXPECT_EQ(limitTextWidth(keywords + "\"last\" x", 80, 0, "7").substr(0, 3), "7: ");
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

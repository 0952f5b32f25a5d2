// Help texts made from JSON node listings.

#include <gtest/gtest.h>

#include <boost/property_tree/exceptions.hpp>
#include <boost/property_tree/json_parser/error.hpp>

#include "session/node_help.h"

namespace tolva {
namespace {

using detail::nodeHelpFromJson;

// Builds one member of a JSON object, with the path as both its key and its "Node" value. Nothing
// is escaped, so a quote or backslash in an argument would change the JSON. `extra` goes in right
// before the closing brace and must therefore begin with a comma.
std::string node(std::string const& path, std::string const& extra = "",
                 std::string const& description = "Sets the rate.") {
  return "\"" + path + "\": {\"Node\": \"" + path + "\", \"Description\": \"" + description +
         "\", \"Properties\": \"Read, Write, Setting\", \"Type\": \"Double\", \"Unit\": \"1/s\"" + extra + "}";
}

TEST(NodeHelp, ListingsAndTheirTexts) {
  struct Case {
    char const* what;
    std::string json;
    std::string help;
  };
  // Text expected for a node built with the defaults. It starts with a newline, which is the blank
  // line between two nodes, and the options cases append to it because options come after the
  // unit.
  std::string const block =
      "\n/dev1/demods/0/rate\nSets the rate.\nProperties: Read, Write, Setting\nType: Double\nUnit: 1/s\n";
  // In the keyword case the value of option 0 begins with a quote once the JSON is decoded, and is
  // printed after " = ". The plain "Off" is printed after a colon.
  Case const cases[] = {
      {"no node", "{}", "\nNo corresponding node has been found. \n"},
      {"one node", "{" + node("/dev1/demods/0/rate") + "}", block},
      {"two nodes in the listing's order, not sorted",
       "{" + node("/dev1/demods/0/rate") + ", " + node("/dev1/a") + "}",
       block + "\n/dev1/a\nSets the rate.\nProperties: Read, Write, Setting\nType: Double\nUnit: 1/s\n"},
      {"empty options", "{" + node("/dev1/demods/0/rate", ", \"Options\": {}") + "}", block + "Options:\n"},
      {"keyword options and plain options",
       "{" +
           node("/dev1/demods/0/rate",
                R"(, "Options": {"0": "\"sigin0\", \"currin0\": Signal inputs", "1": "Off"})") +
           "}",
       block + "Options:\n  0 = \"sigin0\", \"currin0\": Signal inputs\n  1: Off\n"},
  };
  for (auto const& c : cases) EXPECT_EQ(nodeHelpFromJson(JsonString(c.json)), c.help) << c.what;
}

TEST(NodeHelp, LongDescriptionsWrapAtEightyColumns) {
  // Each word carries its own offset (word0, word6, word12, word19), so a word lost or swapped by
  // the wrapping shows up in the comparison.
  std::string description;
  while (description.size() < 200) description += "word" + std::to_string(description.size()) + " ";
  // The loop leaves a trailing space, which the lines joined below would not have.
  description.pop_back();
  auto const help = nodeHelpFromJson(JsonString("{" + node("/dev1/x", "", description) + "}"));

  auto const start = help.find("word0");
  auto const end = help.find("\nProperties:");
  ASSERT_NE(start, std::string::npos);
  std::string const wrapped = help.substr(start, end - start);
  std::string joined;
  std::size_t lines = 0;
  // The last line has no newline, so `to` becomes the size and `from` one more, which ends the
  // loop.
  for (std::size_t from = 0; from <= wrapped.size();) {
    auto const to = std::min(wrapped.find('\n', from), wrapped.size());
    std::string const line = wrapped.substr(from, to - from);
    ++lines;
    EXPECT_NE(line.front(), ' ') << "continuation lines start at the first column";
    joined += (joined.empty() ? "" : " ") + line;
    from = to + 1;
  }
  // At least 199 characters remain, and two lines of 80 hold 161 with the space between them.
  EXPECT_GE(lines, 3u);
  EXPECT_EQ(joined, description);
}

TEST(NodeHelp, AnIncompleteNodeOrBadJsonFailsWithoutText) {
  // The first node is complete and only the second lacks its unit, yet the call throws instead of
  // returning the first node's text.
  std::string const noUnit =
      "{" + node("/dev1/a") + ", \"/dev1/b\": {\"Description\": \"d\", \"Properties\": \"p\", \"Type\": \"t\"}}";
  try {
    nodeHelpFromJson(JsonString(noUnit));
    FAIL() << "a node without a unit gave a text";
  } catch (boost::property_tree::ptree_bad_path const& e) {
    EXPECT_NE(std::string(e.what()).find("Unit"), std::string::npos) << e.what();
  }
  // One listing breaks off after the colon and the other is empty; both fail in the parser, before
  // any node is looked at.
  EXPECT_THROW(nodeHelpFromJson(JsonString("{\"/dev1/a\": ")), boost::property_tree::json_parser::json_parser_error);
  EXPECT_THROW(nodeHelpFromJson(JsonString("")), boost::property_tree::json_parser::json_parser_error);
}

}  // namespace
}  // namespace tolva

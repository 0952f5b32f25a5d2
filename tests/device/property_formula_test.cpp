#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "base/errors/exception.h"

#include "device/node_props/property_formula.h"
#include "node_props_fixture.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

using testing::LogCapture;

std::vector<std::string> errors(const LogCapture& log) {
  std::vector<std::string> result;
  for (const auto& r : log.records()) {
    if (r.severity == logging::Severity::error) result.push_back(r.message);
  }
  return result;
}

TEST(PropertyFormula, DescriptionsFromThePath) {
  // Only the predicate makes an element a formula.
  const auto props = testing::makeNodeProps(R"xml(<nodeProps>
      <branchRule match="/dev[0-9]+"><branchRule match="/dev[0-9]+/demods"><branchRule match="/dev[0-9]+/demods/([0-9]+)">
        <leafRule match="/dev[0-9]+/demods/([0-9]+)/rate">
          <desc>Demodulator ${p1+1}</desc><unit>${p1}</unit><title>fixed</title>
        </leafRule>
      </branchRule></branchRule></branchRule></nodeProps>)xml",
                                            [](const std::string& name) { return name == "desc" || name == "title"; });
  EXPECT_EQ(props.getProp("/dev1234/demods/3/rate", "desc"), "Demodulator 4");
  EXPECT_EQ(props.getProp("/dev1234/demods/3/rate", "title"), "fixed");
  EXPECT_EQ(props.getProp("/dev1234/demods/3/rate", "unit"), "${p1}");  // not a formula here
}

struct Case {
  FormulaParams params;
  const char* formula;
  const char* result;
};

TEST(PropertyFormula, ParametersAndResults) {
  const Case cases[] = {
      {{"x"}, "no markers", "no markers"},
      {{"x"}, "${p0 unclosed", "${p0 unclosed"},
      {{"/p", "010"}, "${p1}", "8"},
      {{"/p", "0x10"}, "${p1}", "16"},
      {{"/p", "08"}, "${p1}", "08"},
      {{"/p", "4294967297"}, "${p1}", "1"},
      {{"/p", std::nullopt}, "${p1}", "0"},
      {{"/p", ""}, "${p1}", "0"},
      {{"/dev1/x", "3"}, "${p0}", "/dev1/x"},
      {{"/p", "3"}, "${p1+1}", "4"},
      {{"/p", "3"}, "a ${p1*2} b ${\"t\"} c", "a 6 b t c"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PropertyEvaluator(c.params).evaluate(c.formula), c.result) << c.formula;
  }
}

TEST(PropertyFormula, FaultyExpressionsAreMarked) {
  LogCapture log;
  EXPECT_EQ(PropertyEvaluator(FormulaParams{"/p", "2"}).evaluate("${1+} and ${p1+1}"), "[ERROR] and 3");
  const auto lines = errors(log);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("Error evaluating '1+': ", 0), 0u) << lines[0];
}

TEST(PropertyFormula, OtherParserFailuresFailTheQuery) {
  // A negative matrix size makes the parser throw a standard length error, not
  // its own error type; it once left the query as that foreign exception.
  const auto props = testing::makeNodeProps(R"xml(<nodeProps>
      <branchRule match="/dev[0-9]+"><leafRule match="/dev[0-9]+/(bad|good)">
        <desc>${zeros(-1,2)}</desc><unit>${p1}</unit>
      </leafRule></branchRule></nodeProps>)xml",
                                            [](const std::string& name) { return name == "desc" || name == "unit"; });
  const auto expectRefused = [](const std::function<void()>& query) {
    try {
      query();
      ADD_FAILURE() << "no exception";
    } catch (const Exception& e) {
      EXPECT_EQ(std::string(e.what()).rfind("Error evaluating 'zeros(-1,2)': ", 0), 0u) << e.what();
    }
  };
  expectRefused([&] { props.getProp("/dev1/bad", "unit"); });
  expectRefused([&] { PropertyEvaluator(FormulaParams{"/p"}).evaluate("a ${zeros(-1,2)} b"); });
  // The parser goes on serving later formulas.
  EXPECT_EQ(PropertyEvaluator(FormulaParams{"/p", "3"}).evaluate("${p1+1}"), "4");
}

TEST(PropertyFormula, ResultsAreNotExpandedAgain) {
  // The result reproduces its own marker; it must stay as it is.
  EXPECT_EQ(PropertyEvaluator(FormulaParams{"${p0}"}).evaluate("[${p0}] [${p0}]"), "[${p0}] [${p0}]");
}

TEST(PropertyFormula, ParametersOutliveTheirEvaluation) {
  // A longer list leaves its values behind for later, shorter ones.
  FormulaParams three{"/p", "1", "2", "3", "4", "5", "6", "7", "8", "9", "10", "11", "12", "13", "14", "15", "16"};
  EXPECT_EQ(PropertyEvaluator(three).evaluate("${p16}"), "16");
  EXPECT_EQ(PropertyEvaluator(FormulaParams{"/p", "x"}).evaluate("${p1}${p16}"), "x16");
  // A name the parser created on its own gives way once the parameter exists.
  EXPECT_NE(PropertyEvaluator(FormulaParams{"/p"}).evaluate("${p21}"), "7");
  FormulaParams longer(22, std::string("7"));
  EXPECT_EQ(PropertyEvaluator(longer).evaluate("${p21}"), "7");
  // A text parameter replaced by a number, and back.
  EXPECT_EQ(PropertyEvaluator(FormulaParams{"/p", "a"}).evaluate("${p1}"), "a");
  EXPECT_EQ(PropertyEvaluator(FormulaParams{"/p", "5"}).evaluate("${p1}"), "5");
  EXPECT_EQ(PropertyEvaluator(FormulaParams{"/p", "b"}).evaluate("${p1}"), "b");
}

TEST(PropertyFormula, AParameterAFormulaSetIsBoundAgain) {
  // A formula may assign any number to a parameter, one beyond the parser's
  // integer range or no finite number at all; the next evaluation binds its
  // own value in its place.
  for (const char* assigned : {"1e308", "-1e308", "9223372036854775808", "1e308*10", "2.5"}) {
    PropertyEvaluator(FormulaParams{"/p", "3"}).evaluate(std::string("${p1=") + assigned + "}");
    EXPECT_EQ(PropertyEvaluator(FormulaParams{"/p", "4"}).evaluate("${p1+1}"), "5") << assigned;
  }
}

TEST(PropertyFormula, MatchToParameters) {
  const std::string path = "/dev12/demods/3";
  const boost::regex pattern("/dev([0-9]+)/(x)?demods/([0-9]+)");
  PathMatch match;
  ASSERT_TRUE(boost::regex_match(path.c_str(), match, pattern));
  EXPECT_EQ(toVector(match), (FormulaParams{path, "12", std::nullopt, "3"}));
  EXPECT_TRUE(toVector(PathMatch()).empty());
  EXPECT_EQ(calculateProperties({{"a", "${p3*10}"}, {"b", "plain"}}, match),
            (std::map<std::string, std::string>{{"a", "30"}, {"b", "plain"}}));
}

}  // namespace
}  // namespace tolva

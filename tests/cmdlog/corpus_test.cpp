// Runs every corpus file of tests/data/cmdlog through the formatter of its
// syntax: each record of a case goes to one formatter, in order, and its entry
// (or the absence of one) must match the text below it.
#include <gtest/gtest.h>

#include <chrono>

#include "cmdlog/api_command_formatter.h"
#include "cmdlog/corpus.h"
#include "tolva_build_paths.h"

namespace tolva::testing {
namespace {

// 2024-01-02 03:04:05.999 UTC: the header shows the second it began.
std::chrono::system_clock::time_point fixedTime() {
  using namespace std::chrono;
  return sys_days{year{2024} / January / 2} + hours{3} + minutes{4} + seconds{5} + milliseconds{999};
}

std::string show(std::optional<std::string> const& entry) { return entry ? "\"" + *entry + "\"" : "<none>"; }

struct Syntax {
  char const* file;
  unsigned style;
};

void PrintTo(Syntax const& syntax, std::ostream* os) { *os << syntax.file; }

class CommandCorpus : public ::testing::TestWithParam<Syntax> {};

TEST_P(CommandCorpus, EveryRecordGivesItsEntry) {
  std::string const path = std::string(TOLVA_TEST_DATA_DIR) + "/cmdlog/" + GetParam().file;
  auto const cases = readCommandCorpus(path);
  ASSERT_FALSE(cases.empty()) << path;
  for (auto const& c : cases) {
    auto formatter = makeApiCommandFormatter(GetParam().style, fixedTime);
    for (auto const& r : c.records) {
      SCOPED_TRACE(std::string(GetParam().file) + ":" + std::to_string(r.lineInFile) + " (" + c.title + ")");
      std::optional<std::string> actual;
      if (r.line == "header") {
        actual = formatter->header();
      } else {
        auto built = buildRecord(r.line);
        actual = formatter->format(built.record());
      }
      EXPECT_EQ(show(actual), show(r.expected));
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Syntaxes, CommandCorpus,
                         ::testing::Values(Syntax{"telnet.txt", 0}, Syntax{"matlab.txt", 1}, Syntax{"python.txt", 2},
                                           Syntax{"dotnet.txt", 3}, Syntax{"toolkit.txt", 4}),
                         [](auto const& info) {
                           std::string name = info.param.file;
                           return name.substr(0, name.find('.'));
                         });

}  // namespace
}  // namespace tolva::testing

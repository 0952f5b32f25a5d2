/*
 * Writes records through the log and checks the text that reaches standard error or a string
 * stream, along with the levels and counters kept beside it. Several tests hand a lambda to a
 * helper that captures standard error, starts the log, runs the lambda and closes the log; the
 * captured text is then split into lines. The log core, its levels and its sinks are shared by the
 * whole process, so settings left by one test reach the next. Tests that change a level therefore
 * put it back to status, and tests that start the log close it.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/json/parse.hpp>
#include <boost/log/core/core.hpp>

#include "base/logging/log_record.h"
#include "base/logging/logger.h"
#include "base/logging/logger_sinks.h"

namespace tolva::logging {
namespace {

using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// A final newline adds no empty element: "a\nb\n" gives two entries and empty text gives none, so
// the size can be read as the number of lines written.
std::vector<std::string> lines(std::string const& text) {
  std::vector<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.push_back(line);
  return result;
}

// Runs `body` with the console log started (no files) and returns what it wrote
// on standard error. The log is closed again whatever happens.
template <class F>
std::string consoleOutput(F&& body) {
  ::testing::internal::CaptureStderr();
  // EXPECT rather than ASSERT, because a failing ASSERT returns without a value and this function
  // returns a string.
  EXPECT_TRUE(initLogs("consoleTest", "", false, false));
  try {
    body();
  } catch (...) {
    // The capture must be ended on this path too: GoogleTest allows one capture of standard error
    // at a time, so one left open would abort the next test that starts its own.
    closeLogs();
    ::testing::internal::GetCapturedStderr();
    throw;
  }
  closeLogs();
  return ::testing::internal::GetCapturedStderr();
}

TEST(LogSetup, ConsoleLineFormat) {
  setThreadName("main");
  auto const output = consoleOutput([] { TOLVA_LOG(warning) << "Connection lost."; });
  EXPECT_FALSE(isEnabled());
  auto const written = lines(output);
  ASSERT_EQ(written.size(), 1u) << output;
  // The thread name is padded to 15 columns, here "main" and 11 spaces. A dot, not a colon, stands
  // between minutes and seconds.
  std::regex const format(
      R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}\.\d{2}\.\d{6} \[0x[0-9a-f]{16}/main {11}\] \[\d+\] \[warning\] Connection lost\.)");
  EXPECT_TRUE(std::regex_match(written[0], format)) << written[0];
}

TEST(LogSetup, ThreadNamesInLines) {
  auto const output = consoleOutput([] {
    // Each case needs a thread of its own, since a thread keeps the first name it is given.
    // Joining the first before starting the second fixes the order of the two lines.
    std::thread([] {
      setThreadName("a-23-character-long-nam");
      setThreadName("second");  // the first name stays
      TOLVA_LOG(status) << "named";
    }).join();
    std::thread([] { TOLVA_LOG(status) << "unnamed"; }).join();
  });
  auto const written = lines(output);
  ASSERT_EQ(written.size(), 2u) << output;
  // The 15 columns are a minimum, not a limit: the 23-character name is written whole, while the
  // 14 characters of "unnamed_thread" get one space.
  EXPECT_THAT(written[0], HasSubstr("/a-23-character-long-nam] ["));
  EXPECT_THAT(written[1], HasSubstr("/unnamed_thread ] ["));
}

TEST(LogSetup, ThresholdsActPerSinkAndLineIdsCountEveryRecord) {
  auto const output = consoleOutput([] {
    setLogLevelConsole(Severity::error);
    TOLVA_LOG(warning) << "hidden";
    TOLVA_LOG(error) << "shown";
    // This replaces the console's own threshold as well, which is why the trace record below
    // appears although the console was set to error.
    setLogLevel(Severity::trace);
    TOLVA_LOG(trace) << "everything";
    // 99 is above the trace threshold, so the record is written, but it has no name and the
    // severity brackets stay empty.
    detail::LogRecord(static_cast<Severity>(99)) << "beyond";
  });
  setLogLevel(Severity::status);
  auto const written = lines(output);
  ASSERT_EQ(written.size(), 3u) << output;
  EXPECT_THAT(written[0], EndsWith("[error] shown"));
  EXPECT_THAT(written[1], EndsWith("[trace] everything"));
  EXPECT_THAT(written[2], EndsWith("[] beyond"));
  std::smatch first, second;
  std::regex const lineId(R"(\] \[(\d+)\] \[)");
  ASSERT_TRUE(std::regex_search(written[0], first, lineId));
  ASSERT_TRUE(std::regex_search(written[1], second, lineId));
  // The ids are compared with each other, not with fixed numbers, because earlier records in the
  // process may have moved the counter on.
  EXPECT_EQ(std::stoul(second[1]), std::stoul(first[1]) + 1);
  EXPECT_EQ(getLogLevelConsole(), Severity::status);
}

TEST(LogSetup, ASecondStartAddsNoSecondLine) {
  auto const output = consoleOutput([] {
    EXPECT_TRUE(initLogs("anotherName", "", false, false));
    TOLVA_LOG(status) << "once";
  });
  EXPECT_EQ(lines(output).size(), 1u) << output;
}

TEST(LogSetup, ColouredLines) {
  std::ostringstream out;
  auto sink = detail::makeOstreamSink(out);
  // The lambda supplies the sink's threshold, and the last argument turns colours on. Warning and
  // fatal then open with a colour code and status does not, yet the reset code ends the status
  // line too.
  detail::configureSink(*sink, [] { return Severity::trace; }, "%Y-%m-%d %H:%M.%S.%f", true);
  boost::log::core::get()->add_sink(sink);
  boost::log::core::get()->set_logging_enabled(true);
  TOLVA_LOG(warning) << "careful";
  TOLVA_LOG(status) << "fine";
  TOLVA_LOG(fatal) << "broken";
  // The sink writes to a local stream, so it has to leave the global core before that stream is
  // destroyed.
  boost::log::core::get()->remove_sink(sink);
  boost::log::core::get()->set_logging_enabled(false);
  auto const written = lines(out.str());
  ASSERT_EQ(written.size(), 3u);
  EXPECT_THAT(written[0], StartsWith("\033[33m"));
  EXPECT_THAT(written[0], EndsWith("careful\033[0m"));
  EXPECT_THAT(written[1], Not(StartsWith("\033")));
  EXPECT_THAT(written[1], EndsWith("fine\033[0m"));
  EXPECT_THAT(written[2], StartsWith("\033[31m"));
}

// The scoped change touches the general level alone, whereas setLogLevel also overwrites the
// console and file levels. That is why the file level still reads warning inside the scope.
TEST(LogSetup, ScopedLevelChangeRestoresTheLevelOnly) {
  setLogLevel(Severity::warning);
  setLogLevelConsole(Severity::error);
  {
    ScopedLogLevelChange change(Severity::trace);
    EXPECT_EQ(getLogLevel(), Severity::trace);
    EXPECT_EQ(getLogLevelConsole(), Severity::error);
    EXPECT_EQ(getLogLevelFile(), Severity::warning);
  }
  EXPECT_EQ(getLogLevel(), Severity::warning);
  EXPECT_EQ(getLogLevelConsole(), Severity::error);
  setLogLevel(Severity::status);
}

TEST(LogSetup, StatisticsCountRecordsBelowTheThresholds) {
  EXPECT_EQ(getLogStatisticsJson(), "");
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(initLogs("statisticsTest", "", false, false));
  std::regex const format(
      R"(\{"timestamp":"\d{4}-\d{2}-\d{2} \d{2}:\d{2}\.\d{2}\.\d{6}","counters":\{"trace":0,"debug":0,"info":0,)"
      R"("status":0,"warning":0,"error":0,"fatal":0\}\})");
  auto const initial = getLogStatisticsJson();
  EXPECT_TRUE(std::regex_match(initial, format)) << initial;

  setLogLevel(Severity::error);
  TOLVA_LOG(warning) << "w";
  TOLVA_LOG(status) << "s1";
  TOLVA_LOG(status) << "s2";
  // 42 matches none of the seven named counters, so this record must leave them unchanged.
  detail::LogRecord(static_cast<Severity>(42)) << "uncounted";
  // The value is held as a copy; a reference into the parsed document would dangle once this
  // statement ends.
  auto const counters = boost::json::parse(getLogStatisticsJson()).at("counters");
  EXPECT_EQ(counters.at("warning").to_number<std::uint64_t>(), 1u);
  EXPECT_EQ(counters.at("status").to_number<std::uint64_t>(), 2u);
  EXPECT_EQ(counters.at("error").to_number<std::uint64_t>(), 0u);
  setLogLevel(Severity::status);
  closeLogs();
  ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(getLogStatisticsJson(), "");

  // Each start counts from zero.
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(initLogs("statisticsTest", "", false, false));
  EXPECT_TRUE(std::regex_match(getLogStatisticsJson(), format));
  closeLogs();
  ::testing::internal::GetCapturedStderr();
}

}  // namespace
}  // namespace tolva::logging

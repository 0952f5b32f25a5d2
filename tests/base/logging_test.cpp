/*
 * Checks severities, log records, throttling and the error helpers that report through the log. A
 * capture object switches the log on for its lifetime and collects the records, so what is logged
 * before it exists is expected to vanish. Tests of the disabled log rely on no capture being alive
 * and on earlier tests having left the log off. The throttle tests share static state, which their
 * fixture clears. The exception tests check both what a caller gets back and which failures are
 * logged, since some are passed on silently.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <kj/exception.h>

#include "base/errors/client_exceptions.h"
#include "base/errors/exception_barrier.h"
#include "base/errors/try_and_catch.h"
#include "base/logging/log_record.h"
#include "base/logging/logger.h"
#include "base/logging/logger_throttle.h"
#include "base/utils/exception_or.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

using logging::Severity;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;
using testing::LogCapture;

TEST(Severity, Names) {
  EXPECT_EQ(logging::toString(Severity::status), "status");
  // The names cover 0 to 6, so 7 is the first value past the end. Values outside the range give
  // empty text rather than an error.
  EXPECT_EQ(logging::toString(static_cast<Severity>(7)), "");
  EXPECT_EQ(logging::toString(static_cast<Severity>(-1)), "");
  std::ostringstream out;
  out << Severity::fatal << static_cast<Severity>(9);
  EXPECT_EQ(out.str(), "fatal");

  std::vector<std::string> names;
  logging::forEachSeverity([&](Severity s, std::string_view name) {
    // The size is read before the name is added, so this requires the visits to run from 0 upwards
    // without gaps.
    EXPECT_EQ(static_cast<int>(s), static_cast<int>(names.size()));
    names.emplace_back(name);
  });
  EXPECT_THAT(names, ElementsAre("trace", "debug", "info", "status", "warning", "error", "fatal"));
}

// Accepted are a single digit from 0 to 6 or an exact lower-case name. "03" is refused although
// its number is in range. A refused text sets the stream's fail state and leaves the target
// untouched; debug is the starting value because no accepted case yields it.
TEST(Severity, Parsing) {
  struct Case {
    char const* text;
    int expected;  // -1: fails
  } const cases[] = {{"3", 3}, {"status", 3}, {"fatal", 6}, {"6", 6}, {"0", 0},  {"03", -1}, {"Status", -1},
                     {"7", -1}, {"x", -1},    {"-1", -1},   {"10", -1}, {"FATAL", -1}, {"", -1}};
  for (auto const& c : cases) {
    std::istringstream in(c.text);
    auto severity = Severity::debug;
    in >> severity;
    if (c.expected < 0) {
      EXPECT_TRUE(in.fail()) << c.text;
      EXPECT_EQ(severity, Severity::debug) << c.text;
    } else {
      EXPECT_FALSE(in.fail()) << c.text;
      EXPECT_EQ(static_cast<int>(severity), c.expected) << c.text;
    }
  }
}

TEST(LogRecord, DisabledLogFormatsNothing) {
  ASSERT_FALSE(logging::isEnabled());
  logging::detail::LogRecord record(Severity::error);
  EXPECT_FALSE(record.isActive());
  record << "ignored";
}

// Whether a record is active is settled when it is constructed, not when it is written. The
// optional lets the record be opened before the capture starts and destroyed while it is running.
TEST(LogRecord, RecordOpenedBeforeEnablingStaysSilent) {
  std::optional<logging::detail::LogRecord> early;
  early.emplace(Severity::error);
  *early << "too early";
  LogCapture capture;
  early.reset();
  EXPECT_THAT(capture.messages(), IsEmpty());
}

TEST(LogRecord, StreamsValuesWithSpecialForms) {
  LogCapture capture;
  TOLVA_LOG(warning) << "code " << make_error_code(QX_ERROR_TIMEOUT) << " at " << boost::filesystem::path("a\"b")
                     << " " << 42 << " " << 1.5;
  auto const records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].severity, Severity::warning);
  // An error code prints as category and decimal value: 32781 is 0x800D, the code the barrier test
  // expects for a timeout. Boost quotes a path and puts & before an inner quote, so a"b becomes
  // "a&"b".
  EXPECT_EQ(records[0].message, "code qx:api:32781 at \"a&\"b\" 42 1.5");
}

// The severity must be a number with a whole value: 4 and 4.0 pass, 4.5 and "4" throw. It is not
// checked against the named range, so 99 is kept as it is.
TEST(LogRecord, JsonEntry) {
  LogCapture capture;
  logging::writeDebugLogJson(R"({"severity": 4, "message": "x"})");
  logging::writeDebugLogJson(R"({"severity": 4.0, "message": "y"})");
  logging::writeDebugLogJson(R"({"severity": 99, "message": "z"})");
  for (auto const* bad : {R"({"severity": 4.5, "message": "x"})", R"({"severity": "4", "message": "x"})",
                          R"({"severity": 4})", R"([1, 2])", "not json"}) {
    EXPECT_ANY_THROW(logging::writeDebugLogJson(bad)) << bad;
  }
  auto records = capture.records();
  // Three records mean that the five bad entries threw without writing anything.
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0].severity, Severity::warning);
  EXPECT_EQ(records[1].message, "y");
  EXPECT_EQ(static_cast<int>(records[2].severity), 99);

  // This variant does not throw; it turns the failure into a warning of its own, which becomes the
  // fourth record.
  logging::tryWriteDebugLogJson("not json");
  records = capture.records();
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[3].severity, Severity::warning);
  EXPECT_THAT(records[3].message, StartsWith("Failed to write debug log from JSON ("));
  EXPECT_THAT(records[3].message, ::testing::EndsWith(")."));
}

class ThrottleTest : public ::testing::Test {
 protected:
  // The throttle's memory is static and outlives a test. Without clearing it, a text logged by one
  // test could be dropped as a repetition in the next.
  void SetUp() override { logging::detail::LoggerThrottle::clear(); }
  void TearDown() override { logging::detail::LoggerThrottle::clear(); }

  static logging::detail::TrackedMessage at(std::string const& text, int seconds) {
    logging::detail::TrackedMessage m(text, std::chrono::seconds(5));
    // Overwriting the time lets the tests place messages seconds apart without sleeping. The
    // period is 5 seconds for all of them.
    m.time = start + std::chrono::seconds(seconds);
    return m;
  }
  static inline auto const start = std::chrono::steady_clock::now();
};

TEST_F(ThrottleTest, RepetitionsWithinThePeriodAreDropped) {
  logging::detail::MessageTracker tracker;
  std::vector<int> written;
  for (int t : {0, 2, 4, 5, 6, 12}) {
    if (tracker.isFresh(at("same", t))) written.push_back(t);
  }
  // The period is measured from the last written message and includes its end: 5 is still dropped
  // after 0, while 6 passes. Dropped messages do not extend it, or 6 would fall to the one at 5.
  // The next period runs from 6, so 12 passes.
  EXPECT_THAT(written, ElementsAre(0, 6, 12));
}

TEST_F(ThrottleTest, DifferentTextsAreThrottledApart) {
  logging::detail::MessageTracker tracker;
  int a = 0, b = 0;
  for (int t = 0; t < 5; ++t) {
    a += tracker.isFresh(at("a", t)) ? 1 : 0;
    b += tracker.isFresh(at("b", t)) ? 1 : 0;
  }
  EXPECT_EQ(a, 1);
  EXPECT_EQ(b, 1);
  tracker.clear();
  // At 4 seconds "a" would still be within the period opened at 0; it counts as fresh only because
  // the tracker was cleared.
  EXPECT_TRUE(tracker.isFresh(at("a", 4)));
}

TEST_F(ThrottleTest, ThrottledRecordsThroughTheLog) {
  // Logged while disabled: not written, but it opens a period.
  logging::detail::ThrottledLogRecord(Severity::warning, std::chrono::seconds(5)) << "disk " << 1;
  LogCapture capture;
  logging::detail::ThrottledLogRecord(Severity::warning, std::chrono::seconds(5)) << "disk " << 1;
  logging::detail::ThrottledLogRecord(Severity::warning, std::chrono::seconds(5)) << "disk " << 2;
  // Throttling goes by the finished text, not by the place or the first part streamed: "disk 1" is
  // held back while "disk 2" is written.
  EXPECT_THAT(capture.messages(), ElementsAre("disk 2"));
  logging::detail::LoggerThrottle::clear();
  logging::detail::ThrottledLogRecord(Severity::warning, std::chrono::seconds(5)) << "disk " << 1;
  EXPECT_THAT(capture.messages(), ElementsAre("disk 2", "disk 1"));
}

// A null exception pointer writes nothing, and a null context drops the prefix with its colon. An
// exception with empty text is reported as unknown, and so is kj::Exception, which does not derive
// from std::exception.
TEST(LogException, RendersEachKindOfException) {
  LogCapture capture;
  logException(Severity::debug, nullptr, "nothing");
  logException(Severity::debug, std::make_exception_ptr(Exception("broken")), "ScopeExit dtor");
  logException(Severity::debug, std::make_exception_ptr(std::runtime_error("std")), nullptr);
  logException(Severity::debug, std::make_exception_ptr(42), "int");
  logException(Severity::debug, std::make_exception_ptr(std::runtime_error("")), "empty");
  logException(Severity::debug, std::make_exception_ptr(kj::Exception(kj::Exception::Type::FAILED, "f", 1)), "kj");
  EXPECT_THAT(capture.messages(),
              ElementsAre("ScopeExit dtor: Caught exception: Exception: broken", "Caught exception: std",
                          "int: Caught unknown exception.", "empty: Caught unknown exception.",
                          "kj: Caught unknown exception."));
}

// With the log off, the message is dropped and does not fall back to either standard stream.
TEST(LogException, WritesNothingWhileTheLogIsOff) {
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  logException(Severity::error, std::make_exception_ptr(std::runtime_error("late")), "Worker dtor");
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
}

// The barrier turns whatever the callable throws into a result code and, if a string is given, its
// text. Success returns 0 and leaves the string as it was.
TEST(ExceptionBarrier, MapsEveryKindOfException) {
  LogCapture capture;
  std::string text = "untouched";
  EXPECT_EQ(exceptionBarrier([] {}, &text), 0);
  EXPECT_EQ(text, "untouched");

  EXPECT_EQ(exceptionBarrier([] { throw ApiTimeoutException(); }, &text), 0x800D);
  EXPECT_EQ(text, ApiTimeoutException().what());
  // A timeout is returned to the caller but not logged, unlike the other failures in this test.
  EXPECT_THAT(capture.records(), IsEmpty());

  EXPECT_EQ(exceptionBarrier([] { BOOST_THROW_EXCEPTION(Exception("qx failure")); }, &text), 0x8000);
  EXPECT_EQ(text, "qx failure");
  EXPECT_EQ(exceptionBarrier([] { throw QXReadOnlyException("ro"); }, &text), 0x8013);
  EXPECT_EQ(exceptionBarrier([] { throw std::bad_alloc(); }, &text), 0x8002);
  EXPECT_EQ(exceptionBarrier([] { throw std::runtime_error("boom"); }, &text), 0x8000);
  EXPECT_EQ(text, "boom");
  EXPECT_EQ(exceptionBarrier([] { throw 7; }, &text), 0x8000);
  EXPECT_EQ(text, "Unknown error");
  // Calling an empty std::function throws std::bad_function_call, which takes the path of any
  // other std exception.
  EXPECT_EQ(exceptionBarrier(std::function<void()>(), &text), 0x8000);
  // The text pointer may be null; the code is still returned and the failure still logged.
  EXPECT_EQ(exceptionBarrier([] { throw std::runtime_error("no text"); }, nullptr), 0x8000);

  auto const records = capture.records();
  // Nine calls are made; the success and the timeout log nothing, which leaves seven. The record
  // at index 2 shows that std::bad_alloc is told apart from its base std::exception.
  ASSERT_EQ(records.size(), 7u);
  for (auto const& r : records) EXPECT_EQ(r.severity, Severity::error);
  EXPECT_THAT(records[0].message, StartsWith("Caught QXException:\n"));
  EXPECT_THAT(records[2].message, StartsWith("Caught std::bad_alloc exception:\n"));
  EXPECT_THAT(records[3].message, StartsWith("Caught std exception:\n"));
  EXPECT_THAT(records[4].message, StartsWith("Caught unknown exception:\n"));
}

TEST(ExceptionOr, ValuesExceptionsAndUnwrap) {
  using namespace utils::ts;
  ExceptionOr<int> value(5);
  EXPECT_EQ(value.unwrap(), 5);
  EXPECT_TRUE(value.ignoreResult().hasValue());

  // The return type is spelled out because a lambda that only throws would deduce void, and this
  // case needs an ExceptionOr<int>.
  auto failed = runCatchingExceptions([]() -> int { throw ApiTimeoutException(); });
  EXPECT_THROW(failed.unwrap(), ApiTimeoutException);
  // Ignoring the result discards a value but keeps a failure, which still throws when unwrapped.
  EXPECT_THROW(failed.ignoreResult().unwrap(), ApiTimeoutException);
  EXPECT_NO_THROW(runCatchingExceptions([] {}).unwrap());

  try {
    // No exception is being handled here, so the wrapper itself holds a failure that says so,
    // instead of an empty exception pointer.
    wrapCurrentException().unwrap();
    FAIL();
  } catch (Exception const& e) {
    EXPECT_STREQ(e.what(), "Attempting to capture an exception, but no exception is active.");
  }
}

// Collapsing an empty list gives success. A single failure is passed on without a log entry, as
// nothing is lost; only dropped failures are logged.
TEST(ExceptionOr, CollapseKeepsTheFirstFailureAndLogsTheRest) {
  using namespace utils::ts;
  LogCapture capture;
  std::vector<ExceptionOr<void>> none;
  EXPECT_TRUE(collapse(none).hasValue());

  std::vector<ExceptionOr<void>> one{ok(), wrapException(std::runtime_error("only"))};
  EXPECT_THROW(collapse(one).unwrap(), std::runtime_error);
  EXPECT_THAT(capture.records(), IsEmpty());

  std::vector<ExceptionOr<void>> three{ok(), wrapException(std::runtime_error("first")), ok(),
                                       wrapException(std::logic_error("second")),
                                       wrapException(std::runtime_error("third"))};
  try {
    collapse(three).unwrap();
    FAIL();
  } catch (std::runtime_error const& e) {
    // The text has to be compared, since "third" is a std::runtime_error as well and would reach
    // this handler too.
    EXPECT_STREQ(e.what(), "first");
  }
  auto const records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].severity, Severity::debug);
  // The 3 counts the failures, not the five entries in the list. Both dropped texts share one
  // debug record, in list order.
  EXPECT_EQ(records[0].message,
            "Collapsing 3 ExceptionOr<void> objects into one. The dropped exceptions are:\nsecond\nthird");
}

}  // namespace
}  // namespace tolva

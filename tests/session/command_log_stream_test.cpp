// The API command log file: opening, masks, syntaxes, suspension and closing.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/errors/exception.h"
#include "cmdlog/api_commands_info.h"
#include "session/api_command_log_file_stream.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

namespace fs = std::filesystem;

std::string contents(fs::path const& file) {
  std::ifstream in(file);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

struct LogFile : ::testing::Test {
  LogFile() {
    folder = fs::temp_directory_path() /
             ("tolva_cmdlog_" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()));
    fs::remove_all(folder);
    fs::create_directories(folder);
  }
  ~LogFile() override { fs::remove_all(folder); }

  // A set (kind 0x1) and a get (kind 0x100), each on a path of its own.
  void pushSetAndGet(std::string const& tag) {
    stream.push(SetDoubleInfo("/dev1/set" + tag, 1.5));
    stream.push(GetDoubleInfo("/dev1/get" + tag));
  }

  fs::path folder;
  ApiCommandLogFileStream stream{[] { return std::chrono::system_clock::time_point{}; }};
};

TEST_F(LogFile, ASecondEnableKeepsTheFirstFileAndTakesTheNewMask) {
  stream.enableLogging(SetDoubleInfo::kindFlag | GetDoubleInfo::kindFlag, (folder / "f1").string());
  pushSetAndGet("a");
  testing::LogCapture log;
  stream.enableLogging(GetDoubleInfo::kindFlag, (folder / "f2").string());
  pushSetAndGet("b");
  stream.disableLogging();
  // The name not opened is not dropped silently.
  auto const records = log.records();
  auto const said = std::count_if(records.begin(), records.end(), [&](auto const& record) {
    return record.severity == logging::Severity::warning &&
           record.message.find("'" + (folder / "f2").string() + "' is not opened") != std::string::npos;
  });
  EXPECT_EQ(said, 1);

  auto const text = contents(folder / "f1");
  EXPECT_THAT(text, HasSubstr("/dev1/seta"));
  EXPECT_THAT(text, HasSubstr("/dev1/geta"));
  EXPECT_THAT(text, Not(HasSubstr("/dev1/setb")));
  EXPECT_THAT(text, HasSubstr("/dev1/getb"));
  EXPECT_FALSE(fs::exists(folder / "f2"));
}

TEST_F(LogFile, AFileThatCannotBeOpenedLeavesLoggingOff) {
  for (auto const& bad : {folder / "missing" / "f", folder}) {
    EXPECT_THROW(
        try { stream.enableLogging(0xFFFFFFFF, bad.string()); } catch (Exception const& e) {
          EXPECT_STREQ(e.what(), "Cannot open log file.");
          throw;
        },
        Exception);
    EXPECT_FALSE(stream.isLoggingEnabled());
  }
  // Still off: a good name is opened now, not ignored as by an enabled stream.
  stream.enableLogging(0xFFFFFFFF, (folder / "good").string());
  EXPECT_TRUE(stream.isLoggingEnabled());
  pushSetAndGet("x");
  EXPECT_THAT(contents(folder / "good"), HasSubstr("/dev1/getx"));
}

TEST_F(LogFile, ANameWithANulIsRefusedRatherThanCut) {
  auto const cut = folder / "log";
  EXPECT_THROW(stream.enableLogging(0xFFFFFFFF, cut.string() + std::string("\0.txt", 5)), Exception);
  EXPECT_FALSE(stream.isLoggingEnabled());
  EXPECT_FALSE(fs::exists(cut));
}

// A full disk: the failure is told once, as an error of the library's log,
// however many records follow it; a new file may fail again and says so.
TEST_F(LogFile, AWriteThatFailsIsReportedOnce) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  testing::LogCapture log;
  auto const errors = [&] {
    auto const records = log.records();
    return std::count_if(records.begin(), records.end(), [](auto const& record) {
      return record.severity == logging::Severity::error &&
             record.message.starts_with("Writing the command log '/dev/full' failed");
    });
  };
  stream.enableLogging(0xFFFFFFFF, "/dev/full");
  for (int i = 0; i < 5; ++i) pushSetAndGet(std::to_string(i));
  EXPECT_EQ(errors(), 1);
  stream.disableLogging();
  stream.enableLogging(0xFFFFFFFF, "/dev/full");
  pushSetAndGet("again");
  EXPECT_EQ(errors(), 2);
  stream.disableLogging();
}

// A disk that fills within a line, as a file size limit makes it: the file keeps the whole lines written before
// (the part of the line that went in is cut off again), logging stops, and the log says so once.
TEST_F(LogFile, ADiskThatFillsWithinALineLeavesWholeLines) {
  testing::LogCapture log;
  auto const file = folder / "full.txt";
  struct rlimit saved {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &saved), 0);
  auto const previous = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = saved;
  small.rlim_cur = 300;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  stream.enableLogging(0xFFFFFFFF, file.string());
  for (int i = 0; i < 20; ++i) pushSetAndGet(std::to_string(i));
  bool const on = stream.isLoggingEnabled();
  setrlimit(RLIMIT_FSIZE, &saved);
  std::signal(SIGXFSZ, previous);
  EXPECT_FALSE(on);
  auto const text = contents(file);
  ASSERT_FALSE(text.empty());
  EXPECT_LE(text.size(), 300u);
  EXPECT_EQ(text.back(), '\n') << text;
  // Every line as the same records write it where the disk has room.
  ApiCommandLogFileStream roomy{[] { return std::chrono::system_clock::time_point{}; }};
  auto const whole = folder / "whole.txt";
  roomy.enableLogging(0xFFFFFFFF, whole.string());
  for (int i = 0; i < 20; ++i) {
    roomy.push(SetDoubleInfo("/dev1/set" + std::to_string(i), 1.5));
    roomy.push(GetDoubleInfo("/dev1/get" + std::to_string(i)));
  }
  roomy.disableLogging();
  EXPECT_TRUE(contents(whole).starts_with(text)) << text;
  auto const records = log.records();
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](auto const& record) {
                            return record.severity == logging::Severity::error &&
                                   record.message.find("logging stopped") != std::string::npos;
                          }),
            1);
}

TEST_F(LogFile, DisablingBeforeEnablingDoesNothing) {
  EXPECT_NO_THROW(stream.disableLogging());
  EXPECT_FALSE(stream.isLoggingEnabled());
  pushSetAndGet("x");
  EXPECT_TRUE(fs::is_empty(folder));
}

TEST_F(LogFile, MaskZeroWritesNothing) {
  stream.enableLogging(0, (folder / "f").string());
  pushSetAndGet("x");
  stream.disableLogging();
  EXPECT_EQ(contents(folder / "f"), "");
}

TEST_F(LogFile, EnablingAfterDisablingStartsANewScriptInTheFileNamedThen) {
  stream.enableLogging(0xFFFFFFFF, (folder / "f1").string());
  pushSetAndGet("a");
  stream.disableLogging();
  EXPECT_FALSE(stream.isLoggingEnabled());
  pushSetAndGet("closed");
  {
    std::ofstream old(folder / "f2");
    old << "old text\n";
  }
  stream.enableLogging(GetDoubleInfo::kindFlag, (folder / "f2").string());
  pushSetAndGet("b");
  stream.disableLogging();

  EXPECT_THAT(contents(folder / "f1"), HasSubstr("/dev1/geta"));
  EXPECT_THAT(contents(folder / "f1"), Not(HasSubstr("closed")));
  auto const second = contents(folder / "f2");
  // Each file is a script of its own, header first.
  auto const firstLine = [](std::string const& text) { return text.substr(0, text.find('\n')); };
  EXPECT_EQ(firstLine(second), firstLine(contents(folder / "f1")));
  EXPECT_THAT(second, Not(HasSubstr("old text")));
  EXPECT_THAT(second, HasSubstr("/dev1/getb"));
  EXPECT_THAT(second, Not(HasSubstr("/dev1/setb")));
}

TEST_F(LogFile, SuspensionsNest) {
  stream.enableLogging(0xFFFFFFFF, (folder / "f").string());
  // A resume without its suspension neither stops logging nor cancels a
  // later suspension.
  stream.resumeApiLogging();
  pushSetAndGet("zero");
  stream.suspendApiLogging();
  stream.suspendApiLogging();
  pushSetAndGet("one");
  stream.resumeApiLogging();
  pushSetAndGet("two");
  stream.resumeApiLogging();
  pushSetAndGet("three");
  stream.disableLogging();
  auto const text = contents(folder / "f");
  EXPECT_THAT(text, HasSubstr("getzero"));
  EXPECT_THAT(text, Not(HasSubstr("getone")));
  EXPECT_THAT(text, Not(HasSubstr("gettwo")));
  EXPECT_THAT(text, HasSubstr("getthree"));
}

TEST_F(LogFile, LaterLinesFollowTheChosenSyntax) {
  stream.enableLogging(0xFFFFFFFF, (folder / "f").string());
  stream.changeLogFormat(2);
  stream.push(GetDoubleInfo("/dev1/python"));
  stream.changeLogFormat(0);
  stream.push(GetDoubleInfo("/dev1/telnet"));
  stream.disableLogging();

  std::string pythonLine;
  std::string telnetLine;
  std::istringstream lines(contents(folder / "f"));
  for (std::string line; std::getline(lines, line);) {
    if (line.find("/dev1/python") != std::string::npos) pythonLine = line;
    if (line.find("/dev1/telnet") != std::string::npos) telnetLine = line;
  }
  EXPECT_THAT(pythonLine, HasSubstr("getDouble("));
  EXPECT_THAT(telnetLine, Not(HasSubstr("getDouble(")));
  EXPECT_NE(telnetLine, "");
}

}  // namespace
}  // namespace tolva

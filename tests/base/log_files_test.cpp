/*
 * Runs file logging against real directories: numbering and pruning of files, the choice of
 * directory, restarts and the history text. The tests start the log with initLogs, write a record
 * and stop it with closeLogs, or ask identifyLogDirectory directly. The log, its stored directory
 * and the USER variable belong to the whole process, so the fixture resets them after each test.
 * Some tests also create entries in /tmp and the working directory, and remove these themselves.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <set>
#include <string>

#include <boost/date_time/gregorian/gregorian.hpp>
#include <boost/filesystem.hpp>

#include "base/logging/log_files.h"
#include "base/logging/log_record.h"
#include "base/logging/logger.h"

namespace tolva::logging {
namespace {

namespace fs = boost::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A fresh folder of the test's own, removed afterwards; the log is closed and
// the environment restored whatever the test did.
class LogFilesTest : public ::testing::Test {
 protected:
  void SetUp() override {
    directory_ = fs::temp_directory_path() / fs::unique_path("tolva-log-%%%%-%%%%");
    fs::create_directories(directory_);
    // Stays empty if USER is not set, so that TearDown can remove the variable instead of leaving
    // it as an empty string.
    if (char const* user = std::getenv("USER")) savedUser_ = user;
  }
  void TearDown() override {
    // The log is stopped before its directory is deleted, and the stored path is cleared so that
    // the next test does not inherit it.
    closeLogs();
    setLogPathApplication("");
    if (savedUser_) {
      ::setenv("USER", savedUser_->c_str(), 1);
    } else {
      ::unsetenv("USER");
    }
    fs::remove_all(directory_);
  }

  // Creates a file with a given age. The time is set last, because writing the content would
  // change it again.
  static void touch(fs::path const& file, std::string const& content, std::time_t time) {
    std::ofstream(file.string()) << content;
    fs::last_write_time(file, time);
  }

  static std::string today() { return boost::gregorian::to_iso_string(boost::gregorian::day_clock::local_day()); }

  // Starts with files, writes one record, stops; returns standard output.
  static std::string startWriteStop(std::string const& app, std::string const& path) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    EXPECT_TRUE(initLogs(app, path, true, false));
    TOLVA_LOG(status) << "a line for the file";
    // Stopping the log ends the writing before the output is collected and before the caller looks
    // at the files.
    closeLogs();
    ::testing::internal::GetCapturedStderr();
    return ::testing::internal::GetCapturedStdout();
  }

  fs::path directory_;
  std::optional<std::string> savedUser_;
};

TEST_F(LogFilesTest, NumberingContinuesAfterARestart) {
  auto const out = startWriteStop("A", directory_.string());
  EXPECT_EQ(out, "Will log to directory '" + directory_.string() + "'\n");
  EXPECT_TRUE(fs::exists(directory_ / ("A_" + today() + "_00000.log")));
  startWriteStop("A", directory_.string());
  auto const second = directory_ / ("A_" + today() + "_00001.log");
  ASSERT_TRUE(fs::exists(second));
  std::ifstream in(second.string());
  std::string line;
  std::getline(in, line);
  // The record is the very first line, so a log file has no heading of its own.
  EXPECT_THAT(line, HasSubstr("[status] a line for the file"));
  EXPECT_EQ(getLogPathApplication(), directory_.string());
}

TEST_F(LogFilesTest, OldFilesArePrunedOldestFirst) {
  // Each file is one second younger than the one before, so age and number give the same order.
  std::time_t const base = 1700000000;
  for (int i = 0; i < 600; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "A_20231101_%05d.log", i);
    touch(directory_ / name, "x\n", base + i);
  }
  // Both are older than every numbered file but must survive, as pruning looks only at names that
  // begin with "A_". "Aother.log" shares the letter but lacks the underscore.
  touch(directory_ / "B_20231101_00000.log", "other\n", base - 100);
  touch(directory_ / "Aother.log", "other\n", base - 100);

  startWriteStop("A", directory_.string());
  std::set<std::string> names;
  for (auto const& entry : fs::directory_iterator(directory_)) names.insert(entry.path().filename().string());
  EXPECT_TRUE(names.count("B_20231101_00000.log"));
  EXPECT_TRUE(names.count("Aother.log"));
  EXPECT_FALSE(names.count("A_20231101_00087.log"));
  // Allows one file of leeway: keeping 00088 to 00599 leaves 512 old files, and keeping 00089
  // onwards leaves 511. The new file comes on top.
  EXPECT_TRUE(names.count("A_20231101_00088.log") || names.count("A_20231101_00089.log"));
  EXPECT_TRUE(names.count("A_20231101_00599.log"));
  // The date in the name does not restart the counter.
  EXPECT_TRUE(names.count("A_" + today() + "_00600.log"));  // the counter continues after the highest
  std::size_t appFiles = 0;
  for (auto const& n : names) appFiles += n.starts_with("A_");
  EXPECT_LE(appFiles, detail::maxNumLogFiles);
  EXPECT_GE(appFiles, detail::maxNumLogFiles - 1);
}

TEST_F(LogFilesTest, DefaultDirectoryIsPrivateToTheUser) {
  // The process id keeps test runs at the same time from using the same directory in /tmp.
  auto const user = "u" + std::to_string(::getpid());
  ::setenv("USER", user.c_str(), 1);
  auto const app = "Default" + std::to_string(::getpid());
  auto const expected = fs::path("/tmp") / (app + "Log_" + user);
  fs::remove_all(expected);
  EXPECT_EQ(detail::identifyLogDirectory(app, ""), expected);
  struct stat status {};
  // lstat does not follow links, so this reads the mode of the entry itself.
  ASSERT_EQ(::lstat(expected.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0700u);
  // Choosing the default also stores it as the application's log path.
  EXPECT_EQ(getLogPathApplication(), expected.string());
  fs::remove_all(expected);

  ::unsetenv("USER");
  // Without a user name the suffix is dropped, including its underscore.
  auto const withoutUser = fs::path("/tmp") / (app + "Log");
  EXPECT_EQ(detail::identifyLogDirectory(app, ""), withoutUser);
  fs::remove_all(withoutUser);
}

TEST_F(LogFilesTest, UnusableDirectoriesFallBackToTheWorkingDirectory) {
  auto const user = "u" + std::to_string(::getpid());
  ::setenv("USER", user.c_str(), 1);
  auto const app = "Fallback" + std::to_string(::getpid());
  auto const fallback = fs::initial_path() / (app + "Log");
  // A regular file in the place of a parent directory makes it impossible to create anything below
  // it.
  touch(directory_ / "plainFile", "", std::time(nullptr));
  auto const planted = fs::path("/tmp") / (app + "Log_" + user);
  fs::remove_all(planted);
  fs::create_symlink(directory_, planted);  // someone else's link where our default would be

  // The first path cannot be created; the empty one selects the default, where the link now lies.
  // Both must warn and end in the same fallback.
  for (auto const& logPath : {(directory_ / "plainFile" / "below").string(), std::string()}) {
    ::testing::internal::CaptureStderr();
    auto const chosen = detail::identifyLogDirectory(app, logPath);
    auto const err = ::testing::internal::GetCapturedStderr();
    EXPECT_THAT(err, StartsWith("Warning: Could not create directory '\"")) << logPath;
    EXPECT_THAT(err, HasSubstr("'. Will try to log into the local directory.\n"));
    EXPECT_EQ(chosen, fallback) << logPath;
  }
  // The link is refused but not removed or replaced.
  EXPECT_TRUE(fs::is_symlink(planted));
  fs::remove(planted);
  fs::remove_all(fallback);

  // The start itself still succeeds.
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  EXPECT_TRUE(initLogs(app, (directory_ / "plainFile" / "below").string(), true, false));
  closeLogs();
  ::testing::internal::GetCapturedStdout();
  ::testing::internal::GetCapturedStderr();
  fs::remove_all(fallback);
}

TEST_F(LogFilesTest, TheDefaultDirectoryIsCheckedOnEveryStart) {
  auto const user = "u" + std::to_string(::getpid());
  ::setenv("USER", user.c_str(), 1);
  auto const app = "Restart" + std::to_string(::getpid());
  auto const defaultDirectory = fs::path("/tmp") / (app + "Log_" + user);
  auto const fallback = fs::initial_path() / (app + "Log");
  fs::remove_all(defaultDirectory);
  // The first start creates the default directory and stores it, which the cases below build on.
  EXPECT_EQ(startWriteStop(app, ""), "Will log to directory '" + defaultDirectory.string() + "'\n");
  ASSERT_EQ(getLogPathApplication(), defaultDirectory.string());

  // Someone else's link where the default was: every way back to the stored
  // default must notice it and must not write through it.
  fs::remove_all(defaultDirectory);
  fs::create_symlink(directory_, defaultDirectory);
  // Checks that the fallback was announced, that nothing was written through the link and that the
  // link is still there. It then removes the fallback so that the next case starts without it.
  auto const expectFallback = [&](std::string const& out) {
    EXPECT_EQ(out, "Will log to directory '" + fallback.string() + "'\n");
    EXPECT_TRUE(fs::is_empty(directory_));
    EXPECT_TRUE(fs::is_symlink(defaultDirectory));
    fs::remove_all(fallback);
  };
  {
    SCOPED_TRACE("a new start with the stored directory");
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    // With no path given, the start uses the stored directory, which now leads to the link.
    ASSERT_TRUE(initLogs(app));
    TOLVA_LOG(status) << "not through the link";
    closeLogs();
    ::testing::internal::GetCapturedStderr();
    expectFallback(::testing::internal::GetCapturedStdout());
  }
  {
    SCOPED_TRACE("the stored directory set again while the log runs");
    auto const named = directory_ / "named";
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(initLogs(app, named.string(), true, false));
    // A trailing slash makes a path lookup follow the link, so this spelling must still be
    // recognised as the default directory.
    setLogPathApplication(defaultDirectory.string() + "/");
    TOLVA_LOG(status) << "not through the link";
    closeLogs();
    ::testing::internal::GetCapturedStderr();
    auto const out = ::testing::internal::GetCapturedStdout();
    EXPECT_THAT(out, StartsWith("Will log to directory '" + named.string() + "'\n"));
    // The named directory lies inside directory_, which has to be empty for the check that
    // follows.
    fs::remove_all(named);
    // The first line announces the named directory; the rest comes from the restart.
    expectFallback(out.substr(out.find('\n') + 1));
  }
  fs::remove(defaultDirectory);

  // A directory of ours that others may write into may hold their entries.
  ASSERT_TRUE(fs::create_directory(defaultDirectory));
  // Set explicitly, because the mode given at creation is reduced by the umask.
  ASSERT_EQ(::chmod(defaultDirectory.c_str(), 0777), 0);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(detail::identifyLogDirectory(app, ""), fallback);
  ::testing::internal::GetCapturedStderr();
  fs::remove_all(fallback);
  ASSERT_EQ(::chmod(defaultDirectory.c_str(), 0700), 0);
  // The same directory is accepted once only its owner may write, here passed as an explicit path.
  EXPECT_EQ(detail::identifyLogDirectory(app, defaultDirectory.string()), defaultDirectory);
  fs::remove_all(defaultDirectory);
}

TEST_F(LogFilesTest, SettingTheDirectoryRestartsARunningLog) {
  // While no log runs, this only stores the path and starts nothing.
  setLogPathApplication(directory_.string());
  EXPECT_FALSE(isEnabled());
  ::testing::internal::CaptureStdout();
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(initLogs("R"));
  auto const moved = directory_ / "moved";
  // On a running log the same call stops it and starts it again in the new directory, hence the
  // two announcements expected below.
  setLogPathApplication(moved.string());
  TOLVA_LOG(status) << "after the move";
  closeLogs();
  ::testing::internal::GetCapturedStderr();
  auto const out = ::testing::internal::GetCapturedStdout();
  EXPECT_THAT(out, HasSubstr("Will log to directory '" + directory_.string() + "'\n"));
  EXPECT_THAT(out, HasSubstr("Will log to directory '" + moved.string() + "'\n"));
  // Numbering belongs to the directory, so it starts at 00000 again here.
  EXPECT_TRUE(fs::exists(moved / ("R_" + today() + "_00000.log")));
}

TEST_F(LogFilesTest, HistoryJoinsTheNewestFilesWithCrLf) {
  // Known files, then a start and stop without records so that nothing new is written.
  std::time_t const base = 1700000000;
  for (int i = 0; i < 7; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "H_20231101_%05d.log", i);
    touch(directory_ / name, "line " + std::to_string(i) + "\nmore " + std::to_string(i) + "\n", base + i);
  }
  ::testing::internal::CaptureStdout();
  // The start sets the application name and directory that the history uses, and both remain after
  // closeLogs.
  ASSERT_TRUE(initLogs("H", directory_.string(), true, false));
  closeLogs();
  ::testing::internal::GetCapturedStdout();

  std::string const header = "(All log files for H can be found here: " + directory_.string() + ")\r\n\r\n";
  std::string body;
  // Only the five newest of the seven files are included, oldest first, and each line feed becomes
  // CR LF.
  for (int i = 2; i < 7; ++i) {
    body += "line " + std::to_string(i) + "\r\nmore " + std::to_string(i) + "\r\n";
  }
  EXPECT_EQ(getLogHistory(100000), header + body);
  // A small limit keeps the newest lines, starting at a line start.
  auto const limited = getLogHistory(header.size() + 10);
  // Ten bytes remain after the header. "more 6" with CR LF takes 8, and the other two would cut
  // into the line before it, so that line is left out whole.
  EXPECT_EQ(limited, header + "more 6\r\n");
}

}  // namespace
}  // namespace tolva::logging

/*
 * Runs the file helpers against real files in a temporary folder that is made for each test and
 * deleted after it. Environment variables the helpers depend on are changed through a scoped
 * object that puts the old state back, because later tests share the process. Error cases compare
 * the message text as well as the exception type. The last tests place a script named xdg-open
 * first on PATH, so a request to open a folder leaves its arguments in a file that the test reads
 * back.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include <boost/filesystem.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "base/errors/exception.h"
#include "base/utils/filesystem/file_utils.h"
#include "base/utils/filesystem/qx_folder.h"
#include "base/utils/filesystem/xml_reading.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

namespace fs = boost::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sets an environment variable for the lifetime of the object.
class ScopedEnv {
 public:
  // A null value removes the variable instead of setting it. Only the name's pointer is kept, so
  // the name must outlive the object; the value is copied by setenv and may be a temporary.
  ScopedEnv(char const* name, char const* value) : name_(name) {
    // The old text is copied at once, since the pointer from getenv may no longer be valid after
    // setenv. An empty optional means the variable did not exist, which differs from an empty
    // value.
    if (char const* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value, 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  char const* name_;
  std::optional<std::string> old_;
};

class FileHelpers : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each percent sign is replaced by a random hex digit, which keeps test processes running at
    // the same time out of each other's folders.
    dir_ = fs::temp_directory_path() / fs::unique_path("tolva-fs-%%%%%%%%");
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  void write(fs::path const& path, std::string const& text) { std::ofstream(path.string()) << text; }
  std::string read(fs::path const& path) {
    std::ifstream in(path.string());
    // Stream buffer iterators copy every byte, including the whitespace that formatted reading
    // would skip. A missing file reads as an empty string.
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  fs::path dir_;
};

TEST_F(FileHelpers, PerUserFolders) {
  ScopedEnv home("HOME", "/home/u");
  QxFolder folder("WebServer");
  auto const base = folder.qxFolder(QxFolder::SETTINGS);
  EXPECT_EQ(base, "/home/u");
  EXPECT_EQ(folder.qxFolder(QxFolder::DATA), "/home/u");
  EXPECT_EQ(folder.folderPath(base, "").string(), "/home/u/Quenvar/Meridan/WebServer");
  EXPECT_EQ(folder.folderPath(base, "x").string(), "/home/u/Quenvar/Meridan/WebServer/x");
  // The base folder decides the layout: below /settings one level of the path is left out, while
  // /data/ gets the same levels as a home folder, without a doubled slash.
  EXPECT_EQ(folder.folderPath("/settings", "").string(), "/settings/Meridan/WebServer");
  EXPECT_EQ(folder.folderPath("/data/", "").string(), "/data/Quenvar/Meridan/WebServer");
  EXPECT_FALSE(folder.qxFolder(QxFolder::INSTALLATION).empty());
  try {
    // The cast makes a value the function has no folder for; it must throw rather than return some
    // default.
    folder.qxFolder(static_cast<QxFolder::DirectoryType>(3));
    ADD_FAILURE();
  } catch (Exception const& e) {
    EXPECT_STREQ(e.what(), "Unknown directory type.");
  }
}

TEST_F(FileHelpers, HomeFallsBackToPasswordDatabase) {
  // HOME is absent in this scope, so a non-empty folder has to come from somewhere else.
  ScopedEnv home("HOME", nullptr);
  EXPECT_FALSE(QxFolder("x").qxFolder(QxFolder::DATA).empty());
}

TEST_F(FileHelpers, SessionDirectoryNames) {
  // An id of one digit is padded to two, "00" stays as it is, and an empty id gets no padding, so
  // the name then ends in the underscore.
  EXPECT_THAT(QxFolder::sessionSaveDirectoryName("7"), ::testing::MatchesRegex("session_[0-9]{8}_[0-9]{6}_07"));
  EXPECT_THAT(QxFolder::sessionSaveDirectoryName("00"), ::testing::EndsWith("_00"));
  EXPECT_THAT(QxFolder::sessionSaveDirectoryName(""), ::testing::MatchesRegex("session_[0-9]{8}_[0-9]{6}_"));
}

TEST_F(FileHelpers, MakeDirectories) {
  auto const nested = dir_ / "a" / "b";
  makeDirectories(nested);
  EXPECT_TRUE(fs::is_directory(nested));
  EXPECT_TRUE(fs::is_empty(nested));  // the probe file is gone
  // Repeating the call on an existing folder must not throw.
  makeDirectories(nested);

  // A regular file in the place of a parent folder makes the creation fail whatever the user's
  // rights are, so this also works as root.
  write(dir_ / "file", "x");
  try {
    makeDirectories(dir_ / "file" / "sub");
    ADD_FAILURE();
  } catch (Exception const& e) {
    EXPECT_EQ(e.code().value(), QX_ERROR_FILE);
    // The double quotes inside the single ones come from streaming a Boost path. Only the start is
    // compared; the reason after it is left open.
    EXPECT_THAT(e.what(), StartsWith("Could not create directory '\"" + (dir_ / "file" / "sub").string() + "\"'. "));
  }
}

TEST_F(FileHelpers, ProbesOfOneFolderAtOnceLeaveNoProbeFileBehind) {
  std::atomic<bool> refused{false};
  auto probe = [&] {
    // The many rounds make the two threads' probes overlap, so that one creates or removes its
    // file while the other is in the middle of its own check.
    for (int i = 0; i < 20000; ++i) {
      if (!isDirectoryWriteable(dir_)) refused = true;
    }
  };
  std::thread first(probe);
  std::thread second(probe);
  first.join();
  second.join();
  EXPECT_FALSE(refused);
  EXPECT_FALSE(fs::exists(dir_ / "Info.txt"));
}

TEST_F(FileHelpers, WriteProbeKeepsExistingFiles) {
  auto const existing = dir_ / "Info.txt";
  write(existing, "keep me");
  EXPECT_TRUE(isDirectoryWriteable(dir_));
  // Probing a folder must not truncate or delete a file that was there before, even one with the
  // name Info.txt.
  EXPECT_EQ(read(existing), "keep me");
  EXPECT_TRUE(utils::filesystem::canCreateFileForWriting(dir_ / "new.txt"));
  EXPECT_FALSE(fs::exists(dir_ / "new.txt"));
  // A missing parent folder gives false, not an exception, and is not created.
  EXPECT_FALSE(utils::filesystem::canCreateFileForWriting(dir_ / "missing" / "x.txt"));
  if (geteuid() != 0) {  // root writes anywhere
    fs::create_directories(dir_ / "ro");
    chmod((dir_ / "ro").c_str(), 0555);
    EXPECT_FALSE(isDirectoryWriteable(dir_ / "ro"));
    // The folder exists already, but that is not enough: makeDirectories also insists that it can
    // be written to.
    EXPECT_THROW(makeDirectories(dir_ / "ro"), Exception);
    chmod((dir_ / "ro").c_str(), 0755);
  }
}

TEST_F(FileHelpers, JsonAndXmlFiles) {
  boost::property_tree::ptree tree;
  tree.put("a.b", 5);
  utils::filesystem::writeJson(dir_ / "t.json", tree);
  EXPECT_THAT(read(dir_ / "t.json"), HasSubstr("\n"));  // pretty form
  EXPECT_EQ(utils::filesystem::readJson(dir_ / "t.json").get<int>("a.b"), 5);

  write(dir_ / "t.xml", "<r><!-- c --><v> 3 </v></r>");
  // Read as a string so that blanks left around the 3 would show.
  EXPECT_EQ(utils::filesystem::readXml(dir_ / "t.xml", 6).get<std::string>("r.v"), "3");

  auto const missing = dir_ / "none.json";
  try {
    utils::filesystem::readJson(missing);
    ADD_FAILURE();
  } catch (Exception const& e) {
    EXPECT_EQ(std::string(e.what()), "Failed to open file '" + missing.string() + "' for reading.");
  }
  EXPECT_THROW(utils::filesystem::writeJson(dir_ / "no" / "x.json", tree), Exception);
  write(dir_ / "bad.json", "{");
  // A file that cannot be opened raises the project's Exception, but malformed content lets
  // Boost's own parser error through, so callers meet two kinds of failure.
  EXPECT_THROW(utils::filesystem::readJson(dir_ / "bad.json"), boost::property_tree::json_parser_error);
}

TEST_F(FileHelpers, XmlNestedTooDeeplyIsRefusedBeforeItIsParsed) {
  // 200,000 levels would exhaust the stack of a recursive parser.
  auto const nested = [](std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += "<a>";
    for (std::size_t i = 0; i < levels; ++i) text += "</a>";
    return text;
  };
  write(dir_ / "deep.xml", nested(200000));
  write(dir_ / "limit.xml", nested(kMaxXmlNesting));
  // This file sits exactly on the limit and must parse; size 1 counts its outermost element. One
  // level more is the smallest nesting refused, which the second reader below tests.
  EXPECT_EQ(utils::filesystem::readXml(dir_ / "limit.xml", 0).size(), 1u);
  std::string const refused =
      "Cannot read '" + (dir_ / "deep.xml").string() + "': its elements nest more than 256 levels deep.";
  // Both ways in are tried, from a file and from text in memory. The text is given the file's
  // name, so one expected message serves both.
  for (auto const& read : std::vector<std::function<void()>>{
           [&] { utils::filesystem::readXml(dir_ / "deep.xml", 0); },  // readXmlCached's reader too
           [&] { parseXml(nested(kMaxXmlNesting + 1), (dir_ / "deep.xml").string(), 0); }}) {
    try {
      read();
      ADD_FAILURE() << "a document nesting too deeply was read";
    } catch (Exception const& e) {
      EXPECT_EQ(std::string(e.what()), refused);
    }
  }
}

TEST_F(FileHelpers, XmlCacheParsesOnceAndRefreshes) {
  auto const file = dir_ / "c.xml";
  write(file, "<r><v>1</v></r>");
  // A broken neighbour in the same folder: looking up c.xml also preloads the files beside it, and
  // this one's error is logged without failing the lookup.
  write(dir_ / "broken.xml", "<r>");
  testing::LogCapture capture;
  auto const first = utils::filesystem::readXmlCached(file);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->get<int>("r.v"), 1);
  EXPECT_THAT(capture.messages(), ::testing::Contains(HasSubstr("broken.xml\"' was not preloaded due to an error: ")));
  // Compares pointers, not content: the second lookup returns the same tree.
  EXPECT_EQ(utils::filesystem::readXmlCached(file), first);  // parsed once, shared

  write(file, "<r><v>2</v></r>");
  // Both writes may fall within one step of the file clock, so the time is moved 5 seconds on to
  // make the change visible to the cache.
  fs::last_write_time(file, fs::last_write_time(file) + 5);
  auto const refreshed = utils::filesystem::readXmlCached(file);
  EXPECT_EQ(refreshed->get<int>("r.v"), 2);
  // The tree handed out before the refresh is still whole and unchanged.
  EXPECT_NE(refreshed, first);
  EXPECT_EQ(first->get<int>("r.v"), 1);

  // A file that appears later is parsed on its first lookup.
  write(dir_ / "late.xml", "<r><v>9</v></r>");
  EXPECT_EQ(utils::filesystem::readXmlCached(dir_ / "late.xml")->get<int>("r.v"), 9);
  // A missing file ends in Boost's filesystem_error here, not in the project's Exception.
  EXPECT_THROW(utils::filesystem::readXmlCached(dir_ / "gone.xml"), fs::filesystem_error);
}

TEST_F(FileHelpers, ReadWholeFile) {
  // The explicit length 3 keeps the zero byte and the b after it; without it the string would stop
  // at "a".
  write(dir_ / "data", std::string("a\0b", 3));
  EXPECT_EQ(utils::filesystem::readWholeFile((dir_ / "data").string()), (std::vector<unsigned char>{'a', 0, 'b'}));
  write(dir_ / "empty", "");
  // An empty file, a missing one and a folder all give the same message, so a caller cannot tell
  // them apart.
  for (auto const& name : {(dir_ / "empty").string(), (dir_ / "missing").string(), dir_.string()}) {
    try {
      utils::filesystem::readWholeFile(name);
      ADD_FAILURE() << name;
    } catch (Exception const& e) {
      EXPECT_EQ(std::string(e.what()), "Error loading file '" + name + "' or the file is empty.");
    }
  }
}

TEST_F(FileHelpers, MountPointsAndMediaNodes) {
  EXPECT_TRUE(utils::filesystem::isMountPoint("/"));
  EXPECT_TRUE(utils::filesystem::isMountPoint("/proc"));
  EXPECT_FALSE(utils::filesystem::isMountPoint(dir_.string()));
  // A path that does not exist counts as no mount point; no exception is raised.
  EXPECT_FALSE(utils::filesystem::isMountPoint((dir_ / "missing").string()));
  EXPECT_FALSE(utils::filesystem::hasMediaDevNode("/media/usb"));
  EXPECT_FALSE(utils::filesystem::hasMediaDevNode("/media/sdz99"));  // no such block device
}

// A stand-in for the desktop opener that records its arguments.
class BrowseTo : public FileHelpers {
 protected:
  void SetUp() override {
    // First, because dir_ is used from the next line on.
    FileHelpers::SetUp();
    fs::create_directories(dir_ / "bin");
    auto const stub = dir_ / "bin" / "xdg-open";
    // The script writes its argument count and its first argument, each on a line of its own, to
    // the file named by the environment variable.
    write(stub, "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"$TOLVA_OPENER_OUT\"\n");
    chmod(stub.c_str(), 0755);
    // The stub's folder goes in front so that it is found before an installed opener. The old PATH
    // is read while the argument is built, before the variable changes.
    path_.emplace("PATH", ((dir_ / "bin").string() + ":" + std::getenv("PATH")).c_str());
    out_.emplace("TOLVA_OPENER_OUT", (dir_ / "opened").string().c_str());
  }
  void TearDown() override {
    // Both variables are restored before the folder they point into is deleted.
    out_.reset();
    path_.reset();
    FileHelpers::TearDown();
  }
  std::optional<ScopedEnv> path_;
  std::optional<ScopedEnv> out_;
};

TEST_F(BrowseTo, PassesPathAsOneArgumentWithoutShell) {
  // A shell would split this name at its blanks and run the two touch commands; passed directly as
  // an argument it stays plain text.
  auto const tricky = dir_ / "a \"q\" $(touch x) `touch y`";
  fs::create_directories(tricky);
  auto const cwd = fs::current_path();
  // The touch commands use relative names, so from here they would create x and y exactly where
  // the last two checks look.
  fs::current_path(dir_);
  bool const started = utils::filesystem::browseTo((tricky / "missing.txt").string());
  // Restored before the checks, because the working directory belongs to the whole process and
  // dir_ is deleted afterwards.
  fs::current_path(cwd);
  EXPECT_TRUE(started);
  // The count 1 proves that the name arrived in one piece. missing.txt does not exist, so its
  // folder is opened instead. Reading the file straight away counts on the opener having finished
  // by the time browseTo returns.
  EXPECT_EQ(read(dir_ / "opened"), "1\n" + tricky.string() + "\n");
  EXPECT_FALSE(fs::exists(dir_ / "x"));
  EXPECT_FALSE(fs::exists(dir_ / "y"));
}

TEST_F(BrowseTo, OpensFolderOfFileAndRefusesNothing) {
  write(dir_ / "f.txt", "x");
  EXPECT_TRUE(utils::filesystem::browseTo((dir_ / "f.txt").string()));
  // For an existing file too, the opener receives the folder that holds it.
  EXPECT_EQ(read(dir_ / "opened"), "1\n" + dir_.string() + "\n");
  // An empty path, or a relative one whose folder does not exist, returns false.
  EXPECT_FALSE(utils::filesystem::browseTo(""));
  EXPECT_FALSE(utils::filesystem::browseTo("no-such-relative-name/x"));
}

}  // namespace
}  // namespace tolva

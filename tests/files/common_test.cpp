/*
 * Checks how save files get their names, templates and contents. The naming and template tests
 * compare plain strings, while the SaveFileTest cases work on real files in the fixture's
 * temporary folder. There a file is opened, written through its public stream and closed, and both
 * the text on disk and the byte counters are compared.
 */
#include <sstream>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors/exception.h"
#include "files/common/naming.h"
#include "files/common/save_file_base.h"
#include "files/common/save_file_template.h"
#include "files_fixture.h"

namespace tolva {
namespace {

using ::testing::HasSubstr;

// Slashes at either end vanish and do not become underscores, and a dot is replaced like a slash.
// A path of slashes alone leaves an empty name.
TEST(FileNaming, NodePathsBecomeFileNameParts) {
  EXPECT_EQ(devicePathToFsName("/dev123/demods/0/sample"), "dev123_demods_0_sample");
  EXPECT_EQ(devicePathToFsName("//dev1.x//"), "dev1_x");
  EXPECT_EQ(devicePathToFsName("/"), "");
}

// The zero fill is a minimum width, so 1234 is not cut to three digits. XML entities are decoded
// before the name is escaped again: "a&amp;b" stays as it is and does not become "a&amp;amp;b",
// and "&#65;" turns into "A".
TEST(FileNaming, CountersAreZeroFilledAndNamesReescaped) {
  EXPECT_EQ(makeSubDirectoryName("sweep", 7), "sweep_007");
  EXPECT_EQ(makeSubDirectoryName("sweep", 1234), "sweep_1234");
  EXPECT_EQ(makeSubDirectoryName("a&amp;b", 5), "a&amp;b_005");
  EXPECT_EQ(makeSubDirectoryName("a&b<", 0), "a&amp;b&lt;_000");
  EXPECT_EQ(makeSubDirectoryName("&#65;", 1), "A_001");
  EXPECT_EQ(makeFileName("x", 12, "csv"), "x_00012.csv");
  EXPECT_EQ(makeFileName("name", 100000, "csv"), "name_100000.csv");
}

TEST(FileNaming, NamesThatWouldLeaveTheSaveFolderAreRefused) {
  // "&#47;" and "&#x2F;" stand for a slash, so the check has to look at the decoded name. The
  // explicit length 3 keeps the zero byte inside the last name.
  for (std::string const& name : std::vector<std::string>{"a/b", "a&#47;b", "..&#x2F;..&#x2f;etc", std::string("a\0b", 3)}) {
    try {
      makeSubDirectoryName(name, 0);
      ADD_FAILURE() << name << " accepted";
    } catch (Exception const& e) {
      EXPECT_THAT(e.what(), HasSubstr("Invalid save name")) << name;
    }
    EXPECT_THROW(makeFileName(name, 0, "csv"), Exception) << name;
  }
  // Two dots alone are accepted, because the appended counter makes ".._000" an ordinary folder
  // name.
  EXPECT_EQ(makeSubDirectoryName("..", 0), ".._000");
}

TEST(FileNaming, GridTexts) {
  EXPECT_EQ(toString(GridMode::off), "off");
  EXPECT_EQ(toString(GridMode::exact), "exact");
  // 9 is no enumerator; a value out of range gives a fallback text and does not throw.
  EXPECT_EQ(toString(static_cast<GridMode>(9)), "nearest");
  EXPECT_EQ(toString(GridOperation::stdev), "stdev");
  EXPECT_EQ(toString(static_cast<GridOperation>(9)), "replace");
  EXPECT_EQ(toString(GridDirection::bidirectional), "bidirectional");
  EXPECT_EQ(toString(GridDirection::reverse), "reverse");
  EXPECT_EQ(toString(static_cast<GridDirection>(9)), "forward");
}

// A final line break ends the last line and does not start an empty row, so "only\n" is all row
// and no header. A missing final break is added, except for an empty text, and \r\n is kept.
TEST(SaveFileTemplateText, LastLineIsTheRow) {
  SaveFileTemplate a("h1\nh2\nrow");
  EXPECT_EQ(a.header, "h1\nh2\n");
  EXPECT_EQ(a.rowTemplate, "row\n");
  SaveFileTemplate b("only\n");
  EXPECT_EQ(b.header, "");
  EXPECT_EQ(b.rowTemplate, "only\n");
  SaveFileTemplate c("");
  EXPECT_EQ(c.header, "");
  EXPECT_EQ(c.rowTemplate, "");
  SaveFileTemplate d("a\r\nb\r\n");
  EXPECT_EQ(d.header, "a\r\n");
  EXPECT_EQ(d.rowTemplate, "b\r\n");
}

TEST(SaveFileTemplateText, PlaceholdersAreReplacedEverywhereOnce) {
  std::string text = "${a}-${a}-${b}";
  // The inserted text contains the placeholder itself and must not be expanded again. A
  // placeholder with another name stays untouched.
  fillPlaceholder(text, "a", "${a}x");
  EXPECT_EQ(text, "${a}x-${a}x-${b}");
}

using SaveFileTest = testing::TempDirTest;

TEST_F(SaveFileTest, TemplateFileIsCreatedOnceAndThenRead) {
  auto const file = boost::filesystem::path(path("deep/er/t.txt"));
  SaveFileTemplate first("h\nr\n", file, false);
  EXPECT_EQ(readFile(file.string()), "h\nr\n");
  writeFile(file.string(), "edited\nrow2");
  // Gets the same default text as the first, but the file now exists and its edited content wins.
  SaveFileTemplate second("h\nr\n", file, false);
  EXPECT_EQ(second.header, "edited\n");
  EXPECT_EQ(second.rowTemplate, "row2\n");
}

TEST_F(SaveFileTest, DefaultSettingsPathIsBelowHome) {
  EXPECT_EQ(defaultSettingsPath().string(), dir() + "/Quenvar/Meridan/WebServer");
}

TEST_F(SaveFileTest, FilesAreNumberedInsideTheSaveSubDirectory) {
  SaveFileBase file("/dev123/demods/0/sample", dir(), "meas", "csv");
  EXPECT_EQ(file.fileName(""), "dev123_demods_0_sample_00000.csv");
  EXPECT_EQ(file.fullFileName("_header"), dir() + "/meas_000/dev123_demods_0_sample_header_00000.csv");
  // Asking for names creates nothing; the folder appears only with open().
  EXPECT_FALSE(exists(path("meas_000")));

  file.open(false);
  file.stream << "abc";
  file.updateBytesWritten();
  EXPECT_EQ(file.getBytesSaved(), 3u);
  // Moves on to file 00001. There is no close() before it, yet "abc" must be complete in file
  // 00000. The byte count runs on over both files: 3 + 2 = 5.
  file.incrementStream();
  file.open(false);
  file.stream << "de";
  file.close();
  EXPECT_EQ(readFile(path("meas_000/dev123_demods_0_sample_00000.csv")), "abc");
  EXPECT_EQ(readFile(path("meas_000/dev123_demods_0_sample_00001.csv")), "de");
  EXPECT_EQ(file.getBytesSaved(), 5u);

  // A new folder starts over: file number and saved bytes both return to 0.
  file.setDirectoryCounter(4);
  EXPECT_EQ(file.fileCounter, 0u);
  EXPECT_EQ(file.getBytesSaved(), 0u);
  file.open(false);
  file.close();
  EXPECT_TRUE(exists(path("meas_004/dev123_demods_0_sample_00000.csv")));
}

TEST_F(SaveFileTest, AppendingContinuesTheByteCount) {
  SaveFileBase file("/dev1/x", dir(), "s", "txt");
  file.truncateOnOpen = false;
  file.open(false);
  file.stream << "12345";
  file.close();
  file.open(false);
  file.stream << "67";
  file.updateBytesWritten();
  // The 5 bytes already in the file count as well: 5 + 2 = 7.
  EXPECT_EQ(file.currentFileBytes, 7u);
  file.close();
  EXPECT_EQ(readFile(path("s_000/dev1_x_00000.txt")), "1234567");
}

TEST_F(SaveFileTest, FailuresNameTheFile) {
  SaveFileBase blocked("/dev1/x", dir(), "s", "csv");
  // A folder that bears the file's name makes the open fail.
  boost::filesystem::create_directories(path("s_000/dev1_x_00000.csv"));
  try {
    blocked.open(false);
    ADD_FAILURE() << "opened a directory";
  } catch (Exception const& e) {
    EXPECT_THAT(e.what(), HasSubstr("s_000/dev1_x_00000.csv"));
  }

  // A full device: the lines cannot be stored, which the close reports.
  SaveFileBase full("/dev1/y", dir(), "s", "csv");
  boost::filesystem::create_directories(path("s_000"));
  // /dev/full can be opened, but each write to it fails for lack of space. The four bytes wait in
  // the stream's buffer, so the error appears only when close() flushes them. Even then the file
  // must end up closed.
  boost::filesystem::create_symlink("/dev/full", path("s_000/dev1_y_00000.csv"));
  full.open(false);
  full.stream << "data";
  try {
    full.close();
    ADD_FAILURE() << "write to a full device reported success";
  } catch (Exception const& e) {
    EXPECT_THAT(e.what(), HasSubstr("dev1_y_00000.csv"));
  }
  EXPECT_FALSE(full.isOpen());
}

TEST_F(SaveFileTest, BadSaveNameCreatesNothing) {
  // The constructor itself refuses the name, before any folder is made.
  EXPECT_THROW(SaveFileBase("/dev1/x", dir(), "a&#47;b", "csv"), Exception);
  EXPECT_TRUE(boost::filesystem::is_empty(dir()));
}

}  // namespace
}  // namespace tolva

// Saving through a module: the "save/" parameters, the saver thread and the
// files as independent readers see them.
#include <gmock/gmock.h>

#include <fstream>
#include <functional>
#include <thread>

#include "modules/framework/save_fixture.h"
#include "support/failure_of.h"

namespace tolva::testing {
namespace {

using ::testing::HasSubstr;
namespace fs = boost::filesystem;

using ModuleSaveTest = SaveFixture;

// Stops at the first record of error severity. A log that is empty or holds only lesser severities
// gives false.
bool hasError(LogCapture const& log) {
  for (auto const& r : log.records()) {
    if (r.severity == logging::Severity::error) return true;
  }
  return false;
}

TEST_F(ModuleSaveTest, FreshModuleOffersTheSaveParameters) {
  EXPECT_EQ(module->getInt("save/fileformat"), 0);
  EXPECT_EQ(module->getString("save/csvseparator"), ";");
  EXPECT_EQ(module->getString("save/csvlocale"), "C");
  EXPECT_EQ(module->getString("save/directory"), base());
  // The parameter is reached here with the module's name in front of its path; the tests below
  // reach the same one as "save/filename".
  EXPECT_EQ(module->getString("dataAcquisitionModule/save/filename"), "dataAcquisitionModule");
  EXPECT_EQ(module->getInt("save/save"), 0);
  EXPECT_EQ(module->getInt("save/saveonread"), 0);
  EXPECT_EQ(module->getString("save/status"), "");
  // The refusal comes out of the set call itself. A set of the wrong type is different: it is
  // queued and its failure reaches a later call on the module.
  EXPECT_EQ(failureOfType<QXAPIException>([&] { module->set("save/status", std::string("x")); }),
            "Path save/status is read-only.");

  auto const json = module->listNodesJson("save/saveonread", 0);
  EXPECT_THAT(json, HasSubstr("Automatically save the data to file immediately before reading out the data from the "
                              "module using the read() command. Set this parameter to 1 if you want to save data to "
                              "file when running the module continuously and performing intermediate reads."));
  EXPECT_THAT(json, HasSubstr("\"Unit\": \"None\""));
  // The quotes inside the description arrive escaped in the JSON text, so the expected string
  // holds a backslash before each of them.
  auto const locale = module->listNodesJson("save/csvlocale", 0);
  EXPECT_THAT(locale, HasSubstr("CSV files: \\\"C\\\": Dot for the decimal point")) << locale;

  LogCapture log;
  // The option's name is accepted in place of its number: "hdf5" reads back as 4.
  module->set("save/fileformat", std::string("hdf5"));
  EXPECT_EQ(module->getInt("save/fileformat"), 4);
  // Back to 0 first, so that the 4 read after the set of 7 can come only from the clamping and is
  // not left over from "hdf5".
  module->set("save/fileformat", std::int64_t{0});
  module->set("save/fileformat", std::int64_t{7});
  EXPECT_EQ(module->getInt("save/fileformat"), 4);
  EXPECT_EQ(countMessages(log, "Module parameter /save/fileformat clamped from 7 to 4"), 1);
}

TEST_F(ModuleSaveTest, FileNameIsCleanedAndRestartsOnce) {
  module->execute();
  // Taken after the execute, which resets the module too, so that the counts below rise only
  // through the sets of the file name.
  int const afterExecute = module->resets.load();
  module->set("save/filename", std::string("a/b:c"));
  // The get waits until the queued set has been applied, so the reset count on the next line
  // already includes it. The order of the two checks matters. Cleaning changes the value a second
  // time ("a/b:c" to "abc"), yet the count rises by one, not two.
  EXPECT_EQ(module->getString("save/filename"), "abc");
  EXPECT_EQ(module->resets.load(), afterExecute + 1);
  module->set("save/filename", std::string("a<b"));
  // Unlike the slash and the colon, which are dropped, "<" is replaced by its XML entity.
  EXPECT_EQ(module->getString("save/filename"), "a&lt;b");
  EXPECT_EQ(module->resets.load(), afterExecute + 2);
  // The dots and slashes in front all go, so the name left holds no step to a parent directory.
  module->set("save/filename", std::string("../../x"));
  EXPECT_EQ(module->getString("save/filename"), "x");
}

TEST_F(ModuleSaveTest, CsvSaveGoesIntoNumberedDirectoriesAndReadsBackWithPythonsCsv) {
  module->setResults(acquisitionTree());
  module->set("save/fileformat", std::int64_t{1});
  saveOnce();
  std::string const dir = "base/dataAcquisitionModule_000";
  EXPECT_TRUE(exists(path(dir + "/dev1234_demods_0_sample_00000.csv")));
  EXPECT_TRUE(exists(path(dir + "/structure.xml")));
  // Module parameters in the tree are not instrument data.
  for (auto const& name : entries(dir)) EXPECT_THAT(name, ::testing::Not(HasSubstr("dataacquisitionmodule")));
  // Python's csv module reads the files independently of the code that wrote them. Column 2 is the
  // value after chunk and timestamp: seven samples of x from 0 to 1.5 in steps of 0.25, and five
  // auxiliary values in steps of 1.5. The delimiter is the default of "save/csvseparator".
  EXPECT_EQ(python(R"(
import csv
with open('base/dataAcquisitionModule_000/dev1234_demods_0_sample_00000.csv', newline='') as f:
    rows = list(csv.reader(f, delimiter=';', skipinitialspace=True))
print(rows[0][:4], len(rows) - 1)
print([r[2] for r in rows[1:]])
with open('base/dataAcquisitionModule_000/dev1234_auxins_0_value_00000.csv', newline='') as f:
    print([r[2] for r in list(csv.reader(f, delimiter=';', skipinitialspace=True))[1:]])
)"),
            "['chunk', 'timestamp', 'x', 'y'] 7\n"
            "['0', '0.25', '0.5', '0.75', '1', '1.25', '1.5']\n"
            "['0', '1.5', '3', '4.5', '6']\n");

  // No new results are set in between: the same data is saved again under the next number, and
  // _000 is not reused.
  saveOnce();
  EXPECT_TRUE(exists(path("base/dataAcquisitionModule_001/dev1234_demods_0_sample_00000.csv")));
  // The module's own tree still holds its data: a save copies it.
  saveOnce();
  EXPECT_TRUE(exists(path("base/dataAcquisitionModule_002/dev1234_auxins_0_value_00000.csv")));
}

TEST_F(ModuleSaveTest, SaveReadsOneUntilTheSaverHasWrittenEverything) {
  module->setResults(acquisitionTree());
  module->set("save/fileformat", std::int64_t{1});
  // The saver is held before the save is asked for; otherwise it could finish before the reads
  // below and "save/save" would be back at 0.
  holdSaver();
  module->set("save/save", std::int64_t{1});
  ASSERT_TRUE(waitUntil("the request queued", [&] { return module->saver.background().numPendingRequests() == 1; }));
  int const passes = 50;
  // Each get waits for queued sets but not for the saver, so it returns at once with 1 while the
  // request is pending.
  for (int i = 0; i < passes; ++i) EXPECT_EQ(module->getInt("save/save"), 1);
  // Nothing is on disk yet, which shows that the reads of 1 came before the writing and not after
  // it.
  EXPECT_FALSE(exists(path("base/dataAcquisitionModule_000")));
  releaseSaver();
  waitSaved();
  EXPECT_TRUE(exists(path("base/dataAcquisitionModule_000/structure.xml")));
}

TEST_F(ModuleSaveTest, Hdf5SaveStoresTheModuleName) {
  module->setResults(acquisitionTree());
  module->set("save/fileformat", std::string("hdf5"));
  saveOnce();
  // The attribute may come back as bytes or as str, so both are printed alike. The stored name is
  // "DAQ", not the "dataAcquisitionModule" used in paths and folder names.
  EXPECT_EQ(python(R"(
import glob, h5py
files = sorted(glob.glob('base/dataAcquisitionModule_000/*.h5'))
print(len(files))
with h5py.File(files[0], 'r') as f:
    m = f.attrs['module']
    print(m.decode() if isinstance(m, bytes) else m)
)"),
            "1\nDAQ\n");
}

// No results were set. An empty save counts as an outcome and not as a failure: the status and the
// log tell of it, the carrier stays empty and even the base directory is not created.
TEST_F(ModuleSaveTest, ASaveWithNothingToSaveSaysSoAndWritesNothing) {
  LogCapture log;
  saveOnce();
  EXPECT_EQ(module->getString("save/status"), "nothing to save");
  EXPECT_FALSE(fs::exists(base()));
  EXPECT_EQ(countMessages(log, "Save 'dataAcquisitionModule' of the dataAcquisitionModule module: nothing to save"), 1);
  EXPECT_EQ(carrier.popException(), nullptr);
}

// The text of the oldest exception the module's carrier holds, or "" without one.
std::string carried(threading::ExceptionCarrier& carrier) {
  // Popping removes the exception, so a second call returns the next one, or "" when none is left.
  auto const exception = carrier.popException();
  if (!exception) return {};
  try {
    // An exception_ptr gives no access to its text; it has to be thrown again and caught. Anything
    // not derived from std::exception would pass through to the test.
    std::rethrow_exception(exception);
  } catch (std::exception const& e) {
    return e.what();
  }
}

// Each failure is raised through the module's carrier and shown in "save/status" once "save/save" is back at 0;
// the next save clears the status and writes.
TEST_F(ModuleSaveTest, AFailedSaveIsRaisedAndShownAndTheModuleGoesOn) {
  // A regular file stands where the path needs a directory, so "blocker/sub" cannot be created
  // whatever the rights of the user who runs the test.
  writeFile(path("blocker"), "a file where a directory should be");
  module->setResults(acquisitionTree());
  module->set("save/fileformat", std::int64_t{1});
  struct Case {
    char const* name;
    std::function<void()> arrange;
    std::string reason;
  };
  // One path component may have at most 255 bytes on the usual Linux file systems; 300 is past
  // that before any number is added.
  std::string const longName(300, 'n');
  std::vector<Case> const cases{
      {"unwritable base", [&] { module->set("save/directory", path("blocker/sub")); }, "blocker/sub"},
      {"name past 255 bytes", [&] { module->set("save/filename", longName); }, "File name too long"},
      {"unknown CSV locale", [&] { module->set("save/csvlocale", std::string("xx_NOWHERE.nothing")); }, ""},
  };
  for (auto const& c : cases) {
    // All three parameters go back to working values before each case, so that only the one the
    // case arranges can make its save fail.
    module->set("save/directory", base());
    module->set("save/filename", std::string("run"));
    module->set("save/csvlocale", std::string("C"));
    c.arrange();
    LogCapture log;
    saveOnce();
    std::string const status = module->getString("save/status");
    // Read back from the module rather than taken from the case, since the module may clean a name
    // and the status quotes the one in use.
    std::string const name = module->getString("save/filename");
    // Searching backwards from position 0 can match only at the start, so this is a prefix check.
    EXPECT_EQ(status.rfind("Error saving '" + name + "': ", 0), 0u) << c.name << ": " << status;
    EXPECT_THAT(status, HasSubstr(c.reason)) << c.name;
    // The status and the raised exception carry the same text. Taking the exception out also
    // leaves the carrier empty for the next case.
    EXPECT_EQ(carried(carrier), status) << c.name;
    EXPECT_TRUE(hasError(log)) << c.name;
    // A failed save takes away the folder it made, and the files cut in it.
    EXPECT_FALSE(exists(path("base/run_000"))) << c.name;
  }
  // The last case left a locale that does not work, so the values are restored once more before
  // the save that must succeed.
  module->set("save/directory", base());
  module->set("save/filename", std::string("run"));
  module->set("save/csvlocale", std::string("C"));
  saveOnce();
  EXPECT_EQ(module->getString("save/status"), "");
  EXPECT_EQ(carried(carrier), "");
  // The number is still 000, as the failed saves under this name left no folder behind.
  EXPECT_TRUE(exists(path("base/run_000/dev1234_demods_0_sample_00000.csv")));
}

TEST_F(ModuleSaveTest, ASaveAfterAReadThatTookEverythingWritesWhatTheReadWasGiven) {
  module->setResults(acquisitionTree());
  module->set("save/fileformat", std::int64_t{1});
  CoreNodeTree read;
  module->readNodes(read);
  ASSERT_TRUE(read.contains("/dev1234/auxins/0/value"));
  // The read took it all: the module holds nodes without chunks.
  CoreNodeTree emptied;
  // The node exists but has no chunks. A save that looked only at the module's current tree would
  // find no samples here; the five values expected below are those the read was given.
  emptied.insert("/dev1234/auxins/0/value", std::make_shared<QxData<CoreDouble>>(true));
  module->setResults(std::move(emptied));
  saveOnce();
  EXPECT_EQ(module->getString("save/status"), "");
  EXPECT_EQ(python(R"(
import csv
with open('base/dataAcquisitionModule_000/dev1234_auxins_0_value_00000.csv', newline='') as f:
    print([r[2] for r in list(csv.reader(f, delimiter=';', skipinitialspace=True))[1:]])
)"),
            "['0', '1.5', '3', '4.5', '6']\n");
}

TEST_F(ModuleSaveTest, SaveOnReadQueuesOneSavePerRead) {
  module->setResults(acquisitionTree());
  module->set("save/fileformat", std::int64_t{1});
  module->set("save/saveonread", std::int64_t{1});
  CoreNodeTree first;
  module->readNodes(first);
  EXPECT_TRUE(first.contains("/dev1234/demods/0/sample"));
  // The first save is let finish before the second read. A complete save asked for while another
  // is pending adds no request, as OneCompleteSaveAtATimeButEveryContinuousOne shows.
  waitSaved();
  CoreNodeTree second;
  module->readNodes(second);
  waitSaved();
  EXPECT_EQ(entries("base"), (std::vector<std::string>{"dataAcquisitionModule_000", "dataAcquisitionModule_001"}));
  module->set("save/saveonread", std::int64_t{0});
  CoreNodeTree third;
  module->readNodes(third);
  EXPECT_EQ(entries("base").size(), 2u);
}

TEST_F(ModuleSaveTest, OneCompleteSaveAtATimeButEveryContinuousOne) {
  // With the saver held, requests pile up and can be counted.
  holdSaver();
  FileFormatProperties properties;
  properties.format = 1;
  module->saveNodes(acquisitionTree(), "given", properties, DeviceType());
  module->saveNodes(acquisitionTree(), "given", properties, DeviceType());
  // Two calls, one request: the second complete save is dropped while the first is pending.
  EXPECT_EQ(module->saver.background().numPendingRequests(), 1u);
  // Mode 2 is the continuous one. Both of its calls are queued behind the pending complete save: 1
  // + 2 = 3.
  properties.saveMode = 2;
  module->saveNodes(acquisitionTree(), "given", properties, DeviceType());
  module->saveNodes(acquisitionTree(), "given", properties, DeviceType());
  EXPECT_EQ(module->saver.background().numPendingRequests(), 3u);
  releaseSaver();
  EXPECT_TRUE(waitUntil("written", [&] { return module->saver.background().numPendingRequests() == 0; }));
  // The complete save took every chunk: the continuous ones found nothing newer.
  EXPECT_EQ(entries("base"), (std::vector<std::string>{"given_000"}));
}

TEST_F(ModuleSaveTest, NodeWithoutChunksIsRefusedInCompleteModesAndSkippedInContinuousOnes) {
  CoreNodeTree tree = acquisitionTree();
  tree.insert("/dev1234/empty/value", std::make_shared<QxData<CoreDouble>>(true));
  for (std::uint32_t mode : {0u, 1u, 3u}) {
    FileFormatProperties properties;
    properties.saveMode = mode;
    // The refusal is thrown to the caller by saveCopy itself, before anything is queued; the count
    // of pending requests below stays 0.
    EXPECT_ANY_THROW(module->saver.background().saveCopy(tree, "n", properties, "DAQ", DeviceType())) << mode;
  }
  EXPECT_EQ(module->saver.background().numPendingRequests(), 0u);
  FileFormatProperties continuous;
  continuous.format = 1;
  continuous.saveMode = 2;
  // The calls go straight to the background saver here, so the test gives the directory itself.
  continuous.directory = base();
  module->saver.background().saveCopy(tree, "n", continuous, "DAQ", DeviceType());
  EXPECT_TRUE(waitUntil("written", [&] { return module->saver.background().numPendingRequests() == 0; }));
  // A continuous save adds "_autosave" to the folder name. The other nodes are written although
  // one node of the tree has no chunks.
  EXPECT_TRUE(exists(path("base/n_autosave_000/dev1234_demods_0_sample_00000.csv")));
}

TEST_F(ModuleSaveTest, SaverRunsOnAThreadNamedAfterTheModule) {
  std::vector<std::string> names;
  ASSERT_TRUE(waitUntil("the saver thread", [&] {
    // The condition runs again until it holds, so the names of the previous try are dropped first.
    names.clear();
    // Linux lists each thread of the process as a directory here, with its name, cut to 15
    // characters, in "comm". A thread that ends between the listing and the opening yields just an
    // empty name.
    for (fs::directory_iterator it("/proc/self/task"), end; it != end; ++it) {
      std::ifstream comm((it->path() / "comm").string());
      std::string name;
      std::getline(comm, name);
      names.push_back(name);
    }
    // The first 15 characters of "SaveBackgroundDataAcquisitionModule".
    return std::find(names.begin(), names.end(), "SaveBackgroundD") != names.end();
  }));
}

TEST_F(ModuleSaveTest, StopRestartAndDestructionWhileSaving) {
  module->setResults(acquisitionTree());
  module->set("save/fileformat", std::int64_t{1});
  module->set("save/save", std::int64_t{1});
  // The set above is only queued. The stop first waits for queued sets to be applied, so the
  // request still reaches the saver.
  module->stop();
  // The save asked for before the stop is written by it.
  EXPECT_TRUE(exists(path("base/dataAcquisitionModule_000/dev1234_demods_0_sample_00000.csv")));
  module->start();
  // "save/save" returns to 0, and the restarted module saves again.
  waitSaved();
  saveOnce();
  EXPECT_FALSE(entries("base").empty());
  // The module is let go with a save just asked for and no stop before, so its destruction has to
  // end both threads itself.
  module->set("save/save", std::int64_t{1});
  module.reset();
}

// The saver stays the module's child over a stop and a start of the module, and over a stop of its own: the
// next stop of the module ends its thread too.
TEST_F(ModuleSaveTest, TheSaverStaysTheModulesChildAcrossRestarts) {
  for (int round = 0; round < 3; ++round) {
    module->stop();
    // Checked without a wait: the saver has ended by the time the module's stop returns. Its start
    // is not awaited by the module's start, hence the waitUntil below.
    EXPECT_FALSE(module->saver.background().isRunning()) << round;
    module->start();
    ASSERT_TRUE(waitUntil("the saver running", [&] { return module->saver.background().isRunning(); }));
  }
  holdSaver();
  releaseSaver();
  ASSERT_TRUE(waitUntil("the saver running", [&] { return module->saver.background().isRunning(); }));
  module->stop();
  EXPECT_FALSE(module->saver.background().isRunning());
}

TEST_F(ModuleSaveTest, TwoModulesSavingIntoOneDirectoryEachOwnTheirs) {
  // Same carrier, session and base directory, and the same default file name, so both modules draw
  // their folder numbers from one series.
  auto other = SavingModule::makeShared(carrier, *session, base());
  other->start();
  module->setResults(acquisitionTree());
  other->setResults(acquisitionTree());
  module->set("save/fileformat", std::int64_t{1});
  other->set("save/fileformat", std::int64_t{1});
  for (int round = 0; round < 5; ++round) {
    module->set("save/save", std::int64_t{1});
    other->set("save/save", std::int64_t{1});
    // Both saves end before the next round, so no request is dropped for one still pending and
    // each round adds exactly two folders.
    waitSaved();
    ASSERT_TRUE(waitUntil("the other saved", [&] { return other->getInt("save/save") == 0; }));
  }
  auto const dirs = entries("base");
  // Five rounds of two modules give ten folders, 000 to 009: no number is skipped and none is
  // shared.
  EXPECT_EQ(dirs.size(), 10u);
  EXPECT_EQ(dirs.back(), "dataAcquisitionModule_009");
  for (auto const& dir : dirs) {
    // Each directory holds one save: one line per sample, no appended second save.
    EXPECT_EQ(readFile(path("base/" + dir + "/dev1234_auxins_0_value_00000.csv")).size(),
              readFile(path("base/dataAcquisitionModule_000/dev1234_auxins_0_value_00000.csv")).size())
        << dir;
  }
}

}  // namespace
}  // namespace tolva::testing

// The save dispatcher and the background saver on their own: directory
// numbering, save modes, writers and the queue.
#include <gmock/gmock.h>

#include <fstream>
#include <iterator>
#include <map>

#include "mat/matio_support.h"
#include "modules/framework/save_background.h"
#include "modules/framework/save_fixture.h"
#include "modules/framework/save_interface.h"

namespace tolva::testing {
namespace {

namespace fs = boost::filesystem;
using ::testing::HasSubstr;
using Names = std::vector<std::string>;

// Saves go into a temporary folder and are judged by the directories and files found there
// afterwards. SaveDispatchTest calls the dispatcher directly, so a save is finished or has thrown
// when the call returns. SaveBackgroundTest queues copies with saveCopy, starts the saver's thread
// and waits for the count of pending requests to reach 0, or stops the saver, before it looks at
// the folder. Requests can be queued before the start, which lets a test fix the content of the
// queue before anything is written. Directory numbers go on from the names already present in the
// folder.
class SaveDispatchTest : public TempDirTest {
 protected:
  void mkdir(std::string const& relative) { fs::create_directories(path(relative)); }
  std::vector<std::string> entries(std::string const& relative) const { return entriesOf(path(relative)); }
  // Format 0 writes MAT files and 1 writes CSV. Mode 0 makes a complete save in a numbered
  // directory, 3 begins a new autosave directory and 2 continues the one begun.
  FileFormatProperties props(std::uint32_t format, std::uint32_t mode = 0) const {
    FileFormatProperties p;
    p.format = format;
    p.saveMode = mode;
    p.directory = dir();
    return p;
  }
  void save(detail::SaveInterface& dispatcher, CoreNodeTree const& tree, std::string const& name,
            FileFormatProperties const& p) {
    dispatcher.save(tree, dir(), name, p, "DAQ", DeviceType());
  }
};

TEST_F(SaveDispatchTest, CounterFollowsTheLargestMatchingDirectory) {
  detail::SaveInterface dispatcher("");
  // No save runs in this test, so the directory to search has to be set by hand.
  dispatcher.lastBaseDirectory = dir();
  EXPECT_EQ(dispatcher.getDirectoryCounter("x"), 0u);
  mkdir("x_000");
  mkdir("ax_005");
  // Has the highest number of all, but only directories count.
  writeFile(path("x_009"), "a file, not a save");
  mkdir("x_000_old");
  // The number does not fit into 64 bits, and the directory is passed over instead of failing the
  // search.
  mkdir("x_123456789012345678901234567890");
  // The plus has to be taken literally; as a pattern it would mean a repeated a, and this
  // directory would not be found.
  mkdir("a+b_004");
  struct Case {
    char const* name;
    std::uint64_t counter;
  };
  // The counter is one above the largest number found. For x that is 5 + 1 = 6, from ax_005, since
  // a directory whose name ends in x_ and digits counts too; x_000_old does not, as more follows
  // the digits. No directory continues x_0 with an underscore and digits, so its counter is 0.
  for (auto const& c : {Case{"x", 6}, Case{"x_0", 0}, Case{"a+b", 5}, Case{"y", 0}}) {
    EXPECT_EQ(dispatcher.getDirectoryCounter(c.name), c.counter) << c.name;
  }
}

TEST_F(SaveDispatchTest, SessionDirectoryHoldsTheSavesAndNamesStayInside) {
  detail::SaveInterface dispatcher("session");
  // Slashes and colons are dropped, and so are the leading dots of the first name. The last two
  // names become the same text, because < is written as &lt;, so the second of them gets number
  // 001 instead of writing into the first one's directory.
  for (auto const* name : {"../../escape", "a/b", "c:d", "a<b", "a&lt;b"}) save(dispatcher, threeChunkTree(), name, props(1));
  EXPECT_EQ(entries("session"), (Names{"a&lt;b_000", "a&lt;b_001", "ab_000", "cd_000", "escape_000"}));
  // Nothing was created beside the session directory.
  EXPECT_EQ(entries(""), (Names{"session"}));
}

TEST_F(SaveDispatchTest, AutosaveContinuesTheNewestDirectoryAndItsFileNumbers) {
  mkdir("x_autosave_000");
  mkdir("x_autosave_001");
  detail::SaveInterface dispatcher("");
  // Mode 3 leaves the two directories it finds alone and begins number 002; the mode 2 save after
  // it goes on in that one.
  save(dispatcher, threeChunkTree(), "x", props(0, 3));
  save(dispatcher, threeChunkTree(), "x", props(0, 2));
  EXPECT_EQ(entries(""), (Names{"x_autosave_000", "x_autosave_001", "x_autosave_002"}));
  // One MAT file per chunk, numbered on across the continuous save.
  auto const files = entries("x_autosave_002");
  // Three chunks from each of the two saves: the second save starts at file 00003 and overwrites
  // nothing.
  ASSERT_EQ(files, (Names{"x_autosave_00000.mat", "x_autosave_00001.mat", "x_autosave_00002.mat",
                          "x_autosave_00003.mat", "x_autosave_00004.mat", "x_autosave_00005.mat"}));
  // File k holds chunk k alone, with two samples 1.5 apart: for k = 2 these are 6 and 7.5.
  for (std::size_t k = 0; k < 3; ++k) {
    VarPtr dev1 = readVariable(path("x_autosave_002/" + files[k]), "dev1");
    ASSERT_TRUE(dev1) << files[k];
    EXPECT_EQ(values<double>(field(dev1.get(), "triple.value")),
              (std::vector<double>{3.0 * static_cast<double>(k), 3.0 * static_cast<double>(k) + 1.5}))
        << files[k];
  }
}

TEST_F(SaveDispatchTest, ContinuousSaveWithoutAStartBeginsAFreshAutosaveDirectory) {
  mkdir("x_autosave_000");
  // Bears the name that the new save gives its first file, so continuing in this directory would
  // overwrite it.
  writeFile(path("x_autosave_000/x_autosave_00000.mat"), "an earlier run");
  detail::SaveInterface dispatcher("");
  // This dispatcher has begun no autosave yet. What lies on disk comes from another run, so mode 2
  // moves on to number 001.
  save(dispatcher, threeChunkTree(), "x", props(0, 2));
  EXPECT_EQ(readFile(path("x_autosave_000/x_autosave_00000.mat")), "an earlier run");
  EXPECT_EQ(entries("x_autosave_001").size(), 3u);
}

TEST_F(SaveDispatchTest, UnknownFormatFailsTheSaveAndUsesNoCounter) {
  detail::SaveInterface dispatcher("");
  try {
    save(dispatcher, threeChunkTree(), "x", props(5));
    ADD_FAILURE() << "format 5 saved";
  } catch (QXAPIException const& e) {
    EXPECT_THAT(e.what(), HasSubstr("Invalid file format: 5."));
  }
  // The format is refused before a directory is created, so the next good save still gets number
  // 000.
  EXPECT_TRUE(entries("").empty());
  save(dispatcher, threeChunkTree(), "x", props(1));
  EXPECT_EQ(entries(""), Names{"x_000"});
}

TEST_F(SaveDispatchTest, EachFormatWritesIntoItsDirectory) {
  detail::SaveInterface dispatcher("");
  for (std::uint32_t format = 0; format <= 4; ++format) {
    // A tree for each format, so that no save meets nodes that an earlier one has worked on.
    CoreNodeTree tree = acquisitionTree();
    tree.erase("/dataacquisitionmodule/grid/rows");
    std::string const name = "f" + std::to_string(format);
    // ZView takes impedance data and SXM grids: streamed samples are nothing they can write.
    if (format == 2 || format == 3) {
      EXPECT_THROW(save(dispatcher, tree, name, props(format)), Exception) << format;
      // A writer that gives up must not leave an empty or half-filled directory behind.
      EXPECT_FALSE(fs::exists(path(name + "_000"))) << format;
      continue;
    }
    save(dispatcher, tree, name, props(format));
  }
  // A complete save puts everything into one MAT file, where an autosave writes one for each
  // chunk.
  EXPECT_EQ(entries("f0_000"), Names{"f0_00000.mat"});
  EXPECT_THAT(entries("f1_000"), ::testing::Contains("structure.xml"));
  EXPECT_EQ(entries("f4_000").size(), 1u);
}

TEST_F(SaveDispatchTest, SplitByChunkPutsTheKthChunkOfEveryNodeIntoPartK) {
  CoreNodeTree tree = threeChunkTree();
  // Beside the node with three chunks stand one with a single chunk and one with none, so the
  // parts differ in size.
  tree.insert("/dev1/single", chunkedNode<CoreDouble>({doubles(9, 1)}));
  tree.insert("/dev1/none", std::make_shared<QxData<CoreDouble>>(true));
  // The module's own nodes, whose chunks the tree shares.
  auto const triple = std::dynamic_pointer_cast<QxData<CoreDouble>>(tree.at("/dev1/triple"));
  // Copying the node copies the pointers to its chunks, so this copy shows whatever the split does
  // to the chunks themselves.
  QxData<CoreDouble> const module(*triple);
  auto single = std::dynamic_pointer_cast<QxData<CoreDouble>>(tree.at("/dev1/single"));
  single->getLastDataChunk().header->name = "renamed";
  single->getLastDataChunk().header->status |= CHUNK_STATUS_NAME_EDITED;
  QxData<CoreDouble> const moduleSingle(*single);

  auto const parts = detail::splitByChunk(tree);
  // As many parts as the longest node has chunks. Part 0 has both nodes with data, the later parts
  // only the triple one, and the node without chunks appears in none.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].size(), 2u);
  EXPECT_EQ(parts[1].size(), 1u);
  EXPECT_EQ(parts[2].at("/dev1/triple")->getLastChunkHeader()->createdTimestamp, 3u);
  // The split takes the chunks out of the nodes it is given; the tree cannot be saved again
  // afterwards.
  EXPECT_EQ(tree.at("/dev1/triple")->size(), 0u);
  EXPECT_EQ(tree.at("/dev1/single")->size(), 0u);
  // Samples of a chunk that is shared have to be copied into the parts. Moving them out would
  // empty the module's chunks here.
  for (auto const& chunk : module) EXPECT_EQ(chunk->data.size(), 2u);
  EXPECT_EQ(parts[0].at("/dev1/single")->getLastChunkHeader()->name, "renamed");
  EXPECT_EQ(moduleSingle.getLastDataChunk().data.size(), 1u);
}

TEST_F(SaveDispatchTest, SplitByChunkGivesTheEditedNameAndColourOfTheLastChunkToEveryPart) {
  CoreNodeTree tree = threeChunkTree();
  auto const triple = std::dynamic_pointer_cast<QxData<CoreDouble>>(tree.at("/dev1/triple"));
  auto const header = triple->getLastChunkHeader();
  // Only the last chunk is edited; the other two get the name and the colour through the split.
  header->name = "mine";
  header->color = 9;
  header->status |= CHUNK_STATUS_NAME_EDITED | CHUNK_STATUS_COLOR_EDITED;
  // Shares the headers too, so a name written into a shared header instead of a copy would show up
  // here.
  QxData<CoreDouble> const module(*triple);
  auto const parts = detail::splitByChunk(tree);
  ASSERT_EQ(parts.size(), 3u);
  for (auto const& part : parts) {
    auto const h = part.at("/dev1/triple")->getLastChunkHeader();
    EXPECT_EQ(h->name, "mine");
    EXPECT_EQ(h->color, 9u);
  }
  // The module's chunks keep their samples and their own headers.
  for (auto const& chunk : module) {
    EXPECT_EQ(chunk->data.size(), 2u);
    // The last chunk is the one that was renamed, so it rightly bears the name and is left out.
    if (chunk != module.back()) {
      EXPECT_NE(chunk->header->name, "mine");
    }
  }
}

class SaveBackgroundTest : public TempDirTest {
 protected:
  // The saver's thread is joined before the folder goes: let go running, it
  // would end on its own, detached, and could still be ending (or writing)
  // while the folder is removed or the test program exits.
  void TearDown() override {
    saver->stop();
    TempDirTest::TearDown();
  }

  std::vector<std::string> entries(std::string const& relative = "") const { return entriesOf(path(relative)); }

  // Declared before the saver and so destroyed after it: a saver that is destroyed with requests
  // still queued reports them here.
  threading::ExceptionCarrier carrier{16};
  // Not running yet. Each test calls start itself, after queueing what it needs.
  std::shared_ptr<detail::SaveBackground> saver =
      detail::SaveBackground::makeShared("SaveBackgroundTest", carrier, std::string());

  FileFormatProperties continuous() const {
    FileFormatProperties p;
    p.format = 1;
    p.saveMode = 2;
    p.directory = dir();
    return p;
  }
};

TEST_F(SaveBackgroundTest, ContinuousCopiesOnlyNewChunksAndDropsTheOldestOfTooMany) {
  CoreNodeTree tree = threeChunkTree();
  saver->saveCopy(tree, "c", continuous(), "DAQ", DeviceType());
  // Unchanged: an empty request.
  for (int i = 1; i < 201; ++i) saver->saveCopy(tree, "c", continuous(), "DAQ", DeviceType());
  // One request with the three chunks and 200 empty ones. An empty request takes a place in the
  // queue like any other.
  EXPECT_EQ(saver->numPendingRequests(), 201u);
  LogCapture log;
  std::string const warning = "Saving cannot keep up with the volume of data. Dropping oldest save request";
  // The new request pushes the oldest out, so the count stays at 201 instead of rising to 202.
  EXPECT_EQ(saver->saveCopy(tree, "c", continuous(), "DAQ", DeviceType()), 201u);
  EXPECT_EQ(countMessages(log, warning), 1);
  // The dropped one was the oldest, the only one with data.
  saver->start();
  EXPECT_TRUE(waitUntil("all written", [&] { return saver->numPendingRequests() == 0; }));
  EXPECT_TRUE(fs::is_directory(dir()));
  // Empty requests create no directory and use no number, so the later save still gets
  // c_autosave_000.
  EXPECT_TRUE(entries().empty());
  // A later chunk is saved alone.
  auto triple = std::dynamic_pointer_cast<QxData<CoreDouble>>(tree.at("/dev1/triple"));
  QxDataChunk<CoreDouble> chunk;
  chunk.data = doubles(6, 2);
  chunk.header->createdTimestamp = 10;
  triple->pushBackChunk(chunk);
  saver->saveCopy(tree, "c", continuous(), "DAQ", DeviceType());
  EXPECT_TRUE(waitUntil("written", [&] { return saver->numPendingRequests() == 0; }));
  // Only the new chunk's two values are there. The first three chunks went with the dropped
  // request: they counted as taken once they were queued, and the next save does not bring them
  // back.
  EXPECT_EQ(python(R"(
import csv
with open('c_autosave_000/dev1_triple_00000.csv', newline='') as f:
    print([r[2] for r in list(csv.reader(f, delimiter=';', skipinitialspace=True))[1:]])
)"),
            "['9', '10.5']\n");
  EXPECT_EQ(countMessages(log, warning), 1);
}

// The bytes of every data file below `dir`, by path relative to it (CSV
// structure files, which hold the time of the save, left out).
std::map<std::string, std::string> dataFiles(fs::path const& dir) {
  std::map<std::string, std::string> files;
  for (fs::recursive_directory_iterator it(dir), end; it != end; ++it) {
    if (!fs::is_regular_file(it->status()) || it->path().filename() == "structure.xml") continue;
    std::ifstream in(it->path().string(), std::ios::binary);
    files[fs::relative(it->path(), dir).string()] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return files;
}

// A continuous save shares the chunks the module has moved on from: what the
// module does to its nodes afterwards (appending to its last chunk, starting
// the next) does not reach the files, and writing them (MAT splits by chunk)
// leaves the module's chunks as they were.
TEST_F(SaveBackgroundTest, ContinuousSaveWritesTheTreeAsItWasWhenQueued) {
  for (std::uint32_t const format : {0u, 1u}) {
    SCOPED_TRACE(format);
    CoreNodeTree tree = acquisitionTree();
    CoreNodeTree snapshot;
    for (auto const& [p, node] : tree) {
      auto copy = node->copyEmpty();
      // Copies all chunks before anything is appended; this is the state that the files have to
      // show.
      node->copyTo(copy, node->size());
      snapshot.insert(p, copy);
    }
    // Each call gets its own saver and directory but the same save name, so both write the same
    // relative paths. The saver is returned without being started, which keeps the request waiting
    // while the nodes change.
    auto const queue = [&](std::string const& name, CoreNodeTree const& data) {
      FileFormatProperties p = continuous();
      p.format = format;
      p.directory = path(name + std::to_string(format));
      auto other = detail::SaveBackground::makeShared("SaveBackgroundTest", carrier, std::string());
      other->saveCopy(data, "c", p, "DAQ", DeviceType());
      return other;
    };
    auto const shared = queue("shared", tree);
    auto demod = std::dynamic_pointer_cast<QxData<CoreDemodSample>>(tree.at("/dev1234/demods/0/sample"));
    // Kept to check at the end that the node still holds this very chunk with its four samples.
    auto const first = *demod->begin();
    std::vector<CoreDemodSample> more = demods(7, 2);
    // Changes the node while the first request is still queued: two samples more in the last
    // chunk, then a new chunk with two samples.
    demod->appendNodeData(more);
    demod->growBy(1);
    demod->appendNodeData(more);
    auto const reference = queue("reference", snapshot);
    for (auto const& one : {shared, reference}) {
      one->start();
      EXPECT_TRUE(waitUntil("written", [&] { return one->numPendingRequests() == 0; }));
      // Joins the thread, so the files are complete before they are read.
      one->stop();
    }
    auto const written = dataFiles(path("shared" + std::to_string(format)));
    // Keeps the comparison below from passing with two empty results.
    EXPECT_GE(written.size(), 2u);
    EXPECT_EQ(written, dataFiles(path("reference" + std::to_string(format))));
    EXPECT_EQ(*demod->begin(), first);
    EXPECT_EQ(first->data.size(), 4u);
    EXPECT_EQ(demod->size(), 3u);
  }
}

TEST_F(SaveBackgroundTest, FailedCopyQueuesNothingAndRemembersNothing) {
  CoreNodeTree tree = threeChunkTree();
  tree.insert("/dev1/z", std::make_shared<QxData<CoreDouble>>(true));  // after /dev1/triple: fails late
  FileFormatProperties complete = continuous();
  complete.saveMode = 0;
  // A complete save fails on a node without data. By then the triple node, which comes first in
  // the tree's order, has been dealt with, so its state has to be left as it was.
  EXPECT_ANY_THROW(saver->saveCopy(tree, "c", complete, "DAQ", DeviceType()));
  EXPECT_EQ(saver->numPendingRequests(), 0u);
  // The chunks of /dev1/triple were never saved: a continuous save takes them.
  saver->saveCopy(tree, "c", continuous(), "DAQ", DeviceType());
  saver->start();
  EXPECT_TRUE(waitUntil("written", [&] { return saver->numPendingRequests() == 0; }));
  EXPECT_TRUE(exists(path("c_autosave_000/dev1_triple_00000.csv")));
}

TEST_F(SaveBackgroundTest, OnlyDevicePathsAreWritten) {
  CoreNodeTree tree;
  // The first two paths qualify: dev in either case, then digits, then a node below. The others
  // lack the digits, the node below the device or the device itself.
  for (auto const* p : {"/DEV123/demods/0/sample", "/dev123/x", "/devA/x", "/dev123", "/module/x"}) {
    tree.insert(p, chunkedNode<CoreDouble>({doubles(0, 1)}));
  }
  FileFormatProperties p = continuous();
  p.saveMode = 0;
  saver->saveCopy(tree, "d", p, "DAQ", DeviceType());
  saver->start();
  EXPECT_TRUE(waitUntil("written", [&] { return saver->numPendingRequests() == 0; }));
  Names data;
  for (auto const& f : entries("d_000")) {
    std::string lower = f;
    // The parameter is an unsigned char because tolower is undefined for negative values, which a
    // plain char can have.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (f != "structure.xml") data.push_back(lower);
  }
  EXPECT_EQ(data, (Names{"dev123_demods_0_sample_00000.csv", "dev123_x_00000.csv"}));
}

TEST_F(SaveBackgroundTest, AStopWritesTheRequestsQueuedBeforeIt) {
  FileFormatProperties complete = continuous();
  complete.saveMode = 0;
  for (char const* name : {"a", "b", "c"}) saver->saveCopy(threeChunkTree(), name, complete, "DAQ", DeviceType());
  saver->start();
  // Called right after the start, when requests may still be waiting. It returns only once the
  // queue has been worked off and the thread has ended.
  saver->stop();
  EXPECT_EQ(saver->numPendingRequests(), 0u);
  EXPECT_EQ(entries(), (Names{"a_000", "b_000", "c_000"}));
  EXPECT_EQ(saver->failureCount(), 0u);
  EXPECT_EQ(carrier.popException(), nullptr);
}

TEST_F(SaveBackgroundTest, ARequestNeverWrittenIsReportedByName) {
  auto unstarted = detail::SaveBackground::makeShared("Unstarted", carrier, std::string());
  unstarted->saveCopy(threeChunkTree(), "never", continuous(), "DAQ", DeviceType());
  // Gives up the last pointer to a saver that was never started. Its destruction turns the waiting
  // request into an exception in the carrier, as no caller is left to throw to.
  unstarted.reset();
  auto const exception = carrier.popException();
  ASSERT_NE(exception, nullptr);
  try {
    // An exception pointer cannot be looked into directly; throwing it again gives access to its
    // type and text.
    std::rethrow_exception(exception);
  } catch (QXAPIException const& e) {
    EXPECT_STREQ(e.what(), "Save 'never' was dropped: the module stopped before it was written.");
  }
  EXPECT_TRUE(entries().empty());
}

}  // namespace
}  // namespace tolva::testing

/*
 * Saves small trees through HDF5Interface and reads the files back to check how chunks are spread
 * over groups and files. Each test builds its nodes with nodeOf, saves them into the temporary
 * directory of the fixture, and then compares three things: the returned group count, the names of
 * files and groups, and the stored values. The save has to be finished before a file is opened for
 * reading.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <boost/filesystem.hpp>

#include "files/files_fixture.h"
#include "hdf5_nodes.h"
#include "hdf5_read.h"
#include "support/log_capture.h"

namespace tolva::testing {
namespace {

using ::testing::ElementsAre;

class HDF5InterfaceTest : public TempDirTest {
 protected:
  // Opens the file by itself and releases it on return, so a test may call this while it holds its
  // own read-only handle.
  std::vector<std::string> topGroups(std::string const& file) const {
    h5::File const f = h5::File::openReadOnly(file);
    h5::Handle const root = h5::openGroup(f.id(), "/");
    return h5::memberNames(root.id(), "/");
  }
  std::vector<std::string> filesIn(std::string const& sub) const {
    std::vector<std::string> names;
    for (auto const& entry : boost::filesystem::directory_iterator(path(sub))) {
      names.push_back(entry.path().filename().string());
    }
    // A directory iterator gives no particular order, so the names are sorted before tests compare
    // them as a list.
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(HDF5InterfaceTest, ChunkGroupsFollowTheCreationTimestamps) {
  CoreNodeTree tree;
  // Three chunks share two distinct timestamps, hence two groups. Numbering starts at the offset
  // 5: timestamp 500 becomes 005 with the first chunk of /a alone, and 700 becomes 006 with the
  // second chunk of /a and the only one of /b.
  tree["/a"] = nodeOf<CoreDouble>({doubles(2, 0, 1.0), doubles(2, 0, 2.0)}, true, {500, 700});
  tree["/b"] = nodeOf<CoreDouble>({doubles(3, 0, 3.0)}, true, {700});
  EXPECT_EQ(saveTree(tree, dir(), "s", 0, "m", FileFormatProperties::SingleFile, 5), 2u);
  std::string const file = path("s_000/s_00000.h5");
  EXPECT_THAT(topGroups(file), ElementsAre("005", "006"));
  h5::File const f = h5::File::openReadOnly(file);
  EXPECT_THAT(h5::readVector<double>(f.id(), "/005/a/value"), ElementsAre(1.0, 2.0));
  EXPECT_FALSE(h5::exists(f.id(), "/005/b"));
  EXPECT_THAT(h5::readVector<double>(f.id(), "/006/a/value"), ElementsAre(2.0, 3.0));
  EXPECT_THAT(h5::readVector<double>(f.id(), "/006/b/value"), ElementsAre(3.0, 4.0, 5.0));
}

TEST_F(HDF5InterfaceTest, ChunksOfANodeThatShareACreationTimestampEachHaveAGroup) {
  // Chunks made in one tick share their timestamp, chunks made without one share 0: none of them is left out.
  CoreNodeTree tree;
  tree["/a"] = nodeOf<CoreDouble>(
      {doubles(1, 0, 1.0), doubles(1, 0, 2.0), doubles(1, 0, 3.0), doubles(1, 0, 4.0), doubles(1, 0, 5.0)}, true,
      {700, 700, 0, 0, 500});
  tree["/b"] = nodeOf<CoreDouble>({doubles(1, 0, 6.0)}, true, {700});
  EXPECT_EQ(saveTree(tree, dir(), "s"), 5u);
  h5::File const f = h5::File::openReadOnly(path("s_000/s_00000.h5"));
  EXPECT_THAT(topGroups(path("s_000/s_00000.h5")), ElementsAre("000", "001", "002", "003", "004"));
  // The expected order is 500, the first 700, the second 700, then the two chunks stamped 0, which
  // come last although 0 is the smallest number. /b has a single chunk at 700, so it joins the
  // first 700 group and is absent from the second.
  EXPECT_THAT(h5::readVector<double>(f.id(), "/000/a/value"), ElementsAre(5.0));
  EXPECT_THAT(h5::readVector<double>(f.id(), "/001/a/value"), ElementsAre(1.0));
  EXPECT_THAT(h5::readVector<double>(f.id(), "/001/b/value"), ElementsAre(6.0));
  EXPECT_THAT(h5::readVector<double>(f.id(), "/002/a/value"), ElementsAre(2.0));
  EXPECT_THAT(h5::readVector<double>(f.id(), "/003/a/value"), ElementsAre(3.0));
  EXPECT_THAT(h5::readVector<double>(f.id(), "/004/a/value"), ElementsAre(4.0));
  EXPECT_FALSE(h5::exists(f.id(), "/002/b"));
}

TEST_F(HDF5InterfaceTest, FilePerGroupNumbersFiles) {
  CoreNodeTree tree;
  tree["/a"] = nodeOf<CoreDouble>({doubles(1), doubles(1), doubles(1)}, true);
  EXPECT_EQ(saveTree(tree, dir(), "p", 0, "m", FileFormatProperties::FilePerGroup), 3u);
  EXPECT_THAT(filesIn("p_000"), ElementsAre("p_00000.h5", "p_00001.h5", "p_00002.h5"));
  for (auto const& name : filesIn("p_000")) EXPECT_THAT(topGroups(path("p_000/" + name)), ElementsAre("000"));

  // With one file per group the offset 3 moves the file numbers, giving 00003 to 00005, and the
  // group inside stays 000. In a single file the offset moves the group numbers instead.
  EXPECT_EQ(saveTree(tree, dir(), "q", 0, "m", FileFormatProperties::FilePerGroup, 3, true), 3u);
  EXPECT_THAT(filesIn("q_000"), ElementsAre("q_00003.h5", "q_00004.h5", "q_00005.h5"));
  EXPECT_THAT(topGroups(path("q_000/q_00003.h5")), ElementsAre("000"));
}

TEST_F(HDF5InterfaceTest, AFileLargerThanTheLimitMovesTheSaveOn) {
  boost::filesystem::create_directories(path("big_000"));
  {
    std::ofstream out(path("big_000/big_00000.h5"));
  }
  // Resizing gives the file its length without writing a billion bytes. The save has to leave this
  // file alone and start number 00001, where the groups begin at 000 again.
  boost::filesystem::resize_file(path("big_000/big_00000.h5"), 1000000001);
  CoreNodeTree tree;
  tree["/a"] = nodeOf<CoreDouble>({doubles(2)}, false);
  EXPECT_EQ(saveTree(tree, dir(), "big"), 1u);
  EXPECT_THAT(topGroups(path("big_000/big_00001.h5")), ElementsAre("000"));
}

TEST_F(HDF5InterfaceTest, NodesWithoutChunksArePassedOver) {
  CoreNodeTree tree;
  tree["/a"] = nodeOf<CoreDouble>({}, true);
  tree["/b"] = nodeOf<CoreDouble>({doubles(2)}, true);
  // A null entry in the tree must be skipped like a node without chunks, not dereferenced.
  tree["/c"] = nullptr;
  EXPECT_EQ(saveTree(tree, dir(), "s"), 1u);
  h5::File const f = h5::File::openReadOnly(path("s_000/s_00000.h5"));
  EXPECT_FALSE(h5::exists(f.id(), "/000/a"));
  EXPECT_THAT(h5::readVector<double>(f.id(), "/000/b/value"), ElementsAre(0.0, 1.0));

  CoreNodeTree none;
  none["/a"] = nodeOf<CoreDouble>({}, true);
  // With nothing to write the result is 0, and the sub-directory is still created but stays empty.
  // The second save uses the same name, so it also covers a directory that already exists.
  EXPECT_EQ(saveTree(none, dir(), "e"), 0u);
  EXPECT_EQ(saveTree(CoreNodeTree(), dir(), "e"), 0u);
  EXPECT_TRUE(boost::filesystem::is_directory(path("e_000")));
  EXPECT_TRUE(filesIn("e_000").empty());
}

TEST_F(HDF5InterfaceTest, StreamedChunksPastTheLastPassAreAppended) {
  CoreNodeTree tree;
  // The two chunks carry the stamps 1000 and 2000, but the node is not chunked, so they must not
  // be split into two groups: the samples 1, 2 and 3 end up in one dataset of group 000.
  tree["/a"] = nodeOf<CoreDouble>({doubles(2, 0, 1.0), doubles(1, 0, 3.0)}, false);
  EXPECT_EQ(saveTree(tree, dir(), "s"), 1u);
  h5::File const f = h5::File::openReadOnly(path("s_000/s_00000.h5"));
  EXPECT_THAT(h5::readVector<double>(f.id(), "/000/a/value"), ElementsAre(1.0, 2.0, 3.0));
}

TEST_F(HDF5InterfaceTest, BytesSavedCountsTheSubDirectory) {
  HDF5Interface hdf5(dir(), "n", 0, "m", DeviceType(), 0, false, FileFormatProperties::SingleFile);
  {
    // As long as n_000 does not exist, the size is 0 with exactly one logged message, and no
    // exception reaches the caller.
    LogCapture log;
    EXPECT_EQ(hdf5.getBytesSaved(), 0u);
    EXPECT_THAT(log.messages(), ElementsAre("Getting streaming folder size failed."));
  }
  boost::filesystem::create_directories(path("n_000/deeper"));
  writeFile(path("n_000/a"), std::string(10, 'a'));
  writeFile(path("n_000/deeper/b"), std::string(20, 'b'));
  // 10 bytes at the top plus 20 in the nested directory: the count goes through all levels.
  EXPECT_EQ(hdf5.getBytesSaved(), 30u);
}

}  // namespace
}  // namespace tolva::testing

/*
 * Saves node trees through MATInterfaceWrapper into a fresh folder per test and checks what
 * arrives on disk: file names, sizes, raw bytes and the variables libmatio reads back. A test
 * builds a CoreNodeTree, mostly from the helpers demod and doubles, saves it, then opens the file
 * with readVariable and walks down its structs with field. Tests that watch counters, byte figures
 * or a failing save hold a writer of their own, because that state lives in the writer from one
 * save to the next. Indices in node paths count from 0, while the steps given to field count from
 * 1.
 */
#include <cmath>
#include <cstdint>
#include <fstream>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors/exception.h"
#include "files/mat/mat_file.h"
#include "files/mat/mat_interface.h"
#include "files/mat/mat_reader.h"
#include "nodes/core_node_tree.h"
#include "nodes/samples/core_error.h"
#include "nodes/samples/core_samples.h"
#include "nodes/samples/core_scope_wave.h"
#include "support/log_capture.h"
#include "mat/matio_support.h"

namespace tolva {
namespace {

using namespace tolva::testing;

// The fields that vary with i let a test tell from one value which sample landed in an element:
// demod(5) has timestamp 1005, x 5.5, y -5 and dio 0x105.
CoreDemodSample demod(std::uint64_t i) {
  CoreDemodSample s;
  s.timestamp = 1000 + i;
  s.x = 0.5 + static_cast<double>(i);
  s.y = -static_cast<double>(i);
  s.frequency = 1e6;
  s.phase = 0.25;
  s.dio = static_cast<std::uint32_t>(0x100 + i);
  s.auxin0 = 1.0;
  s.auxin1 = 2.0;
  return s;
}

// Timestamps start at 1 and run on across chunks, so {{1.0}, {2.0, 3.0}} gets 1, 2 and 3. Mind the
// braces: {} makes a node without chunks, {{}} a node with one chunk that holds no samples, and
// the writer tests rely on the difference.
std::shared_ptr<QxData<CoreDouble>> doubles(std::vector<std::vector<double>> const& chunks, bool chunked = false) {
  std::vector<std::vector<CoreDouble>> samples;
  std::uint64_t ts = 1;
  for (auto const& values : chunks) {
    samples.emplace_back();
    for (double v : values) samples.back().emplace_back(ts++, v);
  }
  return makeNode(samples, chunked);
}

class MatWriterTest : public MatFolderTest {};

TEST_F(MatWriterTest, CountersNameTheFilesAndBytesAddUp) {
  CoreNodeTree tree;
  tree.insert("/dev1/value", doubles({{1.0, 2.0}}));
  // The directory counter is padded to three digits and the file counter to five. Starting at
  // 99999 takes the second save past that width, so its name grows to 100000 instead of being cut.
  MATInterfaceWrapper writer(dir_.string(), "B", 12, 99999);
  EXPECT_EQ(writer.save(tree), 1u);
  tree.insert("/dev1/more", doubles({{3.0}}));
  EXPECT_EQ(writer.save(tree), 1u);
  // files() sorts by character, which puts B_100000 before B_99999 although it was written later.
  EXPECT_EQ(files(), (std::vector<std::string>{"B_012/B_100000.mat", "B_012/B_99999.mat"}));

  auto const first = fs::file_size(dir_ / "B_012/B_99999.mat");
  auto const second = fs::file_size(dir_ / "B_012/B_100000.mat");
  // The second tree has one node more. With files of equal size, a total that counted one of them
  // twice would pass the next check too.
  EXPECT_NE(first, second);
  EXPECT_EQ(writer.bytesSaved(), first + second);

  std::string const bytes = readFile(dir_ / "B_012/B_99999.mat");
  EXPECT_EQ(bytes.substr(0, 38), "MATLAB 5.0 MAT-file, Created by duVURU");
  // A MAT 5 header is 128 bytes long. The 38 characters of text are padded with spaces up to byte
  // 124, which also covers the eight bytes the format sets aside for a subsystem offset.
  EXPECT_EQ(bytes.substr(38, 86), std::string(86, ' '));
  // Version 0x0100 and the endian mark, both in little-endian order, so the mark reads "IM" on
  // disk. The length 4 is needed because the bytes start with a zero, at which a plain C string
  // would end.
  EXPECT_EQ(bytes.substr(124, 4), std::string("\x00\x01\x49\x4d", 4));

  // The same directory counter changes nothing; a new one starts over, and
  // the figure the owner reads follows at the next save.
  writer.updateDirectoryCounter(12);
  EXPECT_EQ(writer.fileCounter(), 100001u);
  writer.updateDirectoryCounter(1234);
  EXPECT_EQ(writer.fileCounter(), 0u);
  EXPECT_EQ(writer.bytesWritten(), 0u);
  EXPECT_EQ(writer.bytesSaved(), first + second);
  writer.save(tree);
  // The total now holds the new directory's file alone, and a directory counter of four digits is
  // written out in full.
  EXPECT_EQ(writer.bytesSaved(), fs::file_size(dir_ / "B_1234/B_00000.mat"));
}

TEST_F(MatWriterTest, DemodRecordReadsBackThroughLibmatio) {
  QxDataChunk<CoreDemodSample> chunk;
  for (std::uint64_t i = 0; i < 6; ++i) chunk.push_back(demod(i));
  // Six samples fill a grid of 3 rows and 2 columns. The chunk holds them row by row, while a MAT
  // array is stored column by column, so the writer has to reorder them.
  chunk.header->gridRows = 3;
  chunk.header->gridCols = 2;
  chunk.header->name = "run &#65;";
  chunk.continuousTime.dataLoss = true;
  chunk.continuousTime.invalidTimestamp = true;
  chunk.continuousTime.minDelta = 7;
  auto node = std::make_shared<QxData<CoreDemodSample>>(true);
  node->pushBackChunk(chunk);
  CoreNodeTree tree;
  // The index 0 after demods selects the first element of that struct, so the fields are reached
  // below as demods.sample without an index.
  tree.insert("/dev1/demods/0/sample", node);

  LogCapture log;
  fs::path const file = saveOnce(tree);
  // One warning belongs to dataLoss and one to invalidTimestamp. The minDelta of 7 adds no message
  // of its own.
  EXPECT_EQ(log.messages(), (std::vector<std::string>{"Data loss detected. Check data loss indicators.",
                                                      "Timestamp delta detected. Timestamp data may be invalid."}));

  EXPECT_EQ(variableNames(file), std::vector<std::string>{"dev1"});
  VarPtr dev1 = readVariable(file, "dev1");
  ASSERT_TRUE(dev1);
  matvar_t* x = field(dev1.get(), "demods.sample.x");
  ASSERT_TRUE(x);
  EXPECT_EQ(x->class_type, MAT_C_DOUBLE);
  EXPECT_EQ(dims(x), (std::vector<std::size_t>{3, 2}));
  // Element (3, 2), column-major, is sample 2 * 2 + 1 of the row-major grid.
  EXPECT_EQ(valueAt<double>(x, 2 + 1 * 3), demod(5).x);
  // Stored element 1 is row 2, column 1, which is sample 1 * 2 + 0 = 2 of the row-major grid.
  // Without the reordering it would be sample 1.
  EXPECT_EQ(valueAt<double>(x, 1), demod(2).x);

  matvar_t* bits = field(dev1.get(), "demods.sample.bits");
  ASSERT_TRUE(bits);
  EXPECT_EQ(bits->class_type, MAT_C_UINT32);
  // Stored element 3 opens the second column, so it is sample 1. The dio member of the sample is
  // saved under the field name bits.
  EXPECT_EQ(valueAt<std::uint32_t>(bits, 3), demod(1).dio);
  matvar_t* stamps = field(dev1.get(), "demods.sample.timestamp");
  ASSERT_TRUE(stamps);
  EXPECT_EQ(stamps->class_type, MAT_C_UINT64);
  // The last element is the last sample in either order, so this checks the type and value of the
  // timestamps and not their arrangement.
  EXPECT_EQ(valueAt<std::uint64_t>(stamps, 5), 1005u);

  matvar_t* dataloss = field(dev1.get(), "demods.sample.time.dataloss");
  ASSERT_TRUE(dataloss);
  EXPECT_TRUE(dataloss->isLogical);
  EXPECT_EQ(valueAt<std::uint8_t>(dataloss), 1u);
  matvar_t* blockloss = field(dev1.get(), "demods.sample.time.blockloss");
  ASSERT_TRUE(blockloss);
  // blockLoss was left unset in the chunk. The field is written all the same, with the value 0.
  EXPECT_EQ(valueAt<std::uint8_t>(blockloss), 0u);
  matvar_t* mindelta = field(dev1.get(), "demods.sample.time.mindelta");
  ASSERT_TRUE(mindelta);
  EXPECT_EQ(valueAt<std::uint64_t>(mindelta), 7u);

  matvar_t* gridrows = field(dev1.get(), "demods.sample.header.gridrows");
  ASSERT_TRUE(gridrows);
  EXPECT_EQ(gridrows->class_type, MAT_C_UINT32);
  EXPECT_EQ(valueAt<std::uint32_t>(gridrows), 3u);
  matvar_t* name = field(dev1.get(), "demods.sample.header.name");
  ASSERT_TRUE(name);
  EXPECT_EQ(name->class_type, MAT_C_CHAR);
  // The name went in with nine characters. The character reference &#65; stands for the letter A,
  // so "run A" with five characters is stored.
  EXPECT_EQ(dims(name), (std::vector<std::size_t>{1, 5}));
  EXPECT_EQ(Mat_VarGetNumberOfFields(field(dev1.get(), "demods.sample.header")), 25);

  // Our own reader takes the file's elements back as well.
  std::ifstream in(file.string(), std::ios::binary);
  // Elements start right after the 128 header bytes. The file has one variable, so reading one
  // element must end exactly at the end of the file, which the tellg check below confirms.
  in.seekg(128);
  auto element = deserializeElement(in);
  ASSERT_TRUE(element);
  EXPECT_EQ(static_cast<std::uint64_t>(in.tellg()), fs::file_size(file));
  auto const* dev = dynamic_cast<MATStruct const*>(element.get());
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->fieldNames, std::vector<std::string>{"demods"});
}

// An index in a path picks an element of the struct named before it: a/0 and a/2 become a(1) and
// a(3) of a 1 x 3 struct array. A dot in a name becomes an underscore, since MATLAB uses the dot
// to separate fields.
TEST_F(MatWriterTest, PathsBecomeNestedStructs) {
  CoreNodeTree tree;
  tree.insert("/dev1/a/0/x", doubles({{1.0}}));
  tree.insert("/dev1/a/2/x", doubles({{3.0}}));
  tree.insert("/dev1/in10", doubles({{10.0}}));
  tree.insert("/dev1/in2", doubles({{2.0}}));
  tree.insert("/dev1/sig.in", doubles({{4.0}}));
  tree.insert("/dev1/x01", doubles({{5.0}}));
  tree.insert("/dev1/x1", doubles({{6.0}}));
  tree.insert("/dev1/b", doubles({{7.0}}));
  tree.insert("/dev1/b/c", doubles({{8.0}}));
  // This node has no chunk at all, unlike one with an empty chunk, and is saved as a 0 x 0 array
  // instead of a struct with a value field.
  tree.insert("/dev1/b/w", doubles({}));
  tree.insert("/dev2/none", std::make_shared<QxNodeNone>(false));
  fs::path const file = saveOnce(tree);

  EXPECT_EQ(variableNames(file), (std::vector<std::string>{"dev1", "dev2"}));
  VarPtr dev1 = readVariable(file, "dev1");
  ASSERT_TRUE(dev1);
  std::vector<std::string> names;
  char* const* fieldNames = Mat_VarGetStructFieldnames(dev1.get());
  for (unsigned i = 0; i < Mat_VarGetNumberOfFields(dev1.get()); ++i) names.emplace_back(fieldNames[i]);
  // Fields come in natural order, where digits compare as numbers: in2 stands before in10. The
  // names x01 and x1 have the same number but remain two fields.
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "in2", "in10", "sig_in", "x01", "x1"}));

  matvar_t* a = field(dev1.get(), "a");
  ASSERT_TRUE(a);
  EXPECT_EQ(dims(a), (std::vector<std::size_t>{1, 3}));
  // Node data is itself a struct whose samples sit in its value field, so the helper adds that
  // step. It gives -1.0 for a missing or differently typed array, a number that no node in this
  // tree holds.
  auto valueOf = [&](std::string const& path) {
    matvar_t* v = field(dev1.get(), path + ".value");
    return v != nullptr && v->class_type == MAT_C_DOUBLE ? valueAt<double>(v) : -1.0;
  };
  EXPECT_EQ(valueOf("a(1).x"), 1.0);
  // No path reaches a(2), but the elements of a struct array share their fields, so x exists there
  // and is an empty array.
  EXPECT_EQ(dims(field(dev1.get(), "a(2).x")), (std::vector<std::size_t>{0, 0}));
  EXPECT_EQ(valueOf("a(3).x"), 3.0);
  EXPECT_EQ(valueOf("in2"), 2.0);
  EXPECT_EQ(valueOf("in10"), 10.0);
  EXPECT_EQ(valueOf("sig_in"), 4.0);
  EXPECT_EQ(valueOf("x01"), 5.0);
  EXPECT_EQ(valueOf("x1"), 6.0);
  // A node whose path begins others keeps its data beside them.
  EXPECT_EQ(valueOf("b.value"), 7.0);
  EXPECT_EQ(valueOf("b.c"), 8.0);
  EXPECT_EQ(dims(field(dev1.get(), "b.w")), (std::vector<std::size_t>{0, 0}));
  VarPtr dev2 = readVariable(file, "dev2");
  ASSERT_TRUE(dev2);
  EXPECT_EQ(dims(field(dev2.get(), "none")), (std::vector<std::size_t>{0, 0}));
}

TEST_F(MatWriterTest, UnsetElementsOfStructArraysKeepTheirBytes) {
  // Elements of struct arrays that no path reaches, at the top level and
  // further down: size and fingerprint of the file the writer made when each
  // struct held an empty array of its own for them.
  CoreNodeTree tree;
  // The timestamp is fixed at 7 because the fingerprint covers the whole file, and anything that
  // differed between runs would change it.
  auto value = [](double v) { return std::make_shared<QxData<CoreDouble>>(true, CoreDouble(7, v)); };
  tree.insert("/s/1/v", value(1.5));
  tree.insert("/dev1/a/0/x", value(2.5));
  tree.insert("/dev1/a/2/y", value(3.5));
  tree.insert("/dev1/b/1/c/0/z", value(4.5));
  tree.insert("/dev1/b/0/w", value(5.5));
  // Together with c/0 this makes c a 1 x 4 array inside b(2), in which c(2) and c(3) are reached
  // by no path.
  tree.insert("/dev1/b/1/c/3/z", value(6.5));
  fs::path const file = saveOnce(tree);
  std::string const bytes = readFile(file);
  EXPECT_EQ(bytes.size(), 14304u);
  // The hash also notices changes that libmatio would read back as the same values, such as other
  // padding or another order of elements. The value must be renewed when the written format is
  // changed on purpose.
  EXPECT_EQ(fingerprint(bytes), 0x2692df637be548f4u);
  VarPtr dev1 = readVariable(file, "dev1");
  ASSERT_TRUE(dev1);
  EXPECT_EQ(dims(field(dev1.get(), "a(2).x")), (std::vector<std::size_t>{0, 0}));
  EXPECT_EQ(dims(field(dev1.get(), "b(2).c(2).z")), (std::vector<std::size_t>{0, 0}));
  EXPECT_EQ(valueAt<double>(field(dev1.get(), "b(2).c(4).z.value")), 6.5);
}

// Different paths can lead to one place in the file. The save must then throw and name both paths,
// because writing on would lose the data of one node.
TEST_F(MatWriterTest, PathsSharingAnElementAreRefusedByName) {
  struct Case {
    std::string first;
    std::string second;
    std::string what;
  };
  // In the first two cases the data of /dev1/a needs the field value, which an index at the end of
  // a path or a step called value claims as well. In the others the paths become equal once dots
  // turn to underscores, index 0 counts as no index and empty steps are dropped.
  for (auto const& c : std::vector<Case>{{"/dev1/a", "/dev1/a/3", "MAT field \"value\""},
                                         {"/dev1/a", "/dev1/a/value/x", "MAT field \"value\""},
                                         {"/dev1/a.b", "/dev1/a_b", "MAT element"},
                                         {"/dev1/0/a", "/dev1/a", "MAT element"},
                                         {"/dev1//a", "/dev1/a", "MAT element"}}) {
    CoreNodeTree tree;
    tree.insert(c.first, doubles({{1.0}}));
    tree.insert(c.second, doubles({{2.0}}));
    MATInterfaceWrapper writer(dir_.string(), "t", 0, 0);
    try {
      writer.save(tree);
      ADD_FAILURE() << c.second;
    } catch (Exception const& e) {
      EXPECT_EQ(std::string(e.what()),
                "Node paths '" + c.first + "' and '" + c.second + "' both map to the same " + c.what + ".");
    }
    EXPECT_EQ(writer.fileCounter(), 0u);
    // files() lists regular files and no folders, so a folder made before the refusal would not
    // show up here.
    EXPECT_TRUE(files().empty());
  }
}

TEST_F(MatWriterTest, NodeLayouts) {
  CoreNodeTree tree;
  // A chunked node becomes a cell array with one cell per chunk. The empty chunk in the middle
  // keeps its cell, so later chunks do not change position.
  tree.insert("/d/chunked3", doubles({{1.0}, {}, {2.0, 3.0}}, true));
  // With a single empty chunk the result is a 0 x 0 cell array, not a 1 x 1 one with an empty
  // cell.
  tree.insert("/d/chunkedempty", doubles({{}}, true));
  tree.insert("/d/nochunk", doubles({}, false));
  // The chunk has no samples, so the last value 4.5 with its timestamp 99 is saved in their place.
  // The header is then not taken from the chunk: systemtime reads back as 0 and not 123.
  auto last = doubles({{}}, false);
  last->setLastValue(CoreDouble(99, 4.5));
  last->back()->header->systemTime = 123;
  tree.insert("/d/lastvalue", last);
  // Without chunking, the samples of both chunks are joined into one row of 2 + 3 = 5 values. The
  // center set on the last chunk's header is the one saved.
  auto merged = doubles({{1.0, 2.0}, {3.0, 4.0, 5.0}}, false);
  merged->begin()->get()->continuousTime.blockLoss = true;
  merged->back()->header->center = 42.0;
  tree.insert("/d/merged", merged);
  tree.insert("/d/demodempty", makeNode<CoreDemodSample>({{}}, false));
  fs::path const file = saveOnce(tree);

  VarPtr d = readVariable(file, "d");
  ASSERT_TRUE(d);
  matvar_t* cells = field(d.get(), "chunked3");
  ASSERT_TRUE(cells);
  EXPECT_EQ(cells->class_type, MAT_C_CELL);
  EXPECT_EQ(dims(cells), (std::vector<std::size_t>{1, 3}));
  // Mat_VarGetCell counts from 0, so this is the second chunk, the empty one.
  EXPECT_EQ(dims(field(Mat_VarGetCell(cells, 1), "value")), (std::vector<std::size_t>{0, 0}));
  EXPECT_EQ(values<double>(field(Mat_VarGetCell(cells, 2), "value")), (std::vector<double>{2.0, 3.0}));

  matvar_t* empty = field(d.get(), "chunkedempty");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->class_type, MAT_C_CELL);
  EXPECT_EQ(dims(empty), (std::vector<std::size_t>{0, 0}));
  EXPECT_EQ(dims(field(d.get(), "nochunk")), (std::vector<std::size_t>{0, 0}));

  EXPECT_EQ(values<double>(field(d.get(), "lastvalue.value")), std::vector<double>{4.5});
  EXPECT_EQ(values<std::uint64_t>(field(d.get(), "lastvalue.timestamp")), std::vector<std::uint64_t>{99});
  EXPECT_EQ(values<std::uint64_t>(field(d.get(), "lastvalue.header.systemtime")), std::vector<std::uint64_t>{0});

  matvar_t* all = field(d.get(), "merged.value");
  ASSERT_TRUE(all);
  EXPECT_EQ(dims(all), (std::vector<std::size_t>{1, 5}));
  EXPECT_EQ(values<double>(all), (std::vector<double>{1, 2, 3, 4, 5}));
  EXPECT_EQ(values<double>(field(d.get(), "merged.header.center")), std::vector<double>{42.0});

  // Sample streams never fall back to a last value.
  EXPECT_EQ(dims(field(d.get(), "demodempty.x")), (std::vector<std::size_t>{0, 0}));
  EXPECT_EQ(valueAt<std::uint8_t>(field(d.get(), "demodempty.time.dataloss")), 0u);
}

// The data loss flag is set on the first chunk alone and minDelta on the last alone. Both must
// reach the joined time struct, so taking it from a single chunk would lose one of them.
TEST_F(MatWriterTest, UnchunkedChunksMergeTheirLossFlags) {
  auto node = makeNode<CoreDemodSample>({{demod(0)}, {demod(1), demod(2)}}, false);
  node->begin()->get()->continuousTime.dataLoss = true;
  node->back()->continuousTime.minDelta = 9;
  CoreNodeTree tree;
  tree.insert("/d/s", node);
  LogCapture log;
  VarPtr d = readVariable(saveOnce(tree), "d");
  ASSERT_TRUE(d);
  EXPECT_EQ(values<double>(field(d.get(), "s.x")), (std::vector<double>{demod(0).x, demod(1).x, demod(2).x}));
  EXPECT_EQ(valueAt<std::uint8_t>(field(d.get(), "s.time.dataloss")), 1u);
  EXPECT_EQ(valueAt<std::uint64_t>(field(d.get(), "s.time.mindelta")), 9u);
  EXPECT_EQ(log.messages(), std::vector<std::string>{"Data loss detected. Check data loss indicators."});
}

TEST_F(MatWriterTest, FailedSaveOverAFileKeepsItAndTheCounters) {
  fs::create_directories(dir_ / "B_000");
  { std::ofstream(dir_.string() + "/B_000/B_00000.mat") << "old bytes"; }
  CoreScopeWave wave;
  // The writer throws on a wave with this sample format. The tree also holds a node that can be
  // saved, so the failure must not leave a file with just a part of the data.
  wave.sampleformat = 3;
  CoreNodeTree tree;
  tree.insert("/dev1/a", doubles({{1.0}}));
  tree.insert("/dev1/scopes/0/wave", makeNode<CoreScopeWave>({{wave}}));
  MATInterfaceWrapper writer(dir_.string(), "B", 0, 0);
  EXPECT_THROW(writer.save(tree), Exception);
  EXPECT_EQ(readFile(dir_ / "B_000/B_00000.mat"), "old bytes");
  // A leftover temporary file would be listed here too, so the failed save must clean up after
  // itself.
  EXPECT_EQ(files(), std::vector<std::string>{"B_000/B_00000.mat"});
  EXPECT_EQ(writer.fileCounter(), 0u);
  EXPECT_EQ(writer.bytesSaved(), 0u);

  // The next good save replaces the file whole.
  tree.erase("/dev1/scopes/0/wave");
  writer.save(tree);
  EXPECT_EQ(files(), std::vector<std::string>{"B_000/B_00000.mat"});
  // The total is the size of the new file. The nine old bytes it replaced are not counted.
  EXPECT_EQ(writer.bytesSaved(), fs::file_size(dir_ / "B_000/B_00000.mat"));
  EXPECT_EQ(variableNames(dir_ / "B_000/B_00000.mat"), std::vector<std::string>{"dev1"});
}

TEST_F(MatWriterTest, LongNamesUpToTheFileSystemLimit) {
  CoreNodeTree tree;
  tree.insert("/dev1/x", doubles({{1.0}}));
  // The longest base name whose file name (base, "_00000.mat") still fits.
  std::string const longest(245, 'n');
  // 245 characters plus the ten of "_00000.mat" make 255, the usual limit for one name. A
  // temporary name made by appending to the final one would already be too long here.
  MATInterfaceWrapper fits(dir_.string(), longest, 0, 0);
  fits.save(tree);
  EXPECT_EQ(files(), std::vector<std::string>{longest + "_000/" + longest + "_00000.mat"});

  // The folder name has 250 + 4 = 254 characters and still fits, while the file name has 260. The
  // error therefore concerns the file, and its message gives the full target path.
  std::string const tooLong(250, 'n');
  MATInterfaceWrapper refused(dir_.string(), tooLong, 0, 0);
  try {
    refused.save(tree);
    ADD_FAILURE() << "no exception";
  } catch (Exception const& e) {
    std::string const target = (dir_ / (tooLong + "_000") / (tooLong + "_00000.mat")).string();
    EXPECT_EQ(std::string(e.what()), "Failed to write file '" + target + "': File name too long.");
  }
  EXPECT_EQ(refused.fileCounter(), 0u);
  EXPECT_EQ(files().size(), 1u);
}

// Both threads share one writer and read the same tree. Taking a file number, writing and counting
// on must act as one step: if two saves got the same number, one file would replace the other and
// fewer than ten would remain.
TEST_F(MatWriterTest, TwoThreadsOnOneWriterLoseNoFile) {
  CoreNodeTree tree;
  tree.insert("/dev1/x", doubles({{1.0, 2.0, 3.0}}));
  MATInterfaceWrapper writer(dir_.string(), "s", 0, 0);
  auto work = [&] {
    for (int i = 0; i < 5; ++i) writer.save(tree);
  };
  std::thread first(work);
  std::thread second(work);
  first.join();
  second.join();
  auto const names = files();
  ASSERT_EQ(names.size(), 10u);
  EXPECT_EQ(names.front(), "s_000/s_00000.mat");
  EXPECT_EQ(names.back(), "s_000/s_00009.mat");
  // All files come from the same tree and have the same size, so an update of the total lost
  // between the threads would show.
  EXPECT_EQ(writer.bytesSaved(), 10 * fs::file_size(dir_ / names.front()));
}

TEST_F(MatWriterTest, HostilePathsAndValues) {
  struct Refused {
    std::string path;
    std::string message;
  };
  std::string deep;
  // One level more than the 200 that the writer accepts.
  for (int i = 0; i < 201; ++i) deep += "/a";
  // The first index has twenty nines and exceeds 18446744073709551615, the largest 64-bit number.
  // The second counts from 0, so it would need 1000001 elements, one more than allowed.
  for (auto const& c : std::vector<Refused>{
           {"/dev1/a/99999999999999999999/x", "holds an index beyond 64 bits"},
           {"/dev1/a/1000000/x", "holds the index 1000000; a MAT struct array is written with at most 1000000"},
           {deep, "is nested more than 200 levels deep"},
       }) {
    CoreNodeTree tree;
    tree.insert(c.path, doubles({{1.0}}));
    MATInterfaceWrapper writer(dir_.string(), "t", 0, 0);
    try {
      writer.save(tree);
      ADD_FAILURE() << c.path;
    } catch (Exception const& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
  EXPECT_TRUE(files().empty());

  // Odd characters, a path without any name and non-finite numbers are saved as they are.
  double const inf = std::numeric_limits<double>::infinity();
  CoreNodeTree tree;
  // A path without any name is saved as a top-level variable called value. Its samples are in that
  // struct's own value field, hence value.value at the end of the test.
  tree.insert("/", doubles({{1.0}}));
  tree.insert("/dev1/a b/c-d/\xc3\xa9", doubles({{std::nan(""), inf, -inf, -0.0}}));
  tree.insert("/dev1/null", nullptr);
  fs::path const file = saveOnce(tree);
  EXPECT_EQ(variableNames(file), (std::vector<std::string>{"dev1", "value"}));
  VarPtr dev1 = readVariable(file, "dev1");
  ASSERT_TRUE(dev1);
  // The null node leaves no field behind, so the one field is "a b".
  EXPECT_EQ(Mat_VarGetNumberOfFields(dev1.get()), 1);
  matvar_t* odd = field(dev1.get(), "a b.c-d.\xc3\xa9.value");
  ASSERT_TRUE(odd);
  auto const v = values<double>(odd);
  ASSERT_EQ(v.size(), 4u);
  // NaN does not compare equal even to itself, so it needs isnan.
  EXPECT_TRUE(std::isnan(v[0]));
  EXPECT_EQ(v[1], inf);
  EXPECT_EQ(v[2], -inf);
  VarPtr value = readVariable(file, "value");
  ASSERT_TRUE(value);
  EXPECT_EQ(values<double>(field(value.get(), "value")), std::vector<double>{1.0});
}

TEST_F(MatWriterTest, NodesWithoutMATFormAreEmptyWithAWarning) {
  CoreError error;
  error.path = "/dev1/x";
  CoreNodeTree tree;
  tree.insert("/dev1/errors", makeNode<CoreError>({{error}}));
  // The index 3 makes three lower elements of more that no path reaches. They are filled without a
  // warning, so exactly two messages are expected below.
  tree.insert("/dev1/more/3/errors", makeNode<CoreError>({{error}}));
  // Many other paths around them: each message names its own node's path.
  for (int i = 0; i < 100; ++i) tree.insert("/dev1/ok" + std::to_string(i), doubles({{1.0}}));
  LogCapture log;
  VarPtr dev1 = readVariable(saveOnce(tree), "dev1");
  ASSERT_TRUE(dev1);
  EXPECT_EQ(dims(field(dev1.get(), "errors")), (std::vector<std::size_t>{0, 0}));
  EXPECT_EQ(log.messages(),
            (std::vector<std::string>{"The data of node /dev1/errors has no MAT form; it is saved as an empty array.",
                                      "The data of node /dev1/more/3/errors has no MAT form; it is saved as an "
                                      "empty array."}));
}

TEST_F(MatWriterTest, EmptyTreeIsOneEmptyArray) {
  fs::path const file = saveOnce(CoreNodeTree{});
  std::string const bytes = readFile(file);
  // Header, then a 0 x 0 uint8 array without name.
  ASSERT_EQ(bytes.size(), 128u + 8 + 16 + 16 + 8 + 8);
  VarPtr var;
  MatPtr mat(Mat_Open(file.string().c_str(), MAT_ACC_RDONLY));
  ASSERT_TRUE(mat);
  // The array has no name to ask for, so the next variable is read instead of going through
  // readVariable.
  var.reset(Mat_VarReadNext(mat.get()));
  ASSERT_TRUE(var);
  EXPECT_EQ(var->class_type, MAT_C_UINT8);
  EXPECT_EQ(dims(var.get()), (std::vector<std::size_t>{0, 0}));
}

}  // namespace
}  // namespace tolva

/*
 * Saves small node trees into a temporary folder and reads the HDF5 file back with the h5 helpers
 * to check what it holds. Saves under one name and number land in the same file, so several tests
 * save twice and look at what the second save added, replaced or left alone. The flag given to
 * nodeOf decides which: false makes a streamed node whose datasets grow, true a chunked node whose
 * dataset keeps its length. Tests that need the writer's own state hold an HDF5Interface or drive
 * an HDF5FileCreator directly; the others leave a whole save to saveTree.
 */
#include <cmath>
#include <complex>
#include <limits>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors/exception.h"
#include "files/files_fixture.h"
#include "files/hdf5/hdf5_compounds.h"
#include "files/hdf5/hdf5_file_creator.h"
#include "hdf5_nodes.h"
#include "hdf5_read.h"
#include "nodes/samples/core_error.h"
#include "nodes/samples/core_pwa_wave.h"
#include "nodes/samples/core_result_waves.h"

namespace tolva::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;

class HDF5WriterTest : public TempDirTest {
 protected:
  // Pads the number to five digits for values below 100: 7 gives "00007" and 12 gives "00012". The
  // folder suffix is fixed at "_000", so this finds files of run 0 only.
  std::string file(std::string const& name = "save", std::uint64_t number = 0) const {
    return path(name + "_000/" + name + "_" + (number < 10 ? "0000" : "000") + std::to_string(number) + ".h5");
  }
};

TEST_F(HDF5WriterTest, SecondSaveKeepsTheRootAttributesOfTheFirst) {
  CoreNodeTree tree;
  tree["/dev1/x"] = nodeOf<CoreDouble>({doubles(3)}, false);
  HDF5Interface first(dir(), "save", 0, "sweeper", DeviceType("RHVLI", ""), 0, false, FileFormatProperties::SingleFile);
  first.save(tree);
  HDF5Interface second(dir(), "save", 0, "other", DeviceType("RHVLI", ""), 0, false, FileFormatProperties::SingleFile);
  // Set by hand because two saves within one test may well get the same date, and an overwritten
  // attribute would then look like a kept one. The different module name, "other", serves the same
  // end.
  second.fileCreator->fileAttributes["file creation date"] = "later";
  second.save(tree);

  h5::File const f = h5::File::openReadOnly(file());
  h5::Handle const root = h5::openGroup(f.id(), "/");
  EXPECT_EQ(h5::readStringAttribute(root.id(), "file creation date", "/"),
            first.fileCreator->fileAttributes["file creation date"]);
  EXPECT_EQ(h5::readStringAttribute(root.id(), "module", "/"), "sweeper");
  // 3 values from each save make 6. This shows that the second save did reach the same file,
  // without which the attribute checks above would prove nothing.
  EXPECT_EQ(shapeOf(f.id(), "/000/dev1/x/value"), (std::vector<hsize_t>{6}));
}

TEST_F(HDF5WriterTest, OneRowDatasetIsRewrittenInPlaceOnlyAtItsLength) {
  CoreNodeTree tree;
  tree["/dev1/x"] = nodeOf<CoreDouble>({doubles(3)}, true);
  EXPECT_EQ(saveTree(tree, dir(), "save"), 1u);
  auto second = nodeOf<CoreDouble>({doubles(3, 0, 10.0)}, true);
  // A different name in the second header makes a rewritten header visible; the read below still
  // has to find "chunk0".
  second->back()->header->name = "second";
  tree["/dev1/x"] = second;
  EXPECT_EQ(saveTree(tree, dir(), "save"), 1u);
  {
    h5::File const f = h5::File::openReadOnly(file());
    EXPECT_THAT(h5::readVector<double>(f.id(), "/000/dev1/x/value"), ElementsAre(10.0, 11.0, 12.0));
    // The chunk header of the group is written once.
    h5::Handle const dataset = h5::openDataset(f.id(), "/000/dev1/x/chunkheader");
    // The record is read raw, in the writer's own compound type, and then unpacked by the writer's
    // own helper, so the test needs no second description of the layout.
    h5::Handle const type = detail::createChunkHeaderCompund();
    unsigned char record[detail::kChunkHeaderRecordSize] = {};
    h5::readAll(dataset.id(), "chunkheader", type.id(), record);
    ChunkHeader header;
    ContinuousTime continuity;
    detail::readChunkHeaderRecord(record, header, continuity);
    EXPECT_EQ(header.name, "chunk0");
    h5::Handle const space = h5::checked(H5Dget_space(dataset.id()), H5Sclose, "space", "chunkheader");
    // Reading variable-length members makes the library allocate memory that the record points to.
    // It has to be freed through the same type and dataspace, and only after the record has been
    // unpacked.
    H5Dvlen_reclaim(type.id(), space.id(), H5P_DEFAULT, record);
  }

  // Five values do not fit the dataset of three that the earlier saves left. The save has to fail
  // with an error that names the dataset, instead of resizing it or writing a part.
  tree["/dev1/x"] = nodeOf<CoreDouble>({doubles(5, 0, 20.0)}, true);
  HDF5Interface hdf5(dir(), "save", 0, "sweeper", DeviceType("RHVLI", ""), 0, false, FileFormatProperties::SingleFile);
  ::testing::internal::CaptureStderr();
  try {
    hdf5.save(tree);
    ADD_FAILURE() << "a dataset of 3 values took 5";
  } catch (Exception const& e) {
    EXPECT_THAT(e.what(), HasSubstr("'/000/dev1/x/value'"));
  }
  // By default the HDF5 library prints its error stack to stderr when a call fails. An empty
  // capture shows that the failure is reported through the exception alone.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // The interface is still alive here, so the file must have been closed by the failed save itself
  // and not by a destructor.
  EXPECT_FALSE(hdf5.fileCreator->hasOpenFile());
  h5::File const f = h5::File::openReadOnly(file());
  // The values of the second save are all still there, so the refused save changed none of them.
  EXPECT_THAT(h5::readVector<double>(f.id(), "/000/dev1/x/value"), ElementsAre(10.0, 11.0, 12.0));
}

TEST_F(HDF5WriterTest, GrowingDatasetsAreChunkedByTheirFirstWriteAndConvertAppends) {
  struct Case {
    std::size_t first;
    hsize_t chunk;
  };
  // The first write sets the chunk length, but never below 100: 0, 50 and 100 values give 100,
  // while 101 gives 101. The cases sit on both sides of that limit.
  for (Case c : {Case{0, 100}, Case{50, 100}, Case{100, 100}, Case{101, 101}, Case{100000, 100000}}) {
    // The size goes into the file name, so each case starts with a file of its own and its first
    // write really is the one that creates the dataset.
    HDF5FileCreator creator(dir(), "grow", 0, "grow" + std::to_string(c.first), 0, "m", DeviceType());
    boost::filesystem::create_directories(path("grow_000"));
    creator.openHDF5File();
    creator.streamingMode = true;
    creator.writeDataToFile<float>("/000/n", {{"v", std::vector<float>(c.first, 1.5f)}}, 1);
    // Appends ints to a dataset created as float. The dataset keeps its type and the values are
    // converted, so 7 and -8 read back as 7.0f and -8.0f behind the first block.
    creator.writeDataToFile<int>("/000/n", {{"v", {7, -8}}}, 1);
    h5::Handle const dataset = h5::openDataset(creator.file->id(), "/000/n/v");
    EXPECT_EQ(h5::chunkDims(dataset.id(), "v"), (std::vector<hsize_t>{c.chunk})) << c.first;
    std::vector<float> const values = h5::readVector<float>(creator.file->id(), "/000/n/v");
    // The two appended values come straight after the first write, also when that was empty: for 0
    // the dataset holds 2 values, for 101 it holds 103.
    ASSERT_EQ(values.size(), c.first + 2);
    EXPECT_EQ(values[c.first], 7.0f);
    EXPECT_EQ(values[c.first + 1], -8.0f);
    creator.closeHDF5File();
  }
}

TEST_F(HDF5WriterTest, EmptyChunkWritesTheLatestSampleOnceWithoutHeaderOrAttributes) {
  // One chunk without samples. The node still knows a last value, set on the next line, and that
  // is what the save falls back on.
  auto node = nodeOf<CoreDemodSample>({{}}, true);
  node->setLastValue(demod(42, 4.0));
  auto value = nodeOf<CoreDouble>({{}}, true);
  value->setLastValue(CoreDouble(9, 2.5));
  CoreNodeTree tree;
  tree["/dev1/demod"] = node;
  tree["/dev1/value"] = value;
  saveTree(tree, dir(), "save");
  // A newer last value for the second save. The file already has a row for this node, so neither
  // 3.5 nor timestamp 10 may show up in the checks below.
  value->setLastValue(CoreDouble(10, 3.5));
  saveTree(tree, dir(), "save");

  h5::File const f = h5::File::openReadOnly(file());
  // The full listing is compared, so a "chunkheader" dataset would fail the match here.
  EXPECT_THAT(listing(f.id(), "/000/dev1/demod"),
              ElementsAre("auxin0:f64", "auxin1:f64", "dio:u64", "frequency:f64", "phase:f64", "timestamp:u64",
                          "trigger:u64", "x:f64", "y:f64"));
  EXPECT_THAT(h5::readVector<unsigned long>(f.id(), "/000/dev1/demod/timestamp"), ElementsAre(42u));
  h5::Handle const group = h5::openGroup(f.id(), "/000/dev1/demod");
  EXPECT_FALSE(h5::hasAttribute(group.id(), "nodetype"));
  EXPECT_THAT(h5::readVector<double>(f.id(), "/000/dev1/value/value"), ElementsAre(2.5));
  EXPECT_THAT(h5::readVector<unsigned long>(f.id(), "/000/dev1/value/timestamp"), ElementsAre(9u));
}

// Every node type stores its fields; the types that name no "nodetype" get none.
TEST_F(HDF5WriterTest, EveryNodeTypeStoresItsFields) {
  CorePwaWave pwa;
  pwa.timestamp = 5;
  pwa.bins.resize(3);
  CoreSpectrumWave spectrum(CoreSpectrumWave::SPECTRUM_DEMOD, 2);
  CoreAdvisorWave advisor(CoreAdvisorWave::ADVISOR_FREQUENCY_RESPONSE, 2, 0);
  CoreTreeChange change;
  change.name = "/dev1/new";
  CoreVectorData text;
  {
    CoreVectorData bytes(std::vector<std::uint8_t>{'a', 'b', 0, 'c'});
    text = bytes;
    // The constructor took the vector as plain bytes; changing the element type makes the writer
    // treat it as zero-terminated text. The string ends at the zero byte, so a, b, 0, c is read
    // back as "ab".
    text.elementType = QXVET_ASCIIZ;
  }
  CoreVectorData floats(std::vector<float>(1024, 0.5f));

  CoreNodeTree tree;
  tree["/d/auxin"] = nodeOf<CoreAuxInSample>({{CoreAuxInSample()}}, true);
  tree["/d/dio"] = nodeOf<CoreDioSample>({{CoreDioSample()}}, true);
  tree["/d/complex"] = nodeOf<CoreComplex>({{CoreComplex(1, {1.0, -2.0})}}, true);
  tree["/d/pwa"] = nodeOf<CorePwaWave>({{pwa}}, true);
  tree["/d/text"] = nodeOf<std::string>({{"x", "y"}}, true);
  tree["/d/uint"] = nodeOf<unsigned long>({{1ul, 2ul}}, true);
  tree["/d/change"] = nodeOf<CoreTreeChange>({{change}}, true);
  tree["/d/reply"] = nodeOf<CoreAsyncReply>({{CoreAsyncReply()}}, true);
  tree["/d/spectrum"] = nodeOf<CoreSpectrumWave>({{spectrum}}, true);
  tree["/d/advisor"] = nodeOf<CoreAdvisorWave>({{advisor}}, true);
  tree["/d/counter"] = nodeOf<CoreCounterSample>({{CoreCounterSample()}}, true);
  tree["/d/trigger"] = nodeOf<CoreTriggerSample>({{CoreTriggerSample()}}, true);
  tree["/d/asciiz"] = nodeOf<CoreVectorData>({{text}}, true);
  tree["/d/floats"] = nodeOf<CoreVectorData>({{floats}}, true);
  tree["/d/impedance"] = nodeOf<CoreImpedanceSample>({std::vector<CoreImpedanceSample>(500)}, true);
  tree["/d/error"] = nodeOf<CoreError>({{CoreError()}}, true);
  // A node without data. Like the error node above it, it must leave nothing in the file, not even
  // an empty group.
  tree["/d/none"] = std::make_shared<QxNodeNone>(true);
  EXPECT_EQ(saveTree(tree, dir(), "save"), 1u);

  h5::File const f = h5::File::openReadOnly(file());
  // Lists the datasets of a node without the chunk header, so that the expectations below name
  // only the fields of the sample type itself.
  auto fields = [&](std::string const& node) {
    auto all = listing(f.id(), "/000/d/" + node);
    std::erase(all, "chunkheader:compound200");
    return all;
  };
  EXPECT_THAT(fields("auxin"), ElementsAre("ch0:f64", "ch1:f64", "timestamp:u64"));
  EXPECT_THAT(fields("dio"), ElementsAre("bits:u32", "timestamp:u64"));
  EXPECT_THAT(fields("complex"), ElementsAre("timestamp:u64", "value:c128"));
  EXPECT_THAT(fields("pwa"),
              ElementsAre("binphase:f64", "commensurable:u8", "countbin:u32", "frequency:f64", "harmonic:u32",
                          "inputselect:u32", "mode:u8", "oscelect:u32", "overflow:u8", "samplecount:u64",
                          "timestamp:u64", "type:u8", "x:f64", "y:f64"));
  // Plain strings and integers carry no timestamp of their own, so these nodes have a value
  // dataset and nothing beside it.
  EXPECT_THAT(fields("text"), ElementsAre("value:str"));
  EXPECT_THAT(fields("uint"), ElementsAre("value:u64"));
  EXPECT_THAT(fields("change"), ElementsAre("action:u32", "name:str", "timestamp:u64"));
  EXPECT_THAT(fields("reply"), ElementsAre("command:u32", "resultcode:u32", "sampletimestamp:u64", "tag:u32",
                                           "timestamp:u64"));
  EXPECT_THAT(fields("spectrum"),
              ElementsAre("aliasingreject:f64", "bandwidth:f64", "center:f64", "filter:f64", "flags:u8", "grid:f64",
                          "nenbw:f64", "overlap:f64", "r:f64", "rate:f64", "resolution:f64", "samplecount:u64",
                          "sampleformat:u8", "spectrummode:u8", "timestamp:u64", "window:u8", "x:f64", "y:f64"));
  EXPECT_THAT(fields("advisor"), ElementsAre("flags:u8", "grid:f64", "samplecount:u64", "sampleformat:u8",
                                             "timestamp:u64", "x:f64", "y:f64"));
  EXPECT_THAT(fields("counter"), ElementsAre("counter:i32", "timestamp:u64", "trigger:u32"));
  EXPECT_THAT(fields("trigger"), ElementsAre("awgtrigger:u32", "dio:u32", "missedtrigger:u32", "sampletick:u64",
                                             "sequenceindex:u32", "timestamp:u64", "trigger:u32"));
  EXPECT_THAT(h5::readStrings(f.id(), "/000/d/asciiz/vector"), ElementsAre("ab"));
  EXPECT_EQ(typeName(f.id(), "/000/d/floats/vector"), "f32");
  // The elements of the vector become the rows: one sample of 1024 floats gives a dataset of
  // length 1024, not one of length 1.
  EXPECT_EQ(shapeOf(f.id(), "/000/d/floats/vector"), (std::vector<hsize_t>{1024}));
  EXPECT_EQ(fields("impedance").size(), 11u);
  EXPECT_EQ(shapeOf(f.id(), "/000/d/impedance/realz"), (std::vector<hsize_t>{500}));
  EXPECT_THAT(h5::readVector<std::complex<double>>(f.id(), "/000/d/complex/value"),
              ElementsAre(std::complex<double>(1.0, -2.0)));
  EXPECT_FALSE(h5::exists(f.id(), "/000/d/error"));
  EXPECT_FALSE(h5::exists(f.id(), "/000/d/none"));
  // One type of each kind: the pwa group names its node type in an attribute, the dio group has
  // none.
  h5::Handle const pwaGroup = h5::openGroup(f.id(), "/000/d/pwa");
  EXPECT_EQ(h5::readStringAttribute(pwaGroup.id(), "nodetype", "pwa"), "qxPwaWave");
  h5::Handle const dioGroup = h5::openGroup(f.id(), "/000/d/dio");
  EXPECT_FALSE(h5::hasAttribute(dioGroup.id(), "nodetype"));
}

TEST_F(HDF5WriterTest, NonFiniteValuesAreStoredAsTheyAre) {
  double const inf = std::numeric_limits<double>::infinity();
  CoreNodeTree tree;
  tree["/dev1/x"] = nodeOf<CoreDouble>({{CoreDouble(1, std::nan("")), CoreDouble(2, inf), CoreDouble(3, -inf)}}, true);
  saveTree(tree, dir(), "save");
  h5::File const f = h5::File::openReadOnly(file());
  auto const values = h5::readVector<double>(f.id(), "/000/dev1/x/value");
  ASSERT_EQ(values.size(), 3u);
  // NaN is unequal to itself, so it needs isnan where the infinities can be compared directly.
  EXPECT_TRUE(std::isnan(values[0]));
  EXPECT_EQ(values[1], inf);
  EXPECT_EQ(values[2], -inf);
}

TEST_F(HDF5WriterTest, TwoSavesInTwoThreadsWriteTwoWholeFiles) {
  // Each thread saves under its own name and so into its own folder and file; what the two share
  // is the HDF5 library and its global state. Every round is a separate save, which gives the
  // threads many chances to interleave.
  auto work = [this](std::string name, double offset) {
    for (int i = 0; i < 20; ++i) {
      CoreNodeTree tree;
      // Neighbouring saves share a timestamp: round 0 writes 0 and 1, round 1 writes 1 and 2. The
      // writer does not merge them, so 20 rounds of 2 samples must give 40 rows.
      tree["/dev1/demods/0/sample"] = nodeOf<CoreDemodSample>({{demod(i, offset), demod(i + 1, offset)}}, false);
      tree["/dev1/x"] = nodeOf<CoreDouble>({doubles(100, 100 * i, offset)}, false);
      saveTree(tree, dir(), name);
    }
  };
  std::thread a(work, "left", 1.0);
  std::thread b(work, "right", 2.0);
  a.join();
  b.join();
  for (auto [name, offset] : {std::pair{"left", 1.0}, std::pair{"right", 2.0}}) {
    h5::File const f = h5::File::openReadOnly(file(name));
    auto const values = h5::readVector<double>(f.id(), "/000/dev1/x/value");
    // 20 rounds of 100 values. Each round counts up from the offset again, so the last value is
    // offset + 99, and a value from the other thread would be off by one.
    ASSERT_EQ(values.size(), 2000u) << name;
    EXPECT_EQ(values[1999], offset + 99.0);
    EXPECT_EQ(h5::readVector<double>(f.id(), "/000/dev1/demods/0/sample/x").size(), 40u);
  }
}

}  // namespace
}  // namespace tolva::testing

// Sample columns drawn from the chunks while the file is written: the same
// bytes as when they were copied out first, read back whole by libmatio.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors/exception.h"
#include "files/mat/mat_file.h"
#include "files/mat/mat_interface.h"
#include "mat/matio_support.h"
#include "mat/stream_tree.h"

namespace tolva {
namespace {

using namespace tolva::testing;

class MatColumnsTest : public MatFolderTest {};

TEST_F(MatColumnsTest, StreamRecordsKeepTheirBytes) {
  // Size and fingerprint of the file the writer made of this tree when it
  // copied every column out before writing.
  std::string const bytes = readFile(saveOnce(streamTree()));
  EXPECT_EQ(bytes.size(), 1022216u);
  EXPECT_EQ(fingerprint(bytes), 0x8400251a0cb031beu);
}

TEST_F(MatColumnsTest, ColumnsReadBackAcrossChunksAndBlocks) {
  fs::path const file = saveOnce(streamTree());
  VarPtr dev1 = readVariable(file, "dev1");
  ASSERT_TRUE(dev1);

  // The three chunks one after the other; 8192 doubles make one write block.
  auto const expected = demodSamples(0, 12010);
  matvar_t* x = field(dev1.get(), "demods.sample.x");
  matvar_t* stamps = field(dev1.get(), "demods.sample.timestamp");
  matvar_t* bits = field(dev1.get(), "demods.sample.bits");
  ASSERT_TRUE(x && stamps && bits);
  EXPECT_EQ(dims(x), (std::vector<std::size_t>{1, 12010}));
  auto const xs = values<double>(x);
  auto const ts = values<std::uint64_t>(stamps);
  auto const dio = values<std::uint32_t>(bits);
  ASSERT_EQ(xs.size(), expected.size());
  ASSERT_EQ(ts.size(), expected.size());
  ASSERT_EQ(dio.size(), expected.size());
  for (std::size_t i = 0; i < expected.size(); ++i) {
    ASSERT_TRUE(sameBits(xs[i], expected[i].x)) << i;
    ASSERT_EQ(ts[i], expected[i].timestamp) << i;
    ASSERT_EQ(dio[i], expected[i].dio) << i;
  }
  EXPECT_EQ(valueAt<std::uint64_t>(field(dev1.get(), "demods.sample.header.createdtimestamp")), 77u);
  EXPECT_EQ(valueAt<std::uint8_t>(field(dev1.get(), "demods.sample.time.dataloss")), 1u);
  EXPECT_EQ(valueAt<std::uint8_t>(field(dev1.get(), "demods.sample.time.ratechange")), 1u);
  EXPECT_EQ(valueAt<std::uint64_t>(field(dev1.get(), "demods.sample.time.trigger")), 5u);

  // Row-major grid samples in the file's column-major order.
  matvar_t* grid = field(dev1.get(), "grid.value");
  ASSERT_TRUE(grid);
  EXPECT_EQ(dims(grid), (std::vector<std::size_t>{3, 4}));
  auto const cells = values<double>(grid);
  ASSERT_EQ(cells.size(), 12u);
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 4; ++c) EXPECT_TRUE(sameBits(cells[c * 3 + r], edgeValue(r * 4 + c))) << r << c;
  }

  // All zero (negative zeros too): one byte per value in the file, doubles again for the reader.
  auto const zeros = values<double>(field(dev1.get(), "zeros.value"));
  EXPECT_EQ(zeros, std::vector<double>(20000, 0.0));

  matvar_t* complex = field(dev1.get(), "complex.value");
  ASSERT_TRUE(complex);
  ASSERT_TRUE(complex->isComplex);
  auto const* parts = static_cast<mat_complex_split_t const*>(complex->data);
  for (std::size_t i = 0; i < 10; ++i) {
    EXPECT_TRUE(sameBits(static_cast<double const*>(parts->Re)[i], edgeValue(i))) << i;
    EXPECT_TRUE(sameBits(static_cast<double const*>(parts->Im)[i], -edgeValue(i + 3))) << i;
  }

  auto const ch0 = values<double>(field(dev1.get(), "aux.ch0"));
  ASSERT_EQ(ch0.size(), 9000u);
  for (std::size_t i = 0; i < ch0.size(); ++i) ASSERT_TRUE(sameBits(ch0[i], edgeValue(i))) << i;

  std::vector<std::uint64_t> plain;
  for (std::uint64_t i = 0; i < 10; ++i) plain.push_back(~std::uint64_t{0} - i);
  plain.push_back(1);
  plain.push_back(2);
  EXPECT_EQ(values<std::uint64_t>(field(dev1.get(), "plain")), plain);
  EXPECT_EQ(values<std::int32_t>(field(dev1.get(), "counter.counter")),
            (std::vector<std::int32_t>{0, -1, -2, -3, -4, -5, -6}));
  EXPECT_EQ(valueAt<double>(field(dev1.get(), "last.value")), 4.25);
}

TEST_F(MatColumnsTest, ChunkThatLostSamplesBeforeTheWriteIsRefused) {
  auto node = makeNode<CoreDemodSample>({demodSamples(0, 1000), demodSamples(1000, 2000)});
  CoreNodeTree tree;
  tree.insert("/dev1/sample", node);
  MATInterface const converted(tree);
  node->back()->data.resize(10);
  fs::path const file = dir_ / "lost.mat";
  try {
    writeMATFile(file, *converted.element);
    ADD_FAILURE() << "written from a chunk of 10 samples counted as 2000";
  } catch (Exception const& e) {
    EXPECT_THAT(e.what(), ::testing::HasSubstr("A chunk of 2000 samples holds 10"));
  }
  EXPECT_TRUE(files().empty());

  // Samples added after the conversion are not part of the file.
  node->back()->data = demodSamples(1000, 2100);
  writeMATFile(file, *converted.element);
  VarPtr dev1 = readVariable(file, "dev1");
  ASSERT_TRUE(dev1);
  auto const stamps = values<std::uint64_t>(field(dev1.get(), "sample.timestamp"));
  ASSERT_EQ(stamps.size(), 3000u);
  EXPECT_EQ(stamps.back(), demodSamples(2999, 1)[0].timestamp);
}

}  // namespace
}  // namespace tolva

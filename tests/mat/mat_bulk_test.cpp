// A file larger than every buffer the writer passes it through: long sample
// columns in chunks of uneven length, thousands of one-sample records, text,
// complex and empty columns and deep paths. Its bytes are pinned, and libmatio
// reads back what was saved.
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "files/mat/mat_interface.h"
#include "mat/matio_support.h"
#include "mat/stream_tree.h"
#include "nodes/samples/core_samples.h"

namespace tolva {
namespace {

using namespace tolva::testing;

// Spread over 50 groups of 60 values by i % 50 and i / 50.
constexpr std::size_t kScalars = 3000;
constexpr std::size_t kDeepLevels = 120;
// Chunk lengths of the long demodulator record: block and buffer edges fall inside chunks.
std::vector<std::size_t> const kDemodChunks = {40000, 1, 59999, 3, 8191};

// Text number i is i % 23 copies of one letter, with three more bytes for multiples of 5. So 0
// gives those three bytes alone, 3 gives "ddd" and 23 gives an empty text. The byte 0xFF does not
// occur in valid UTF-8, so a writer that converts or checks the text would change it.
std::string textOf(std::size_t i) {
  std::string text(i % 23, static_cast<char>('a' + i % 26));
  if (i % 5 == 0) text += "\xC3\xA9\xFF";  // bytes above 0x7F keep their value
  return text;
}

// Gives "/l0/l1" and so on down to "/l119", a path without a final slash.
std::string deepPrefix() {
  std::string prefix;
  for (std::size_t level = 0; level < kDeepLevels; ++level) prefix += "/l" + std::to_string(level);
  return prefix;
}

// Must give the same tree on every run, because the size and fingerprint of the saved file are
// pinned. Changing a count, a value or a path here means new pinned numbers.
CoreNodeTree bulkTree() {
  CoreNodeTree tree = streamTree();

  std::vector<std::vector<CoreDemodSample>> chunks;
  std::size_t first = 0;
  for (std::size_t count : kDemodChunks) {
    // The samples run on across chunks, which start at 0, 40000, 40001, 100000 and 100003. Joined,
    // they equal one run of 108194 samples, which is what the reading test compares with.
    chunks.push_back(demodSamples(first, count));
    first += count;
  }
  tree.insert("/bulk/demods/3/sample", makeNode<CoreDemodSample>(chunks));

  std::vector<CoreComplex> complex;
  std::vector<CoreInteger> integers;
  for (std::size_t i = 0; i < 50000; ++i) {
    // The imaginary part is shifted by 11 against the real one, so that parts swapped or written
    // twice can be noticed.
    complex.emplace_back(i, std::complex<double>(edgeValue(i), edgeValue(i + 11)));
    // The product is cast to a signed type before the subtraction, which would wrap in
    // std::size_t. The values run from -100000000 to 137562081 and so cover both signs.
    if (i < 30000) integers.emplace_back(i, static_cast<std::int64_t>(i * 7919) - 100000000);
  }
  tree.insert("/bulk/complex", makeNode<CoreComplex>({complex}));
  tree.insert("/bulk/integer", makeNode<CoreInteger>({integers}));

  for (std::size_t i = 0; i < kScalars; ++i) {
    // For example, i = 777 becomes /bulk/settings/27/value15.
    tree.insert("/bulk/settings/" + std::to_string(i % 50) + "/value" + std::to_string(i / 50),
                makeNode<CoreDouble>({doubleSamples(i, 1)}));
  }
  for (std::size_t i = 0; i < 40; ++i) {
    tree.insert("/bulk/texts/t" + std::to_string(i), makeNode<CoreString>({{CoreString(i, textOf(i))}}));
    tree.insert("/bulk/plaintexts/t" + std::to_string(i), makeNode<std::string>({{textOf(i + 1), textOf(i + 2)}}));
  }

  // Empty columns: one empty chunk, a chunked node of one empty chunk, a node without chunks.
  tree.insert("/bulk/empty/demod", makeNode<CoreDemodSample>({{}}));
  tree.insert("/bulk/empty/chunked", makeNode<CoreDemodSample>({{}}, true));
  tree.insert("/bulk/empty/none", makeNode<CoreDouble>({}));

  std::string const prefix = deepPrefix();
  for (std::size_t leaf = 0; leaf < 20; ++leaf) {
    tree.insert("/deep" + std::to_string(leaf) + prefix + "/x", makeNode<CoreDouble>({doubleSamples(leaf, 2)}));
  }
  return tree;
}

class MatBulkTest : public MatFolderTest {};

TEST_F(MatBulkTest, LargeFileKeepsItsBytes) {
  // Size and fingerprint of the file the writer made of this tree through a
  // file stream, before it wrote through a buffer of its own.
  std::string const bytes = readFile(saveOnce(bulkTree()));
  EXPECT_EQ(bytes.size(), 15336048u);
  // The fingerprint finds changes that leave the length as it is, such as two values swapped.
  EXPECT_EQ(fingerprint(bytes), 0xafa8d40b0e56d50au);
}

TEST_F(MatBulkTest, LargeFileReadsBack) {
  fs::path const file = saveOnce(bulkTree());
  // The first part of a node's path names the variable in the file, so one variable holds all
  // nodes under /bulk.
  VarPtr bulk = readVariable(file, "bulk");
  ASSERT_TRUE(bulk);

  std::size_t total = 0;
  for (std::size_t count : kDemodChunks) total += count;
  auto const expected = demodSamples(0, total);
  // Numbered path parts become array elements counted from 1, so demods/3 is read as demods(4).
  auto const xs = values<double>(field(bulk.get(), "demods(4).sample.x"));
  auto const ys = values<double>(field(bulk.get(), "demods(4).sample.y"));
  auto const ts = values<std::uint64_t>(field(bulk.get(), "demods(4).sample.timestamp"));
  auto const dio = values<std::uint32_t>(field(bulk.get(), "demods(4).sample.bits"));
  auto const aux1 = values<double>(field(bulk.get(), "demods(4).sample.auxin1"));
  // The lengths are asserted first, because the loop below indexes all five columns up to total.
  ASSERT_EQ(xs.size(), total);
  ASSERT_EQ(ys.size(), total);
  ASSERT_EQ(ts.size(), total);
  ASSERT_EQ(dio.size(), total);
  ASSERT_EQ(aux1.size(), total);
  for (std::size_t i = 0; i < total; ++i) {
    // Doubles are compared by their bits: == would reject a NaN that was kept correctly and accept
    // 0.0 in place of -0.0.
    ASSERT_TRUE(sameBits(xs[i], expected[i].x)) << i;
    ASSERT_TRUE(sameBits(ys[i], expected[i].y)) << i;
    ASSERT_EQ(ts[i], expected[i].timestamp) << i;
    ASSERT_EQ(dio[i], expected[i].dio) << i;
    ASSERT_EQ(aux1[i], expected[i].auxin1) << i;
  }

  matvar_t* complex = field(bulk.get(), "complex.value");
  ASSERT_TRUE(complex);
  ASSERT_TRUE(complex->isComplex);
  ASSERT_EQ(dims(complex), (std::vector<std::size_t>{1, 50000}));
  // For a complex variable libmatio's data points to a pair of separate arrays, not to interleaved
  // numbers. The cast is valid only because isComplex was asserted above.
  auto const* parts = static_cast<mat_complex_split_t const*>(complex->data);
  for (std::size_t i = 0; i < 50000; ++i) {
    ASSERT_TRUE(sameBits(static_cast<double const*>(parts->Re)[i], edgeValue(i))) << i;
    ASSERT_TRUE(sameBits(static_cast<double const*>(parts->Im)[i], edgeValue(i + 11))) << i;
  }
  auto const integers = values<std::int64_t>(field(bulk.get(), "integer.value"));
  ASSERT_EQ(integers.size(), 30000u);
  for (std::size_t i = 0; i < integers.size(); ++i) {
    ASSERT_EQ(integers[i], static_cast<std::int64_t>(i * 7919) - 100000000) << i;
  }

  // The first two, one from the middle and the last. The last, 2999, is settings(50).value59, the
  // end of both the groups and the values.
  for (std::size_t i : {std::size_t{0}, std::size_t{1}, std::size_t{777}, kScalars - 1}) {
    std::string const path =
        "settings(" + std::to_string(i % 50 + 1) + ").value" + std::to_string(i / 50) + ".value";
    EXPECT_TRUE(sameBits(valueAt<double>(field(bulk.get(), path)), edgeValue(i))) << path;
  }

  // Covers the three extra bytes alone (0), letters with them (5), letters alone (3, 21 and 39)
  // and the longest run of 22 letters (22).
  for (std::size_t i : {0, 3, 5, 21, 22, 39}) {
    std::string const text = textOf(i);
    matvar_t* bytes = field(bulk.get(), "texts.t" + std::to_string(i) + ".value");
    // Texts are stored as cells of bytes. The class is checked before a cell is taken, as the data
    // of another class does not hold cells.
    ASSERT_TRUE(bytes && bytes->class_type == MAT_C_CELL) << i;
    matvar_t* cell = Mat_VarGetCell(bytes, 0);
    ASSERT_TRUE(cell);
    auto const read = values<std::uint8_t>(cell);
    EXPECT_EQ(std::string(read.begin(), read.end()), text) << i;
    matvar_t* plain = field(bulk.get(), "plaintexts.t" + std::to_string(i));
    ASSERT_TRUE(plain && plain->class_type == MAT_C_CELL) << i;
    // The second of the two texts of the node, which was made from i + 2.
    matvar_t* second = Mat_VarGetCell(plain, 1);
    ASSERT_TRUE(second);
    auto const plainRead = values<std::uint8_t>(second);
    EXPECT_EQ(std::string(plainRead.begin(), plainRead.end()), textOf(i + 2)) << i;
  }

  EXPECT_EQ(dims(field(bulk.get(), "empty.none")), (std::vector<std::size_t>{0, 0}));
  EXPECT_EQ(dims(field(bulk.get(), "empty.chunked")), (std::vector<std::size_t>{0, 0}));
  // The unchunked node keeps its fields, each of them empty, whereas the chunked one above is
  // empty as a whole.
  EXPECT_EQ(dims(field(bulk.get(), "empty.demod.x")), (std::vector<std::size_t>{0, 0}));

  VarPtr deep = readVariable(file, "deep19");
  ASSERT_TRUE(deep);
  std::string path;
  // The same levels as in deepPrefix(), joined by dots as field names: "l0.l1." and so on.
  for (std::size_t level = 0; level < kDeepLevels; ++level) path += "l" + std::to_string(level) + ".";
  auto const leaf = values<double>(field(deep.get(), path + "x.value"));
  ASSERT_EQ(leaf.size(), 2u);
  // The two samples of leaf 19 start at number 19, so the second one is edgeValue(20).
  EXPECT_TRUE(sameBits(leaf[1], edgeValue(20)));
}

}  // namespace
}  // namespace tolva

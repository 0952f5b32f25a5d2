/*
 * Saves nodes through MATInterfaceWrapper and reads the files back with matio, checking the class,
 * shape, field names and values of each record. Most tests build a node with makeNode, pass it to
 * saveNode and look up fields by path under the returned "dev" variable. The fixture's counter
 * gives successive saves in a test different file numbers. The last test needs no file: it
 * converts a chunk with MATInterface and inspects the element tree directly.
 */
#include <complex>
#include <cstdint>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors/exception.h"
#include "files/mat/mat_interface.h"
#include "nodes/core_node_tree.h"
#include "nodes/samples/core_pwa_wave.h"
#include "nodes/samples/core_result_waves.h"
#include "nodes/samples/core_samples.h"
#include "nodes/samples/core_scope_wave.h"
#include "nodes/samples/core_sweeper_wave.h"
#include "nodes/vector/core_vector_data.h"
#include "support/log_capture.h"
#include "mat/matio_support.h"

namespace tolva {
namespace {

using namespace tolva::testing;

// Saves one node as /dev/n and reads the variable "dev" back; the record is its field "n".
class MatRecordTest : public MatFolderTest {
 protected:
  // The writer and the path must use the same number, so counter_ advances while the path is
  // built, after the save. Appending it to "r_0000" gives a five-digit number for counters 0 to 9.
  // The returned variable is null when reading fails, hence the ASSERT_TRUE after the calls.
  VarPtr saveNode(std::shared_ptr<QxNode> const& node) {
    CoreNodeTree tree;
    tree.insert("/dev/n", node);
    MATInterfaceWrapper writer(dir_.string(), "r", 0, counter_);
    writer.save(tree);
    return readVariable(dir_ / "r_000" / ("r_0000" + std::to_string(counter_++) + ".mat"), "dev");
  }

  int counter_ = 0;
};

// Fills the int16, int32 and float buffers alike, so a test can switch formats without other
// changes. count is what the wave claims per channel and held is what each buffer really contains;
// they are separate so that a wave can disagree with its own header.
CoreScopeWave scopeWave(std::uint8_t format, std::uint32_t channels, std::uint32_t count, std::size_t held) {
  CoreScopeWave wave;
  wave.sampleformat = format;
  wave.enabledchannels = channels;
  wave.samplecount = count;
  wave.channelscaling = {0.5f, 1.0f, 1.0f, 1.0f};
  for (std::size_t i = 0; i < held; ++i) {
    wave.int16Data.push_back(static_cast<std::int16_t>(i));
    wave.int32Data.push_back(static_cast<std::int32_t>(i));
    wave.floatData.push_back(0.5f * static_cast<float>(i));
  }
  return wave;
}

TEST_F(MatRecordTest, ScopeWaveShapes) {
  // One wave header with the matrix shape and matio class expected for it; the wave has two
  // channels and 2000 values in each buffer.
  struct Case {
    std::uint8_t format;
    std::uint8_t flags;
    std::uint64_t totalsamples;
    std::vector<std::size_t> dims;
    matio_classes type;
  };
  for (auto const& c : std::vector<Case>{
           {0, 0, 0, {1000, 2}, MAT_C_INT16},      // channel after channel: one column per channel
           {4, 0, 0, {2, 1000}, MAT_C_INT16},      // interleaved: one column per instant
           {1, 0, 0, {1000, 2}, MAT_C_INT32},
           {2, 0, 0, {1000, 2}, MAT_C_DOUBLE},
           {0, 8, 1000, {1000, 2}, MAT_C_INT16},   // complete: total samples count
       }) {
    // With flag 8 set, samplecount is a misleading 7, so the expected 1000 rows can come from
    // totalsamples alone.
    CoreScopeWave wave = scopeWave(c.format, 2, c.flags != 0 ? 7 : 1000, 2000);
    wave.flags = c.flags;
    wave.totalsamples = c.totalsamples;
    VarPtr dev = saveNode(makeNode<CoreScopeWave>({{wave}}));
    ASSERT_TRUE(dev);
    matvar_t* samples = field(dev.get(), "n.wave");
    // Braces turn the uint8_t into an int; streamed directly it would print as a character.
    ASSERT_TRUE(samples) << int{c.format};
    EXPECT_EQ(samples->class_type, c.type) << int{c.format};
    EXPECT_EQ(dims(samples), c.dims) << int{c.format};
    if (c.type == MAT_C_DOUBLE) {
      // Index 1999 is the last value of the second column, and 0.5 * 1999 = 999.5 converts exactly
      // from float to double.
      EXPECT_EQ(valueAt<double>(samples, 1999), 999.5);
    }
    EXPECT_EQ(Mat_VarGetNumberOfFields(field(dev.get(), "n")), 20);
    EXPECT_EQ(valueAt<std::uint8_t>(field(dev.get(), "n.sampleformat")), c.format);
    EXPECT_EQ(valueAt<float>(field(dev.get(), "n.channelscaling")), 0.5f);
  }
}

TEST_F(MatRecordTest, ScopeWaveSampleFormatsAndShortWaves) {
  // Neither 3 nor 7 is a supported format, so the timestamped save must throw, while the
  // untimestamped save of the same wave succeeds.
  for (std::uint8_t format : {3, 7}) {
    CoreNodeTree tree;
    tree.insert("/dev/n", makeNode<CoreScopeWave>({{scopeWave(format, 1, 4, 4)}}));
    MATInterfaceWrapper writer(dir_.string(), "r", 0, 0);
    try {
      writer.save(tree);
      ADD_FAILURE() << int{format};
    } catch (Exception const& e) {
      EXPECT_EQ(std::string(e.what()), "Not supported scope sample format " + std::to_string(format));
    }
    // Untimestamped nodes keep the older record, whatever the format.
    VarPtr dev = saveNode(makeNode<CoreScopeWave>({{scopeWave(format, 1, 4, 4)}}, false, false));
    ASSERT_TRUE(dev);
    EXPECT_EQ(Mat_VarGetNumberOfFields(field(dev.get(), "n")), 5);
    // The int16 buffer is what the 5-field record stores, even for these formats.
    EXPECT_EQ(values<std::int16_t>(field(dev.get(), "n.wave")), (std::vector<std::int16_t>{0, 1, 2, 3}));
  }

  // Samples that do not fill the matrix are kept as one row.
  LogCapture log;
  // Two channels of 1000 need 2000 values but 1500 are held, so no 1000 x 2 matrix can be formed.
  VarPtr dev = saveNode(makeNode<CoreScopeWave>({{scopeWave(0, 2, 1000, 1500)}}));
  ASSERT_TRUE(dev);
  EXPECT_EQ(dims(field(dev.get(), "n.wave")), (std::vector<std::size_t>{1, 1500}));
  EXPECT_EQ(log.messages(), std::vector<std::string>{
                                "Scope wave of 1500 samples does not fill 1000 x 2; it is saved as 1 x 1500."});

  // An empty chunk is a 1 x 0 struct with every field name.
  dev = saveNode(makeNode<CoreScopeWave>({{}}));
  ASSERT_TRUE(dev);
  EXPECT_EQ(dims(field(dev.get(), "n")), (std::vector<std::size_t>{1, 0}));
  EXPECT_EQ(Mat_VarGetNumberOfFields(field(dev.get(), "n")), 20);
}

// The element type is set apart from the bytes, so a payload's length need not be a multiple of
// the element size and the type can even be an unknown number.
CoreVectorData vectorOf(QXVectorElementType_enum type, std::vector<std::uint8_t> const& bytes) {
  CoreVectorData vector(bytes);
  vector.elementType = type;
  return vector;
}

template <class T>
std::vector<std::uint8_t> bytesOf(std::vector<T> const& values) {
  std::vector<std::uint8_t> bytes(values.size() * sizeof(T));
  std::memcpy(bytes.data(), values.data(), bytes.size());
  return bytes;
}

TEST_F(MatRecordTest, VectorPayloads) {
  // Four bytes form one uint32 and the fifth is a remainder, which must be dropped without losing
  // the whole element.
  std::vector<std::uint8_t> five = bytesOf(std::vector<std::uint32_t>{0xdeadbeef});
  five.push_back(0x7f);
  // The zero in the middle checks that the text length comes from the payload and not from the
  // first terminator.
  std::vector<std::uint8_t> const text{'a', 'b', 'c', 0, 'd', 'e'};
  std::vector<CoreVectorData> vectors{
      vectorOf(QXVET_UINT32, five),
      vectorOf(QXVET_UINT32, {1, 2, 3}),
      vectorOf(QXVET_COMPLEX_FLOAT, bytesOf(std::vector<float>{1.5f, -2.0f, 3.0f, 0.25f})),
      vectorOf(QXVET_ASCIIZ, text),
      vectorOf(static_cast<QXVectorElementType_enum>(9), five),
      vectorOf(QXVET_UINT16, bytesOf(std::vector<std::uint16_t>{65535, 1})),
      vectorOf(QXVET_COMPLEX_DOUBLE, bytesOf(std::vector<double>{1.0, -1.0})),
  };
  vectors[0].timestamp = 77;
  VarPtr dev = saveNode(makeNode<CoreVectorData>({vectors}));
  ASSERT_TRUE(dev);
  matvar_t* record = field(dev.get(), "n");
  ASSERT_TRUE(record);
  // The seven vectors of one chunk become a 1 x 7 struct array.
  EXPECT_EQ(dims(record), (std::vector<std::size_t>{1, 7}));
  EXPECT_EQ(valueAt<std::uint64_t>(field(record, "timestamp")), 77u);

  // matio counts struct elements from 0; the lambda takes i from 1, as a MATLAB index would.
  auto value = [&](std::size_t i) { return Mat_VarGetStructFieldByName(record, "value", i - 1); };
  matvar_t* v = value(1);
  EXPECT_EQ(v->class_type, MAT_C_UINT32);
  EXPECT_EQ(values<std::uint32_t>(v), std::vector<std::uint32_t>{0xdeadbeef});
  // Three bytes hold no complete uint32, so the value is an empty 0 x 0 array; the unknown type 9
  // below ends the same way.
  EXPECT_EQ(dims(value(2)), (std::vector<std::size_t>{0, 0}));
  v = value(3);
  EXPECT_EQ(v->class_type, MAT_C_SINGLE);
  ASSERT_TRUE(v->isComplex);
  EXPECT_EQ(dims(v), (std::vector<std::size_t>{1, 2}));
  // matio keeps complex data as two separate arrays. The interleaved floats 1.5, -2, 3, 0.25 are
  // the pairs (1.5, -2) and (3, 0.25), so Re[1] is 3 and Im[0] is -2.
  auto* split = static_cast<mat_complex_split_t*>(v->data);
  EXPECT_EQ(static_cast<float*>(split->Re)[1], 3.0f);
  EXPECT_EQ(static_cast<float*>(split->Im)[0], -2.0f);
  v = value(4);
  EXPECT_EQ(v->class_type, MAT_C_CHAR);
  EXPECT_EQ(dims(v), (std::vector<std::size_t>{1, 6}));
  EXPECT_EQ(dims(value(5)), (std::vector<std::size_t>{0, 0}));
  v = value(6);
  EXPECT_EQ(v->class_type, MAT_C_UINT16);
  EXPECT_EQ(values<std::uint16_t>(v), (std::vector<std::uint16_t>{65535, 1}));
  v = value(7);
  EXPECT_EQ(v->class_type, MAT_C_DOUBLE);
  EXPECT_TRUE(v->isComplex);
}

TEST_F(MatRecordTest, SignalRecordsStoreEverySignalUnderItsName) {
  CoreAdvisorWave first(CoreAdvisorWave::ADVISOR_FREQUENCY_RESPONSE, 0, {1.0, 2.0}, {3.0, 4.0}, {5.0, 6.0});
  CoreAdvisorWave second = first;
  VarPtr dev = saveNode(makeNode<CoreAdvisorWave>({{first, second}}));
  ASSERT_TRUE(dev);
  matvar_t* record = field(dev.get(), "n");
  ASSERT_TRUE(record);
  EXPECT_EQ(dims(record), (std::vector<std::size_t>{1, 2}));
  std::vector<std::string> names;
  char* const* fieldNames = Mat_VarGetStructFieldnames(record);
  for (unsigned i = 0; i < Mat_VarGetNumberOfFields(record); ++i) names.emplace_back(fieldNames[i]);
  ASSERT_GE(names.size(), 4u);
  // The four fixed fields lead the record in this order, and the signal fields follow them.
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 4),
            (std::vector<std::string>{"timestamp", "samplecount", "flags", "sampleformat"}));
  for (auto const& [name, signal] : first.doubleSignals()) {
    // Index 1 is the second wave, a copy of the first, so both must hold the same signals.
    EXPECT_EQ(values<double>(Mat_VarGetStructFieldByName(record, name.c_str(), 1)), signal) << name;
  }

  // Sweeps whose waves carry other signals: each lands under its own name,
  // and a signal the first wave lacks is refused.
  CoreSweeperWave a;
  a.insertData("grid", std::vector<double>{1.0, 2.0});
  a.insertData("x", std::vector<double>{3.0, 4.0});
  CoreSweeperWave b;
  b.insertData("x", std::vector<double>{5.0, 6.0});
  dev = saveNode(makeNode<CoreSweeperWave>({{a, b}}));
  ASSERT_TRUE(dev);
  // In a matio path the index counts from 1, so n(2) is wave b. Its first signal is "x" while the
  // record's first signal is "grid"; storing by position would put 5, 6 under the wrong name.
  EXPECT_EQ(values<double>(field(dev.get(), "n(2).x")), (std::vector<double>{5.0, 6.0}));
  // A signal that the first wave has and a later one lacks is filled with an empty array.
  EXPECT_EQ(dims(field(dev.get(), "n(2).grid")), (std::vector<std::size_t>{0, 0}));
  // "y" has no field in the record laid out from wave a, so the save throws std::out_of_range.
  b.insertData("y", std::vector<double>{7.0, 8.0});
  CoreNodeTree tree;
  tree.insert("/dev/n", makeNode<CoreSweeperWave>({{a, b}}));
  MATInterfaceWrapper writer(dir_.string(), "s", 0, 0);
  EXPECT_THROW(writer.save(tree), std::out_of_range);

  // Empty result chunks are [].
  dev = saveNode(makeNode<CoreSpectrumWave>({{}}));
  ASSERT_TRUE(dev);
  EXPECT_EQ(field(dev.get(), "n")->class_type, MAT_C_UINT8);
}

TEST_F(MatRecordTest, TextAndPwaRecords) {
  // The explicit length 3 keeps the embedded zero; without it the string would end after "a".
  std::string const raw("a\0\xff", 3);
  VarPtr dev = saveNode(makeNode<CoreString>({{CoreString(5, raw), CoreString(6, "")}}));
  ASSERT_TRUE(dev);
  matvar_t* texts = field(dev.get(), "n.value");
  ASSERT_TRUE(texts);
  EXPECT_EQ(dims(texts), (std::vector<std::size_t>{1, 2}));
  // Text is compared as bytes: the zero must not end it and 0xff must survive unchanged.
  EXPECT_EQ(values<std::uint8_t>(Mat_VarGetCell(texts, 0)), (std::vector<std::uint8_t>{'a', 0, 0xff}));
  EXPECT_EQ(valueAt<std::uint64_t>(Mat_VarGetCell(field(dev.get(), "n.timestamp"), 1)), 6u);

  dev = saveNode(makeNode<std::string>({{""}}));
  ASSERT_TRUE(dev);
  matvar_t* cell = field(dev.get(), "n");
  EXPECT_EQ(dims(cell), (std::vector<std::size_t>{1, 1}));
  // An empty string stays in its cell as a 1 x 0 text, so the number of cells still equals the
  // number of strings.
  EXPECT_EQ(dims(Mat_VarGetCell(cell, 0)), (std::vector<std::size_t>{1, 0}));

  dev = saveNode(makeNode<std::uint64_t>({{~0ull, 1}}));
  ASSERT_TRUE(dev);
  // 2^64 - 1 has no exact double, so this value would change if the integers went through floating
  // point.
  EXPECT_EQ(values<std::uint64_t>(field(dev.get(), "n")), (std::vector<std::uint64_t>{~0ull, 1}));

  CorePwaWave wave;
  wave.bins.resize(3);
  // One nonzero count in the last bin shows that bins keep their order and that all three are
  // stored.
  wave.bins[2].countBin = 9;
  dev = saveNode(makeNode<CorePwaWave>({{wave, CorePwaWave{}}}));
  ASSERT_TRUE(dev);
  EXPECT_EQ(dims(field(dev.get(), "n")), (std::vector<std::size_t>{1, 2}));
  EXPECT_EQ(values<std::uint32_t>(field(dev.get(), "n(1).countbin")), (std::vector<std::uint32_t>{0, 0, 9}));
  // A wave without bins keeps its place in the struct array, with 1 x 0 fields.
  EXPECT_EQ(dims(field(dev.get(), "n(2).x")), (std::vector<std::size_t>{1, 0}));
}

TEST_F(MatRecordTest, ColumnarRecordsAndMissingHeaders) {
  CoreImpedanceSample z;
  z.realz = 1.0;
  z.imagz = -2.0;
  std::vector<CoreImpedanceSample> samples(6, z);
  // Numbering the samples by frequency makes their place in the saved matrix visible.
  for (std::size_t i = 0; i < 6; ++i) samples[i].frequency = static_cast<double>(i);
  auto node = makeNode<CoreImpedanceSample>({samples});
  node->back()->header->gridRows = 2;
  node->back()->header->gridCols = 3;
  VarPtr dev = saveNode(node);
  ASSERT_TRUE(dev);
  // Samples arrive row by row, rows being 0 1 2 and 3 4 5, but MAT data is stored column by
  // column. Sample 3 sits in row 1, column 0 and so lands at index 1, which gives 0, 3, 1, 4, 2,
  // 5.
  EXPECT_EQ(values<double>(field(dev.get(), "n.frequency")), (std::vector<double>{0, 3, 1, 4, 2, 5}));
  EXPECT_TRUE(field(dev.get(), "n.z")->isComplex);

  CoreTriggerSample trigger;
  // Each member gets a different value, so two swapped fields would fail the loop below.
  trigger.trigger = 1;
  trigger.missedtriggers = 2;
  trigger.awgtrigger = 3;
  trigger.dio = 4;
  trigger.sequenceindex = 5;
  dev = saveNode(makeNode<CoreTriggerSample>({{trigger}}));
  ASSERT_TRUE(dev);
  std::uint32_t expected = 1;
  // The names follow the order of the values 1 to 5 assigned above. The member missedtriggers is
  // saved as "missedtrigger", without the final s.
  for (char const* name : {"trigger", "missedtrigger", "awgtrigger", "dio", "sequenceindex"}) {
    EXPECT_EQ(valueAt<std::uint32_t>(field(dev.get(), std::string("n.") + name)), expected++) << name;
  }
  dev = saveNode(makeNode<CoreCounterSample>({{}}));
  ASSERT_TRUE(dev);
  EXPECT_EQ(dims(field(dev.get(), "n.counter")), (std::vector<std::size_t>{1, 0}));

  // A chunk without header is written with an all-zero one.
  auto bare = std::make_shared<QxData<CoreDouble>>(true);
  auto chunk = std::make_shared<QxDataChunk<CoreDouble>>();
  chunk->data.emplace_back(3, 1.5);
  // Header and data are separate, so the chunk keeps its one sample while the header pointer
  // becomes null.
  chunk->header.reset();
  bare->pushBackChunk(chunk);
  dev = saveNode(bare);
  ASSERT_TRUE(dev);
  EXPECT_EQ(values<double>(field(dev.get(), "n.value")), std::vector<double>{1.5});
  EXPECT_EQ(valueAt<std::uint32_t>(field(dev.get(), "n.header.flags")), 0u);
  EXPECT_EQ(dims(field(dev.get(), "n.header.name")), (std::vector<std::size_t>{1, 0}));
}

TEST(MatRecords, SampleGridShapes) {
  // A grid and a sample count with the matrix shape expected; a grid is used when rows times
  // columns equals the sample count, otherwise the samples form a single row.
  struct Case {
    std::uint32_t gridRows;
    std::uint32_t gridCols;
    std::size_t samples;
    std::int32_t rows;
    std::int32_t columns;
  };
  // 2 x 3 fits 6 samples but not 5, which become 1 x 5. With no samples a product of 0 matches, so
  // 5 x 0 keeps its five rows. The last grid has 65536 * 65537 = 2^32 + 65536 points; cut to 32
  // bits that is 65536, which would wrongly match the sample count.
  for (auto const& c : std::vector<Case>{{2, 3, 6, 2, 3},
                                         {2, 3, 5, 1, 5},
                                         {0, 0, 4, 1, 4},
                                         {5, 0, 0, 5, 0},
                                         {0, 0, 0, 0, 0},
                                         // The product is taken whole, not cut to 32 bits.
                                         {65536, 65537, 65536, 1, 65536}}) {
    QxDataChunk<CoreDouble> chunk;
    chunk.data.resize(c.samples);
    chunk.header->gridRows = c.gridRows;
    chunk.header->gridCols = c.gridCols;
    // The element is held in a local, since value and dimension below point into its tree.
    auto record = MATInterface(chunk, true).element;
    // The value is the record's last child, and the dimensions are child 1 of the value.
    auto const& value = *record->children.back();
    auto const* dimension = dynamic_cast<MATDimension const*>(value.children.at(1).get());
    ASSERT_TRUE(dimension);
    EXPECT_EQ(dimension->rows, c.rows) << c.gridRows << " x " << c.gridCols;
    EXPECT_EQ(dimension->columns, c.columns) << c.gridRows << " x " << c.gridCols;
  }
}

}  // namespace
}  // namespace tolva

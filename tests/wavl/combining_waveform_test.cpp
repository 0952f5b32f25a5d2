/*
 * Runs the waveform functions that combine inputs (join, add, multiply, scale, merge, interleave
 * and grow) and compares samples, markers, lengths, warnings and error texts. Inputs are
 * registered in a wavetable and passed on by name, and the generator looks them up in that same
 * table. Most functions go through the generator's call by name, while merge and grow are called
 * directly and hand back a signal. Warnings pile up in the fixture until a test clears them.
 */
#include <gtest/gtest.h>

#include "wavl/waveforms/waveform_generator.h"

namespace tolva {
namespace {

class CombiningTest : public ::testing::Test {
 protected:
  // A one-channel waveform with these samples (and markers), by name.
  Value wave(std::vector<double> const& values, std::vector<std::uint8_t> markers = {}) {
    // Without markers, each sample gets a zero, so both vectors have the same length.
    if (markers.empty()) markers.assign(values.size(), 0);
    MarkerBitsPerChannel bits{0};
    // Collects the marker bits used anywhere in the waveform: markers 1, 0, 0 give 1.
    for (auto m : markers) bits[0] |= m;
    // The running number makes the recorded arguments differ from call to call, even for equal
    // samples.
    auto w = table->newWaveform(Signal(values, markers, bits), "test", {Value(next++)});
    return Value(w->name);
  }
  Value placeholder(int length) { return Value(generator.call("placeholder", {Value(length)})->name); }

  // Returns a reference into the generated waveform, which is usable only as long as something
  // other than this function keeps that waveform alive.
  Signal const& run(std::string const& name, std::vector<Value> const& args) {
    return generator.call(name, args)->signal;
  }

  // Catches only E; an exception of another type escapes and fails the test, so the type is
  // checked along with the text.
  template <class E>
  std::string failure(std::function<void()> const& f) {
    try {
      f();
    } catch (E const& e) {
      return e.what();
    }
    return "no exception";
  }

  int next = 0;
  DeviceConstants constants = getDeviceConstants(AwgDeviceTypeCeldraSg);
  std::shared_ptr<WavetableFront> table = std::make_shared<WavetableFront>(constants, 0);
  std::vector<std::string> warnings;
  // Must stay below table and warnings: it is built from the first and its callback writes to the
  // second.
  WaveformGenerator generator{table, [this](std::string const& w) { warnings.push_back(w); }};
};

TEST_F(CombiningTest, JoinConcatenatesWithOptionalTransitions) {
  auto const w1 = wave({0.5, 0.25, 0.0}, {1, 0, 0});
  auto const w2 = wave({1.0, 0.5}, {0, 2});
  auto const& plain = run("join", {w1, w2});
  EXPECT_EQ(plain.data, (std::vector<double>{0.5, 0.25, 0.0, 1.0, 0.5}));
  // The bits of both inputs are combined: 1 | 2 = 3.
  EXPECT_EQ(plain.markerBits, (MarkerBitsPerChannel{3}));
  auto const& smooth = run("join", {w1, w2, Value(4)});
  // The four added samples climb from 0.0, the end of w1, to 1.0, the start of w2, in steps of
  // 1/4. The last one equals the first sample of w2, hence 1.0 twice, and 3 + 4 + 2 = 9 samples.
  EXPECT_EQ(smooth.data, (std::vector<double>{0.5, 0.25, 0.0, 0.25, 0.5, 0.75, 1.0, 1.0, 0.5}));
  EXPECT_EQ(smooth.length, 9u);
  auto const w3 = wave({0.0});
  // 3 + 1 + 2 = 6 samples: the list of waveforms ends at the number.
  EXPECT_EQ(run("join", {w1, w2, Value(1), w3}).data.size(), 6u);  // w3 is not read
  // Three arguments pass the count check, but only w1 stands before the number, so a different
  // error appears than for a single argument.
  EXPECT_EQ(failure<WaveformGeneratorException>([&] { run("join", {w1, Value(5), w2}); }),
            "join expects at least 2 waveforms");
  EXPECT_EQ(failure<WaveformGeneratorException>([&] { run("join", {w1}); }),
            "function 'join' expects at least 2 argument(s), 1 arguments given");
  EXPECT_EQ(failure<WaveformGeneratorValueException>([&] { run("join", {w1, Value("nope")}); }),
            "tried to 'join' the unknown waveform 'nope'");
}

TEST_F(CombiningTest, AddAndMultiplyUseTheLongestInput) {
  auto const w1 = wave({0.1, 0.2, 0.3, 0.4}, {2, 2, 2, 2});
  auto const w2 = wave({0.5, 0.5}, {3, 3});
  auto const& sum = run("add", {w1, w2});
  EXPECT_EQ(sum.data.size(), 4u);
  EXPECT_DOUBLE_EQ(sum.data[0], 0.6);
  // Past the end of w2 the sum is w1 alone, while the product below becomes 0.
  EXPECT_EQ(sum.data[3], 0.4);
  auto const& product = run("multiply", {w1, w2});
  EXPECT_DOUBLE_EQ(product.data[1], 0.1);
  EXPECT_EQ(product.data[2], 0.0);
  // Markers are multiplied as numbers, 2 * 3 = 6, not combined bit by bit.
  EXPECT_EQ(product.marker[0], 6);
  EXPECT_EQ(product.marker[3], 0);
  EXPECT_TRUE(warnings.empty());
  auto const big = wave({0.6});
  // The stored sample stays at 1.2; going above 1.0 only adds the warning.
  EXPECT_DOUBLE_EQ(run("add", {big, big}).data[0], 1.2);
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "add has a higher amplitude than 1.0, waveform amplitude will be limited to 1.0"}));
  EXPECT_EQ(failure<WaveformGeneratorException>([&] { run("add", {w1, Value(1.0)}); }),
            "function 'add' expects just waveforms (string or wave) as arguments");
}

TEST_F(CombiningTest, ScaleMergeInterleaveAndGrow) {
  EXPECT_DOUBLE_EQ(run("scale", {wave({0.6}), Value(2)}).data[0], 1.2);
  EXPECT_EQ(warnings.size(), 1u);
  warnings.clear();

  auto const a = wave({1, 2, 3});
  // Four values in two channels make two frames, (4, 5) and (6, 7).
  auto const two = table->newWaveform(Signal(std::vector<double>{4, 5, 6, 7}, 2), "pair", {});
  auto const merged = generator.merge({a, Value(two->name)});
  EXPECT_EQ(merged.channels, 3);
  EXPECT_EQ(merged.length, 3u);
  // One frame after another: 1 4 5, then 2 6 7, then 3 0 0, with zeros where the shorter input has
  // ended. The length counts frames, so it is 3 for nine values.
  EXPECT_EQ(merged.data, (std::vector<double>{1, 4, 5, 2, 6, 7, 3, 0, 0}));
  EXPECT_EQ(warnings.size(), 1u);
  // A trailing integer asks for a length, here stretching 3 frames to 100. It does not stand in
  // for a waveform, so with only one waveform the call below is an argument short.
  EXPECT_EQ(generator.merge({a, a, Value(100)}).length, 100u);
  EXPECT_EQ(failure<WaveformGeneratorException>([&] { generator.merge({a, Value(100)}); }),
            "function 'interleave' expects at least 3 argument(s), 2 arguments given");

  auto const& flat = run("interleave", {a, wave({7, 8, 9})});
  EXPECT_EQ(flat.channels, 1);
  EXPECT_EQ(flat.data, (std::vector<double>{1, 7, 2, 8, 3, 9}));
  EXPECT_EQ(flat.length, 6u);

  auto const grown = generator.grow({wave({1, 2, 3, 4, 5}), Value(2)});
  // A length below the input's cuts it: five samples become two.
  EXPECT_EQ(grown.data, (std::vector<double>{1, 2}));
  // The length has to be an integer value; 2.0 is refused although it is whole.
  EXPECT_EQ(failure<WaveformGeneratorException>([&] { generator.grow({a, Value(2.0)}); }),
            "function 'grow' expects a const as second argument");
}

TEST_F(CombiningTest, ReserveOnlyInputs) {
  auto const& reserved = run("add", {placeholder(10), placeholder(20)});
  EXPECT_TRUE(reserved.reserveOnly);
  // Adding keeps the longer length, max(10, 20) = 20, and still holds no samples.
  EXPECT_EQ(reserved.length, 20u);
  EXPECT_TRUE(reserved.data.empty());
  auto const& mixed = run("add", {placeholder(2), wave({0.5, 0.5, 0.5})});
  // One input with real samples is enough to make the result real; the placeholder counts as
  // zeros.
  EXPECT_EQ(mixed.data, (std::vector<double>{0.5, 0.5, 0.5}));
  auto const& flat = run("interleave", {placeholder(8), placeholder(8)});
  EXPECT_TRUE(flat.reserveOnly);
  EXPECT_EQ(flat.length, 16u);
}

}  // namespace
}  // namespace tolva

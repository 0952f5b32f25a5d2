/*
 * Checks the cut, flip, circshift and filter functions by calling them by name on small waves and
 * comparing exact samples, markers and failure texts. The fixture registers each input in a table
 * shared with the generator and passes it on by its name. Expected values are short enough to work
 * out by hand.
 */
#include <gtest/gtest.h>

#include "wavl/waveforms/waveform_generator.h"

namespace tolva {
namespace {

class ReshapingTest : public ::testing::Test {
 protected:
  Value wave(std::vector<double> const& values, std::uint16_t channels = 1) {
    // Markers repeat 0, 1, 2, 3 along the values, so a result's markers show which input positions
    // they came from.
    std::vector<std::uint8_t> markers(values.size());
    for (std::size_t i = 0; i < markers.size(); ++i) markers[i] = static_cast<std::uint8_t>(i % 4);
    auto w = table->newWaveform(Signal(values, markers, MarkerBitsPerChannel(channels, 3)), "test", {Value(next++)});
    return Value(w->name);
  }
  // The reference points into the waveform the call gives, so it holds only as long as that
  // waveform lives.
  Signal const& run(std::string const& name, std::vector<Value> const& args) {
    return generator.call(name, args)->signal;
  }
  std::string valueFailure(std::string const& name, std::vector<Value> const& args) {
    try {
      run(name, args);
    } catch (WaveformGeneratorValueException const& e) {
      return e.what();
    }
    // Stands in for the message, so a call that wrongly succeeds fails the comparison; other
    // exception types pass through.
    return "no exception";
  }

  int next = 0;
  // Order matters: constants initialise the table, and the table initialises the generator.
  DeviceConstants constants = getDeviceConstants(AwgDeviceTypeCeldraSg);
  std::shared_ptr<WavetableFront> table = std::make_shared<WavetableFront>(constants, 0);
  WaveformGenerator generator{table, nullptr};
};

TEST_F(ReshapingTest, Cut) {
  auto const w = wave({0, 1, 2, 3, 4, 5});
  EXPECT_EQ(run("cut", {w, Value(2), Value(4)}).data, (std::vector<double>{2, 3, 4}));
  auto const& down = run("cut", {w, Value(4), Value(2)});
  EXPECT_EQ(down.data, (std::vector<double>{4, 3, 2}));
  EXPECT_EQ(down.marker, (std::vector<std::uint8_t>{0, 3, 2}));
  auto const& empty = run("cut", {w, Value(3), Value(3)});
  EXPECT_EQ(empty.channels, 0);
  EXPECT_EQ(empty.length, 0u);
  // Both ends are inclusive, so six samples end at index 5 and 6 is already refused.
  EXPECT_EQ(valueFailure("cut", {w, Value(0), Value(6)}), "argument 3 (to) of cut is greater than the waveform length");
  auto const two = wave({1, 10, 2, 20, 3, 30}, 2);
  EXPECT_EQ(run("cut", {two, Value(2), Value(1)}).data, (std::vector<double>{3, 30, 2, 20}));
  auto const reserved = Value(generator.call("placeholder", {Value(100)})->name);
  auto const& part = run("cut", {reserved, Value(10), Value(19)});
  EXPECT_TRUE(part.reserveOnly);
  EXPECT_EQ(part.length, 10u);
}

TEST_F(ReshapingTest, FlipAndCircshift) {
  auto const& flipped = run("flip", {wave({1, 10, 2, 20, 3, 30}, 2)});
  EXPECT_EQ(flipped.data, (std::vector<double>{3, 30, 2, 20, 1, 10}));
  // Frames reverse but the channels inside keep their order: pairs (0,1), (2,3), (0,1) read the
  // same backwards.
  EXPECT_EQ(flipped.marker, (std::vector<std::uint8_t>{0, 1, 2, 3, 0, 1}));
  auto const w = wave({0, 1, 2, 3});
  EXPECT_EQ(run("circshift", {w, Value(1)}).data, (std::vector<double>{1, 2, 3, 0}));
  EXPECT_EQ(run("circshift", {w, Value(0)}).data, (std::vector<double>{0, 1, 2, 3}));
  EXPECT_EQ(run("circshift", {w, Value(6)}).data, (std::vector<double>{2, 3, 0, 1}));
  EXPECT_EQ(run("circshift", {wave({1, 10, 2, 20}, 2), Value(1)}).data, (std::vector<double>{2, 20, 1, 10}));
  // The shift wraps at the length: 2147483647 modulo 3 is 1.
  EXPECT_EQ(run("circshift", {wave({0, 1, 2}), Value(2147483647)}).data, (std::vector<double>{1, 2, 0}));
}

TEST_F(ReshapingTest, Filter) {
  auto const x = wave({1, 2, 3, 4});
  auto const& same = run("filter", {wave({1}), wave({1}), x});
  EXPECT_EQ(same.data, (std::vector<double>{1, 2, 3, 4}));
  EXPECT_EQ(same.markerBits, (MarkerBitsPerChannel{0}));
  EXPECT_EQ(run("filter", {wave({0.5, 0.5}), wave({1}), x}).data, (std::vector<double>{0.5, 1.5, 2.5, 3.5}));
  // Feedback adds half the previous output: 2 + 0.5 = 2.5, then 3 + 1.25 = 4.25.
  EXPECT_EQ(run("filter", {wave({1}), wave({1, -0.5}), x}).data, (std::vector<double>{1, 2.5, 4.25, 6.125}));
  EXPECT_EQ(valueFailure("filter", {wave({1}), wave({0, 1}), x}), "first element of wave a can't be zero");
  EXPECT_EQ(valueFailure("filter", {wave({1}), wave({1}), wave({1, 2}, 2)}),
            "the filter function just supports one channel waveforms");
}

}  // namespace
}  // namespace tolva

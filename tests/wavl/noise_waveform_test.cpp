/*
 * Calls waveform functions by name through one generator and checks the samples, marker bits,
 * warnings and error texts that come back. GoogleTest builds the fixture anew for each test, so
 * the list of warnings and the position in the random sequence last for one test only. Within a
 * test both carry over from call to call, so the order of the calls is part of what is checked.
 */
#include <gtest/gtest.h>

#include "wavl/compiler/static_resources.h"
#include "wavl/frontend/global_resources.h"
#include "wavl/waveforms/waveform_generator.h"

namespace tolva {
namespace {

// Answers no to the given number of questions and yes from then on. cancel() is const, so the
// counter has to be mutable.
class CancelAfter : public CancelCallback {
 public:
  explicit CancelAfter(int questions) : remaining_(questions) {}
  bool cancel() const override { return remaining_-- <= 0; }

 private:
  mutable int remaining_;
};

class NoiseTest : public ::testing::Test {
 protected:
  NoiseTest() {
    // A fresh compilation: the random source starts from its default seed.
    root = std::make_shared<GlobalResources>(std::make_shared<StaticResources>(nullptr));
  }

  Signal const& run(std::string const& name, std::vector<Value> const& args) {
    return generator.call(name, args)->signal;
  }

  std::vector<int> markers(Signal const& s) { return {s.marker.begin(), s.marker.end()}; }

  std::shared_ptr<GlobalResources> root;
  DeviceConstants constants = getDeviceConstants(AwgDeviceTypeCeldraSg);
  std::shared_ptr<WavetableFront> table = std::make_shared<WavetableFront>(constants, 0);
  std::vector<std::string> warnings;
  // Members are initialised in the order they are declared, so table and warnings must stay above
  // the generator that uses them.
  WaveformGenerator generator{table, [this](std::string const& w) { warnings.push_back(w); }};
};

TEST_F(NoiseTest, MarkersAreCappedToTwoBits) {
  EXPECT_EQ(markers(run("marker", {Value(4), Value(2)})), (std::vector<int>{2, 2, 2, 2}));
  // 5 is binary 101 and only its low two bits, 01, are kept, which leaves 1; 4 is binary 100 and
  // leaves 0.
  EXPECT_EQ(run("marker", {Value(4), Value(5)}).markerBits, (MarkerBitsPerChannel{1}));
  auto const& masked = run("mask", {Value(4), Value(4)});
  EXPECT_EQ(masked.markerBits, (MarkerBitsPerChannel{0}));
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "marker value 5 is larger than the maximum possible value 3, will be capped to 1",
                          "function 'mask' is deprecated, please use 'marker'",
                          "mask value 4 is larger than the maximum possible value 3, will be capped to 0"}));
  auto const& empty = run("marker", {Value(0), Value(3)});
  EXPECT_EQ(empty.length, 0u);
  EXPECT_EQ(empty.markerBits, (MarkerBitsPerChannel{3}));
}

TEST_F(NoiseTest, GaloisRegisterPattern) {
  // The expected bits are the low bit of a register that shifts right and is XORed with 184
  // whenever a 1 drops out: the states 1, 184, 92, 46, 23, 179 give 1, 0, 0, 0, 1, 1.
  EXPECT_EQ(markers(run("lfsrGaloisMarker", {Value(16), Value(1), Value(184), Value(1)})),
            (std::vector<int>{1, 0, 0, 0, 1, 1, 1, 0, 0, 0, 1, 0, 0, 1, 0, 1}));
  EXPECT_EQ(markers(run("lfsrGaloisMarker", {Value(8), Value(2), Value(184), Value(5)})),
            (std::vector<int>{2, 0, 2, 0, 2, 2, 0, 2}));
  auto message = [&](std::vector<Value> const& args) {
    try {
      run("lfsrGaloisMarker", args);
    } catch (WaveformGeneratorException const& e) {
      return std::string(e.what());
    }
    return std::string("no exception");
  };
  // Marker bit and start value are both wrong here, and the message names the marker bit: it is
  // checked first.
  EXPECT_EQ(message({Value(16), Value(3), Value(184), Value(0)}), "2 (markerBit) value 3 must be 1 or 2");
  EXPECT_EQ(message({Value(16), Value(1), Value(184), Value(0)}), "argument 4 (initial), LFSR initial value, can't be 0");
}

TEST_F(NoiseTest, RandomSamplesFollowTheCompilationsSource) {
  EXPECT_NEAR(run("randomUniform", {Value(1)}).data[0], 0.573642, 1e-6);
  // A new root starts the sequence again, so the number drawn above does not shift the values
  // expected below.
  root = std::make_shared<GlobalResources>(std::make_shared<StaticResources>(nullptr));
  auto const& gauss = run("randomGauss", {Value(2), Value(0), Value(1)});
  EXPECT_NEAR(gauss.data[0], 0.789846, 1e-6);
  EXPECT_NEAR(gauss.data[1], -0.687126, 1e-6);
  auto const first = run("randomGauss", {Value(3), Value(0), Value(1)}).data;
  auto const second = run("randomGauss", {Value(3), Value(0), Value(1)}).data;
  EXPECT_NE(first, second);
  // Unlike randomGauss, rand gives the same two samples on both calls.
  for (int call = 0; call < 2; ++call) {
    auto const& fixed = run("rand", {Value(2), Value(0), Value(1)});
    EXPECT_NEAR(fixed.data[0], -1.23974, 1e-5);
    EXPECT_NEAR(fixed.data[1], -0.40747, 1e-5);
  }
}

TEST_F(NoiseTest, CancellingStopsLongNoise) {
  auto never = std::make_shared<CancelAfter>(0);
  generator.cancelCallback = never;
  EXPECT_EQ(run("randomUniform", {Value(100000)}).data.size(), 0u);
  auto once = std::make_shared<CancelAfter>(1);
  generator.cancelCallback = once;
  // The first question comes before any sample and the second after 65536 of them, which is where
  // the yes falls.
  EXPECT_EQ(run("randomUniform", {Value(100000)}).data.size(), 65536u);
  generator.cancelCallback.reset();
  EXPECT_EQ(run("randomGauss", {Value(70000), Value(0), Value(1)}).data.size(), 70000u);
}

TEST_F(NoiseTest, RootRaisedCosine) {
  auto const& pulse = run("rrc", {Value(11), Value(5), Value(0.25)});
  EXPECT_NEAR(pulse.data[5], 1 - 0.25 + 1 / 3.141592653589793, 1e-12);
  EXPECT_NEAR(pulse.data[4], -0.064237, 1e-6);
  EXPECT_NEAR(pulse.data[6], -0.064237, 1e-6);
  run("rrc", {Value(11), Value(20), Value(0.25)});
  EXPECT_EQ(warnings.back(), "argument 2 (position) of rrc is larger than the waveform length");
}

}  // namespace
}  // namespace tolva

// Waveform records, the front-end waveform table and the waveform functions.

#include <gtest/gtest.h>

#include <cmath>

#include "wavl/frontend/global_resources.h"
#include "wavl/waveforms/waveform_generator.h"
#include "wavl/waveforms/wavetable_front.h"

namespace tolva {
namespace {

// Runs f and returns the message of the E it throws, so one EXPECT_EQ checks type and text
// together. E is named by the caller and F is deduced. An exception that is not an E passes
// through and fails the test.
template <class E, class F>
std::string failure(F&& f) {
  try {
    f();
  } catch (E const& e) {
    return e.what();
  }
  return "no exception";
}

TEST(WaveIndexTracker, UsedBeforeLimit) {
  WaveIndexTracker tracker(16000);
  // The limit is exclusive: with 16000 entries the last valid index is 15999.
  EXPECT_EQ(failure<WavetableException>([&] { tracker.assignAuto(16000); }), "waveform index exceeds wavetable size");
  EXPECT_EQ(tracker.assignAuto(15999), 15999);
  EXPECT_EQ(failure<WavetableException>([&] { tracker.assignAuto(15999); }), "waveform index already used");
  WaveIndexTracker gaps(10);
  // Filling used directly sets up a hole at 2. The next index is the lowest free one, so it is 2
  // first and, once the hole is closed, 4.
  gaps.used = {0, 1, 3};
  EXPECT_EQ(gaps.getNextAutoIndex(), 2);
  EXPECT_TRUE(gaps.hasGaps());
  gaps.assignAuto(2);
  EXPECT_EQ(gaps.getNextAutoIndex(), 4);
  EXPECT_FALSE(gaps.hasGaps());
}

// Holds an empty front table per test. constants must be declared before table, which is built
// from it, and the table is shared because GeneratorTest hands it to its generator.
class WavetableTest : public ::testing::Test {
 protected:
  DeviceConstants constants = getDeviceConstants(AwgDeviceTypeCeldraSg);
  std::shared_ptr<WavetableFront> table = std::make_shared<WavetableFront>(constants, 0x1000);
};

TEST_F(WavetableTest, GeneratedNamesCarryLineAndRunningNumber) {
  table->setLineNr(7);
  auto w = table->newEmptyWaveform("w");
  EXPECT_EQ(w->name, "__w_7_0");
  EXPECT_EQ(table->newEmptyWaveform("w")->name, "__w_7_1");
  // -1 means that no wave index has been assigned yet.
  EXPECT_EQ(w->waveIndex, -1);
  EXPECT_EQ(w->minLengthSamples, 32);
  EXPECT_EQ(failure<WavetableException>([&] { table->checkWaveformInitialized(w->name); }),
            "tried to access uninitialized waveform");
  EXPECT_EQ(failure<WavetableException>([&] { table->checkWaveformInitialized("nope"); }),
            "no waveform with the name 'nope' found");
  table->assignWaveIndex(w, 5);
  // Assigning the same index again is accepted; only a different one is refused.
  table->assignWaveIndex(w, 5);
  EXPECT_EQ(failure<WavetableException>([&] { table->assignWaveIndex(w, 6); }),
            "waveform __w_7_0 has already assigned index");
}

TEST_F(WavetableTest, FileNamesDeclaredTwiceAreMarked) {
  auto first = table->newWaveformFromFile("wave1", "wave1.csv", Waveform::File::csv);
  auto second = table->newWaveformFromFile("wave1", "other/wave1.csv", Waveform::File::csv);
  // The second declaration also marks the first waveform, and lookup by name keeps returning the
  // first.
  EXPECT_TRUE(first->duplicateName);
  EXPECT_TRUE(second->duplicateName);
  EXPECT_EQ(table->getWaveformByName(std::string("wave1")), first);
  EXPECT_EQ(table->getWaveformByName(std::nullopt), nullptr);
  // A file waveform passes this check before its samples have been loaded, unlike the empty
  // waveform in the test above.
  EXPECT_NO_THROW(table->checkWaveformInitialized("wave1"));
}

TEST_F(WavetableTest, GeneratorCallsAreFoundByTheirArguments) {
  std::vector<Value> const args{Value(64), Value(0.5)};
  auto w = table->newWaveform(Signal(std::vector<double>(64, 0.5), 1), "rect", args);
  EXPECT_EQ(table->getWaveformByFunDescr("rect", {Value(64), Value(0.5)}), w);
  EXPECT_EQ(table->getWaveformByFunDescr("rect", {Value(64), Value(0.25)}), nullptr);
  EXPECT_EQ(table->getWaveformByFunDescr("rect", {Value(64)}), nullptr);
  EXPECT_EQ(table->getWaveformByFunDescr("rect", {Value(64.0), Value(0.5)}), nullptr);  // int and real differ
  // Reals equal within 2^-52 find each other, also next to a bucket edge.
  auto near = table->newWaveform(Signal(std::vector<double>(1, 0), 1), "rect", {Value(0.1 + 0.2), Value(1e-300)});
  // 0.1 + 0.2 and 0.3 differ by about 5.6e-17, and 1e-300 and 0 by even less, so both arguments
  // match.
  EXPECT_EQ(table->getWaveformByFunDescr("rect", {Value(0.3), Value(0.0)}), near);
  // edge is 2^-21, and the next double below it is only 2^-74 away. The lookup has to match them
  // although they lie on either side of the edge.
  double const edge = std::ldexp(0.5, -20);
  auto onEdge = table->newWaveform(Signal(std::vector<double>(1, 0), 1), "rect", {Value(edge)});
  EXPECT_EQ(table->getWaveformByFunDescr("rect", {Value(std::nextafter(edge, 0.0))}), onEdge);
  auto copy = table->copyWaveform(w);
  // A modified waveform no longer holds what its call would generate, so the lookup skips it. The
  // copy keeps the function and arguments and is found in its place, until it is modified too.
  w->modified = true;
  EXPECT_EQ(table->getWaveformByFunDescr("rect", args), copy);
  copy->modified = true;
  EXPECT_EQ(table->getWaveformByFunDescr("rect", args), nullptr);
  EXPECT_EQ(table->getWaveformSampleLength(w->name), 64u);
}

TEST_F(WavetableTest, DioUsageAndMemorySize) {
  EXPECT_TRUE(table->updateDioTableUsage(0, 1000));
  EXPECT_TRUE(table->updateDioTableUsage(0, 2000));
  // With the 2000 already recorded under index 0, this brings the total to at least the full cache
  // size, which is refused.
  EXPECT_FALSE(table->updateDioTableUsage(1, constants.waveformCacheSize - 2000));
  // 200 values over two channels are 100 samples per channel. They are padded to 112, a multiple
  // of 16, and take 112 * 2 channels * 2 bytes = 448 bytes.
  auto w = table->newWaveform(Signal(std::vector<double>(200, 0), 2), "zeros", {Value(100)});
  w->load = true;
  table->newWaveform(Signal(std::vector<double>(10, 0), 1), "zeros", {Value(10)});  // not loaded
  EXPECT_EQ(table->getMemorySize(), 112u * 2 * 2);
}

class GeneratorTest : public WavetableTest {
 protected:
  // Collects what the generator reports through its callback. It is declared before generator so
  // that it outlives it.
  std::vector<std::string> warnings;
  WaveformGenerator generator{table, [this](std::string const& w) { warnings.push_back(w); }};

  std::vector<double> samples(std::string const& name, std::vector<Value> const& args) {
    return generator.call(name, args)->signal.data;
  }
};

TEST_F(GeneratorTest, EqualCallsShareOneWaveform) {
  std::vector<Value> const args{Value(1024), Value(0.5), Value(512), Value(100)};
  EXPECT_EQ(generator.call("gauss", args), generator.call("gauss", args));
  // A placeholder call yields a new waveform each time, even with equal arguments.
  EXPECT_NE(generator.call("placeholder", {Value(64)}), generator.call("placeholder", {Value(64)}));
  // The second call must reuse the zeros waveform of the first, which the count below confirms.
  generator.createDummyWaveform(64);
  generator.createDummyWaveform(64);
  int zeros = 0;
  for (auto const& w : *table) {
    if (w->genFunc == "zeros") {
      ++zeros;
      EXPECT_TRUE(w->load);
      EXPECT_EQ(w->signal.length, 64u);
    }
  }
  EXPECT_EQ(zeros, 1);
}

TEST_F(GeneratorTest, UnknownAndDeprecatedNames) {
  EXPECT_FALSE(generator.functionExists("foo"));
  EXPECT_FALSE(generator.functionExists("merge"));
  EXPECT_TRUE(generator.functionExists("mask"));
  try {
    generator.call("foo", {});
    ADD_FAILURE();
  } catch (WaveformGeneratorValueException const& e) {
    EXPECT_STREQ(e.what(), "calling unknown function 'foo'");
    // Argument number 0 goes with an error about the function name and not about one of its
    // arguments.
    EXPECT_EQ(e.argument(), 0u);
  }
}

TEST_F(GeneratorTest, ArgumentReaders) {
  // Reals are cut toward zero, so -3.9 becomes -3 and not -4.
  EXPECT_EQ(generator.readInt(Value(3.9), "1 (x)", 1, "f"), 3);
  EXPECT_EQ(generator.readInt(Value(-3.9), "1 (x)", 1, "f"), -3);
  EXPECT_EQ(generator.readPositiveInt(Value(0), "1 (x)", 1, "f"), 0);
  // The text "1" would convert to a double, but the reader refuses strings before converting.
  EXPECT_EQ(failure<WaveformGeneratorException>([&] { generator.readDouble(Value("1"), "3 (sigma)", "gauss"); }),
            "argument 3 (sigma) of gauss must be a const");
  // 5e9 is above 2^32, so it overflows even the unsigned range that toInt accepts. The overflow is
  // reported with the argument's position and name.
  EXPECT_EQ(failure<WaveformGeneratorValueException>([&] { samples("zeros", {Value(5e9)}); }),
            "argument 1 (length) of zeros out of range, positive overflow");
  EXPECT_EQ(failure<WaveformGeneratorValueException>([&] { generator.readInt(Value(-5e9), "1 (x)", 1, "f"); }),
            "argument 1 (x) of f out of range, negative overflow");
  EXPECT_EQ(generator.readDoubleAmplitude(Value(1.5), "2 (amplitude)", "rect"), 1.5);
  // Comparing the whole list also shows that the readers above gave no warning. The amplitude
  // itself comes back unclamped as 1.5.
  EXPECT_EQ(warnings, (std::vector<std::string>{
                          "rect has a higher amplitude than 1.0, waveform amplitude will be limited to 1.0"}));
  EXPECT_EQ(failure<WaveformGeneratorException>([&] { generator.readWave(Value(1), "1 (wave)", 1, "cut"); }),
            "argument 1 (wave) of cut must be a string");
  // A value of the wrong kind and a name missing from the table raise different exception types.
  EXPECT_EQ(failure<WaveformGeneratorValueException>([&] { generator.readWave(Value("w9"), "1 (wave)", 1, "cut"); }),
            "tried to 'cut' the unknown waveform 'w9'");
}

void expectSamples(std::vector<double> const& actual, std::vector<double> const& expected, double tolerance = 1e-12) {
  // A size mismatch leaves the helper here, before the loop could index past the end of expected.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t i = 0; i < actual.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], tolerance) << i;
  }
}

TEST_F(GeneratorTest, PeriodicWaveforms) {
  // The arguments are length, phase and number of periods. One period over 8 samples moves the
  // triangle by 0.5 per sample, with peaks at samples 2 and 6.
  expectSamples(samples("triangle", {Value(8), Value(0), Value(1)}), {0, .5, 1, .5, 0, -.5, -1, -.5});
  // The sawtooth rises by 2/8 per sample and jumps from 0.75 to -1 at half the period.
  expectSamples(samples("sawtooth", {Value(8), Value(0), Value(1)}), {0, .25, .5, .75, -1, -.75, -.5, -.25});
  expectSamples(samples("sine", {Value(4), Value(0), Value(1)}), {0, 1, 0, -1});
  expectSamples(samples("cosine", {Value(4), Value(0), Value(1)}), {1, 0, -1, 0});
  EXPECT_EQ(failure<WaveformGeneratorException>([&] { samples("sine", {Value(4), Value(0)}); }),
            "function 'sine' expects 3 argument(s), 2 argument(s) given");
  EXPECT_EQ(failure<WaveformGeneratorValueException>([&] { samples("sine", {Value(100), Value(0), Value(-1)}); }),
            "argument 3 (number of periods) of sine must be positive");
  // Zero periods is allowed, unlike a negative count, and holds the waveform at its starting
  // phase.
  expectSamples(samples("triangle", {Value(4), Value(0), Value(0)}), {0, 0, 0, 0});
}

TEST_F(GeneratorTest, PulsesAndLevels) {
  EXPECT_EQ(failure<WaveformGeneratorException>([&] { samples("gauss", {Value(100), Value(50), Value(0)}); }),
            "argument 3 (sigma) of gauss is not allowed to be 0");
  EXPECT_EQ(failure<WaveformGeneratorException>(
                [&] { samples("drag", {Value(100), Value(1.0), Value(50), Value(0)}); }),
            "argument 4 (sigma) of drag is not allowed to be 0");
  // A pulse centred beyond the end only causes a warning; the full 100 samples are still produced.
  EXPECT_EQ(samples("gauss", {Value(100), Value(120), Value(10)}).size(), 100u);
  EXPECT_EQ(warnings.back(), "argument 2 (position) of gauss is larger than the waveform length");
  // The pulse crosses zero at its centre, 50, and reaches plus and minus the amplitude one sigma
  // away, at 40 and 60.
  auto const drag = samples("drag", {Value(101), Value(1.0), Value(50), Value(10)});
  EXPECT_NEAR(drag[50], 0, 1e-12);
  EXPECT_NEAR(drag[40], 1, 1e-12);
  EXPECT_NEAR(drag[60], -1, 1e-12);
  // At the centre sin(x)/x would be 0/0, so the exact 1.0 checks that this point is handled.
  EXPECT_EQ(samples("sinc", {Value(11), Value(5), Value(2)})[5], 1.0);
  expectSamples(samples("ramp", {Value(3), Value(0), Value(1)}), {0, .5, 1});
  // With 3 samples the step is 1 / (3 - 1) = 0.5. A single sample leaves no interval to divide by,
  // and the result is the end level.
  expectSamples(samples("ramp", {Value(1), Value(-0.5), Value(0.5)}), {.5});
  EXPECT_EQ(failure<WaveformGeneratorValueException>([&] { samples("ramp", {Value(5), Value(1.5), Value(0)}); }),
            "argument 2 of ramp is out of the allowed range of -1.0 to 1.0");
  expectSamples(samples("hann", {Value(5)}), {0, .5, 1, .5, 0});
  // rect keeps an amplitude above 1.0, while ramp rejects such a level as an error.
  expectSamples(samples("rect", {Value(3), Value(1.5)}), {1.5, 1.5, 1.5});
  EXPECT_TRUE(samples("zeros", {Value(0)}).empty());
  EXPECT_EQ(failure<WaveformGeneratorValueException>([&] { samples("ones", {Value(-1)}); }),
            "argument 1 (length) of ones must be positive");
  // A window of length 1 would also divide by length - 1 = 0; it yields 1 instead.
  expectSamples(samples("hamming", {Value(1)}), {1});
}

TEST_F(GeneratorTest, ChirpVectAndPlaceholder) {
  auto const chirp = samples("chirp", {Value(20), Value(0), Value(0.1)});
  // The 20 requested samples are filled up with zeros to 32; a request for 32 stays as it is.
  ASSERT_EQ(chirp.size(), 32u);
  EXPECT_EQ(chirp[31], 0.0);
  EXPECT_EQ(samples("chirp", {Value(32), Value(0), Value(0.1)}).size(), 32u);
  EXPECT_EQ(failure<WaveformGeneratorException>(
                [&] { samples("chirp", std::vector<Value>(6, Value(1))); }),
            "function 'chirp' expects 3 or 4 arguments, 6 argument(s) given");
  std::vector<Value> many(101, Value(2.0));
  EXPECT_EQ(samples("vect", many).size(), 101u);
  // This is the only warning, so the chirp calls and the level 2.0 in vect raised none. The 101
  // samples are not padded either.
  EXPECT_EQ(warnings, (std::vector<std::string>{"using vect with more that 100 arguments is discouraged, use CSV "
                                                "files to define your waveforms instead"}));
  auto const reserved = generator.call("placeholder", {Value(64), Value(0), Value(3)});
  EXPECT_TRUE(reserved->signal.reserveOnly);
  // The second argument sets bit 0 and the third bit 1, each as a flag: 3 in third place gives 2,
  // and -1 in second place gives 1.
  EXPECT_EQ(reserved->signal.markerBits, (MarkerBitsPerChannel{2}));
  EXPECT_EQ(generator.call("placeholder", {Value(64), Value(-1)})->signal.markerBits, (MarkerBitsPerChannel{1}));
  EXPECT_EQ(failure<WaveformGeneratorException>([&] { generator.call("placeholder", {}); }),
            "function 'placeholder' expects 1 to 3 argument(s), 0 argument(s) given");
}

}  // namespace
}  // namespace tolva

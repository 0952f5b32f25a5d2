/*
 * Checks the signal a simulated demodulator can be told to carry: a square with trigger bits, rows
 * and DIO bits, a beat turning at a set frequency, added noise, and the text form that describes
 * them. Most tests install a signal, write the node settings, subscribe a recording sink and then
 * advance simulated time, which makes the samples arrive. Expected values are computed from the
 * tick stamps and the device's clock rate, so timing is checked in whole ticks. The last tests run
 * the parser and the refusal of unusable signals or paths, without streaming.
 */
#include <cmath>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/demod_signal.h"
#include "sim/sim_core.h"

namespace tolva::sim {
namespace {

// Keeps the samples of demodulator and DIO streams, and the value changes.
class SignalSink : public StreamSink {
 public:
  // Sorts a batch by what it holds. Value changes come first, as they carry a variant and no
  // records. Whatever is neither a value nor DIO is read as demodulator samples, so a test must
  // not subscribe this sink to another kind of stream.
  void deliver(StreamBatch const& batch) override {
    if (batch.isValue) {
      // std::get throws on another alternative, so the value nodes subscribed here must hold
      // doubles.
      values.push_back(std::get<double>(*batch.value));
      return;
    }
    if (batch.type == NodeType::dioSample) {
      auto const* first = reinterpret_cast<QXDIOSample const*>(batch.data.data());
      dios.insert(dios.end(), first, first + batch.count);
      return;
    }
    auto const* first = reinterpret_cast<QXDemodSample const*>(batch.data.data());
    samples.insert(samples.end(), first, first + batch.count);
  }
  std::vector<QXDemodSample> samples;
  std::vector<QXDIOSample> dios;
  std::vector<double> values;
};

constexpr char const* kSignalStream = "/dev1234/demods/0/sample";

// The store reference and the clock rate are initialised from the core, so the core must stay
// declared before them. Every subscription made through the fixture feeds the same sink.
struct SignalFixture : ::testing::Test {
  SimCore core{SimOptions{}};
  NodeStore& store = core.store();
  std::shared_ptr<SignalSink> sink = std::make_shared<SignalSink>();
  double clockbase = core.instruments().clockbase("dev1234");

  void subscribe(char const* path) { store.subscribe(SubscriberId::forSession(1), path, sink); }
};

TEST_F(SignalFixture, ASquareHasItsEdgesOnExactTicksFromTheStreamStart) {
  DemodSignal square{.kind = DemodSignal::Kind::square, .period = 0.1, .duty = 0.3, .high = 1e-3, .low = -1e-3,
                     .trigbits = 4, .dio = 0x10, .rows = 4};
  core.instruments().setDemodSignal("/dev1234/demods/0", square);
  store.write("/dev1234/demods/0/rate", 2000.0);
  store.write("/dev1234/dios/0/output", std::int64_t{0x1});
  // With a start at tick 12345, edges counted from device time zero would differ from edges
  // counted from the stream start, and the checks below tell them apart.
  core.advance(12345);  // the stream starts here, off the clock's own grid
  subscribe(kSignalStream);
  core.advance(static_cast<std::uint64_t>(clockbase));
  // At a 1.8 GHz clock this is 900000 ticks a sample, 180000000 a period and 54000000 for the high
  // part, so a period is exactly 200 samples.
  auto const dt = static_cast<std::uint64_t>(std::llround(clockbase / 2000.0));
  auto const period = static_cast<std::uint64_t>(std::llround(0.1 * clockbase));
  auto const highTicks = static_cast<std::uint64_t>(std::llround(0.03 * clockbase));
  ASSERT_EQ(sink->samples.size(), static_cast<std::size_t>(clockbase) / dt);
  int highs = 0;
  for (std::size_t k = 0; k < sink->samples.size(); ++k) {
    auto const& sample = sink->samples[k];
    auto const since = (k + 1) * dt;
    ASSERT_EQ(sample.timestamp, 12345 + since);
    // The comparison is strict: sample 59 after an edge is high, while sample 60 lies at 54000000
    // ticks and is low.
    bool const high = since % period < highTicks;
    highs += high ? 1 : 0;
    EXPECT_EQ(sample.x, high ? 1e-3 : -1e-3) << k;
    EXPECT_EQ(sample.y, 0.0) << k;
    // The row number sits from bit 18 upward, above the trigger bits. Five whole periods give row
    // 5 % 4 = 1, and a high sample there reads (1 << 18) | 4.
    EXPECT_EQ(sample.trigger, ((since / period) % 4) << 18 | (high ? 4u : 0u)) << k;
    // The signal's DIO bit is joined with the level written to the output node: 0x10 | 0x1 = 0x11
    // while high, and the output's 0x1 alone while low.
    EXPECT_EQ(sample.dio, high ? 0x11u : 0x1u) << k;
  }
  // 60 of each 200 samples: the edge sample at 30 % of a period is already low.
  EXPECT_EQ(highs, 600);
  // The 4 rows turn: the first sample of the sixth period is row 1 again.
  EXPECT_EQ(sink->samples[5 * 200 - 1].trigger, (1u << 18) | 4u);
}

// A signal asked for on a demodulator is what it carries, also on a device
// whose demodulators otherwise show a response or impedance model.
TEST(DemodSignalOverModels, TheSignalReplacesTheDevicesModel) {
  struct Case {
    char const* device;
    bool response;   // the response model turned on by option (on by default for the RF model)
    bool impedance;  // demodulator 0 measures the current of the impedance unit
  };
  for (auto const& c : {Case{"dev12000:RHVLI", false, false}, Case{"dev1234:VTRLI", true, false},
                        Case{"dev7000:JVIA", false, true}}) {
    SimOptions options{.devices = {parseDeviceSpec(c.device)}};
    std::string const serial = std::string(c.device).substr(0, std::string(c.device).find(':'));
    if (c.response) options.responseModels.emplace_back(serial, ResponseOptions{});
    SimCore core(options);
    std::string const stream = "/" + serial + "/demods/0/sample";
    // The path may name the sample node, as here, or the demodulator above it, as in the first
    // test.
    core.instruments().setDemodSignal(stream, DemodSignal{.kind = DemodSignal::Kind::square, .period = 0.1,
                                                          .duty = 0.5, .high = 2e-3, .low = -2e-3, .trigbits = 4});
    auto const clockbase = core.instruments().clockbase(serial);
    if (c.impedance) {
      core.store().write("/" + serial + "/imps/0/enable", std::int64_t{1});
      core.store().write("/" + serial + "/imps/0/current/demodselect", std::int64_t{0});
    }
    core.store().write("/" + serial + "/demods/0/enable", std::int64_t{1});
    auto sink = std::make_shared<SignalSink>();
    core.store().subscribe(SubscriberId::forSession(1), stream, sink);
    // Two periods of 0.1 s at half duty, long enough for both levels to appear.
    core.advance(static_cast<std::uint64_t>(0.2 * clockbase));
    ASSERT_GT(sink->samples.size(), 20u) << c.device;
    int highs = 0, lows = 0;
    for (auto const& sample : sink->samples) {
      // Exact comparison works because the signal has no noise. A sample shaped by a filter or a
      // model would match neither level and leave the sum of highs and lows short of the sample
      // count.
      bool const high = sample.x == 2e-3;
      highs += high ? 1 : 0;
      lows += sample.x == -2e-3 ? 1 : 0;
      // The mask keeps the 18 bits below the row number, so the check does not depend on the rows
      // setting.
      EXPECT_EQ(sample.trigger & 0x3ffffu, high ? 4u : 0u) << c.device;
    }
    EXPECT_EQ(highs + lows, static_cast<int>(sink->samples.size())) << c.device;
    EXPECT_GT(highs, 0) << c.device;
    EXPECT_GT(lows, 0) << c.device;
  }
}

TEST_F(SignalFixture, TheDioInputFollowsTheHighParts) {
  // The period is left out on purpose of the initialiser's list; the check below relies on its
  // default being 0.1 s.
  core.instruments().setDemodSignal(kSignalStream, DemodSignal{.kind = DemodSignal::Kind::square, .duty = 0.5, .dio = 0x8});
  store.write("/dev1234/dios/0/rate", 100.0);
  subscribe(kSignalStream);
  subscribe("/dev1234/dios/0/input");
  core.advance(static_cast<std::uint64_t>(clockbase));
  ASSERT_EQ(sink->dios.size(), 100u);
  auto const period = static_cast<std::uint64_t>(std::llround(0.1 * clockbase));
  for (auto const& dio : sink->dios) {
    // Device time can stand in for time since the start because the streams begin at tick 0. At
    // 100 samples a second a period has ten samples, and the one at exactly half a period is
    // already low.
    bool const high = dio.timestamp % period < period / 2;
    EXPECT_EQ(dio.bits, high ? 0x8u : 0u) << dio.timestamp;
  }
}

TEST(SignalNoise, IsSeededPerStreamAndHasItsStandardDeviation) {
  auto run = [](std::uint64_t seed, char const* stream) {
    SimCore core{SimOptions{.seed = seed}};
    auto sink = std::make_shared<SignalSink>();
    core.store().write("/dev1234/demods/1/enable", std::int64_t{1});
    for (auto const* path : {"/dev1234/demods/0", "/dev1234/demods/1"}) {
      // A duty of 1 never goes low, so x is 0.5 plus noise and y is noise alone.
      core.instruments().setDemodSignal(path, DemodSignal{.kind = DemodSignal::Kind::square, .duty = 1.0,
                                                          .high = 0.5, .noise = 0.01});
    }
    core.store().subscribe(SubscriberId::forSession(1), stream, sink);
    core.advance(static_cast<std::uint64_t>(core.instruments().clockbase("dev1234")) * 4);
    return sink->samples;
  };
  auto const a = run(7, kSignalStream);
  auto const b = run(7, kSignalStream);
  ASSERT_GT(a.size(), 5000u);
  ASSERT_EQ(a.size(), b.size());
  // A bytewise comparison covers every field of the samples, not just x and y.
  EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof a[0]), 0);
  EXPECT_NE(a[0].x, run(8, kSignalStream)[0].x);
  EXPECT_NE(a[0].x, run(7, "/dev1234/demods/1/sample")[0].x);
  double sum = 0, squares = 0, ySquares = 0;
  for (auto const& sample : a) {
    sum += sample.x - 0.5;
    // Deviations are taken from the nominal 0.5 rather than the measured mean, so an offset would
    // widen the result too.
    squares += (sample.x - 0.5) * (sample.x - 0.5);
    ySquares += sample.y * sample.y;
  }
  auto const n = static_cast<double>(a.size());
  // With more than 5000 samples the mean's standard error is below 0.01 / √5000 ≈ 1.4e-4, which
  // leaves the tolerance about seven times as wide.
  EXPECT_NEAR(sum / n, 0.0, 1e-3);
  EXPECT_NEAR(std::sqrt(squares / n), 0.01, 5e-4);
  EXPECT_NEAR(std::sqrt(ySquares / n), 0.01, 5e-4);
}

TEST_F(SignalFixture, TheBeatStaysTheDefaultAndARateWriteReachesItsSubscribers) {
  subscribe(kSignalStream);
  subscribe("/dev1234/demods/0/rate");
  store.write("/dev1234/demods/0/rate", 1000.0);
  // The value change is delivered by the write itself, before any time passes.
  ASSERT_EQ(sink->values.size(), 1u);
  EXPECT_EQ(sink->values[0], 1000.0);
  core.advance(static_cast<std::uint64_t>(clockbase));
  ASSERT_EQ(sink->samples.size(), 1000u);
  for (auto const& sample : sink->samples) {
    // x and y keep turning, but their magnitude stays constant, so it can be checked without
    // knowing the phase.
    EXPECT_NEAR(std::hypot(sample.x, sample.y), 1e-3, 1e-9);
    EXPECT_EQ(sample.trigger, 0u);
  }
  // Back to the beat after a square.
  core.instruments().setDemodSignal(kSignalStream, DemodSignal{.kind = DemodSignal::Kind::square});
  // A default signal is the beat. No time passes between the two calls, so the square makes no
  // sample.
  core.instruments().setDemodSignal(kSignalStream, DemodSignal{});
  core.advance(static_cast<std::uint64_t>(clockbase));
  EXPECT_NEAR(std::hypot(sink->samples.back().x, sink->samples.back().y), 1e-3, 1e-9);
}

TEST_F(SignalFixture, ABeatTurnsAtItsFrequencyOnTheDeviceClock) {
  // Both the gap-free fast path and the general one (noise 0 and a tiny
  // noise) put x + iy = 1e-3·e^(i2π·freq·t) at every sample's own stamp.
  for (double const noise : {0.0, 1e-15}) {
    SimCore local{SimOptions{}};
    auto localSink = std::make_shared<SignalSink>();
    local.instruments().setDemodSignal(kSignalStream, DemodSignal{.noise = noise, .freq = -37.5});
    local.store().write("/dev1234/demods/0/rate", 1000.0);
    // The stream starts off zero so that a phase counted from its start would show: 777 ticks at
    // 37.5 Hz are about 1e-4 rad, an error near 1e-7 in x or y against a tolerance of 1e-12.
    local.advance(777);
    local.store().subscribe(SubscriberId::forSession(1), kSignalStream, localSink);
    local.advance(static_cast<std::uint64_t>(clockbase / 2));
    ASSERT_GE(localSink->samples.size(), 400u) << noise;
    for (auto const& sample : localSink->samples) {
      // A negative frequency turns the pair clockwise. The angle comes from the absolute stamp,
      // and the noise of 1e-15 is too small to matter here.
      double const angle = 2 * M_PI * -37.5 * static_cast<double>(sample.timestamp) / clockbase;
      ASSERT_NEAR(sample.x, 1e-3 * std::cos(angle), 1e-12) << noise << " at " << sample.timestamp;
      ASSERT_NEAR(sample.y, 1e-3 * std::sin(angle), 1e-12) << noise << " at " << sample.timestamp;
    }
  }
}

TEST(DemodSignalText, ParsesKindsAndKeys) {
  // The path gains its leading slash and its sample leaf, and the bit masks are accepted in
  // hexadecimal as well as decimal.
  auto const square = parseDemodSignal("dev1234/demods/2:square:period=0.2,duty=0.25,high=2,low=-3,trigbits=0x4,"
                                       "dio=16,rows=4,noise=1e-4");
  EXPECT_EQ(square.path, "/dev1234/demods/2/sample");
  EXPECT_EQ(square.signal.kind, DemodSignal::Kind::square);
  EXPECT_EQ(square.signal.period, 0.2);
  EXPECT_EQ(square.signal.duty, 0.25);
  EXPECT_EQ(square.signal.high, 2.0);
  EXPECT_EQ(square.signal.low, -3.0);
  EXPECT_EQ(square.signal.trigbits, 4u);
  EXPECT_EQ(square.signal.dio, 16u);
  EXPECT_EQ(square.signal.rows, 4u);
  EXPECT_EQ(square.signal.noise, 1e-4);
  auto const beat = parseDemodSignal("/dev1/demods/0/sample:beat");
  EXPECT_EQ(beat.path, "/dev1/demods/0/sample");
  EXPECT_EQ(beat.signal.kind, DemodSignal::Kind::beat);
  EXPECT_EQ(beat.signal.freq, 1.0);
  EXPECT_EQ(parseDemodSignal("dev1/demods/0:beat:freq=-250.5,noise=0").signal.freq, -250.5);
  // Keys that are not given keep their defaults.
  EXPECT_EQ(parseDemodSignal("dev1/demods/0:square").signal.low, -1e-3);
}

TEST(DemodSignalText, RefusesWhatItCannotMake) {
  // Covers a missing or unknown kind, keys of the other kind (duty on a beat, freq on a square),
  // values out of range or not finite, a mask wider than 32 bits, a missing value, trailing text
  // and an empty path. NaN needs care in the parser, since it makes every ordered comparison
  // false.
  for (auto const* text : {"dev1/demods/0", "dev1/demods/0:sine", "dev1/demods/0:beat:duty=0.5",
                           "dev1/demods/0:square:period=0", "dev1/demods/0:square:period=nan",
                           "dev1/demods/0:square:duty=1.5", "dev1/demods/0:square:rows=0",
                           "dev1/demods/0:square:noise=-1", "dev1/demods/0:square:high=inf",
                           "dev1/demods/0:square:trigbits=-1", "dev1/demods/0:square:dio=0x1ffffffff",
                           "dev1/demods/0:square:period", "dev1/demods/0:square:high=1e-3x", ":square",
                           "dev1/demods/0:square:freq=2", "dev1/demods/0:beat:freq=nan",
                           "dev1/demods/0:beat:freq=2e9", "dev1/demods/0:beat:freq="}) {
    EXPECT_THROW(parseDemodSignal(text), std::invalid_argument) << text;
  }
  SimCore core{SimOptions{}};
  // Setting a signal directly bypasses the parser, so this call has to refuse an absent
  // demodulator, a node of another kind and a bad duty by itself.
  EXPECT_THROW(core.instruments().setDemodSignal("/dev1234/demods/9", DemodSignal{}), std::invalid_argument);
  EXPECT_THROW(core.instruments().setDemodSignal("/dev1234/auxins/0/sample", DemodSignal{}), std::invalid_argument);
  EXPECT_THROW(core.instruments().setDemodSignal(kSignalStream, DemodSignal{.duty = -0.1}), std::invalid_argument);
}

}  // namespace
}  // namespace tolva::sim

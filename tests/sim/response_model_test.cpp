// The response model of the lock-ins' demodulators: the resonator, the filter chain stepped exactly, the
// streams that follow a write from its tick, and the seeded noise.

#include <cmath>
#include <complex>
#include <cstring>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "sim/response_model.h"
#include "sim/sim_core.h"

namespace tolva::sim {
namespace {

// 1 − e^(−u) Σ_{k<n} u^k / k!: the step response of n equal stages.
double settled(double u, int n) {
  double sum = 0.0, term = 1.0;
  for (int k = 0; k < n; ++k) {
    sum += term;
    term *= u / (k + 1);
  }
  return 1.0 - std::exp(-u) * sum;
}

TEST(ResponseModel, TheResonatorFollowsItsFormula) {
  ResponseOptions const options;  // f0 100 kHz, Q 10, A 0.01
  auto const atF0 = resonatorResponse(options, 100e3, 90.0);
  EXPECT_NEAR(atF0.real(), 0.0, 1e-15);
  EXPECT_NEAR(atF0.imag(), -0.01, 1e-15);
  EXPECT_EQ(resonatorResponse(options, 0.0, 0.0), std::complex<double>(0.0, 0.0));
  double const f = 105e3;
  auto const expected = 0.01 / std::complex<double>(1.0, 10.0 * (f / 100e3 - 100e3 / f));
  auto const got = resonatorResponse(options, f, 0.0);
  EXPECT_NEAR(std::abs(got - expected), 0.0, 1e-15);
}

TEST(ResponseModel, AChainAtRestSettlesAsItsOrdersStepResponse) {
  for (int order : {1, 2, 4, 8}) {
    for (double u : {0.1, 1.0, 3.5, 12.0}) {
      FilterChain chain;
      auto const out = chain.advance({1.0, -2.0}, u * 1e-3, 1e-3, order);
      EXPECT_NEAR(out.real(), settled(u, order), 1e-12) << order << " " << u;
      EXPECT_NEAR(out.imag(), -2.0 * settled(u, order), 1e-12) << order << " " << u;
    }
  }
}

TEST(ResponseModel, StepsComposeExactly) {
  FilterChain once, inSteps;
  auto const whole = once.advance({1.0, 0.0}, 5e-3, 1e-3, 4);
  std::complex<double> parts;
  for (int i = 0; i < 5; ++i) parts = inSteps.advance({1.0, 0.0}, 1e-3, 1e-3, 4);
  EXPECT_NEAR(std::abs(whole - parts), 0.0, 1e-13);
  // No time constant: the input passes at once.
  FilterChain direct;
  EXPECT_EQ(direct.advance({0.5, 0.5}, 1e-9, 0.0, 3), std::complex<double>(0.5, 0.5));
}

TEST(ResponseModel, OptionsAreParsedAndBadOnesRefused) {
  auto const options = parseResponseOptions("f0=2e3,q=5,a=0.5,noise=1e-4,seed=7");
  EXPECT_EQ(options.f0, 2e3);
  EXPECT_EQ(options.q, 5.0);
  EXPECT_EQ(options.amplitude, 0.5);
  EXPECT_EQ(options.noise, 1e-4);
  EXPECT_EQ(options.seed, 7u);
  for (char const* bad : {"f0=0", "q=-1", "a=nan", "noise=-1", "x=1", "f0", "a=1e999", "a=1x"}) {
    EXPECT_THROW(parseResponseOptions(bad), std::invalid_argument) << bad;
  }
}

// Every demodulator sample of the stream, decoded.
class SampleSink : public StreamSink {
 public:
  void deliver(StreamBatch const& batch) override {
    if (batch.isValue || batch.type != NodeType::demodSample) return;
    for (std::uint32_t i = 0; i < batch.count; ++i) {
      QXDemodSample s;
      std::memcpy(&s, batch.data.data() + i * sizeof s, sizeof s);
      samples.push_back(s);
    }
  }
  std::vector<QXDemodSample> samples;
};

struct ResponseStream : ::testing::Test {
  static SimOptions options(double noise = 0.0) {
    SimOptions o{.devices = {parseDeviceSpec("dev1234:JVIA")}};  // 60 MHz clock
    ResponseOptions response;
    response.noise = noise;
    response.seed = 0;  // the server's
    o.seed = 42;
    o.responseModels.emplace_back("dev1234", response);
    return o;
  }
  ResponseStream() {
    store.write("/dev1234/demods/0/rate", 1000.0);
    store.write("/dev1234/demods/0/timeconstant", 1e-3);
    store.write("/dev1234/demods/0/order", std::int64_t{3});
    store.write("/dev1234/oscs/0/freq", 100e3);
    store.subscribe(SubscriberId::forSession(1), "/dev1234/demods/0/sample", sink);
  }
  SimCore core{options()};
  NodeStore& store = core.store();
  std::shared_ptr<SampleSink> sink = std::make_shared<SampleSink>();
};

TEST_F(ResponseStream, SamplesFollowTheModelFromTheTickAWriteTakesEffect) {
  core.advance(600000);  // 10 ms: 10 samples at rest on f0
  ASSERT_EQ(sink->samples.size(), 10u);
  EXPECT_NEAR(sink->samples.back().x, 0.01, 1e-15);
  EXPECT_NEAR(sink->samples.back().y, 0.0, 1e-15);
  EXPECT_EQ(sink->samples.back().frequency, 100e3);

  // Harmonic 2 at 50 kHz is the same demodulation frequency: nothing moves.
  store.write("/dev1234/demods/0/harmonic", std::int64_t{2});
  store.write("/dev1234/oscs/0/freq", 50e3);
  core.advance(60000);
  EXPECT_EQ(sink->samples.back().frequency, 100e3);
  EXPECT_NEAR(sink->samples.back().x, 0.01, 1e-15);

  // A phase shift of 90° at tick tw: each later sample is the settled fraction of the step since tw.
  core.advance(30000);  // half a sample period, so the write falls between two samples
  auto const tw = core.instruments().now("dev1234");
  store.write("/dev1234/demods/0/phaseshift", 90.0);
  auto const before = sink->samples.size();
  core.advance(600000);
  ASSERT_EQ(sink->samples.size(), before + 10);
  for (auto i = before; i < sink->samples.size(); ++i) {
    auto const& s = sink->samples[i];
    double const u = static_cast<double>(s.timestamp - tw) / 60e6 / 1e-3;
    double const fraction = settled(u, 3);
    EXPECT_NEAR(s.x, 0.01 * (1.0 - fraction), 1e-12) << i;
    EXPECT_NEAR(s.y, -0.01 * fraction, 1e-12) << i;
  }
}

TEST_F(ResponseStream, TheDefaultSignalComesBackWhenTheModelIsOff) {
  core.instruments().setResponseModel("dev1234", std::nullopt);
  core.advance(600000);
  ASSERT_FALSE(sink->samples.empty());
  EXPECT_NEAR(std::hypot(sink->samples.back().x, sink->samples.back().y), 1e-3, 1e-9);
}

// The RF lock-ins show the model without being asked, at the demodulation frequency: the oscillator times the
// harmonic, plus the centre of the selected input's synthesizer while that input's RF path is on.
TEST(RfLockinResponse, OnByDefaultAtTheDemodulationFrequency) {
  for (char const* spec : {"dev2345:RHVLI", "dev2346:WRNLI"}) {
    SimCore core(SimOptions{.devices = {parseDeviceSpec(spec)}});
    auto& store = core.store();
    std::string const root = std::string("/") + std::string(spec).substr(0, 7);
    store.write(root + "/demods/0/rate", 1000.0);
    store.write(root + "/demods/0/timeconstant", 1e-5);
    store.write(root + "/oscs/0/freq", 100e3);
    auto sink = std::make_shared<SampleSink>();
    store.subscribe(SubscriberId::forSession(1), root + "/demods/0/sample", sink);
    core.advance(20000000);  // 10 ms at 2 GHz
    ASSERT_FALSE(sink->samples.empty()) << spec;
    EXPECT_EQ(sink->samples.back().frequency, 100e3) << spec;
    EXPECT_NEAR(sink->samples.back().x, 0.01, 1e-12) << spec;  // at rest on f0

    store.write(root + "/synthesizers/0/centerfreq", 2e9);
    store.write(root + "/demods/0/harmonic", std::int64_t{2});
    core.advance(20000000);
    EXPECT_EQ(sink->samples.back().frequency, 200e3) << spec;  // the RF path is off: no centre
    store.write(root + "/sigins/0/rfpath", std::int64_t{1});
    core.advance(20000000);
    EXPECT_EQ(sink->samples.back().frequency, 2e9 + 200e3) << spec;
    store.write(root + "/demods/0/adcselect", std::int64_t{1});  // input 1's path is off
    core.advance(20000000);
    EXPECT_EQ(sink->samples.back().frequency, 200e3) << spec;
  }
}

TEST(ResponseNoise, IsSeededPerStreamAndRepeats) {
  auto run = [](std::uint64_t seed) {
    auto options = ResponseStream::options(1e-4);
    options.seed = seed;
    SimCore core{options};
    auto sink = std::make_shared<SampleSink>();
    core.store().write("/dev1234/demods/0/rate", 1000.0);
    core.store().write("/dev1234/oscs/0/freq", 100e3);
    core.store().subscribe(SubscriberId::forSession(1), "/dev1234/demods/0/sample", sink);
    core.advance(6000000);
    std::vector<double> xs;
    for (auto const& s : sink->samples) xs.push_back(s.x);
    return xs;
  };
  auto const a = run(42), b = run(42), c = run(43);
  ASSERT_EQ(a.size(), 100u);
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  double mean = 0.0, square = 0.0;
  for (double x : a) mean += x / a.size();
  for (double x : a) square += (x - mean) * (x - mean) / (a.size() - 1);
  EXPECT_NEAR(mean, 0.01, 5e-5);
  EXPECT_NEAR(std::sqrt(square), 1e-4, 3e-5);
}

}  // namespace
}  // namespace tolva::sim

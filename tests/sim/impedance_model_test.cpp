// The impedance unit of the simulated analyzers: the loads, the impedance stream and its voltage and current
// demodulators behind their filters, and the compensation nodes.

#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <memory>
#include <numbers>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

#include "sim/impedance_model.h"
#include "sim/sim_core.h"
#include "tolva/qx_records.h"

namespace tolva::sim {
namespace {

using Kind = ImpedanceLoad::Kind;
constexpr double twoPi = 2.0 * std::numbers::pi;

// Compares the computed impedance at 1 kHz with the circuit formula written out for each kind of
// load.
TEST(ImpedanceLoads, EachKindFollowsItsCircuit) {
  double const f = 1e3;
  double const w = twoPi * f;
  struct Case {
    ImpedanceLoad load;
    std::complex<double> expected;
  };
  // The load fields are kind, resistance and capacitance. A short ignores its capacitance, an open
  // takes resistance 0 as no leakage, and a series load with capacitance 0 is a plain resistor.
  // For the parallel load, ωRC ≈ 0.628 gives about 717 − 450i Ω.
  Case const cases[] = {
      {{Kind::shortCircuit, 10.6, 1e-9}, {10.6, 0.0}},
      {{Kind::open, 0.0, 3e-12}, 1.0 / std::complex<double>(0.0, w * 3e-12)},
      {{Kind::open, 1e9, 3e-12}, 1.0 / std::complex<double>(1e-9, w * 3e-12)},
      {{Kind::parallelRC, 1e3, 100e-9}, 1e3 / std::complex<double>(1.0, w * 1e3 * 100e-9)},
      {{Kind::seriesRC, 50.0, 1e-9}, {50.0, -1.0 / (w * 1e-9)}},
      {{Kind::seriesRC, 50.0, 0.0}, {50.0, 0.0}},
  };
  for (auto const& c : cases) {
    auto const z = loadImpedance(c.load, f);
    // The tolerance is relative because the magnitudes run from 10.6 Ω to about 53 MΩ.
    EXPECT_NEAR(std::abs(z - c.expected), 0.0, 1e-9 * std::abs(c.expected)) << static_cast<int>(c.load.kind);
  }
  // Without leakage or capacitance no current can flow. The result must be a clean infinity with a
  // zero imaginary part, not the NaN that complex division by zero can give.
  auto const open = loadImpedance({Kind::open, 0.0, 0.0}, f);
  EXPECT_TRUE(std::isinf(open.real()));
  EXPECT_EQ(open.imag(), 0.0);
}

TEST(ImpedanceLoads, TheCommandLineFormIsParsedOrRefused) {
  auto const load = parseImpedanceLoad("rc:r=2000,c=1e-8,noise=0.5");
  EXPECT_EQ(load.kind, Kind::parallelRC);
  EXPECT_EQ(load.resistance, 2000.0);
  EXPECT_EQ(load.capacitance, 1e-8);
  EXPECT_EQ(load.noise, 0.5);
  EXPECT_EQ(parseImpedanceLoad("short").kind, Kind::shortCircuit);
  // A short without a resistance means 0 Ω, not the 1 kΩ of a default load.
  EXPECT_EQ(parseImpedanceLoad("short").resistance, 0.0);
  EXPECT_EQ(parseImpedanceLoad("open:c=1e-13").capacitance, 1e-13);
  EXPECT_EQ(parseImpedanceLoad("series:r=50").kind, Kind::seriesRC);
  // In turn: an unknown kind, a key without a value, a value that is not a number, one beyond the
  // range of a double, an unknown key, negative noise and trailing text.
  for (char const* bad : {"coil", "rc:r", "rc:r=nan", "rc:r=1e400", "rc:l=1", "rc:noise=-1", "rc:r=12ohm"}) {
    EXPECT_THROW(parseImpedanceLoad(bad), std::invalid_argument) << bad;
  }
}

// Collects the records of one type and drops value changes and batches of other types, so a stray
// subscription cannot be misread as this record.
template <class Record, NodeType kType>
class RecordSink : public StreamSink {
 public:
  void deliver(StreamBatch const& batch) override {
    if (batch.isValue || batch.type != kType) return;
    for (std::uint32_t i = 0; i < batch.count; ++i) {
      Record r;
      // Copying the bytes out avoids any assumption about their alignment; the records lie back to
      // back.
      std::memcpy(&r, batch.data.data() + i * sizeof r, sizeof r);
      records.push_back(r);
    }
  }
  std::vector<Record> records;
};
using ImpedanceSink = RecordSink<QXImpedanceSample, NodeType::impedanceSample>;
using DemodSink = RecordSink<QXDemodSample, NodeType::demodSample>;

// 1 − e^(−u) Σ_{k<n} u^k / k!: the step response of n equal stages.
double settled(double u, int n) {
  // The term starts at u^0 / 0! and is multiplied up to the next one after being added. For u = 1
  // and n = 3 the sum is 1 + 1 + 0.5 = 2.5, so the result is 1 − 2.5 / e ≈ 0.08.
  double sum = 0.0, term = 1.0;
  for (int k = 0; k < n; ++k) {
    sum += term;
    term *= u / (k + 1);
  }
  return 1.0 - std::exp(-u) * sum;
}

// An analyzer whose impedance unit and two demodulators run at 1000 samples a second on the same
// grid. Demodulator 0 shows the current and demodulator 2 the voltage, both behind a third-order
// filter of 1 ms.
struct ImpedanceStream : ::testing::Test {
  static constexpr double kAmplitude = 0.5;
  // Static, so that a core with the same device can be built without the fixture.
  static SimOptions options(std::uint64_t seed = 1) {
    SimOptions o{.devices = {parseDeviceSpec("dev7000:JVIA")}};  // 60 MHz clock
    o.seed = seed;
    return o;
  }
  // The members are initialised before this body runs, so the store and the sinks can be used here
  // although they are declared further down. The default seed keeps the fixture
  // default-constructible, as the test macro needs.
  explicit ImpedanceStream(std::uint64_t seed = 1) : core(options(seed)) {
    store.write("/dev7000/imps/0/enable", std::int64_t{1});
    store.write("/dev7000/imps/0/demod/rate", 1000.0);
    for (char const* demod : {"/dev7000/demods/0", "/dev7000/demods/2"}) {
      store.write(std::string(demod) + "/enable", std::int64_t{1});
      store.write(std::string(demod) + "/rate", 1000.0);
      store.write(std::string(demod) + "/timeconstant", 1e-3);
      store.write(std::string(demod) + "/order", std::int64_t{3});
    }
    // The oscillators differ so that a sample's frequency tells which one the unit follows.
    store.write("/dev7000/oscs/0/freq", 1e3);
    store.write("/dev7000/oscs/1/freq", 2e3);
    store.write("/dev7000/sigouts/0/amplitudes/0", kAmplitude);
    store.subscribe(SubscriberId::forSession(1), "/dev7000/imps/0/sample", imps);
    store.subscribe(SubscriberId::forSession(1), "/dev7000/demods/0/sample", current);
    store.subscribe(SubscriberId::forSession(1), "/dev7000/demods/2/sample", voltage);
  }
  // The core comes first because the store reference is taken from it.
  SimCore core;
  NodeStore& store = core.store();
  std::shared_ptr<ImpedanceSink> imps = std::make_shared<ImpedanceSink>();
  std::shared_ptr<DemodSink> current = std::make_shared<DemodSink>();
  std::shared_ptr<DemodSink> voltage = std::make_shared<DemodSink>();
};

TEST_F(ImpedanceStream, TheLoadShowsAtTheSelectedOscillatorWithConsistentDemodulators) {
  // The streams must start settled on the load: a third-order filter rising from zero would have
  // reached just 99.7 % after ten time constants, far outside the tolerances below.
  core.advance(600000);  // 10 ms at rest: 10 samples of each stream
  ASSERT_EQ(imps->records.size(), 10u);
  ASSERT_EQ(current->records.size(), 10u);
  ASSERT_EQ(voltage->records.size(), 10u);
  ImpedanceLoad const load;  // R ∥ C of 1 kΩ and 100 nF
  auto const z = loadImpedance(load, 1e3);
  auto const& s = imps->records.back();
  EXPECT_NEAR(s.realz, z.real(), 1e-9);
  EXPECT_NEAR(s.imagz, z.imag(), 1e-9);
  EXPECT_EQ(s.frequency, 1e3);
  EXPECT_NEAR(s.phase, std::arg(z), 1e-12);
  EXPECT_EQ(s.drive, kAmplitude);
  // The drive through the 100 Ω output: I = A / (Z + 100), V = I·Z, so that V / I is the load.
  auto const i = kAmplitude / (z + 100.0);
  // x and y are the real and imaginary parts. With Z ≈ 717 − 450i, |Z + 100| is about 933 Ω, so
  // the 0.5 V drive gives a current of about 0.54 mA, with no RMS factor applied.
  std::complex<double> const iSample(current->records.back().x, current->records.back().y);
  std::complex<double> const vSample(voltage->records.back().x, voltage->records.back().y);
  EXPECT_NEAR(std::abs(iSample - i), 0.0, 1e-15);
  EXPECT_NEAR(std::abs(vSample - i * z), 0.0, 1e-12);
  EXPECT_NEAR(std::abs(vSample / iSample - z), 0.0, 1e-9);
  // The two parameters of the impedance record repeat the magnitudes of the current and of the
  // voltage.
  EXPECT_NEAR(s.param0, std::abs(i), 1e-15);
  EXPECT_NEAR(s.param1, std::abs(i * z), 1e-12);

  // The unit follows the oscillator it selects, not demodulator 0's.
  store.write("/dev7000/imps/0/demod/oscselect", std::int64_t{1});
  store.write("/dev7000/demods/0/timeconstant", 0.0);  // the impedance stream settles at once now
  core.advance(600000);
  EXPECT_EQ(imps->records.back().frequency, 2e3);
  EXPECT_NEAR(imps->records.back().imagz, loadImpedance(load, 2e3).imag(), 1e-9);
}

TEST_F(ImpedanceStream, ANewLoadSettlesThroughTheCurrentDemodulatorsFilterFromItsTick) {
  core.advance(630000);  // 10.5 samples: the change falls between two samples
  // Taken before the load is set, with no advance in between, so it is the very tick of the
  // change.
  auto const tw = core.instruments().now("dev7000");
  auto const before = loadImpedance(ImpedanceLoad{}, 1e3);
  ImpedanceLoad const shortLoad{Kind::shortCircuit, 10.0, 0.0};
  core.instruments().setImpedanceLoad("dev7000", shortLoad);
  auto const first = imps->records.size();
  core.advance(600000);
  // The next samples lie at ticks 660000 to 1200000, ten of them, all after the change; the
  // subtraction below therefore cannot wrap.
  ASSERT_EQ(imps->records.size(), first + 10);
  for (auto k = first; k < imps->records.size(); ++k) {
    auto const& s = imps->records[k];
    // Ticks become seconds and then time constants. The first sample comes 30000 ticks, or 0.5
    // time constants, after the change, where the filter has covered about 1.4 % of the step.
    double const fraction = settled(static_cast<double>(s.timestamp - tw) / 60e6 / 1e-3, 3);
    // Real and imaginary parts move in a straight line from the old load to the new: the first
    // sample reads about 717 − 707 · 0.0144 ≈ 707 Ω.
    EXPECT_NEAR(s.realz, before.real() + (10.0 - before.real()) * fraction, 1e-9) << k;
    EXPECT_NEAR(s.imagz, before.imag() * (1.0 - fraction), 1e-9) << k;
  }
  // A device without an impedance unit has no load to set.
  SimCore lockin{SimOptions{}};
  EXPECT_THROW(lockin.instruments().setImpedanceLoad("dev1234", shortLoad), std::invalid_argument);
  EXPECT_THROW(core.instruments().setImpedanceLoad("dev9999", shortLoad), std::invalid_argument);
}

TEST_F(ImpedanceStream, AnOpenWithoutCapacitanceShowsAnInfiniteImpedanceAndNoCurrent) {
  core.instruments().setImpedanceLoad("dev7000", parseImpedanceLoad("open"));
  // With both filters off the last samples show the new load itself and no remainder of the old
  // one.
  store.write("/dev7000/demods/0/timeconstant", 0.0);
  store.write("/dev7000/demods/2/timeconstant", 0.0);
  core.advance(600000);
  // Guards the calls of back() below, which are undefined on an empty vector.
  ASSERT_FALSE(imps->records.empty());
  EXPECT_TRUE(std::isinf(imps->records.back().realz));
  EXPECT_EQ(current->records.back().x, 0.0);
  // No current means no drop across the output resistance, so the full drive appears. The voltage
  // cannot be formed as I·Z here, since zero times infinity is NaN.
  EXPECT_EQ(voltage->records.back().x, kAmplitude);
}

// Runs a fresh core with the given seed on a noisy 5 Ω short and returns the real parts, so that
// calls can be compared with one another.
std::vector<double> noisyRealz(std::uint64_t seed) {
  SimCore core{ImpedanceStream::options(seed)};
  auto sink = std::make_shared<ImpedanceSink>();
  core.store().write("/dev7000/imps/0/enable", std::int64_t{1});
  core.store().write("/dev7000/imps/0/demod/rate", 1000.0);
  // Without filtering the short applies at once; a slow change from the default 1 kΩ load would
  // spoil the mean.
  core.store().write("/dev7000/demods/0/timeconstant", 0.0);
  core.instruments().setImpedanceLoad("dev7000", ImpedanceLoad{Kind::shortCircuit, 5.0, 0.0, 0.25});
  core.store().subscribe(SubscriberId::forSession(1), "/dev7000/imps/0/sample", sink);
  core.advance(60000000);  // 1 s: 1000 samples
  std::vector<double> out;
  for (auto const& r : sink->records) out.push_back(r.realz);
  return out;
}

TEST(ImpedanceNoise, IsSeededAndHasItsSpread) {
  auto const a = noisyRealz(7);
  // Exact equality of the vectors: the same seed must repeat every value to the last bit.
  EXPECT_EQ(a, noisyRealz(7));
  EXPECT_NE(a, noisyRealz(8));
  // Must hold before the sums, which divide by the fixed count of 1000.
  ASSERT_EQ(a.size(), 1000u);
  double mean = 0, square = 0;
  for (double v : a) mean += v / 1000.0;
  // Dividing by n − 1 = 999 gives the unbiased variance, as the mean comes from the same samples.
  for (double v : a) square += (v - mean) * (v - mean) / 999.0;
  // The mean's standard error is 0.25 / √1000 ≈ 0.008, so 0.05 is about six of them.
  EXPECT_NEAR(mean, 5.0, 0.05);
  EXPECT_NEAR(std::sqrt(square), 0.25, 0.025);
}

TEST(ImpedanceNodes, CompensationNodesBehaveAsTheFirmwares) {
  // Two models side by side, to show which nodes they share and that changes to one leave the
  // other alone.
  SimCore core{SimOptions{.devices = {parseDeviceSpec("dev7000:JVIA"), parseDeviceSpec("dev2000:KX4LI")}}};
  auto& store = core.store();
  for (char const* root : {"/dev7000", "/dev2000"}) {
    std::string const r(root);
    for (auto const& leaf : {"/imps/0/mode", "/imps/0/auto/inputrange", "/imps/0/auto/bw", "/imps/0/calib/user/enable",
                             "/imps/0/calib/internal/enable", "/imps/0/current/inputselect", "/imps/0/voltage/invert",
                             "/imps/0/output/select", "/imps/0/output/demod", "/system/impedance/calib/internal/store",
                             "/system/impedance/freqlimit2T/7/freq", "/raw/impedance/calib/freqlimit4T/0/range",
                             "/system/impedance/calib/cablelength", "/system/properties/maxfreq"}) {
      EXPECT_TRUE(store.contains(r + leaf)) << r << leaf;
    }
  }
  EXPECT_TRUE(store.contains("/dev7000/currins/0/range"));
  EXPECT_TRUE(store.contains("/dev7000/system/boardrevisions/0"));
  EXPECT_TRUE(store.contains("/dev2000/zivira/0/tamp/0/currentgain"));
  EXPECT_FALSE(store.contains("/dev2000/currins/0/range"));

  // A limit written through the compensation's raw node is what the active table reads.
  EXPECT_EQ(std::get<double>(store.find("/dev7000/system/impedance/freqlimit4T/2/range")->value), 1e-5);
  EXPECT_EQ(std::get<double>(store.find("/dev7000/system/impedance/freqlimit2T/3/freq")->value), 1000.0);
  ASSERT_TRUE(store.write("/dev7000/raw/impedance/calib/freqlimit4T/1/freq", 3e5).ok());
  EXPECT_EQ(std::get<double>(store.find("/dev7000/system/impedance/freqlimit4T/1/freq")->value), 3e5);
  // The same node has just changed through its raw counterpart; a direct write must still be
  // refused.
  EXPECT_FALSE(store.write("/dev7000/system/impedance/freqlimit4T/1/freq", 1.0).ok());  // read-only

  // A blob sent in blocks is kept as written; the user compensation is valid once the last block is in.
  auto const valid = [&] { return std::get<std::int64_t>(store.find("/dev7000/system/impedance/calib/user/valid")->value); };
  std::vector<std::uint8_t> const blob{1, 2, 3, 4, 5, 6};
  auto const* bytes = blob.data();
  // The arguments after the type are the full length and this block's offset, both counted in
  // elements: bytes 0 to 3 of 6 come first, and 4 + 2 = 6 completes the blob.
  ASSERT_TRUE(store.writeVectorBlock("/dev7000/raw/impedance/calib/user/binarydata", QX_VECTOR_ELEMENT_TYPE_UINT8, 6, 0,
                                     {bytes, 4}).ok());
  // With two bytes outstanding the compensation must not count as valid yet.
  EXPECT_EQ(valid(), 0);
  ASSERT_TRUE(store.writeVectorBlock("/dev7000/raw/impedance/calib/user/binarydata", QX_VECTOR_ELEMENT_TYPE_UINT8, 6, 4,
                                     {bytes + 4, 2}).ok());
  EXPECT_EQ(valid(), 1);
  EXPECT_EQ(std::get<VectorValue>(store.find("/dev7000/raw/impedance/calib/user/binarydata")->value).bytes, blob);
  // The internal compensation's blob leaves the user's validity alone.
  EXPECT_EQ(std::get<std::int64_t>(store.find("/dev2000/system/impedance/calib/user/valid")->value), 0);
  // Written whole this time, so the blob is complete at once and validity could change if the two
  // compensations were mixed up.
  ASSERT_TRUE(store.write("/dev2000/raw/impedance/calib/internal/binarydata",
                          VectorValue{QX_VECTOR_ELEMENT_TYPE_UINT8, blob}).ok());
  EXPECT_EQ(std::get<std::int64_t>(store.find("/dev2000/system/impedance/calib/user/valid")->value), 0);

  setImpedanceUserData(store, "/dev7000", {'{', '}'});
  auto const data = std::get<VectorValue>(store.find("/dev7000/system/impedance/calib/user/data")->value);
  EXPECT_EQ(data.elementType, QX_VECTOR_ELEMENT_TYPE_UINT8);
  EXPECT_EQ(data.bytes, (std::vector<std::uint8_t>{'{', '}'}));

  // A firmware without the limit tables; the raw nodes stay writable.
  removeImpedanceFrequencyLimits(store, "/dev7000");
  EXPECT_FALSE(store.contains("/dev7000/system/impedance/freqlimit4T/0/range"));
  EXPECT_FALSE(store.contains("/dev7000/system/impedance/freqlimit2T/0/freq"));
  // The write must succeed although the active table that mirrored this raw node is gone.
  EXPECT_TRUE(store.write("/dev7000/raw/impedance/calib/freqlimit4T/0/range", 0.02).ok());
  // The removal applies to the device root it was given, so the other device keeps its tables.
  EXPECT_TRUE(store.contains("/dev2000/system/impedance/freqlimit4T/0/range"));
}

}  // namespace
}  // namespace tolva::sim

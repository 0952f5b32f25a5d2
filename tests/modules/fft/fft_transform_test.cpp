#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <complex>
#include <cstdint>
#include <limits>
#include <mutex>
#include <vector>

#include <gtest/gtest.h>

#include "modules/fft/fftw_plan.h"

namespace tolva {
namespace {

// Input and outputs recorded with numpy 1.24: numpy.fft.rfft(kSignal) and
// numpy.fft.fft(kSignal[:6] + 1j * kSignal[6:]).
constexpr std::array<double, 12> kSignal = {0.5, -1.25, 3.0, 2.0, -0.75, 0.125, 4.5, -2.0, 1.0, 0.0, -3.5, 2.25};
std::vector<std::complex<double>> const kRfft12 = {
    {5.875, 0.0},
    {-1.8851769641197382, -5.426120667976083},
    {2.687499999999999, -2.2733166849341506},
    {-3.25, 3.375},
    {7.562499999999999, 12.016102477509087},
    {-6.86482303588026, 2.8011206679760834},
    {3.625, 0.0}};
std::vector<std::complex<double>> const kFft6 = {
    {3.625, 2.25},
    {-2.9709936490538897, 3.8181896660119583},
    {-5.640222283113838, 10.063380194395247},
    {1.8749999999999991, 1.7500000000000004},
    {9.515222283113838, 1.186619805604752},
    {-3.4040063509461094, 7.931810333988041}};

template <class Bins>
void expectBins(Bins const& actual, std::vector<std::complex<double>> const& expected, double tolerance) {
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_NEAR(actual[k].real(), expected[k].real(), tolerance) << "bin " << k;
    EXPECT_NEAR(actual[k].imag(), expected[k].imag(), tolerance) << "bin " << k;
  }
}

TEST(FftTransforms, MatchNumpyInBothPrecisions) {
  RealToComplexDoubleFft rd;
  rd.resize(12);
  for (std::size_t i = 0; i < 12; ++i) rd.setInput(i, kSignal[i]);
  rd.perform();
  expectBins(rd.output(), kRfft12, 1e-12);

  RealToComplexFloatFft rf;
  rf.resize(12);
  for (std::size_t i = 0; i < 12; ++i) rf.setInput(i, static_cast<float>(kSignal[i]));
  rf.perform();
  expectBins(rf.output(), kRfft12, 1e-5);
  // One-sided amplitudes: bin 0 alone, every other bin (the last included) doubled.
  EXPECT_FLOAT_EQ(rf.r(0), 5.875f);
  EXPECT_FLOAT_EQ(rf.r(6), 7.25f);
  EXPECT_NEAR(rf.r(3), 2 * std::abs(kRfft12[3]), 1e-5);

  ComplexToComplexDoubleFft cd;
  cd.resize(6);
  for (std::size_t i = 0; i < 6; ++i) cd.setInput(i, kSignal[i], kSignal[i + 6]);
  cd.perform();
  expectBins(cd.output(), kFft6, 1e-12);

  ComplexToComplexFloatFft cf;
  cf.resize(6);
  for (std::size_t i = 0; i < 6; ++i) cf.setInput(i, float(kSignal[i]), float(kSignal[i + 6]));
  cf.perform();
  expectBins(cf.output(), kFft6, 1e-5);
  EXPECT_NEAR(cf.r(2), std::abs(kFft6[2]), 1e-5);
}

// The inline magnitude of the single-precision bins gives what std::abs gives,
// bit for bit: at the ends of the range, across every exponent, and for
// non-finite parts.
TEST(FftTransforms, MagnitudeIsStdAbsBitForBit) {
  float const inf = std::numeric_limits<float>::infinity();
  float const nan = std::numeric_limits<float>::quiet_NaN();
  float const max = std::numeric_limits<float>::max();
  float const tiny = std::numeric_limits<float>::denorm_min();
  std::vector<std::complex<float>> cases{{0.0f, 0.0f},  {-0.0f, 0.0f}, {3.0f, 4.0f},    {max, max},
                                         {max, 1.0f},   {tiny, tiny},  {tiny, -0.0f},   {1e-20f, 1e-20f},
                                         {inf, nan},    {nan, -inf},   {nan, 1.0f},     {-inf, 2.0f}};
  std::uint64_t state = 87;
  for (int i = 0; i < 200000; ++i) {
    // Random bit patterns: every exponent, NaNs and infinities among them.
    state = state * 6364136223846793005ull + 1442695040888963407ull;
    cases.emplace_back(std::bit_cast<float>(static_cast<std::uint32_t>(state >> 32)),
                       std::bit_cast<float>(static_cast<std::uint32_t>(state)));
  }
  // magnitudes() over all of them at once (an odd count: the last one alone).
  cases.emplace_back(5.0f, -12.0f);
  std::vector<float> batch(cases.size());
  magnitudes(cases.data(), cases.size(), batch.data());
  for (std::size_t i = 0; i < cases.size(); ++i) {
    auto const& z = cases[i];
    float const expected = std::abs(z);
    for (float const got : {magnitude(z), batch[i]}) {
      if (std::isnan(expected)) {
        EXPECT_TRUE(std::isnan(got)) << z;
      } else {
        ASSERT_EQ(std::bit_cast<std::uint32_t>(got), std::bit_cast<std::uint32_t>(expected)) << z << " at " << i;
      }
    }
  }
}

TEST(FftTransforms, ResizePlansOnlyOnAChangeOfLength) {
  RealToComplexDoubleFft fft;
  fft.resize(8);
  auto const* input = fft.input().data();
  fft.resize(8);
  // The same length keeps plan and buffers.
  EXPECT_EQ(fft.input().data(), input);
  EXPECT_EQ(fft.length(), 8u);
  EXPECT_EQ(fft.output().size(), 5u);

  fft.resize(16);
  EXPECT_EQ(fft.length(), 16u);
  EXPECT_EQ(fft.input().size(), 16u);
  EXPECT_EQ(fft.output().size(), 9u);
  for (std::size_t i = 0; i < 16; ++i) fft.setInput(i, 1.0);
  fft.perform();
  EXPECT_DOUBLE_EQ(fft.output()[0].real(), 16.0);
  EXPECT_DOUBLE_EQ(std::abs(fft.output()[3]), 0.0);
}

TEST(FftTransforms, ZeroAndOnePointTransforms) {
  // Never planned: perform does nothing.
  ComplexToComplexDoubleFft never;
  never.perform();
  EXPECT_EQ(never.length(), 0u);

  // Length 0 destroys the plan and makes none; the output stays as it was.
  RealToComplexDoubleFft shrunk;
  shrunk.resize(4);
  for (std::size_t i = 0; i < 4; ++i) shrunk.setInput(i, 1.5);
  shrunk.perform();
  shrunk.resize(0);
  EXPECT_EQ(shrunk.length(), 0u);
  EXPECT_EQ(shrunk.input().size(), 0u);
  ASSERT_EQ(shrunk.output().size(), 1u);
  shrunk.perform();
  EXPECT_EQ(shrunk.output()[0], std::complex<double>(6.0, 0.0));

  RealToComplexDoubleFft one;
  one.resize(1);
  one.setInput(0, -2.5);
  one.perform();
  ASSERT_EQ(one.output().size(), 1u);
  EXPECT_EQ(one.output()[0], std::complex<double>(-2.5, 0.0));
}

// performInto runs the plan straight into storage FFTW accepts for it (an FFTW
// block, like the plan's own) and through output() otherwise (8 bytes off; 16
// bytes in depends on FFTW's SIMD alignment): the same bits either way, for
// transform lengths FFTW handles in different ways.
TEST(FftTransforms, PerformIntoGivesTheBinsOfOutput) {
  for (std::size_t n : {1u, 2u, 12u, 1000u, 4096u, 65536u}) {
    SCOPED_TRACE(n);
    ComplexToComplexDoubleFft complex;
    complex.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      double const x = std::sin(0.37 * double(i)) + 0.25 * std::cos(0.011 * double(i) * double(i));
      complex.setInput(i, x, -0.5 * x + 0.125);
    }
    complex.perform();
    FftwVector<std::complex<double>> const expected(complex.output().begin(), complex.output().end());
    // Bins as doubles, so that an array can start 8 bytes off.
    FftwVector<double> storage(2 * n + 4, -1.0);
    for (std::size_t offset : {0u, 2u, 1u}) {
      SCOPED_TRACE(offset);
      auto* bins = reinterpret_cast<std::complex<double>*>(storage.data() + offset);
      std::fill(storage.begin(), storage.end(), -1.0);
      complex.performInto(bins);
      for (std::size_t k = 0; k < n; ++k) {
        ASSERT_EQ(bins[k], expected[k]) << "bin " << k;
      }
      EXPECT_EQ(bins[n], std::complex<double>(-1.0, -1.0));  // nothing beyond the bins
    }
  }
  // Without a plan the bins are the output as it stands.
  ComplexToComplexDoubleFft never;
  never.resize(0);
  std::complex<double> untouched{7.0, 7.0};
  never.performInto(&untouched);
  EXPECT_EQ(untouched, std::complex<double>(7.0, 7.0));
}

// The in-place transform gives the out-of-place bins (to rounding), in storage
// FFTW runs it on directly (an FFTW block) and in storage it passes through the
// plan's own buffer (8 bytes off), with the same bits in both.
TEST(FftTransforms, InPlaceRealTransformMatchesOutOfPlace) {
  for (std::size_t n : {1u, 2u, 12u, 1000u, 4096u, 65536u}) {
    SCOPED_TRACE(n);
    RealToComplexDoubleFft reference;
    RealToComplexDoubleInPlaceFft inPlace;
    reference.resize(n);
    inPlace.resize(n);
    std::vector<double> x(n);
    for (std::size_t i = 0; i < n; ++i) {
      x[i] = std::sin(0.37 * double(i)) + 0.25 * std::cos(0.011 * double(i) * double(i));
      reference.setInput(i, x[i]);
    }
    reference.perform();
    std::size_t const bins = n / 2 + 1;
    FftwVector<double> storage(2 * bins + 3, -1.0);
    std::vector<std::complex<double>> direct;
    for (std::size_t offset : {0u, 1u}) {
      SCOPED_TRACE(offset);
      std::fill(storage.begin(), storage.end(), -1.0);
      std::copy(x.begin(), x.end(), storage.begin() + static_cast<std::ptrdiff_t>(offset));
      auto* out = reinterpret_cast<std::complex<double>*>(storage.data() + offset);
      inPlace.performOn(out);
      double const scale = 1e-12 * double(n);
      for (std::size_t k = 0; k < bins; ++k) {
        ASSERT_NEAR(out[k].real(), reference.output()[k].real(), scale) << "bin " << k;
        ASSERT_NEAR(out[k].imag(), reference.output()[k].imag(), scale) << "bin " << k;
      }
      EXPECT_EQ(storage[offset + 2 * bins], -1.0);  // nothing beyond the bins
      if (offset == 0) {
        direct.assign(out, out + bins);
      } else {
        EXPECT_TRUE(std::equal(direct.begin(), direct.end(), out));
      }
    }
  }
  // Without a plan the storage is left as it is.
  RealToComplexDoubleInPlaceFft never;
  std::complex<double> untouched{7.0, 7.0};
  never.performOn(&untouched);
  EXPECT_EQ(untouched, std::complex<double>(7.0, 7.0));
}

TEST(FftTransforms, EachPrecisionPlansUnderItsOwnLock) {
  // Single-precision planning goes on while the double-precision lock is held
  // (with one shared lock this would never return).
  std::lock_guard held(FftwPlan<fftw_plan>::planMutex());
  RealToComplexFloatFft single;
  single.resize(64);
  EXPECT_EQ(single.length(), 64u);
  EXPECT_TRUE(FftwPlan<fftwf_plan>::planMutex().try_lock());
  FftwPlan<fftwf_plan>::planMutex().unlock();
}

TEST(FftSizes, PowersOfTwoCappedAt2To24) {
  struct Case {
    std::uint64_t n, size, half;
  };
  for (auto c : {Case{0, 0, 0}, Case{1, 1, 0}, Case{2, 2, 1}, Case{1000, 512, 256}, Case{1024, 1024, 512},
                 Case{1u << 24, 1u << 24, 1u << 23}, Case{std::uint64_t{1} << 30, 16777216, 8388608},
                 Case{~std::uint64_t{0}, 16777216, 8388608}}) {
    EXPECT_EQ(calcFftSize(c.n), c.size) << c.n;
    EXPECT_EQ(calcFftHalfSize(c.n), c.half) << c.n;
  }
}

TEST(TransferFunction, CachesTheFirstOrderCascade) {
  TransferFunctionCached h;
  h.calculate(0.0, 1, 1.0, 1);
  EXPECT_TRUE(h.values().empty());  // the initial arguments: nothing to compute

  double const tc = 1e-3, df = 50.0;
  h.calculate(tc, 1, df, 4);
  ASSERT_EQ(h.values().size(), 4u);
  EXPECT_DOUBLE_EQ(h.r(0), 1.0);
  for (std::size_t i = 1; i < 4; ++i) {
    double const x = 2 * M_PI * double(i) * df * tc;
    EXPECT_NEAR(h.r(i), 1.0 / std::sqrt(1.0 + x * x), 1e-15);
  }
  h.calculate(tc, 3, df, 6);
  ASSERT_EQ(h.values().size(), 6u);
  double const x5 = 2 * M_PI * 5 * df * tc;
  EXPECT_NEAR(h.r(5), std::pow(1.0 + x5 * x5, -1.5), 1e-15);

  // A NaN time constant never matches the cache and gives NaN values, not a crash.
  h.calculate(NAN, 1, df, 2);
  ASSERT_EQ(h.values().size(), 2u);
  EXPECT_TRUE(std::isnan(h.r(1)));
}

}  // namespace
}  // namespace tolva

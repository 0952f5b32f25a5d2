#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "wavl/common/sample_words.h"

namespace tolva::util::wave {
namespace {

using detail::WordKernel;

char const* nameOf(WordKernel kernel) {
  switch (kernel) {
    case WordKernel::scalar: return "scalar";
    case WordKernel::sse2: return "sse2";
    case WordKernel::avx2: return "avx2";
  }
  return "?";
}

// The code of a sample by the library's rounding: limited to [-1, 1], scaled,
// rounded half away from zero; NaN is 0.
long lroundCode(double x, double full) {
  if (std::isnan(x)) return 0;
  return std::lround(x > 1.0 ? full : x < -1.0 ? -full : x * full);
}

double fromBits(std::uint64_t bits) {
  double x;
  std::memcpy(&x, &bits, sizeof x);
  return x;
}

// Samples at every edge of the rounding: for each scale, the samples whose
// scaled value is exactly k + 1/2 for every k, and those one double above and
// below it, where such samples exist; then the limits, signed zeros,
// subnormals, infinities, NaNs of either sign and payload, and random values
// (within and beyond the limits, and raw bit patterns).
std::vector<double> edgeSamples() {
  std::vector<double> samples{0.0,
                              -0.0,
                              1.0,
                              -1.0,
                              std::nextafter(1.0, 2.0),
                              std::nextafter(-1.0, -2.0),
                              std::nextafter(1.0, 0.0),
                              std::nextafter(-1.0, 0.0),
                              1.5,
                              -7.0,
                              1e300,
                              -1e300,
                              std::numeric_limits<double>::infinity(),
                              -std::numeric_limits<double>::infinity(),
                              std::numeric_limits<double>::quiet_NaN(),
                              -std::numeric_limits<double>::quiet_NaN(),
                              std::numeric_limits<double>::signaling_NaN(),
                              fromBits(0x7FF0000000000001ull),
                              fromBits(0xFFF8000000001234ull),
                              std::numeric_limits<double>::denorm_min(),
                              -std::numeric_limits<double>::denorm_min(),
                              fromBits(0x000FFFFFFFFFFFFFull),
                              fromBits(0x800FFFFFFFFFFFFFull),
                              std::numeric_limits<double>::min(),
                              -std::numeric_limits<double>::min(),
                              0.49999999999999994 / 32767,
                              -0.49999999999999994 / 32767};
  for (double const full : {8191.0, 16383.0, 32767.0}) {
    for (double k = -full - 1; k <= full; ++k) {
      double const half = k + 0.5;
      for (double const target : {std::nextafter(half, -1e9), half, std::nextafter(half, 1e9)}) {
        // The sample nearest target / full, or one of its close neighbours,
        // scales to exactly the target.
        double found = std::numeric_limits<double>::quiet_NaN();
        for (int step = -8; step <= 8 && std::isnan(found); ++step) {
          double x = target / full;
          for (int i = 0; i < std::abs(step); ++i) x = std::nextafter(x, step < 0 ? -2.0 : 2.0);
          if (x * full == target) found = x;
        }
        if (target == half && std::abs(half) < full) {
          EXPECT_FALSE(std::isnan(found)) << "no sample scales to " << half << " at full scale " << full;
        }
        if (!std::isnan(found)) samples.push_back(found);
      }
      samples.push_back(k / full);
    }
  }
  std::mt19937_64 random(52);
  std::uniform_real_distribution<double> within(-1.25, 1.25);
  for (int i = 0; i < 100000; ++i) samples.push_back(within(random));
  for (int i = 0; i < 20000; ++i) samples.push_back(fromBits(random()));
  return samples;
}

// Every kernel this processor can run converts every edge sample, with and
// without marker bytes (their high bits ignored), to the word of the sample
// alone; and that word is the limited, scaled, rounded code with its marker
// bits below it.
TEST(SampleWordKernels, EveryKernelGivesTheWordOfEachSample) {
  auto const samples = edgeSamples();
  std::vector<std::uint8_t> markers(samples.size());
  for (std::size_t i = 0; i < markers.size(); ++i) markers[i] = static_cast<std::uint8_t>(i * 37 + i / 7);

  for (std::size_t i = 0; i < samples.size(); ++i) {
    double const x = samples[i];
    std::uint8_t const m = markers[i];
    ASSERT_EQ(double2awg16(x), static_cast<std::uint16_t>(lroundCode(x, 32767.0))) << x;
    ASSERT_EQ(double2awg1m(x, m), static_cast<std::uint16_t>(lroundCode(x, 16383.0) * 2 + (m & 1))) << x;
    ASSERT_EQ(double2awg(x, m), static_cast<std::uint16_t>(lroundCode(x, 8191.0) * 4 + (m & 3))) << x;
  }

  auto const kernels = detail::wordKernels();
  ASSERT_EQ(kernels.front(), WordKernel::scalar);
  std::vector<std::uint16_t> words(samples.size() + 1);
  for (auto const kernel : kernels) {
    for (int const bits : {0, 1, 2}) {
      for (bool const withMarkers : {true, false}) {
        if (bits == 0 && withMarkers) continue;
        std::fill(words.begin(), words.end(), 0xABCD);
        detail::toWords(kernel, bits, samples.data(), withMarkers ? markers.data() : nullptr, samples.size(),
                        words.data());
        for (std::size_t i = 0; i < samples.size(); ++i) {
          std::uint8_t const m = withMarkers ? markers[i] : 0;
          std::uint16_t const want = bits == 0   ? double2awg16(samples[i])
                                     : bits == 1 ? double2awg1m(samples[i], m)
                                                 : double2awg(samples[i], m);
          ASSERT_EQ(words[i], want) << nameOf(kernel) << " bits " << bits << " sample " << samples[i] << " at " << i;
        }
        ASSERT_EQ(words.back(), 0xABCD) << nameOf(kernel) << ": a word past the run was written";
      }
    }
  }
}

// A run from any start and of any length (the vector kernels take several
// samples a step and the rest one by one) writes exactly its own words.
TEST(SampleWordKernels, RunsOfAnyStartAndLength) {
  std::vector<double> samples;
  for (int i = 0; i < 64; ++i) samples.push_back((i % 2 == 0 ? 1 : -1) * (i + 0.5) / 40.0);
  samples[5] = std::numeric_limits<double>::quiet_NaN();
  samples[12] = -0.0;
  std::vector<std::uint8_t> markers(samples.size());
  for (std::size_t i = 0; i < markers.size(); ++i) markers[i] = static_cast<std::uint8_t>(i * 37);
  std::vector<std::uint16_t> words(samples.size() + 1);
  for (auto const kernel : detail::wordKernels()) {
    for (int const bits : {0, 1, 2}) {
      for (std::size_t start = 0; start < 9; ++start) {
        for (std::size_t count = 0; count + start <= samples.size() && count < 40; ++count) {
          std::fill(words.begin(), words.end(), 0xABCD);
          detail::toWords(kernel, bits, samples.data() + start, markers.data() + start, count, words.data());
          for (std::size_t i = 0; i < count; ++i) {
            double const x = samples[start + i];
            std::uint8_t const m = markers[start + i];
            std::uint16_t const want = bits == 0 ? double2awg16(x) : bits == 1 ? double2awg1m(x, m) : double2awg(x, m);
            ASSERT_EQ(words[i], want) << nameOf(kernel) << " bits " << bits << " start " << start << " count " << count;
          }
          ASSERT_EQ(words[count], 0xABCD) << nameOf(kernel) << " start " << start << " count " << count;
        }
      }
    }
  }
}

}  // namespace
}  // namespace tolva::util::wave

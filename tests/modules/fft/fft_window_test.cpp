#include <cmath>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors/exception.h"
#include "modules/fft/fft_window.h"

namespace tolva {
namespace {

std::vector<double> weights(FftWindow const& w) {
  std::vector<double> out;
  for (std::uint64_t i = 0; i < w.length(); ++i) out.push_back(w.w(i));
  return out;
}

void expectWeights(FftWindowType type, std::uint64_t n, std::vector<double> const& expected) {
  auto w = makeFftWindow(type, n);
  auto actual = weights(*w);
  ASSERT_EQ(actual.size(), expected.size()) << int(type);
  for (std::size_t i = 0; i < expected.size(); ++i) {
    EXPECT_NEAR(actual[i], expected[i], 1e-15) << "type " << int(type) << " index " << i;
  }
}

TEST(FftWindows, WeightsOfEachTypeMatchNumpy) {
  // numpy.hanning(5), numpy.hamming(4) (symmetric forms).
  expectWeights(FftWindowType::hann, 5, {0, 0.5, 1, 0.5, 0});
  expectWeights(FftWindowType::hamming, 4, {0.08, 0.77, 0.77, 0.08});
  expectWeights(FftWindowType::blackmanHarris, 3, {6e-05, 1.0, 6e-05});
  expectWeights(FftWindowType::flatTop, 3, {-0.000421051, 1.000000003, -0.000421051});
  expectWeights(FftWindowType::exponential, 3, {1.0, std::exp(0.5), std::exp(1.0)});
  expectWeights(FftWindowType::cosine, 3, {1.0, std::cos(M_PI / 4), std::cos(M_PI / 2)});
  expectWeights(FftWindowType::cosineSquare, 3, {1.0, 0.5, std::pow(std::cos(M_PI / 2), 2)});
  expectWeights(FftWindowType::rectangular, 2, {1.0, 1.0});
}

// The coherent gain is the mean weight, the normalised noise bandwidth N * sum(w^2) / sum(w)^2: of a long
// window they come within a few parts in N of the constants, which hold for every length of the type.
TEST(FftWindows, GainAndBandwidthAreThoseOfTheWeights) {
  std::uint64_t const n = 1u << 16;
  for (auto type :
       {FftWindowType::rectangular, FftWindowType::hann, FftWindowType::hamming, FftWindowType::blackmanHarris,
        FftWindowType::flatTop, FftWindowType::exponential, FftWindowType::cosine, FftWindowType::cosineSquare}) {
    SCOPED_TRACE(static_cast<int>(type));
    auto const reference = makeFftWindow(type, n);
    double sum = 0.0;
    double squares = 0.0;
    for (double const w : weights(*reference)) {
      sum += w;
      squares += w * w;
    }
    ASSERT_GT(sum, 0.0);
    EXPECT_NEAR(reference->gain(), sum / static_cast<double>(n), 1e-4 * reference->gain());
    EXPECT_NEAR(reference->nenbw(), static_cast<double>(n) * squares / (sum * sum), 1e-4 * reference->nenbw());
    for (std::uint64_t length : {0u, 1u, 7u, 1024u}) {
      auto w = makeFftWindow(type, length);
      EXPECT_EQ(w->type(), type);
      EXPECT_EQ(w->length(), length);
      EXPECT_EQ(w->gain(), reference->gain());
      EXPECT_EQ(w->nenbw(), reference->nenbw());
    }
  }
}

TEST(FftWindows, ShortLengths) {
  // Length 1: the normalisation factor is 1.
  EXPECT_EQ(makeFftWindow(FftWindowType::hann, 1)->w(0), 0.0);
  EXPECT_NEAR(makeFftWindow(FftWindowType::hamming, 1)->w(0), 0.08, 1e-15);
  EXPECT_EQ(makeFftWindow(FftWindowType::exponential, 1)->w(0), 1.0);
  EXPECT_EQ(makeFftWindow(FftWindowType::cosine, 1)->w(0), 1.0);
  // Length 0: no weights; the rectangular window still answers 1.
  EXPECT_TRUE(weights(*makeFftWindow(FftWindowType::flatTop, 0)).empty());
  EXPECT_EQ(makeFftWindow(FftWindowType::rectangular, 0)->w(3), 1.0);
}

TEST(FftWindows, TypesOutsideTheListAreRefused) {
  for (int type : {-1, 5, 10, 15, 19, 1000}) {
    try {
      makeFftWindow(static_cast<FftWindowType>(type), 8);
      ADD_FAILURE() << type;
    } catch (QXAPIException const& e) {
      EXPECT_STREQ(e.what(), "Unknown FFT window function.");
    }
  }
}

TEST(FftWindowCache, EvictsInInsertionOrder) {
  FftWindowCache cache;
  std::vector<std::shared_ptr<FftWindow>> first;
  for (std::uint64_t n = 1; n <= 10; ++n) first.push_back(cache.getFftWindow(FftWindowType::hann, n));
  EXPECT_EQ(cache.size(), 10u);
  // A hit returns the same object and does not refresh the entry.
  EXPECT_EQ(cache.getFftWindow(FftWindowType::hann, 1), first[0]);
  // The 11th key evicts the first inserted; the caller's window stays valid.
  auto eleventh = cache.getFftWindow(FftWindowType::hamming, 1);
  EXPECT_EQ(cache.size(), 10u);
  EXPECT_EQ(first[0]->length(), 1u);
  EXPECT_NE(cache.getFftWindow(FftWindowType::hann, 1), first[0]);
  // ... which evicted length 2, while length 3 is still held.
  EXPECT_EQ(cache.getFftWindow(FftWindowType::hann, 3), first[2]);
  EXPECT_NE(cache.getFftWindow(FftWindowType::hann, 2), first[1]);

  // An unknown type on a full cache throws after the eviction and inserts nothing.
  EXPECT_THROW(cache.getFftWindow(static_cast<FftWindowType>(7), 4), QXAPIException);
  EXPECT_EQ(cache.size(), 9u);
}

}  // namespace
}  // namespace tolva

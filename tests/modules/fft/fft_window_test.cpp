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

TEST(FftWindows, GainAndBandwidthAreConstantsOfTheType) {
  struct Case {
    FftWindowType type;
    double gain, nenbw;
  };
  for (auto c : {Case{FftWindowType::rectangular, 1, 1}, Case{FftWindowType::hann, 0.5, 1.5},
                 Case{FftWindowType::hamming, 0.54, 1.36282579}, Case{FftWindowType::blackmanHarris, 0.35875, 2.00435295},
                 Case{FftWindowType::flatTop, 0.21557895, 3.77024645},
                 Case{FftWindowType::exponential, 1.71828183, 1.08197671},
                 Case{FftWindowType::cosine, 0.63661977, 1.23370055}, Case{FftWindowType::cosineSquare, 0.5, 1.5}}) {
    for (std::uint64_t n : {0u, 1u, 7u, 1024u}) {
      auto w = makeFftWindow(c.type, n);
      EXPECT_EQ(w->type(), c.type);
      EXPECT_EQ(w->length(), n);
      EXPECT_EQ(w->gain(), c.gain);
      EXPECT_EQ(w->nenbw(), c.nenbw);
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

// The zoom FFT accumulator on hand-made demodulator samples: pacing, restarts,
// spectrum shapes and refused settings.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <numbers>
#include <string>
#include <vector>

#include "base/errors/exception.h"
#include "modules/zoomfft/binary_fft.h"

namespace tolva::testing {
namespace {

// Feeds synthetic demodulator events to a BinaryFFT and checks when spectra become due and what
// they hold. A Feeder writes samples into one reused event, accumulator() builds the object under
// test with a rectangular window, and spectra() pushes events through appendData() and notes the
// lengths that fall due. Tests that look at values keep a fixed order: appendData(),
// spectrumDue(), doFFT(), then assign() into a CoreSpectrumWave. At 1000 ticks a sample and 60e6
// ticks a second, the rate is 60,000 samples a second.
constexpr double kTick = 1.0 / 60e6;
constexpr std::uint64_t kStep = 1000;

// Feeds samples `count` at a time, `step` ticks apart, x + iy = e^(i·2π·f·t).
class Feeder {
 public:
  explicit Feeder(double frequency = 0.0) : frequency_(frequency) {}

  // The next call overwrites the event, so use the returned reference before calling again. The
  // clock runs on across calls, which keeps spacing and phase continuous. The extra ticks are
  // added once, ahead of the first sample: next(16, 1) makes one gap of 1001 ticks and leaves the
  // other gaps at 1000.
  QXEvent const& next(std::uint32_t count, std::uint64_t extraTicks = 0) {
    event_->valueType = QXVT_DEMOD_SAMPLE;
    event_->count = count;
    now_ += extraTicks;
    for (std::uint32_t k = 0; k < count; ++k) {
      now_ += kStep;
      double const t = static_cast<double>(now_) * kTick;
      QXDemodSample s{};
      s.timestamp = now_;
      s.x = std::cos(2 * std::numbers::pi * frequency_ * t);
      s.y = std::sin(2 * std::numbers::pi * frequency_ * t);
      s.frequency = 1e5;
      std::memcpy(event_->data + k * sizeof s, &s, sizeof s);
    }
    return *event_;
  }

 private:
  double frequency_;
  std::uint64_t now_ = 0;
  std::unique_ptr<QXEvent> event_ = std::make_unique<QXEvent>();
};

detail::BinaryFFT accumulator(std::uint64_t bit, std::uint64_t mode, double overlap = 0.0) {
  return detail::BinaryFFT(bit, mode, false, overlap, 0, 1e-3, 1, kTick, FftWindowType::rectangular);
}

// The transform lengths of the spectra due while `events` events of `count` samples arrive.
std::vector<std::uint64_t> spectra(detail::BinaryFFT& fft, Feeder& feeder, int events, std::uint32_t count,
                                   std::vector<bool>* complete = nullptr) {
  // The question is asked once per event, so an event adds at most one length. No transform is
  // computed here; a caller that wants values calls doFFT() afterwards.
  std::vector<std::uint64_t> lengths;
  for (int e = 0; e < events; ++e) {
    fft.appendData(feeder.next(count));
    if (fft.spectrumDue()) {
      lengths.push_back(fft.transformLength());
      if (complete) complete->push_back(fft.complete());
    }
  }
  return lengths;
}

TEST(BinaryFft, PreviewsGrowThenFullSpectraFollowTheOverlap) {
  auto fft = accumulator(10, 0);
  Feeder feeder;
  std::vector<bool> complete;
  auto const lengths = spectra(fft, feeder, 64, 64, &complete);
  // 64 samples an event: 16 and 32 both become due at the first event? One per event.
  std::vector<std::uint64_t> const expected{16, 32, 64, 128, 256, 512, 1024, 1024, 1024, 1024};
  // Stops the test here if there are too few lengths, since begin() + 7 below would otherwise run
  // past the end.
  ASSERT_GE(lengths.size(), 7u);
  EXPECT_EQ(std::vector<std::uint64_t>(lengths.begin(), lengths.begin() + 7),
            std::vector<std::uint64_t>(expected.begin(), expected.begin() + 7));
  for (std::size_t i = 0; i < lengths.size(); ++i) EXPECT_EQ(complete[i], lengths[i] == 1024) << i;
  // 64 events of 64 samples: full spectra each 1024 new samples.
  EXPECT_EQ(std::count(lengths.begin(), lengths.end(), 1024u), 4);

  auto half = accumulator(10, 0, 0.5);
  Feeder again;
  auto const overlapped = spectra(half, again, 64, 64);
  // Half of each full length is used again, so after the first 1024 samples a full spectrum
  // follows every 512: (4096 - 1024) / 512 + 1 = 7.
  EXPECT_EQ(std::count(overlapped.begin(), overlapped.end(), 1024u), 7);
}

// Blocks shorter than the first preview (16) have no previews: each spectrum is full, every 2^bit samples, also
// after a restart.
TEST(BinaryFft, BlocksShorterThanTheFirstPreviewGiveFullSpectra) {
  for (std::uint64_t bit = 0; bit <= 4; ++bit) {
    SCOPED_TRACE("bit " + std::to_string(bit));
    auto fft = accumulator(bit, 0);
    Feeder feeder;
    std::vector<bool> complete;
    auto const lengths = spectra(fft, feeder, 8, 16, &complete);
    // Each event brings at least one full length but counts as one spectrum: at bit 0 the length
    // is 1, and eight events of 16 samples still give eight entries, not 128.
    EXPECT_EQ(lengths, std::vector<std::uint64_t>(8, std::uint64_t{1} << bit));
    EXPECT_EQ(complete, std::vector<bool>(8, true));
    fft.restart();
    auto const again = spectra(fft, feeder, 2, 16);
    EXPECT_EQ(again, std::vector<std::uint64_t>(2, std::uint64_t{1} << bit));
  }
}

TEST(BinaryFft, AOneTickJitterRestartsAtSixteen) {
  auto fft = accumulator(6, 0);
  Feeder feeder;
  spectra(fft, feeder, 10, 16);
  // The first of these samples comes 1001 ticks after the last one. Had the count run on, it would
  // stand at 176, which is no multiple of 64; a due length of 16 shows that it began anew.
  fft.appendData(feeder.next(16, 1));
  ASSERT_TRUE(fft.spectrumDue());
  EXPECT_EQ(fft.transformLength(), 16u);
  EXPECT_FALSE(fft.complete());
}

TEST(BinaryFft, TimestampsThatDoNotAdvanceGiveNoFullSpectrum) {
  auto fft = accumulator(5, 1);
  auto event = std::make_unique<QXEvent>();
  event->valueType = QXVT_DEMOD_SAMPLE;
  event->count = 32;
  for (std::uint32_t k = 0; k < 32; ++k) {
    QXDemodSample s{};
    // With equal timestamps the samples span no time, and the resolution, being the inverse of
    // that span, comes out infinite.
    s.timestamp = 5000;
    s.x = 1.0;
    std::memcpy(event->data + k * sizeof s, &s, sizeof s);
  }
  int previews = 0;
  for (int e = 0; e < 4; ++e) {
    fft.appendData(*event);
    if (!fft.spectrumDue()) continue;
    EXPECT_FALSE(fft.complete());
    fft.doFFT();
    CoreSpectrumWave wave(CoreSpectrumWave::SPECTRUM_DEMOD, 32);
    fft.assign(wave);
    EXPECT_TRUE(std::isinf(wave.resolution));
    EXPECT_EQ(wave.rate, 0.0);
    ++previews;
  }
  // Without this count the test would also pass if no spectrum came due at all.
  EXPECT_EQ(previews, 1);
}

TEST(BinaryFft, SpectrumShapes) {
  {
    // Mode 0, 16 points: 15 points around 0 Hz, point 7 the 0 Hz bin.
    auto fft = accumulator(4, 0);
    Feeder feeder(0.0);
    fft.appendData(feeder.next(16));
    ASSERT_TRUE(fft.spectrumDue());
    fft.doFFT();
    CoreSpectrumWave wave(CoreSpectrumWave::SPECTRUM_DEMOD, 16);
    fft.assign(wave);
    ASSERT_EQ(wave.sampleCount, 15u);
    auto const& grid = wave.doubleSignal("grid");
    // 60e6 / 16000 gives 3750 Hz a bin, so the grid runs from -26250 to 26250 Hz.
    double const resolution = 1.0 / (kStep * 16 * kTick);
    EXPECT_DOUBLE_EQ(wave.resolution, resolution);
    EXPECT_EQ(grid[7], 0.0);
    EXPECT_NEAR(grid[0], -7 * resolution, 1e-9);
    EXPECT_NEAR(grid[14], 7 * resolution, 1e-9);
    // A constant 1 + 0i is all at 0 Hz.
    EXPECT_NEAR(wave.doubleSignal("r")[7], 1.0, 1e-12);
    EXPECT_NEAR(wave.doubleSignal("r")[8], 0.0, 1e-12);
    EXPECT_EQ(wave.flags & 8, 8);
  }
  {
    // Mode 1: 9 points from 0 to 8 resolutions; mode 4: point 0 exactly 0.
    for (std::uint64_t mode : {1u, 4u}) {
      auto fft = accumulator(4, mode);
      // At 1000 Hz x and y change from sample to sample while the magnitude stays 1, so the 1.0
      // expected of mode 1 below cannot come from a constant input.
      Feeder feeder(1000.0);
      fft.appendData(feeder.next(16));
      ASSERT_TRUE(fft.spectrumDue());
      fft.doFFT();
      CoreSpectrumWave wave(CoreSpectrumWave::SPECTRUM_DEMOD, 16);
      fft.assign(wave);
      ASSERT_EQ(wave.sampleCount, 9u);
      EXPECT_EQ(wave.spectrumMode, mode);
      if (mode == 4) {
        EXPECT_EQ(wave.doubleSignal("x")[0], 0.0);
        EXPECT_EQ(wave.doubleSignal("y")[0], 0.0);
      } else {
        EXPECT_NEAR(wave.doubleSignal("x")[0], 1.0, 1e-12);  // |z| = 1, not doubled at 0 Hz
      }
    }
  }
}

TEST(BinaryFft, ABeatPeaksInItsBin) {
  double const resolution = 1.0 / (kStep * 64 * kTick);
  auto fft = accumulator(6, 0);
  // Bins are 937.5 Hz apart, so the beat at 4687.5 Hz makes exactly five turns in 64 samples. With
  // a rectangular window its whole amplitude then falls into one bin, which is why r can be held
  // to 1 so tightly.
  Feeder feeder(5 * resolution);
  auto const lengths = spectra(fft, feeder, 4, 64);
  ASSERT_FALSE(lengths.empty());
  fft.doFFT();
  CoreSpectrumWave wave(CoreSpectrumWave::SPECTRUM_DEMOD, 64);
  fft.assign(wave);
  auto const& r = wave.doubleSignal("r");
  auto const peak = std::max_element(r.begin(), r.end()) - r.begin();
  EXPECT_NEAR(wave.doubleSignal("grid")[peak], 5 * resolution, 1e-9);
  EXPECT_NEAR(r[peak], 1.0, 1e-9);
}

TEST(BinaryFft, RefusedSettings) {
  try {
    accumulator(32, 0);
    ADD_FAILURE() << "no exception";
  } catch (QXAPIException const& e) {
    EXPECT_NE(std::string(e.what()).find("\"bit\""), std::string::npos) << e.what();
  }
  // Unlike the bit, the mode is not checked on construction: 5 is taken, a spectrum even becomes
  // due, and only doFFT() throws.
  auto fft = accumulator(4, 5);
  Feeder feeder;
  fft.appendData(feeder.next(16));
  ASSERT_TRUE(fft.spectrumDue());
  try {
    fft.doFFT();
    ADD_FAILURE() << "no exception";
  } catch (QXAPIException const& e) {
    EXPECT_STREQ(e.what(), "Illegal mode setting for zoom FFT.");
  }
}

}  // namespace
}  // namespace tolva::testing

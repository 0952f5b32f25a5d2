/*
 * Collects demodulator samples in a ring, decides when a block is long enough to transform, and
 * turns it into a scaled spectrum. For an event the caller runs appendData(), then spectrumDue(),
 * and only if that returns true doFFT() and assign(), since each step leaves results in members
 * that the next one reads. spectrumDue() fixes the length, doFFT() the resolution, scale and bins,
 * and assign() writes them to the wave. During warm-up previews double in length up to the full
 * block size; after that the overlap sets the pace.
 */
#include "modules/zoomfft/binary_fft.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <numbers>
#include <string>

#include "base/errors/exception.h"
#include "modules/framework/demodulator_filter.h"

namespace tolva::detail {

// capacity_ is initialised before the body can refuse bit, and bit % 64 keeps that shift defined
// for any number.
BinaryFFT::BinaryFFT(std::uint64_t bit, std::uint64_t mode, bool absolute, double overlap, std::uint64_t demodIndex,
                     double timeConstant, std::uint64_t filterOrder, double tickPeriod, FftWindowType window)
    : bit_(bit), mode_(mode), absolute_(absolute), overlap_(overlap), demodIndex_(demodIndex),
      timeConstant_(timeConstant), filterOrder_(filterOrder), tickPeriod_(tickPeriod), window_(window),
      capacity_(std::uint64_t{1} << (bit % 64)), stage_(std::min(bit, kFirstStage)) {
  // The ring and the window hold at most 2^31 values.
  if (bit >= 32) {
    BOOST_THROW_EXCEPTION(QXAPIException("Zoom FFT parameter \"bit\" must be below 32, not " + std::to_string(bit) +
                                         "."));
  }
}

void BinaryFFT::restart() {
  lastTimestamp_ = 0;
  stepKnown_ = false;
  writeIndex_ = 0;
  // A block shorter than the first preview would never be due: its full spectra come without previews.
  stage_ = std::min(bit_, kFirstStage);
  samplesSinceFull_ = 0;
  complete_ = false;
  newData_ = false;
  // clear() keeps the allocated memory, so refilling the ring needs no new allocation.
  ring_.clear();
}

void BinaryFFT::appendData(QXEvent const& event) {
  // The count is limited to what the payload can hold, so the copies below stay within event.data.
  std::uint64_t const n =
      std::min<std::uint64_t>(event.count, sizeof(event.data) / sizeof(QXDemodSample));
  if (n == 0) return;
  auto sample = [&event](std::uint64_t k) {
    QXDemodSample s;
    std::memcpy(&s, event.data + k * sizeof s, sizeof s);
    return s;
  };
  QXDemodSample const first = sample(0);
  QXDemodSample const last = sample(n - 1);
  if (stepKnown_) {
    // An event of n samples must end exactly n steps after the previous one. With step 10, a last
    // timestamp of 1000 and n = 4, it must end at 1040; otherwise the ring is dropped, so that no
    // block spans a gap.
    if (n * timestampStep_ != last.timestamp - lastTimestamp_) restart();
  } else if (lastTimestamp_ != 0) {
    // This also works with one sample per event, as the spacing comes from two events in a row.
    timestampStep_ = first.timestamp - lastTimestamp_;
    stepKnown_ = timestampStep_ != 0;
  } else if (n >= 2) {
    timestampStep_ = sample(1).timestamp - first.timestamp;
    stepKnown_ = timestampStep_ != 0;
  }
  if (ring_.capacity() < capacity_) ring_.reserve(capacity_);
  for (std::uint64_t k = 0; k < n; ++k) {
    QXDemodSample const s = sample(k);
    std::pair<double, double> const value =
        mode() == ZoomFftMode::frequency ? std::pair{s.frequency, 0.0} : std::pair{s.x, s.y};
    // While the ring grows writeIndex_ stays 0; once it is full writeIndex_ marks the oldest
    // value, which is overwritten next. slot() relies on this.
    if (ring_.size() < capacity_) {
      ring_.push_back(value);
    } else {
      ring_[writeIndex_] = value;
      writeIndex_ = writeIndex_ + 1 == capacity_ ? 0 : writeIndex_ + 1;
    }
  }
  samplesSinceFull_ += n;
  lastTimestamp_ = last.timestamp;
  lastFrequency_ = last.frequency;
  newData_ = stepKnown_;
}

bool BinaryFFT::spectrumDue() {
  // With bit 15 the previews have 16, 32 and so on up to 16384 values, at most one per call; then
  // stage_ stays at 15 for full blocks.
  if (stage_ < bit_) {
    complete_ = false;
    if (ring_.size() < (std::uint64_t{1} << stage_)) return false;
    transformLength_ = std::uint64_t{1} << stage_;
    ++stage_;
    return true;
  }
  transformLength_ = std::uint64_t{1} << stage_;
  if (!newData_ || ring_.size() < transformLength_) {
    complete_ = false;
    return false;
  }
  // With capacity 1024 and overlap 0.5 a spectrum is due after 512 new samples. The counter also
  // runs during warm-up, so the first full spectrum needs no further wait once the ring is full.
  complete_ = static_cast<double>(samplesSinceFull_) >= (1.0 - overlap_) * static_cast<double>(capacity_);
  if (complete_) samplesSinceFull_ = 0;
  return complete_;
}

std::pair<double, double> const& BinaryFFT::slot(std::uint64_t k) const {
  std::uint64_t const L = transformLength_;
  // At full length k runs from the oldest value to the newest: with L = 8 and writeIndex_ = 5, k =
  // 2 reads 7 and k = 3 wraps to 0.
  std::uint64_t const at = writeIndex_ + k < L ? writeIndex_ + k : writeIndex_ + k - L;
  return ring_.at(at);
}

void BinaryFFT::doFFT() {
  std::uint64_t const L = transformLength_;
  // Timestamps that do not advance leave the resolution infinite rather than divide by zero.
  resolution_ = timestampStep_ == 0
                    ? std::numeric_limits<double>::infinity()
                    : 1.0 / (static_cast<double>(timestampStep_) * (static_cast<double>(L) * tickPeriod_));
  auto const window = makeFftWindow(window_, L);
  scale_ = 1.0 / window->gain() / static_cast<double>(L);
  windowNenbw_ = window->nenbw();
  auto const mode = this->mode();
  if (!mode) BOOST_THROW_EXCEPTION(QXAPIException("Illegal mode setting for zoom FFT."));
  switch (*mode) {
    case ZoomFftMode::complex: {
      complexFft_.resize(L);
      for (std::uint64_t k = 0; k < L; ++k) {
        auto const& s = slot(k);
        complexFft_.setInput(k, s.first * window->w(k), s.second * window->w(k));
      }
      complexFft_.perform();
      break;
    }
    case ZoomFftMode::amplitude:
    case ZoomFftMode::frequency: {
      realFft_.resize(L);
      for (std::uint64_t k = 0; k < L; ++k) {
        auto const& s = slot(k);
        double const v = *mode == ZoomFftMode::amplitude ? std::sqrt(s.first * s.first + s.second * s.second) : s.first;
        realFft_.setInput(k, v * window->w(k));
      }
      realFft_.perform();
      break;
    }
    case ZoomFftMode::phase:
    case ZoomFftMode::phaseDerivative: {
      realFft_.resize(L);
      double previous = std::atan2(ring_.at(writeIndex_).second, ring_.at(writeIndex_).first);
      double offset = 0.0;
      auto& input = realFft_.input();
      for (std::uint64_t k = 0; k < L; ++k) {
        auto const& s = slot(k);
        double const phi = std::atan2(s.second, s.first);
        double const d = phi - previous;
        // A jump of more than half a turn counts as a wrap: from 3.1 to -3.1 d is -6.2, so offset
        // grows by 2 pi and the phase goes on at about 3.18.
        if (d < -std::numbers::pi) offset += 2 * std::numbers::pi;
        if (d > std::numbers::pi) offset -= 2 * std::numbers::pi;
        input[k] = phi + offset;
        previous = phi;
      }
      // Both ends are read before the loop overwrites input. Subtracting the line through them
      // removes the ramp that a constant frequency offset puts into the phase; the window comes
      // after, since it would bend that line.
      double const a = input[0];
      double const b = input[L - 1];
      double const slope = L > 1 ? (b - a) / static_cast<double>(L - 1) : 0.0;
      for (std::uint64_t k = 0; k < L; ++k) {
        input[k] = (input[k] - static_cast<double>(k) * slope - a) * window->w(k);
      }
      realFft_.perform();
      break;
    }
  }
  newData_ = false;
}

void BinaryFFT::assign(CoreSpectrumWave& wave) {
  std::uint64_t const L = transformLength_;
  DemodulatorFilter const model(filterOrder_);
  double const center = absolute_ ? lastFrequency_ : 0.0;
  double const rate =
      timestampStep_ != 0 ? 1.0 / (static_cast<double>(timestampStep_) * tickPeriod_) : 0.0;
  bool const complexSpectrum = mode() == ZoomFftMode::complex;
  bool const derivative = mode() == ZoomFftMode::phaseDerivative;
  // The complex spectrum leaves out bin L/2 and so has L - 1 points centred on zero; the filter
  // response is computed for one side and mirrored.
  std::uint64_t const M = complexSpectrum ? L / 2 : L / 2 + 1;
  wave.resize(complexSpectrum ? L - 1 : M);
  auto& grid = wave.doubleSignal("grid");
  auto& filter = wave.doubleSignal("filter");
  auto& x = wave.doubleSignal("x");
  auto& y = wave.doubleSignal("y");
  auto& r = wave.doubleSignal("r");
  filterResponse_.calculate(timeConstant_, filterOrder_, resolution_, M);
  auto put = [&](std::uint64_t p, std::complex<double> bin, double g, double frequency, double response) {
    x[p] = bin.real() * scale_ * g;
    y[p] = bin.imag() * scale_ * g;
    r[p] = std::sqrt(x[p] * x[p] + y[p] * y[p]);
    grid[p] = frequency + center;
    filter[p] = response;
  };
  if (complexSpectrum) {
    auto const& out = complexFft_.output();
    std::uint64_t const half = L / 2;
    // For L = 16 this puts bins 9 to 15 at points 0 to 6, as -7 to -1 times the resolution, and
    // bin 0 follows at point 7. Writing p + 2 <= half avoids an unsigned underflow when L is 1.
    for (std::uint64_t p = 0; p + 2 <= half; ++p) {
      std::uint64_t const k = half + 1 + p;
      put(p, out[k], 1.0, (static_cast<double>(p) - static_cast<double>(half) + 1.0) * resolution_,
          filterResponse_.r(half - 1 - p));
    }
    for (std::uint64_t k = 0; k < half; ++k) {
      put(half - 1 + k, out[k], 1.0, static_cast<double>(k) * resolution_, filterResponse_.r(k));
    }
  } else {
    auto const& out = realFft_.output();
    for (std::uint64_t k = 0; k <= L / 2; ++k) {
      // The real transform gives one side only, so the factor 2 restores the amplitude held by the
      // negative frequencies; the zero bin has no such partner.
      double g = k == 0 ? 1.0 : 2.0;
      // Differentiating a phase in radians multiplies a bin by 2 pi times its frequency; leaving
      // out 2 pi gives the deviation in Hz.
      if (derivative) g *= static_cast<double>(k) * resolution_;
      // Set explicitly because 0 times an infinite resolution would be NaN.
      if (derivative && k == 0) g = 0.0;
      put(k, out[k], g, static_cast<double>(k) * resolution_, filterResponse_.r(k));
    }
  }
  wave.flags = static_cast<std::uint8_t>((complete_ ? 8 : 0) | (absolute_ ? 4 : 0));
  wave.sampleFormat = 1;
  wave.spectrumMode = static_cast<std::uint8_t>(mode_);
  wave.window = static_cast<std::uint8_t>(window_);
  wave.bandwidth = model.tc2nebw(timeConstant_);
  wave.rate = rate;
  wave.center = lastFrequency_;
  wave.resolution = resolution_;
  // The attenuation at the outermost point in dB: a response of 0.01 there gives 40.
  wave.aliasingReject = M > 0 ? -20.0 * std::log10(filterResponse_.r(M - 1)) : 0.0;
  wave.nenbw = windowNenbw_;
  wave.overlap = overlap_;
  wave.timestamp = lastTimestamp_;
}

}  // namespace tolva::detail

/*
 * Turns each incoming segment into one spectrum per enabled channel and writes it to that
 * segment's place in the record. process lets the base class check the segment and open the
 * record, doRealFft picks the sample type, and transformChannel scales and windows the samples,
 * runs the transform and leaves the bins to fillTarget. The channels share one transform object
 * and one window cache, so they run one after the other, while each channel keeps its own averager
 * from shot to shot.
 */
#include "modules/scope/fft_processor.h"

#include <algorithm>
#include <cmath>

#include "base/errors/exception.h"

namespace tolva::detail {

void RealFftScopeDataProcessor::fillTarget(std::span<float> target, std::uint64_t count, double dt,
                                           FftWindow const& window) {
  if (target.empty() || count == 0) return;
  // count is half the transform length N, so this is 1 / (gain · N): for count 512 and gain 1 it
  // is 1/1024.
  double const a = 0.5 / (window.gain() * static_cast<double>(count));
  // 0.5 / count / dt is the bin spacing 1 / (N · dt), widened by the window's noise bandwidth: N =
  // 1024 at dt = 1 µs gives 976.5625 Hz times nenbw. Power is divided by this bandwidth, amplitude
  // by its square root.
  double const enbw = 0.5 / static_cast<double>(count) / dt * window.nenbw();
  auto const density = static_cast<float>(settings_.fftPower ? enbw : std::sqrt(enbw));
  std::uint64_t const n = std::min<std::uint64_t>(count, target.size());
  bool const power = settings_.fftPower != 0;
  bool const spectralDensity = settings_.fftSpectralDensity != 0;
  bool const averaging = averager_.active();
  // The one-sided amplitudes (|bin 0| and twice every other bin's magnitude),
  // a block at a time, then each scaled, squared or divided as the settings ask.
  constexpr std::uint64_t kBlock = 512;
  float r[kBlock];
  auto const* bins = fft_.output().data();
  for (std::uint64_t first = 0; first < n; first += kBlock) {
    std::uint64_t const m = std::min(kBlock, n - first);
    magnitudes(bins + first, m, r);
    for (std::uint64_t i = 0; i < m; ++i) {
      // Bin 0 has no mirror image at a negative frequency, so it alone is not doubled.
      float const amplitude = first + i == 0 ? r[i] : 2.0f * r[i];
      auto v = static_cast<float>(static_cast<double>(amplitude) * a);
      if (power) v = v * v;
      if (spectralDensity) v = v / density;
      r[i] = v;
    }
    if (averaging) {
      for (std::uint64_t i = 0; i < m; ++i) target[first + i] = averager_.average(first + i, r[i]);
    } else {
      std::copy(r, r + m, target.begin() + static_cast<std::ptrdiff_t>(first));
    }
  }
}

void RealFftScopeProcessor::reset() {
  InPlaceScopeProcessor::reset();
  // Makes the next processed segment restart the averagers, so that no average survives a reset.
  firstRecord_ = true;
}

void RealFftScopeProcessor::process(ChunkPtr const& chunk) {
  auto const& segment = chunk->data.back();
  std::uint64_t const L = calcFftHalfSize(segment.totalsamples);
  if (!prepareProcessing(chunk, L).first) return;
  doRealFft(segment, targetWave(), L);
  firstRecord_ = false;
  finalizeTargetRecording(chunk);
}

void RealFftScopeProcessor::doRealFft(CoreScopeWave const& segment, CoreScopeWave& target, std::uint64_t L) {
  auto const format = segment.sampleformat;
  // The low two bits select the sample type below. Both 3 and 7 have them at 3, which would
  // otherwise fall to the float case.
  if (format == 3 || format > 6) BOOST_THROW_EXCEPTION(Exception("Unknown scope sample format."));
  for (std::size_t c = 0; c < 4; ++c) {
    if (segment.channelenable[c] == 0) continue;
    switch (format & 3u) {
      case 0: transformChannel<std::int16_t>(segment, c, target, L); break;
      case 1: transformChannel<std::int32_t>(segment, c, target, L); break;
      default: transformChannel<float>(segment, c, target, L); break;
    }
  }
}

template <class T>
void RealFftScopeProcessor::transformChannel(CoreScopeWave const& segment, std::size_t c, CoreScopeWave& target,
                                             std::uint64_t L) {
  auto const view = channelView<T>(segment, c);
  auto& averager = averagers_[c];
  // The averager covers the bins of all segments of a shot. firstRecord_ is cleared once a segment
  // has been processed, so the later segments of the first shot do not restart it again.
  configureAverager(averager, L * segment.totalsegments, firstRecord_);
  target.channelscaling[c] = 1.0f;
  target.channeloffset[c] = 0.0;
  target.channelmath[c] = static_cast<std::uint8_t>((averager.active ? 1 : 0) | 2);
  RealFftScopeDataProcessor processor(fft_, windowCache_, settings,
                                      SegmentAverager(averager, L, segment.segmentnumber));
  auto channel = getTargetSpan(target, c);
  std::uint64_t const first = L * segment.segmentnumber;
  // A segment that starts beyond the channel's part of the record has nowhere to go; one that only
  // overlaps the end is cut short by the subspan.
  if (first >= channel.size()) return;
  auto const destination = channel.subspan(first, std::min<std::uint64_t>(L, channel.size() - first));
  std::uint64_t const N = calcFftSize(view.length);
  if (N < 2) return;
  fft_.resize(N);
  // Too short a segment, or a transform that did not take the wanted length, leaves the bins as
  // they are: zero in a newly opened record.
  if (fft_.length() != N) return;
  auto const window = windowCache_.getFftWindow(static_cast<FftWindowType>(settings.fftWindow), N);
  auto const offset = static_cast<float>(view.offset);
  float const scaling = view.scaling;
  float* in = fft_.input();
  // The weights straight from the window's table (the rectangular window has
  // none: all ones), and the samples straight from memory where they follow
  // each other, so that the loops run without a call per sample.
  auto const* table = dynamic_cast<BasicFftWindow const*>(window.get());
  bool const rectangular = table == nullptr && window->type() == FftWindowType::rectangular;
  auto fill = [&](auto sample) {
    if (table != nullptr) {
      double const* weights = table->weights();
      for (std::uint64_t j = 0; j < N; ++j) {
        float const x = sample(j) * scaling + offset;
        in[j] = static_cast<float>(static_cast<double>(x) * weights[j]);
      }
    } else if (rectangular) {
      for (std::uint64_t j = 0; j < N; ++j) in[j] = sample(j) * scaling + offset;
    } else {
      for (std::uint64_t j = 0; j < N; ++j) {
        float const x = sample(j) * scaling + offset;
        in[j] = static_cast<float>(static_cast<double>(x) * window->w(j));
      }
    }
  };
  if (view.stride == 1) {
    T const* samples = view.data + view.start;
    fill([samples](std::uint64_t j) { return static_cast<float>(samples[j]); });
  } else {
    fill([&view](std::uint64_t j) { return view[j]; });
  }
  fft_.perform();
  processor.fillTarget(destination, N / 2, segment.dt, *window);
}

}  // namespace tolva::detail

// One scope FFT record (4 channels of 2^20 int16 samples, Hann window,
// averaging weight 10) through RealFftScopeProcessor::process, and one zoom FFT
// spectrum at bit 20 (mode 0, Hann) through BinaryFFT::doFFT and assign. Warm:
// plans, windows and averagers are made before timing and reused, as one
// processor or accumulator does over a run. bench/python/bench_scope_fft.py
// runs this program beside numpy.fft on the same sizes; the goal is the
// processor's rate at 1x numpy's or better.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <memory>

#include "modules/scope/fft_processor.h"
#include "modules/zoomfft/binary_fft.h"

namespace {

using namespace tolva;

constexpr std::uint64_t kScopeSamples = std::uint64_t{1} << 20;

void BM_ScopeFftRecord(benchmark::State& state) {
  ScopeSettings settings;
  settings.mode = 3;
  settings.fftWindow = 1;
  settings.averagerWeight = 10;
  settings.historyLength = 2;
  auto target = std::make_shared<QxData<CoreScopeWave>>(true);
  detail::RealFftScopeProcessor processor(settings, target, std::make_shared<ChunkNameGenerator>(),
                                          std::make_shared<TimeTracker>());
  CoreScopeWave segment(1.0 / 60e6);
  segment.dt = 1.0 / 60e6;
  for (std::size_t c = 0; c < 4; ++c) {
    segment.channelenable[c] = 1;
    segment.channelscaling[c] = 1.0f / 32768.0f;
    segment.channeloffset[c] = 0.0;
  }
  segment.enabledchannels = 4;
  segment.totalsamples = kScopeSamples;
  segment.samplecount = static_cast<std::uint32_t>(kScopeSamples);
  segment.blockmarker = 1;
  auto chunk = processor.makeAssemblingChunk(segment);
  auto& wave = chunk->data.back();
  wave.samplecount = static_cast<std::uint32_t>(kScopeSamples);
  wave.int16Data.resize(4 * kScopeSamples);
  for (std::uint64_t i = 0; i < 4 * kScopeSamples; ++i) {
    wave.int16Data[i] = static_cast<std::int16_t>(16000.0 * std::sin(0.001 * static_cast<double>(i)));
  }
  processor.process(chunk);  // plan, window, averagers
  for (auto _ : state) {
    processor.process(chunk);
    benchmark::DoNotOptimize(target->getLastDataChunk().data.back().floatData.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(4 * kScopeSamples));
}

void BM_ZoomFftSpectrum(benchmark::State& state) {
  std::uint64_t const bit = 20;
  std::uint64_t const n = std::uint64_t{1} << bit;
  detail::BinaryFFT fft(bit, 0, false, 0.99, 0, 1e-3, 3, 1.0 / 60e6, FftWindowType::hann);
  auto event = std::make_unique<QXEvent>();
  std::uint64_t now = 0;
  // Fill the ring, 8192 samples an event, until the first full spectrum is due.
  bool due = false;
  while (!due) {
    event->valueType = QXVT_DEMOD_SAMPLE;
    event->count = 8192;
    for (std::uint32_t k = 0; k < 8192; ++k) {
      now += 100;
      QXDemodSample s{};
      s.timestamp = now;
      s.x = std::cos(0.01 * static_cast<double>(now));
      s.y = std::sin(0.01 * static_cast<double>(now));
      std::memcpy(event->data + k * sizeof s, &s, sizeof s);
    }
    fft.appendData(*event);
    due = fft.spectrumDue() && fft.transformLength() == n;
  }
  CoreSpectrumWave spectrum(CoreSpectrumWave::SPECTRUM_DEMOD, n);
  fft.doFFT();
  fft.assign(spectrum);
  for (auto _ : state) {
    fft.doFFT();
    fft.assign(spectrum);
    benchmark::DoNotOptimize(spectrum.doubleSignal("r").data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}

BENCHMARK(BM_ScopeFftRecord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZoomFftSpectrum)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

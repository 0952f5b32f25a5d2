/*
 * Turns a vector holding a whole scope shot into one finished record. RhvDataProcessor::process
 * checks the vector, splits its samples into segments and hands them to the held processor, one of
 * four kinds chosen by element type and scope mode. The floats that come back are wrapped by
 * toScopeWave and appended to the target by saveScopeWave. The held processor lives on between
 * vectors because it owns the averager, so its averages reach from shot to shot.
 */
#include "modules/scope/rhv_processor.h"

#include <cmath>
#include <cstring>
#include <utility>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "modules/fft/fft_window.h"
#include "modules/fft/fftw_plan.h"
#include "modules/scope/fft_processor.h"

namespace tolva::detail {
namespace {

std::atomic<std::uint32_t> shotCounter{0};

template <class E>
std::vector<E> elementsOf(CoreVectorData const& data) {
  std::vector<E> out;
  auto const& bytes = data.vectorData();
  if (!bytes) return out;
  // The division drops an incomplete element at the end: 20 bytes give two doubles. The copy gives
  // the elements properly aligned storage of their own type.
  out.resize(bytes->size() / sizeof(E));
  if (!out.empty()) std::memcpy(out.data(), bytes->data(), out.size() * sizeof(E));
  return out;
}

template <class E>
std::vector<std::span<E const>> splitSegments(std::vector<E> const& samples, std::uint32_t segments) {
  std::vector<std::span<E const>> spans;
  if (segments == 0) return spans;
  // Segments have equal length and a remainder is left out: 10 samples in 3 segments give 3 each.
  // The spans point into `samples`, which must outlive them.
  std::size_t const L = samples.size() / segments;
  for (std::uint32_t i = 0; i < segments; ++i) spans.emplace_back(samples.data() + i * L, L);
  return spans;
}

class RealTimeProcessor final : public RhvRealScopeDataProcessor {
 public:
  explicit RealTimeProcessor(ScopeSettings const& settings) : settings_(settings) {}

 private:
  ScopeShotData doProcess(std::vector<std::span<double const>> const& segments, double) override {
    std::uint64_t const L = segments.empty() ? 0 : segments.front().size();
    // Sets the averager up once per shot. The position p below then runs on across the segments,
    // so a sample meets the same sample of the previous shot.
    setupAverager(averager_, settings_, segments.size() * L);
    RealTimeScopeShot shot;
    shot.values.reserve(segments.size() * L);
    std::uint64_t p = 0;
    for (auto const& span : segments) {
      for (double sample : span) shot.values.push_back(averager_.average(p++, static_cast<float>(sample)));
    }
    return shot;
  }

  ScopeSettings const& settings_;
  Averager<float> averager_;
};

class RealFftProcessor final : public RhvRealScopeDataProcessor {
 public:
  explicit RealFftProcessor(ScopeSettings const& settings) : settings_(settings) {}

 private:
  ScopeShotData doProcess(std::vector<std::span<double const>> const& segments, double dt) override {
    std::uint64_t const L = segments.empty() ? 0 : segments.front().size();
    std::uint64_t const H = calcFftHalfSize(L);
    RealFftScopeShot shot;
    // Every segment owns H slots from the start, so one that is skipped below leaves zeros and
    // does not move the others.
    shot.values.assign(segments.size() * H, 0.0f);
    setupAverager(averager_, settings_, segments.size() * H);
    for (std::size_t i = 0; i < segments.size(); ++i) {
      // Made per segment because the averaging offset, H · i, belongs to the segment; the
      // transform, the windows and the averager behind it are shared.
      RealFftScopeDataProcessor processor(fft_, windows_, settings_, SegmentAverager(averager_, H, i));
      std::uint64_t const N = calcFftSize(segments[i].size());
      if (N < 2) continue;
      fft_.resize(N);
      if (fft_.length() != N) continue;
      auto const window = windows_.getFftWindow(static_cast<FftWindowType>(settings_.fftWindow), N);
      for (std::uint64_t j = 0; j < N; ++j) {
        auto const x = static_cast<float>(segments[i][j]);
        fft_.setInput(j, static_cast<float>(static_cast<double>(x) * window->w(j)));
      }
      fft_.perform();
      // The real transform gives N/2 bins here, and fillTarget writes no more than the H slots of
      // this segment.
      processor.fillTarget(std::span<float>(shot.values.data() + i * H, H), N / 2, dt, *window);
    }
    return shot;
  }

  ScopeSettings const& settings_;
  RealToComplexFloatFft fft_;
  FftWindowCache windows_;
  Averager<float> averager_;
};

class ComplexTimeProcessor final : public ComplexScopeDataProcessor {
 public:
  explicit ComplexTimeProcessor(ScopeSettings const& settings) : settings_(settings) {}

 private:
  ScopeShotData doProcess(std::vector<std::span<std::complex<double> const>> const& segments, double) override {
    std::uint64_t const L = segments.empty() ? 0 : segments.front().size();
    std::uint64_t const n = segments.size() * L;
    // Real and imaginary parts are averaged as separate positions, hence twice the sample count.
    setupAverager(averager_, settings_, 2 * n);
    ComplexTimeScopeShot shot;
    shot.values.reserve(2 * n);
    std::uint64_t p = 0;
    // All real parts come first, then all imaginary ones, so that the two channels lie one after
    // the other in the record. With 2 segments of 100 samples the real parts take positions 0 to
    // 199 and the imaginary parts 200 to 399.
    for (auto const& span : segments) {
      for (auto const& z : span) shot.values.push_back(averager_.average(p++, static_cast<float>(z.real())));
    }
    for (auto const& span : segments) {
      for (auto const& z : span) shot.values.push_back(averager_.average(p++, static_cast<float>(z.imag())));
    }
    return shot;
  }

  ScopeSettings const& settings_;
  Averager<float> averager_;
};

class ComplexFftProcessor final : public ComplexScopeDataProcessor {
 public:
  explicit ComplexFftProcessor(ScopeSettings const& settings) : settings_(settings) {}

 private:
  ScopeShotData doProcess(std::vector<std::span<std::complex<double> const>> const& segments, double dt) override {
    std::uint64_t const L = segments.empty() ? 0 : segments.front().size();
    std::uint64_t const N = calcFftSize(L);
    ComplexFftScopeShot shot;
    setupAverager(averager_, settings_, segments.size() * N);
    // Returns without values: a transform needs at least two samples, and the scale below divides
    // by N.
    if (N < 2) return shot;
    auto const window = windows_.getFftWindow(static_cast<FftWindowType>(settings_.fftWindow), N);
    fft_.resize(N);
    if (fft_.length() != N) return shot;
    shot.values.reserve(segments.size() * N);
    // Positive and negative frequencies both get a bin of their own, so no bin is doubled as in
    // the one-sided spectrum.
    double const scale = 1.0 / (window->gain() * static_cast<double>(N));
    // The bin spacing 1 / (dt · N) times the window's noise bandwidth; the spectral density
    // divides by it, or by its root for amplitudes.
    double const enbw = window->nenbw() / (dt * static_cast<double>(N));
    auto const density = static_cast<float>(settings_.fftPower ? enbw : std::sqrt(enbw));
    std::uint64_t p = 0;
    for (auto const& span : segments) {
      for (std::uint64_t j = 0; j < N; ++j) {
        double const w = window->w(j);
        fft_.setInput(j, static_cast<float>(span[j].real() * w), static_cast<float>(span[j].imag() * w));
      }
      fft_.perform();
      for (std::uint64_t k = 0; k < N; ++k) {
        // Starts in the middle of the transform's output so that frequencies rise from negative to
        // positive: for N = 8 the order is 4, 5, 6, 7, 0, 1, 2, 3, with zero frequency at place
        // N/2.
        auto v = static_cast<float>(static_cast<double>(fft_.r((N / 2 + k) % N)) * scale);
        if (settings_.fftPower) v = v * v;
        if (settings_.fftSpectralDensity) v = v / density;
        shot.values.push_back(averager_.average(p++, v));
      }
    }
    return shot;
  }

  ScopeSettings const& settings_;
  Averager<float> averager_;
  ComplexToComplexFloatFft fft_;
  FftWindowCache windows_;
};

ShotFloats const& floatsOf(ScopeShotData const& shot) {
  // The written return type matters: without it the lambda would return a copy, and the reference
  // handed out would dangle.
  return std::visit([](auto const& s) -> ShotFloats const& { return s.values; }, shot);
}

}  // namespace

// The alternative at index 2 carries two channels back to back in its values; toScopeWave relies
// on this to divide them.
std::uint32_t numEnabledChannels(ScopeShotData const& shot) { return shot.index() == 2 ? 2 : 1; }

// One counter serves all processors of the program. It is atomic, so callers on several threads
// get different numbers; the first is 0.
std::uint32_t nextShotNumber() { return shotCounter.fetch_add(1); }

std::unique_ptr<RhvRealScopeDataProcessor> RhvRealScopeDataProcessor::make(ScopeSettings const& settings) {
  // The mode is read when a processor is made, and the processor keeps that kind for as long as it
  // is held.
  if (settings.scopeMode() == ScopeMode::fft) return std::make_unique<RealFftProcessor>(settings);
  return std::make_unique<RealTimeProcessor>(settings);
}

std::unique_ptr<ComplexScopeDataProcessor> ComplexScopeDataProcessor::make(ScopeSettings const& settings) {
  if (settings.scopeMode() == ScopeMode::fft) return std::make_unique<ComplexFftProcessor>(settings);
  return std::make_unique<ComplexTimeProcessor>(settings);
}

CoreScopeWave toScopeWave(ScopeShotData const& shot, RhvScopeVectorExtraHeader const& header, double timeBase) {
  auto const& values = floatsOf(shot);
  std::uint32_t const channels = numEnabledChannels(shot);
  // Samples per channel over all segments: 400 values at index 2 make M = 200.
  std::uint64_t const M = values.size() / channels;
  CoreScopeWave wave(timeBase);
  // The end of the record: with dt = 4 and M = 1000 it lies 4000 ticks after the first sample.
  wave.timestamp = header.sampleTimestamp + std::uint64_t{header.dt} * M;
  wave.firstsampletimestamp = header.sampleTimestamp;
  wave.triggertimestamp = header.triggerTimestamp;
  wave.dt = static_cast<double>(header.dt) * timeBase;
  wave.enabledchannels = channels;
  wave.triggerenable = 0;
  wave.triggerinput = 0;
  wave.sequencenumber = nextShotNumber();
  wave.segmentnumber = 0;
  wave.totalsegments = header.segments;
  wave.blocknumber = 0;
  wave.totalsamples = M;
  wave.datatransfermode = 0;
  wave.blockmarker = 1;
  wave.flags = 8;
  wave.sampleformat = 2;
  wave.samplecount = 0;
  wave.centerfrequency = header.centerFreq;
  // Clears all four channels first, since enable fills in only the ones in use.
  for (std::size_t c = 0; c < 4; ++c) {
    wave.channelenable[c] = 0;
    wave.channelscaling[c] = 0.0f;
    wave.channeloffset[c] = 0.0;
    wave.channelbwlimit[c] = 0;
    wave.channelinput[c] = 0;
    wave.channelmath[c] = 0;
  }
  auto enable = [&](std::size_t c, std::uint8_t math) {
    wave.channelenable[c] = 1;
    wave.channelscaling[c] = 1.0f;
    wave.channelmath[c] = math;
    // Only the low byte of the input selector fits here: 0x0103 becomes 3.
    wave.channelinput[c] = static_cast<std::uint8_t>(header.inputSelect & 0xFFu);
  };
  // The alternative held by the shot decides the channel: index 0 uses channel 0, index 2 uses
  // channels 0 and 1, and the others use channel 2 with their own math code.
  switch (shot.index()) {
    case 0: enable(0, 0); break;
    case 1: enable(2, 2); break;
    case 2:
      enable(0, 0);
      enable(1, 0);
      break;
    default: enable(2, 6); break;
  }
  wave.floatData.assign(values.begin(), values.end());
  return wave;
}

RhvDataProcessor::RhvDataProcessor(std::shared_ptr<QxData<CoreScopeWave>> target, ScopeSettings const& settings,
                                   std::shared_ptr<TimeTracker> timeTracker, std::shared_ptr<ChunkNameGenerator> names)
    : heldProcessor_(ComplexScopeDataProcessor::make(settings)), target_(std::move(target)), settings_(settings),
      timeTracker_(std::move(timeTracker)), chunkNameGenerator_(std::move(names)) {}

bool RhvDataProcessor::process(RhvScopeVectorData const& data, double timeBase) {
  // Stays 0 when processData throws, and then no record is saved either.
  progressValue_ = 0.0;
  auto const& header = data.extraHeader();
  // The flag limits the warning to one per processor; the record is still processed.
  if (header.dt == 0 && !zeroIntervalTold_) {
    // Such a record has no time grid: its samples all lie at one time, and its spectrum's lines 0 Hz apart.
    zeroIntervalTold_ = true;
    TOLVA_LOG(warning) << "The scope record of " << target_->getName()
                       << " gives a sample interval of 0: its time grid and spectrum lines are all at one place.";
  }
  double const dt = static_cast<double>(header.dt) * timeBase;
  auto shot = processData(data, dt);
  saveScopeWave(toScopeWave(shot, header, timeBase));
  progressValue_ = 1.0;
  return true;
}

ScopeShotData RhvDataProcessor::processData(RhvScopeVectorData const& data, double dt) {
  if (data.elementType != QXVET_COMPLEX_DOUBLE && data.elementType != QXVET_DOUBLE) {
    BOOST_THROW_EXCEPTION(Exception("Unsupported data element type in RhvDataProcessor."));
  }
  // Also guards saveScopeWave, which divides by the number of segments.
  if (data.extraHeader().segments == 0) {
    // Without segments there is no span to take a length from, and no grid.
    BOOST_THROW_EXCEPTION(Exception("Scope vector announces no segments, record of " + target_->getName() +
                                    " ignored."));
  }
  if (data.elementType == QXVET_COMPLEX_DOUBLE) return processComplexData(data, dt);
  return processRealData(data, dt);
}

ScopeShotData RhvDataProcessor::processRealData(RhvScopeVectorData const& data, double dt) {
  auto const samples = elementsOf<double>(data);
  auto const spans = splitSegments(samples, data.extraHeader().segments);
  auto* held = std::get_if<std::unique_ptr<RhvRealScopeDataProcessor>>(&heldProcessor_);
  // A null pointer means that a complex processor is held. Replacing it discards its averager, so
  // averaging begins anew whenever the element type changes.
  if (held == nullptr) {
    heldProcessor_ = RhvRealScopeDataProcessor::make(settings_);
    held = std::get_if<std::unique_ptr<RhvRealScopeDataProcessor>>(&heldProcessor_);
  }
  // `samples` stays alive during the call, and the shot returned holds its own floats, so no span
  // outlives its data.
  return (*held)->process(spans, dt);
}

ScopeShotData RhvDataProcessor::processComplexData(RhvScopeVectorData const& data, double dt) {
  auto const samples = elementsOf<std::complex<double>>(data);
  auto const spans = splitSegments(samples, data.extraHeader().segments);
  auto* held = std::get_if<std::unique_ptr<ComplexScopeDataProcessor>>(&heldProcessor_);
  // The mirror case of processRealData: a held real processor is dropped together with its
  // averages.
  if (held == nullptr) {
    heldProcessor_ = ComplexScopeDataProcessor::make(settings_);
    held = std::get_if<std::unique_ptr<ComplexScopeDataProcessor>>(&heldProcessor_);
  }
  return (*held)->process(spans, dt);
}

void RhvDataProcessor::saveScopeWave(CoreScopeWave wave) {
  // Makes room before growing: with a history of 10 and 10 records held, the node goes to 9 and
  // back to 10. A history below 2 is not trimmed here.
  if (settings_.historyLength >= 2 && target_->size() >= settings_.historyLength) {
    target_->resize(settings_.historyLength - 1);
  }
  auto header = std::make_shared<ChunkHeader>(wave.firstsampletimestamp,
                                               chunkNameGenerator_->get(wave.firstsampletimestamp));
  header->gridRows = wave.totalsegments;
  // Columns per segment: 200 samples per channel in 2 segments give a grid of 2 rows by 100
  // columns.
  header->gridCols = static_cast<std::uint32_t>(wave.totalsamples / wave.totalsegments);
  setFlags(*header, CHUNK_FINISHED, true);
  target_->growBy(1);
  auto& chunk = target_->getLastDataChunk();
  // Read before the wave is moved into the chunk below.
  chunk.continuousTime.lastTimestamp = wave.timestamp;
  chunk.header = header;
  chunk.data.push_back(std::move(wave));
  // Measured after the wave is stored, so that its samples count; the chunk shares this header and
  // sees the value.
  header->chunkSizeBytes = chunk.sizeInBytes();
  ++recordCount_;
}

}  // namespace tolva::detail

#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

#include "modules/fft/fft_window.h"
#include "modules/fft/fftw_plan.h"
#include "modules/scope/in_place_processor.h"

namespace tolva::detail {

// Averages the bins of one segment at their positions within a record channel:
// bin i of segment `index` at index · size + i.
class SegmentAverager {
 public:
  SegmentAverager(Averager<float>& averager, std::uint64_t segmentSize, std::uint64_t segmentIndex)
      : averager_(&averager), offset_(segmentSize * segmentIndex) {}
  float average(std::uint64_t i, float v) { return averager_->average(offset_ + i, v); }
  bool active() const { return averager_->active; }

 private:
  Averager<float>* averager_;
  std::uint64_t offset_;
};

// Turns the output of one transform into amplitude, power or density bins,
// averaged over shots.
class RealFftScopeDataProcessor {
 public:
  RealFftScopeDataProcessor(RealToComplexFloatFft& fft, FftWindowCache& windows, ScopeSettings const& settings,
                            SegmentAverager averager)
      : fft_(fft), windows_(windows), settings_(settings), averager_(averager) {}

  // The first min(count, size) bins of the transform into `target`.
  void fillTarget(std::span<float> target, std::uint64_t count, double dt, FftWindow const& window);

  RealToComplexFloatFft& fft() { return fft_; }
  FftWindowCache& windows() { return windows_; }

 private:
  RealToComplexFloatFft& fft_;
  FftWindowCache& windows_;
  ScopeSettings const& settings_;
  SegmentAverager averager_;
};

// Mode 3: every segment of every shot becomes a one-sided spectrum of the
// leading power-of-two part of each channel, averaged over shots.
class RealFftScopeProcessor : public InPlaceScopeProcessor {
 public:
  using InPlaceScopeProcessor::InPlaceScopeProcessor;

  void reset() override;
  void process(ChunkPtr const& chunk) override;

  Averager<float>& averager(std::size_t c) { return averagers_[c]; }

 private:
  void doRealFft(CoreScopeWave const& segment, CoreScopeWave& target, std::uint64_t L);
  template <class T>
  void transformChannel(CoreScopeWave const& segment, std::size_t c, CoreScopeWave& target, std::uint64_t L);

  bool firstRecord_ = true;
  RealToComplexFloatFft fft_;
  FftWindowCache windowCache_;
  std::array<Averager<float>, 4> averagers_;
};

}  // namespace tolva::detail

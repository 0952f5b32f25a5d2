#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "modules/fft/fft_window.h"
#include "modules/fft/fftw_plan.h"
#include "nodes/samples/core_result_waves.h"
#include "tolva/qx_records.h"

namespace tolva::detail {

// What the zoom FFT transforms; the values are those of "mode".
enum class ZoomFftMode : std::uint64_t { complex = 0, amplitude = 1, phase = 2, frequency = 3, phaseDerivative = 4 };

// The mode a "mode" number names; none for a number without one (the parameter refuses those).
inline std::optional<ZoomFftMode> toZoomFftMode(std::uint64_t value) {
  if (value > static_cast<std::uint64_t>(ZoomFftMode::phaseDerivative)) return std::nullopt;
  return static_cast<ZoomFftMode>(value);
}

// The accumulator of one demodulator's samples for the zoom FFT: the newest
// 2^bit samples in a ring, the learned spacing of their timestamps (a gap
// restarts it), and the transform of the newest block into a spectrum. Used
// by the module thread only.
class BinaryFFT {
 public:
  // A `bit` of 32 or more is refused (QXAPIException naming "bit").
  BinaryFFT(std::uint64_t bit, std::uint64_t mode, bool absolute, double overlap, std::uint64_t demodIndex,
            double timeConstant, std::uint64_t filterOrder, double tickPeriod, FftWindowType window);

  // The samples of one event of demodulator samples (at least one).
  void appendData(QXEvent const& event);
  // The pacing rule after an append: whether a spectrum is due (its length is then set).
  bool spectrumDue();
  // The transform of the pending length.
  void doFFT();
  // The last transform as a spectrum of the demodulator result type.
  void assign(CoreSpectrumWave& wave);
  // Back to warm-up with an empty ring.
  void restart();

  void setTimeConstant(double tc) { timeConstant_ = tc; }
  void setFilterOrder(std::uint64_t order) { filterOrder_ = order; }
  bool complete() const { return complete_; }
  std::uint64_t transformLength() const { return transformLength_; }
  std::uint64_t capacity() const { return capacity_; }
  std::uint64_t lastTimestamp() const { return lastTimestamp_; }
  double resolution() const { return resolution_; }
  std::uint64_t demodIndex() const { return demodIndex_; }

 private:
  std::pair<double, double> const& slot(std::uint64_t k) const;
  std::optional<ZoomFftMode> mode() const { return toZoomFftMode(mode_); }

  ComplexToComplexDoubleFft complexFft_;
  RealToComplexDoubleFft realFft_;
  std::uint64_t bit_;
  std::uint64_t mode_;  // the parameter's number; mode() names it
  bool absolute_;
  double overlap_;
  std::uint64_t demodIndex_;
  double timeConstant_;
  std::uint64_t filterOrder_;
  double tickPeriod_;
  FftWindowType window_;
  std::uint64_t capacity_;
  std::uint64_t writeIndex_ = 0;
  double resolution_ = 0.0;
  std::uint64_t timestampStep_ = 0;
  bool stepKnown_ = false;
  double scale_ = 1.0;
  double windowNenbw_ = 1.0;
  std::uint64_t samplesSinceFull_ = 0;
  // The first preview has 2^kFirstStage values; with fewer lines (bit below it) the first spectrum is full.
  static constexpr std::uint64_t kFirstStage = 4;
  std::uint64_t stage_ = kFirstStage;
  std::uint64_t transformLength_ = 0;
  bool complete_ = false;
  bool newData_ = false;
  TransferFunctionCached filterResponse_;
  std::vector<std::pair<double, double>> ring_;
  std::uint64_t lastTimestamp_ = 0;
  double lastFrequency_ = 0.0;
};

}  // namespace tolva::detail

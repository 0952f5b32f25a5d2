#pragma once

#include <complex>
#include <cstdint>
#include <vector>

#include "modules/fft/fft_window.h"

namespace tolva {

// What a spectrum is computed from.
enum class SpectrumSource : std::int32_t {
  real = 0,       // one real signal
  complex = 1,    // X + iY of a demodulator ("xiy")
  phase = 2,      // the phase ("theta"), unwrapped and detrended first
  deltaFreq = 3,  // the frequency deviation ("df"), transformed like the phase
};

namespace detail {

// One spectrum request of one node for one trigger: what to transform (set by
// the trigger handling) and the raw result with its scale factors (set by the
// spectrum worker).
class FFTMetaData {
 public:
  FFTMetaData(double timeBase, std::uint64_t dt, std::uint64_t xBufferIndex, std::uint64_t yBufferIndex,
              SpectrumSource sourceSel, FftWindowType window, double tc, std::uint64_t order, double centerFrequency)
      : timeBase_(timeBase),
        dt_(dt),
        xBufferIndex_(xBufferIndex),
        yBufferIndex_(yBufferIndex),
        sourceSel_(sourceSel),
        window_(window),
        tc_(tc),
        order_(order),
        centerFrequency_(centerFrequency) {}

  double getTimeBase() const { return timeBase_; }
  std::uint64_t getDt() const { return dt_; }
  std::uint64_t getXBufferIndex() const { return xBufferIndex_; }
  std::uint64_t getYBufferIndex() const { return yBufferIndex_; }
  SpectrumSource getSourceSel() const { return sourceSel_; }
  bool isComplex() const { return sourceSel_ == SpectrumSource::complex; }
  bool isPhase() const { return sourceSel_ == SpectrumSource::phase || sourceSel_ == SpectrumSource::deltaFreq; }
  bool isDeltaFreq() const { return sourceSel_ == SpectrumSource::deltaFreq; }
  FftWindowType getFFTWindow() const { return window_; }
  double getTc() const { return tc_; }
  std::uint64_t getOrder() const { return order_; }
  double getCenterFrequency() const { return centerFrequency_; }

  void setFFTSize(std::uint64_t n) { fftSize_ = n; }
  std::uint64_t getFFTSize() const { return fftSize_; }
  void setResultSize(std::uint64_t n) { resultSize_ = n; }
  std::uint64_t getResultSize() const { return resultSize_; }
  void setSubSampling(std::uint64_t n) { subSampling_ = n; }
  std::uint64_t getSubSampling() const { return subSampling_; }
  void setFFTFactor(double f) { fftFactor_ = f; }
  double getFFTFactor() const { return fftFactor_; }
  void setNENBW(double n) { nenbw_ = n; }
  double getNENBW() const { return nenbw_; }
  std::vector<std::complex<double>>& getFFTResult() { return result_; }
  std::vector<std::complex<double>> const& getFFTResult() const { return result_; }

 private:
  double timeBase_;
  std::uint64_t dt_;
  std::uint64_t xBufferIndex_;
  std::uint64_t yBufferIndex_;
  SpectrumSource sourceSel_;
  FftWindowType window_;
  double tc_;
  std::uint64_t order_;
  double centerFrequency_;
  std::uint64_t fftSize_ = 0;
  std::uint64_t resultSize_ = 0;
  std::uint64_t subSampling_ = 1;
  double fftFactor_ = 1.0;
  double nenbw_ = 1.0;
  std::vector<std::complex<double>> result_;
};

}  // namespace detail
}  // namespace tolva

#include "modules/daq/fft_calc.h"

#include <algorithm>
#include <bit>
#include <chrono>

#include "base/logging/log_record.h"

namespace tolva::detail {

namespace {

constexpr double kPi = 3.141592653589793;
constexpr double kTwoPi = 6.283185307179586;

// The largest power of two not above n, at least 1.
std::uint64_t powerOfTwoBelow(std::uint64_t n) { return n <= 1 ? 1 : std::bit_floor(n); }

}  // namespace

void RawFFT::doFFT(std::uint64_t n, std::vector<double> const& x, std::vector<double> const& y, bool complex,
                   bool phase, FftWindowType window, std::vector<std::complex<double>>& result, double& fftFactor,
                   double& nenbw) {
  std::shared_ptr<FftWindow> const w = windows_.getFftWindow(window, n);
  nenbw = w->nenbw();
  if (n == 0) {
    // Nothing to transform: no bins, and no division by the length.
    result.clear();
    fftFactor = 1.0;
    return;
  }
  fftFactor = 1.0 / w->gain() / static_cast<double>(n);
  // The weights straight from the window's table (the rectangular window has
  // none: all ones, kept from call to call), so that the weighting loops run
  // without a call per sample.
  auto const* table = dynamic_cast<BasicFftWindow const*>(w.get());
  if (!table && ones_.size() < n) ones_.assign(n, 1.0);
  double const* weight = table ? table->weights() : ones_.data();
  double const* xs = x.data();
  if (complex) {
    complexFft_.resize(n);
    double const* ys = y.data();
    auto* in = complexFft_.input().data();
    for (std::uint64_t i = 0; i < n; ++i) {
      in[i] = {xs[i] * weight[i], ys[i] * weight[i]};
    }
    result.resize(complexFft_.output().size());
    complexFft_.performInto(result.data());
    return;
  }
  // The weighted input goes where the bins will be: the transform runs in place.
  realFft_.resize(n);
  result.resize(n / 2 + 1);
  double* input = reinterpret_cast<double*>(result.data());
  if (phase) {
    // Unwrap: jumps of more than pi are taken as wraps (exactly pi is not).
    double offset = 0;
    double previous = x[0];
    for (std::uint64_t i = 0; i < n; ++i) {
      double const d = xs[i] - previous;
      if (d < -kPi) {
        offset += kTwoPi;
      } else if (d > kPi) {
        offset -= kTwoPi;
      }
      input[i] = xs[i] + offset;
      previous = xs[i];
    }
    // Remove the straight line through the end points; a single point is its
    // own line (slope 0).
    double const first = input[0];
    double const slope = n > 1 ? (input[n - 1] - first) / static_cast<double>(n - 1) : 0.0;
    for (std::uint64_t i = 0; i < n; ++i) {
      input[i] = weight[i] * (input[i] - static_cast<double>(i) * slope - first);
    }
  } else {
    for (std::uint64_t i = 0; i < n; ++i) {
      input[i] = xs[i] * weight[i];
    }
  }
  realFft_.performOn(result.data());
}

FFTCalc::FFTCalc(threading::ExceptionCarrier& carrier, MetaDataQueuePair const& queues)
    : Runnable("FFTCalc", carrier, std::chrono::milliseconds(10000)),
      carrier_(carrier),
      processing_(queues.processing),
      ready_(queues.ready) {}

void FFTCalc::requestStop() {
  Runnable::requestStop();
  processing_->close();
}

void FFTCalc::stop() {
  Runnable::requestStop();
  processing_->close();
  Runnable::stop();
}

void FFTCalc::run() {
  std::shared_ptr<TriggerMetaData> trigger;
  if (processing_->pop(trigger) != threading::ChannelStatus::ok) {
    // Closed: the stop request is already set, so the loop ends.
    requestLoopStop();
    return;
  }
  computeSpectra(*trigger);
  ready_->push(trigger);
}

void FFTCalc::computeSpectra(TriggerMetaData& trigger) {
  for (auto& [path, node] : trigger.getNodesMap()) {
    if (!node) {
      continue;
    }
    auto& rows = node->getResampledBuffer();
    std::uint64_t const count = node->getResampledTS().size();
    std::uint64_t const full = powerOfTwoBelow(count);
    for (auto& [key, request] : node->getFFTReqs()) {
      auto& transform = transforms_[key];
      if (!transform) {
        transform = std::make_shared<RawFFT>();
      }
      // A preview transforms the columns filled so far (never more than the grid).
      std::uint64_t const fftSize = node->isPreview() ? std::min(powerOfTwoBelow(node->getPreviewLength()), full) : full;
      request.setSubSampling(full / fftSize);
      request.setFFTSize(fftSize);
      request.setResultSize(request.isComplex() ? full - 1 : full / 2 + 1);
      std::uint64_t const xi = request.getXBufferIndex();
      std::uint64_t const yi = request.getYBufferIndex();
      bool const inBounds = xi < rows.size() && yi < rows.size() && rows[xi].size() >= fftSize &&
                            rows[yi].size() >= fftSize;
      if (!inBounds) {
        TOLVA_LOG(error) << "Source signal index out of bounds. Skipped FFT calculation.";
        request.getFFTResult().clear();
        continue;
      }
      double factor = 1.0;
      double nenbw = 1.0;
      try {
        transform->doFFT(fftSize, rows[xi], rows[yi], request.isComplex(), request.isPhase(), request.getFFTWindow(),
                         request.getFFTResult(), factor, nenbw);
      } catch (std::exception const& e) {
        TOLVA_LOG(error) << "Spectrum '" << key << "' of " << path << " failed: " << e.what();
        request.getFFTResult().clear();
        carrier_.transferException(std::current_exception());
        continue;
      }
      request.setFFTFactor(factor);
      request.setNENBW(nenbw);
    }
  }
}

}  // namespace tolva::detail

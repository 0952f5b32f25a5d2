// The precompensation stages: the FPGA's coefficient words, each stage as the
// instrument computes it (forward) and as an ideal linear filter whose
// inverse gives the backward wave, and the latency of the enabled stages.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <utility>
#include <vector>

#include "base/errors/exception.h"
#include "base/utils/numeric.h"
#include "modules/advisors/precomp/precomp_advisor.h"

namespace tolva {

namespace {

// The exponential stage's mix of input and average, with the coefficients as
// the instrument applies them.
struct PrecompExpStage {
  double c;
  double kq;
};

std::size_t precompBounceSamples(double delay, double fs) {
  double const samples = std::round(delay * fs);
  if (!(samples > 0.0)) return 0;  // zero, negative or NaN
  return samples > 1e15 ? static_cast<std::size_t>(1e15) : static_cast<std::size_t>(samples);
}

// One output of the recursive filter exactly as defined: from 0, the
// numerator's terms, then the denominator's, each in order of j.
double precompExactOutput(std::vector<double> const& a, std::vector<double> const& b, std::vector<double> const& x,
                          std::vector<double> const& y, std::size_t i) {
  double s = 0.0;
  std::size_t const jb = std::min(i + 1, b.size());
  for (std::size_t j = 0; j < jb; ++j) s += b[j] * x[i - j];
  std::size_t const ja = std::min(i + 1, a.size());
  for (std::size_t j = 1; j < ja; ++j) s -= a[j] * y[i - j];
  return s;
}

// y_i = sum over j of b_j x_(i-j), less the sum over j >= 1 of a_j y_(i-j),
// with zero initial state. The stages' coefficient vectors are mostly zeros
// (a bounce's delay line, the FIR's unused taps): their terms are left out.
// While every value is finite such a term adds a zero, which leaves a
// non-zero sum as it is; a zero or non-finite output is computed again with
// every term, and from a non-finite input or output on every output is, so
// the result is the same to the bit (the sign of a zero and NaN included).
void precompRecursiveFilter(std::vector<double> const& a, std::vector<double> const& b, std::vector<double> const& x,
                            std::vector<double>& y) {
  std::size_t const n = x.size();
  std::size_t i = 0;
  if (std::all_of(x.begin(), x.end(), [](double v) { return std::isfinite(v); })) {
    std::vector<std::size_t> tapsB;
    std::vector<std::size_t> tapsA;
    for (std::size_t j = 0; j < b.size(); ++j) {
      if (b[j] != 0.0) tapsB.push_back(j);
    }
    for (std::size_t j = 1; j < a.size(); ++j) {
      if (a[j] != 0.0) tapsA.push_back(j);
    }
    // Stores output k from the sum s of its non-zero terms; false once it is not finite.
    auto const settle = [&](std::size_t k, double s) {
      if (s == 0.0 || !std::isfinite(s)) s = precompExactOutput(a, b, x, y, k);
      y[k] = s;
      return std::isfinite(s);
    };
    std::size_t const reach = std::max(b.size(), a.size());
    bool finite = true;
    // The first outputs, where the sums stop at the signal's start.
    for (; finite && i < n && i < reach; ++i) {
      double s = 0.0;
      for (std::size_t j : tapsB) {
        if (j <= i) s += b[j] * x[i - j];
      }
      for (std::size_t j : tapsA) {
        if (j <= i) s -= a[j] * y[i - j];
      }
      finite = settle(i, s);
    }
    if (tapsA.empty()) {
      // No feedback: the outputs are independent, a block of them at a time,
      // each summed in the same order (the compiler vectorises across outputs).
      constexpr std::size_t block = 512;
      double sums[block];
      while (finite && i < n) {
        std::size_t const m = std::min(block, n - i);
        std::fill(sums, sums + m, 0.0);
        for (std::size_t j : tapsB) {
          double const c = b[j];
          double const* in = x.data() + (i - j);
          for (std::size_t t = 0; t < m; ++t) sums[t] += c * in[t];
        }
        std::size_t t = 0;
        while (finite && t < m) {
          finite = settle(i + t, sums[t]);
          ++t;
        }
        i += t;
      }
    } else {
      for (; finite && i < n; ++i) {
        double s = 0.0;
        for (std::size_t j : tapsB) s += b[j] * x[i - j];
        for (std::size_t j : tapsA) s -= a[j] * y[i - j];
        finite = settle(i, s);
      }
    }
  }
  for (; i < n; ++i) y[i] = precompExactOutput(a, b, x, y, i);
}

// Makes `wave` a time response on `grid` with "x" and "y" of as many points
// ("y" zero), in the memory it holds.
void precompShapeWave(CoreAdvisorWave& wave, std::vector<double> const& grid) {
  wave.timestamp = 0;
  wave.sampleCount = grid.size();
  wave.flags = 0;
  wave.sampleFormat = CoreAdvisorWave::ADVISOR_TIME_RESPONSE;
  wave.doubleSignal("grid").assign(grid.begin(), grid.end());
  wave.doubleSignal("x").resize(grid.size());
  wave.doubleSignal("y").assign(grid.size(), 0.0);
}

}  // namespace

double PrecompAdvisor::roundtoFPGA(double value, bool keepNonZero, int maxShift) {
  if (std::isnan(value)) return 0.0;
  int shift = 0;
  double const magnitude = std::fabs(value);
  if (magnitude != 0.0) {
    double const m = std::floor(-std::log2(magnitude));
    double const steps = std::clamp(std::trunc(m * 0.25), 0.0, 3.0);
    shift = 4 * static_cast<int>(steps);
  }
  if (maxShift > 0) shift = std::min(shift, maxShift);
  double const scale = std::ldexp(1.0, 17 + shift);
  double n = std::clamp(std::round(value * scale), -131072.0, 131071.0);
  if (keepNonZero && !almostEqual(value, 0.0) && almostEqual(n, 0.0)) n = value > 0.0 ? 1.0 : -1.0;
  return n / scale;
}

double PrecompAdvisor::RoundToQNotation(double value, int fractionalBits) {
  double const scale = std::ldexp(1.0, fractionalBits);
  return std::round(scale * value) / scale;
}

std::pair<double, double> PrecompAdvisor::calcExpFilterParams(double timeConstant, double amplitude) const {
  double const tau = timeConstant < 1e-32 ? 1e-32 : timeConstant;
  double a = amplitude;
  if (std::isnan(a)) {
    a = 0.0;
  } else if (a <= -0.999999) {
    a = -0.999999;
  }
  double const alpha = std::min(0.999999, 1.0 - std::exp(-1.0 / (tau * fs() * (1.0 + a))));
  double const c = -16.0 * alpha;
  double const stored = roundtoFPGA(std::max(c, -1.0), true, 10);
  double const alphaQ = -stored / 16.0;
  double const alphaGain = c < -1.0 ? 1.0 / 16.0 : alpha;
  double const k = a > 0.0 ? a / (1.0 + a - alphaGain) : a / ((1.0 - alphaGain) * (1.0 + a));
  return {alphaQ, roundtoFPGA(k, false, 0)};
}

std::pair<double, double> PrecompAdvisor::calcExpFilterParamsReverse(double alpha, double k) const {
  double const a = k >= 0.0 ? (1.0 - alpha) * k / (1.0 - k) : (1.0 - alpha) * k / (alpha * k + 1.0 - k);
  double const tau = -1.0 / ((1.0 + a) * fs() * std::log(1.0 - alpha));
  return {tau, a};
}

double PrecompAdvisor::calcHighPFilterParam(double timeConstant) const { return 2.0 * timeConstant * fs(); }

double PrecompAdvisor::calcHighPFilterParamReverse(double value) const { return value / (2.0 * fs()); }

void PrecompAdvisor::calcExpFilterLinCoeff(std::vector<filterCoefficients>& records) const {
  for (std::size_t n = 0; n < expEnableParams.size(); ++n) {
    if (expEnableParams[n]->getInt() == 0) continue;
    auto const [alphaQ, kq] =
        calcExpFilterParams(expTimeConstantParams[n]->getDouble(), expAmplitudeParams[n]->getDouble());
    filterCoefficients record;
    record.denominator = {1.0, -(1.0 - alphaQ)};
    record.numerator = {kq * alphaQ + (1.0 - kq), -(1.0 - kq) * (1.0 - alphaQ)};
    records.push_back(std::move(record));
  }
}

void PrecompAdvisor::calcHighPFilterLinCoeff(filterCoefficients& record) const {
  if (highPassEnableParam->getInt() == 0) return;
  double const q = calcHighPFilterParam(highPassTimeConstantParam->getDouble());
  record.denominator = {1.0, -1.0};
  record.numerator = {(1.0 + q) / q, (1.0 - q) / q};
}

void PrecompAdvisor::calcBounceFilterLinCoeff(filterCoefficients& record) const {
  if (bounceEnableParam->getInt() == 0) return;
  std::size_t const delay = precompBounceSamples(bounceDelayParam->getDouble(), fs());
  record.numerator.assign(delay + 1, 0.0);
  record.numerator[0] = 1.0;
  record.numerator[delay] += bounceAmplitudeParam->getDouble();
  record.denominator = {1.0};
}

void PrecompAdvisor::calcFIRFilterLinCoeff(filterCoefficients& record) const {
  auto const& coefficients = firCoefficientsParam->getVector();
  record.numerator.clear();
  for (std::size_t j = 0; j < coefficients.size(); ++j) {
    record.numerator.push_back(coefficients[j]);
    if (j >= blockLength) record.numerator.push_back(coefficients[j]);
  }
  record.denominator = {1.0};
}

void PrecompAdvisor::applyExpFilters(std::vector<double>& signal, unsigned long index) const {
  double const tau = expTimeConstantParams.at(index)->getDouble();
  double const a = expAmplitudeParams.at(index)->getDouble();
  double const alpha = 1.0 - std::exp(-1.0 / (fs() * tau * (1.0 + a)));
  double const k = a >= 0.0 ? a / (1.0 + a - alpha) : a / ((1.0 - alpha) * (1.0 + a));
  PrecompExpStage const stage{roundtoFPGA(2.0 * static_cast<double>(blockLength) * alpha, true, 10),
                              roundtoFPGA(k, false, 0)};

  std::size_t const n = signal.size();
  std::size_t const blocks = (n + blockLength - 1) / blockLength;
  std::vector<double>& means = blockMeans;
  means.assign(blocks, 0.0);
  for (std::size_t b = 0; b < blocks; ++b) {
    std::size_t const first = b * blockLength;
    std::size_t const last = std::min(n, first + blockLength);
    double sum = 0.0;
    for (std::size_t i = first; i < last; ++i) sum += signal[i];
    means[b] = sum / static_cast<double>(last - first);
  }
  double state[2] = {0.0, 0.0};
  for (std::size_t b = 0; b < blocks; ++b) {
    double& s = state[b % interleavedStates];
    double const u = b == 0 ? 0.0 : b == 1 ? means[0] / 2.0 : (means[b - 1] + means[b - 2]) / 2.0;
    s += stage.c * (u - s);
    std::size_t const last = std::min(n, (b + 1) * blockLength);
    for (std::size_t i = b * blockLength; i < last; ++i) signal[i] += stage.kq * (s - signal[i]);
  }
}

void PrecompAdvisor::applyHighPass(std::vector<double>& signal) const {
  double const a = 1.0 / (2.0 * highPassTimeConstantParam->getDouble() * fs());
  double sum = 0.0;
  std::size_t const n = signal.size();
  for (std::size_t first = 0; first < n; first += blockLength) {
    std::size_t const last = std::min(n, first + blockLength);
    for (std::size_t i = first; i < last; ++i) sum += signal[i];
    for (std::size_t i = first; i < last; ++i) signal[i] += a * (2.0 * sum - signal[i]);
  }
}

void PrecompAdvisor::applyHPCFilter(std::vector<double>& signal) const { applyHighPass(signal); }

void PrecompAdvisor::applyBounceFilter(std::vector<double>& signal) const {
  std::size_t const delay = precompBounceSamples(bounceDelayParam->getDouble(), fs());
  double const amplitude = bounceAmplitudeParam->getDouble();
  std::vector<double>& x = filterInput;
  x.assign(signal.begin(), signal.end());
  for (std::size_t i = delay; i < x.size(); ++i) signal[i] = x[i] + amplitude * x[i - delay];
}

void PrecompAdvisor::applyLinearFilter(std::vector<double> denominator, std::vector<double> numerator,
                                       std::vector<double>& signal) {
  std::vector<double> input;
  applyLinearFilter(std::move(denominator), std::move(numerator), signal, input);
}

void PrecompAdvisor::applyLinearFilter(std::vector<double> denominator, std::vector<double> numerator,
                                       std::vector<double>& signal, std::vector<double>& input) {
  if (!denominator.empty() && !floatEqual(denominator[0], 1.0) && !floatEqual(denominator[0], 0.0)) {
    double const a0 = denominator[0];
    for (double& a : denominator) a /= a0;
    for (double& b : numerator) b /= a0;
  }
  input.assign(signal.begin(), signal.end());
  precompRecursiveFilter(denominator, numerator, input, signal);
}

void PrecompAdvisor::applyFilters() {
  ++recomputations_;
  auto const& initial = initialWaveParam->getWave();
  std::vector<double> const& grid = initial.doubleSignal("grid");
  std::vector<double> const& input = initial.doubleSignal("x");

  precompShapeWave(forwardSpare, grid);
  std::vector<double>& x = forwardSpare.doubleSignal("x");
  x.assign(input.begin(), input.end());
  if (highPassEnableParam->getInt() != 0) applyHighPass(x);
  if (bounceEnableParam->getInt() != 0) applyBounceFilter(x);
  for (std::size_t n = 0; n < expEnableParams.size(); ++n) {
    if (expEnableParams[n]->getInt() != 0) applyExpFilters(x, n);
  }
  if (firEnableParam->getInt() != 0) {
    filterCoefficients fir;
    calcFIRFilterLinCoeff(fir);
    applyLinearFilter(fir.denominator, fir.numerator, x, filterInput);
  }
  if (latencyEnableParam->getInt() != 0) {
    // The forward wave's time axis, shifted by the latency.
    double const latency = latencyValueParam->getDouble();
    for (double& t : forwardSpare.doubleSignal("grid")) t += latency;
  }
  forwardWaveParam->exchange(forwardSpare);

  precompShapeWave(backwardSpare, grid);
  std::vector<double>& back = backwardSpare.doubleSignal("x");
  back.assign(input.begin(), input.end());
  std::vector<filterCoefficients> exponentials;
  calcExpFilterLinCoeff(exponentials);
  for (auto const& record : exponentials) applyLinearFilter(record.numerator, record.denominator, back, filterInput);
  if (highPassEnableParam->getInt() != 0) {
    filterCoefficients record;
    calcHighPFilterLinCoeff(record);
    applyLinearFilter(record.numerator, record.denominator, back, filterInput);
  }
  if (bounceEnableParam->getInt() != 0) {
    filterCoefficients record;
    calcBounceFilterLinCoeff(record);
    applyLinearFilter(record.numerator, record.denominator, back, filterInput);
  }
  if (firEnableParam->getInt() != 0) {
    filterCoefficients record;
    calcFIRFilterLinCoeff(record);
    applyLinearFilter(record.numerator, record.denominator, back, filterInput);
  }
  backwardWaveParam->exchange(backwardSpare);
}

void PrecompAdvisor::LatencySimulation() {
  auto const& forward = forwardWaveParam->getWave();
  precompShapeWave(forwardSpare, initialWaveParam->getWave().doubleSignal("grid"));
  if (latencyEnableParam->getInt() != 0) {
    double const latency = latencyValueParam->getDouble();
    for (double& t : forwardSpare.doubleSignal("grid")) t += latency;
  }
  // The grid comes from the initial wave, the values stay.
  std::vector<double> const& x = forward.doubleSignal("x");
  std::vector<double> const& y = forward.doubleSignal("y");
  if (x.size() != forwardSpare.size() || y.size() != forwardSpare.size()) {
    BOOST_THROW_EXCEPTION(QXAPIException("Illegal size of vectors in CoreAdvisorWave."));
  }
  forwardSpare.doubleSignal("x").assign(x.begin(), x.end());
  forwardSpare.doubleSignal("y").assign(y.begin(), y.end());
  forwardWaveParam->exchange(forwardSpare);
}

void PrecompAdvisor::calcLatency() {
  int total = 0;
  for (auto const& enable : expEnableParams) {
    if (enable->getInt() != 0) total += latencyTable.at("exponential");
  }
  if (highPassEnableParam->getInt() != 0) total += latencyTable.at("highpass");
  if (bounceEnableParam->getInt() != 0) total += latencyTable.at("bounce");
  if (firEnableParam->getInt() != 0) total += latencyTable.at("FIR");
  if (total != 0) total += latencyTable.at("base");
  latencyValueParam->set(static_cast<double>(total) / fs());
}

}  // namespace tolva

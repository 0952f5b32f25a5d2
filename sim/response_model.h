#pragma once

#include <array>
#include <complex>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <string_view>

#include "sim/node_store.h"

namespace tolva::sim {

// The device behind a lock-in's demodulators when the response model is on: a resonator of centre frequency
// f0 and quality Q, demodulated at f = oscillator frequency × harmonic, seen through the demodulator's filter.
struct ResponseOptions {
  double f0 = 100e3;        // Hz
  double q = 10.0;
  double amplitude = 0.01;  // A, V
  double noise = 0.0;       // standard deviation of Gaussian noise added to x and y of each sample, V
  std::uint64_t seed = 1;   // of the noise; each stream draws from its own generator (0 in SimOptions: the server's)
};

// A·H(f)·e^(−iπ·phaseshift/180) with H(f) = 1 / (1 + iQ(f/f0 − f0/f)), H(0) = 0.
std::complex<double> resonatorResponse(ResponseOptions const& options, double frequency, double phaseShiftDegrees);

// `order` equal first-order low-pass stages in a chain (1 to 8), each advanced exactly over an interval in
// which its input is held: after u = elapsed / tc, stage k (from 1) holding e_k = s_k − x before moves to
// x + e^(−u) Σ_{j≤k} e_j u^(k−j) / (k−j)!, so a chain at rest settles as 1 − e^(−u) Σ_{k<n} u^k / k!.
class FilterChain {
 public:
  static constexpr int maxOrder = 8;

  // Every stage at `value` (a filter that has been at rest on this input).
  void settle(std::complex<double> value) { stages_.fill(value); }
  // Advances by `elapsedSeconds` with the input held at `input`; returns the last stage's output. A time
  // constant of 0 or less (or not a number) passes the input at once.
  std::complex<double> advance(std::complex<double> input, double elapsedSeconds, double timeConstant, int order);
  std::complex<double> output(int order) const;

 private:
  std::array<std::complex<double>, maxOrder> stages_{};
};

// What a demodulator's settings make of the model at the start of a clock step.
struct ResponseInput {
  std::complex<double> value;     // the filter's input
  double frequency = 0;           // demodulation frequency: oscillator × harmonic
  std::uint64_t changedTick = 0;  // the latest write among the settings that make the input
  double timeConstant = 0;
  int order = 1;
};

// Per-stream state of the model: the filter, what its input is since which tick, the last sample's tick and
// the noise generator.
class ResponseState {
 public:
  ResponseState(std::uint64_t seed, std::string_view streamPath);

  // Takes the settings read at the start of a clock step at tick `from`. The first time the filter rests on
  // them (the device has been on them for long); later the old input holds until the tick of the write that
  // changed it, the new one from there on.
  void follow(ResponseInput const& input, std::uint64_t from, double clockbase);
  // The sample at tick `tick`: the filter advanced exactly from the previous sample with its input held, plus
  // Gaussian noise of standard deviation `noise` on x and y.
  std::complex<double> sampleAt(std::uint64_t tick, double clockbase, double noise);

 private:
  FilterChain filter_;
  bool started_ = false;
  std::complex<double> input_{};
  double timeConstant_ = 0;
  int order_ = 1;
  std::uint64_t lastTick_ = 0;  // the filter's state is that of this tick
  std::mt19937_64 noise_;
  std::normal_distribution<double> normal_{0.0, 1.0};
};

// Reads oscs/<osc>/freq of `root` ("/dev1234") and harmonic, phaseshift, oscselect, timeconstant and order of
// `demodBase` ("/dev1234/demods/0").
ResponseInput readResponseInput(NodeStore const& store, ResponseOptions const& options, std::string const& root,
                                std::string const& demodBase, std::int64_t osc);

// "f0=1e5,q=10,a=0.01,noise=0,seed=1" (any of the keys, any order) into options; throws
// std::invalid_argument for an unknown key or a value that is not a finite number (q and f0 above 0).
ResponseOptions parseResponseOptions(std::string_view text, ResponseOptions options = {});

}  // namespace tolva::sim

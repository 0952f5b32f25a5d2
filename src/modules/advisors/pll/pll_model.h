#pragma once

#include <complex>
#include <cstdint>
#include <utility>
#include <vector>

namespace tolva::detail {

// The PLL advisor's own discrete transfer function. Coefficients run in
// ascending powers of the delay operator: [c0, c1, ..., cN] stands for
// c0 + c1·z^-1 + ... + cN·z^-N, so H(z) = B(z^-1) / A(z^-1).
struct TransferFunction {
  std::vector<double> num;
  std::vector<double> den;
  double sampleTime = 1.0;

  TransferFunction() = default;
  TransferFunction(std::vector<double> const& num, std::vector<double> const& den, double sampleTime)
      : num(num), den(den), sampleTime(sampleTime) {}

  // Pads the shorter array at its front to the length of the other, then drops
  // the positions at both ends where both arrays hold exactly 0.
  void kernel();
};

// An ordered product of transfer functions, each raised to a whole power.
using Chain = std::vector<std::pair<TransferFunction, unsigned long>>;

// The result of allmargin: phase margins in degrees with their frequencies in Hz.
struct Margins {
  bool stable = false;
  std::vector<double> phaseMargins;
  std::vector<double> frequencies;
};

// The instrument's phase-locked loop at the decimated rate 14062500 / 2^n:
// an integrator, a processing delay, the demodulator filter and the PI(D)
// controller. kp, ki and kd are in the advisor's internal scale; demodBw is
// the filter's -3 dB bandwidth in Hz. An order above 8 throws
// "Illegal order for demodulator.".
struct PllModel {
  PllModel(double kp, double ki, double kd, unsigned long order, double demodBw, unsigned long n);

  std::uint64_t rateExponent = 0;
  double sampleRate = 0.0;
  TransferFunction delay;
  TransferFunction filterStage;
  TransferFunction filter;
  TransferFunction controller;
  TransferFunction integrator;
  TransferFunction openLoopTf;
  TransferFunction closedLoopTf;

  // (integrator, 1), (delay, 1), (filter stage, order): the plant without controller.
  Chain plantChain(unsigned long order) const;
  // The plant chain followed by (controller, 1).
  Chain loopChain(unsigned long order) const;
};

// The base rate of the loop, before decimation.
inline constexpr double pllBaseRate = 14062500.0;
// The -3 dB level as a magnitude ratio.
inline constexpr double pllMinus3dB = 0.7079457843841379;

// Full convolution (polynomial product); both inputs must be non-empty.
std::vector<double> conv(std::vector<double> const& u, std::vector<double> const& v);
// n points from a to b (a and b decimal exponents for logspace); the step is
// (b - a)/(n - 1), so n = 1 gives one NaN and n = 0 nothing.
std::vector<double> linspace(double a, double b, unsigned long n);
std::vector<double> logspace(double a, double b, unsigned long n);

// The response at f Hz: B(z^-1)/A(z^-1) at z = e^(j·2π·f·Ts).
std::complex<double> freqz(TransferFunction const& h, double f);
std::vector<std::complex<double>> freqz(TransferFunction const& h, std::vector<double> const& f);

// Magnitude (ratio) and phase (radians, the sum of each element's principal
// value times its power) of a chain.
void freqzChain(Chain const& chain, double f, double& mag, double& phase);
void freqzChain(Chain const& chain, std::vector<double> const& f, std::vector<double>& mag,
                std::vector<double>& phase);

// The first frequency, scanned upward from 1e-4 Hz to 1e6 Hz by steps of 10 Hz
// refined down to 1e-4 Hz, at which |H| (single function) or the closed-loop
// magnitude |L/(1 + L)| of the chain falls below x.
double gainCrossOver(TransferFunction const& h, double x);
double gainCrossOver(Chain const& chain, double x);

// The open loop given as magnitude and phase, turned into L/(1 + L) in place.
void closedLoop(double& mag, double& phase);
void closedLoop(std::vector<double>& mag, std::vector<double>& phase);

// The -3 dB bandwidth in rad/s (of the closed loop for a chain).
double bandwidth(TransferFunction const& h);
double bandwidth(Chain const& chain);

// One phase margin, at the first frequency where the closed loop falls below
// unity gain; `stable` is always true.
Margins allmargin(Chain const& chain);

std::vector<double> phase(std::vector<std::complex<double>> const& h);
std::vector<double> gain(std::vector<std::complex<double>> const& h);
std::vector<double> phaseDeg(std::vector<std::complex<double>> const& h);
std::vector<double> gainDB(std::vector<std::complex<double>> const& h);

}  // namespace tolva::detail

#pragma once

#include <complex>
#include <vector>

#include "control/transfer_fn.h"

namespace tolva::control {

// Bode data: magnitude |H| (not in dB) and phase atan2(Im H, Re H) in radians,
// not unwrapped, one entry per grid point.
struct Mp {
  std::vector<double> mag;
  std::vector<double> phase;
};

// Responses of the bare polynomials and the grid exactly as it was passed.
struct Hw {
  Hw(std::vector<std::complex<double>> h, std::vector<double> w);

  std::vector<std::complex<double>> h;
  std::vector<double> w;
};

// Value of g at the point x (s or z), its dead time included. A negligible
// numerator gives 0, a negligible or vanishing denominator +inf; a discrete
// model at z = 0 gives +inf.
std::complex<double> evalfr(const TransferFn& g, const std::complex<double>& x);

// Frequency response on a grid in rad/s, or in Hz when hz is set.
std::vector<std::complex<double>> freqresp(const TransferFn& g, const std::vector<double>& w, bool hz);

Mp bode(const TransferFn& g, const std::vector<double>& w, bool hz);
// On a default grid: 512 points from 0 to the Nyquist frequency for a discrete
// model; a continuous model has no default grid and gives empty data.
Mp bode(const TransferFn& g, bool hz);

// num/den at s = j·w, without dead time or sampling time.
Hw freqs(const TransferFn& g, std::vector<double> w, bool hz);
// num/den at z = e^(j·w), w in radians per sample, without dead time.
Hw freqz(const TransferFn& g, std::vector<double> w, bool hz);

// Gain at s = 0 (continuous) or z = 1 (discrete), after cancelling common
// roots at the origin; the dead time does not enter.
double dcgain(const TransferFn& g);

}  // namespace tolva::control

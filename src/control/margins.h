#pragma once

#include <vector>

#include "control/transfer_fn.h"

namespace tolva::control {

// Stability margins with their crossing frequencies (rad/s for a continuous
// model, angle/sampleTime for a discrete one).
struct Margins {
  // False when any phase margin is negative.
  bool stable = false;
  // Linear factors 1/|G| at the phase crossings (not dB).
  std::vector<double> gainMargins;
  // Degrees, in (-180, 180].
  std::vector<double> phaseMargins;
  std::vector<double> gainMarginFreqs;
  std::vector<double> phaseMarginFreqs;
};

// Every gain margin and every phase margin. The dead time enters through a
// Padé approximation. Gain margins at crossings with -1 <= Re G < 0 come first,
// then those with Re G < -1. allmargin, margin and bandwidth throw
// tolva::Exception, named after themselves, for a NaN or infinite coefficient,
// sampling time or dead time, and for coefficients so large that the crossing
// polynomials overflow.
Margins allmargin(const TransferFn& system);

// The gain margin closest to 1 on a log scale and the phase margin smallest in
// magnitude, one value each; +inf with a NaN frequency where there is none.
Margins margin(const TransferFn& system);

// Lowest positive frequency at which |G| falls to the DC gain times -3 dB, in
// rad/s or Hz. NaN for an infinite DC gain, +inf for a negligible DC gain or
// when the magnitude never falls that far.
double bandwidth(const TransferFn& system, bool hz);

}  // namespace tolva::control

#pragma once

// What a compensation walks through on each family of impedance analyzers: the current and voltage ranges with
// the references by which ranges borrow the measurements of others, and the open-circuit reference of the JV
// family's internal compensation by board revision.

#include <complex>
#include <vector>

#include "modules/impedance/calib_range.h"

namespace tolva::detail {

// KX4: the 16 ranges of the internal compensation (2-terminal lists equal to the 4-terminal ones) and the one
// range of a user compensation.
std::vector<CalibRange> kx4InternalCalibRanges();
std::vector<CalibRange> kx4UserCalibRanges();

// JV: the 36 ranges of the internal compensation, the 3 of a user compensation and the 6 of one with a
// high-impedance load.
std::vector<CalibRange> jvInternalCalibRanges();
std::vector<CalibRange> jvUserCalibRanges();
std::vector<CalibRange> jvHighLoadCalibRanges();

// The JV family's open-circuit impedance at the 201 points of its default trace (80 Hz to 10 MHz, logarithmic),
// for board revision 1.3 or a later one.
std::vector<std::complex<double>> jvOpenReference(bool revision13);

}  // namespace tolva::detail

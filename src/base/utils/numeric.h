#pragma once

namespace tolva {

// Exact equality, spelled out so that comparing floating-point values on
// purpose is visible (NaN is never equal, +0 equals -0).
bool floatEqual(float a, float b);
bool floatEqual(double a, double b);

// Equal within one machine epsilon relative to the smaller magnitude; zeros and
// subnormals count as the smallest normal double. NaN is never equal; infinities
// are equal only to themselves.
bool almostEqual(double a, double b);

}  // namespace tolva

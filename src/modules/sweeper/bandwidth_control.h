#pragma once

#include <cstdint>

namespace tolva::detail {

// How a sweep sets the filters of its demodulators; the values are those of "bandwidthcontrol". Manual leaves
// each filter as it is, fixed sets one bandwidth for all, auto computes one for each demodulator and grid point.
enum class BandwidthControl : std::int64_t { Manual = 0, Fixed = 1, Auto = 2 };

}  // namespace tolva::detail

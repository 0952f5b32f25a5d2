#pragma once

#include <cstdint>
#include <limits>

namespace tolva::detail {

// What a module knows about one demodulator of a device: whether it takes part, whether its samples are
// subscribed, and its filter and rate as last read from the instrument. Shared by the modules that choose or
// interpret demodulator settings (sweeps, data acquisition).
struct DemodInfo {
  bool active = false;      // follows the swept oscillator
  bool subscribed = false;  // its sample node is subscribed
  bool usedByImpedance = false;
  bool sinc = false;  // sinc filter on
  uint64_t harmonic = 1;
  uint64_t order = 1;
  double timeConstant = std::numeric_limits<double>::quiet_NaN();  // s
  double rate = std::numeric_limits<double>::quiet_NaN();          // Sa/s
  uint64_t oscSelect = 0;                                          // oscillator index
  double bandwidth = std::numeric_limits<double>::quiet_NaN();     // noise-equivalent, Hz
  uint64_t averagingSamples = 1;                                   // samples to average at the current point
};

// Forgets everything read from the instrument; `active` and `subscribed` stay.
inline void reset(DemodInfo& info) {
  bool const active = info.active;
  bool const subscribed = info.subscribed;
  info = DemodInfo{};
  info.active = active;
  info.subscribed = subscribed;
}

}  // namespace tolva::detail

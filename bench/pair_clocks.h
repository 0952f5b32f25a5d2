#pragma once

// Clocks and the median of the benchmarks that time a subject and its
// reference in turns, each pass on its own, so that both sides meet the same
// load.
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace tolva::bench {

inline double clockSeconds(clockid_t clock) {
  timespec t{};
  ::clock_gettime(clock, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

// Wall seconds (monotonic).
inline double wallSeconds() { return clockSeconds(CLOCK_MONOTONIC); }
// CPU seconds of the calling thread.
inline double threadCpuSeconds() { return clockSeconds(CLOCK_THREAD_CPUTIME_ID); }

// The median of the values (the upper one of an even count); 0 for none.
inline double medianOf(std::vector<double> values) {
  if (values.empty()) return 0;
  auto const middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

}  // namespace tolva::bench

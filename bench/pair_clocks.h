#pragma once

// Clocks and the median of the benchmarks that time a subject and its
// reference in turns, each pass on its own, so that both sides meet the same
// load.
#include <time.h>

#include <algorithm>
#include <cstddef>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>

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

// The counters of a pair timed in turns: "<subject>_ms" and "<reference>_ms", the medians of each side's
// times (seconds), and "ratio", the subject's median over the reference's (0 without a reference time).
inline void setPairCounters(benchmark::State& state, std::string const& subject,
                            std::vector<double> const& subjectTimes, std::string const& reference,
                            std::vector<double> const& referenceTimes) {
  double const subjectMedian = medianOf(subjectTimes);
  double const referenceMedian = medianOf(referenceTimes);
  state.counters[subject + "_ms"] = 1e3 * subjectMedian;
  state.counters[reference + "_ms"] = 1e3 * referenceMedian;
  state.counters["ratio"] = referenceMedian > 0 ? subjectMedian / referenceMedian : 0;
}

}  // namespace tolva::bench

// The precompensation advisor's test waves: a unit step, a one-point pulse
// and the user's vector resampled onto the simulation rate.

#include <cmath>
#include <cstdint>
#include <string>

#include "modules/advisors/precomp/precomp_advisor.h"

namespace tolva {

namespace {

// 96 points precede time zero on the grid of the step and the pulse.
constexpr long precompLeadPoints = 96;
constexpr double precompMaxIntervals = 1e7;
constexpr std::uint64_t precompMinResampled = 200;

std::vector<double> precompTestGrid(long count, double fs) {
  std::vector<double> grid(static_cast<std::size_t>(count));
  for (long k = 0; k < count; ++k) grid[static_cast<std::size_t>(k)] = static_cast<double>(k - precompLeadPoints) / fs;
  return grid;
}

}  // namespace

void PrecompAdvisor::createStepSignal() {
  long const count = lengthParam->getInt();
  std::vector<double> x(static_cast<std::size_t>(count), 0.0);
  for (long k = precompLeadPoints + 1; k < count; ++k) x[static_cast<std::size_t>(k)] = 1.0;
  setWave(initialWaveParam, precompTestGrid(count, fs()), x);
}

void PrecompAdvisor::createPulseSignal() {
  long const count = lengthParam->getInt();
  std::vector<double> x(static_cast<std::size_t>(count), 0.0);
  x.at(precompLeadPoints) = 1.0;
  setWave(initialWaveParam, precompTestGrid(count, fs()), x);
}

bool PrecompAdvisor::createSignalFromInputVector() {
  double const gain = inputGainParam->getDouble();
  double const offset = inputOffsetParam->getDouble();
  double const delay = inputDelayParam->getDouble();
  std::vector<double> const& v = inputVectorParam->getVector();
  std::size_t const m = v.size();
  auto refuse = [this](std::string const& status) {
    statusStringParam->set(status);
    long const length = lengthParam->getInt();
    if (length < 200) lengthParam->setWithoutCallback(200L);
    if (length > 10000000) lengthParam->setWithoutCallback(10000000L);
    return false;
  };
  if (m < 2) return refuse("Source wave contains less than 2 samples, resampling impossible - ignoring");
  if (!std::isfinite(gain) || !std::isfinite(offset) || !std::isfinite(delay)) {
    // A non-finite scale or delay would turn every point into NaN.
    return refuse("Source wave gain, offset and delay must be finite numbers - ignoring");
  }
  double const fsIn = inputSamplingFreqParam->getDouble();
  double const step = 1.0 / fsIn;
  double const intervals = fs() * (static_cast<double>(m - 1) * step);
  if (!(intervals <= precompMaxIntervals)) {
    // Also an infinite or NaN count (an input rate of 0).
    return refuse("Resampling of the source wave to the target sample frequency will result in more than 10M "
                  "samples - ignoring");
  }
  auto const last = static_cast<std::uint64_t>(intervals);
  std::uint64_t const points = last + 1;
  if (points < precompMinResampled) {
    return refuse("Resampling of the source wave to the target sample frequency will result in less than " +
                  std::to_string(precompMinResampled) + " samples - ignoring");
  }
  std::vector<double> grid(points);
  std::vector<double> x(points);
  std::size_t segment = 0;
  double lower = delay;
  double upper = step + delay;
  for (std::uint64_t j = 0; j < points; ++j) {
    double const t = static_cast<double>(j) / fs() + delay;
    grid[j] = t;
    while (t > upper && segment < m - 2) {
      lower = upper;
      ++segment;
      upper = static_cast<double>(segment + 1) / fsIn + delay;
    }
    double const p = gain * v[segment] + offset;
    double const q = gain * v[segment + 1] + offset;
    x[j] = (t - lower) * (q - p) / step + p;
  }
  setWave(initialWaveParam, grid, x);
  lengthParam->set(static_cast<long>(points));
  return true;
}

}  // namespace tolva

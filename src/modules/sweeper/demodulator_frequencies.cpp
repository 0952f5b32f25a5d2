/*
 * Works out which frequencies a demodulator passes through in a sweep and how wide its filter may
 * be at each of them. The first function replays the grid settings on top of the values read from
 * the device; the second takes that list, sorts it by demodulation frequency, splits the gaps
 * between neighbours and writes the limits back in sweep order. Both results have one entry per
 * input entry, so the same index fits both.
 */
#include "modules/sweeper/demodulator_frequencies.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

#include "base/utils/numeric.h"
#include "base/utils/path_utils.h"
#include "device/device_type_code.h"
#include "modules/sweeper/relative_path.h"
#include "session/client_session.h"

namespace tolva::detail {

namespace {

constexpr double kNoBandwidthLimit = std::numeric_limits<double>::max();

NodePath demodPath(DeviceSerial const& serial, DemodulatorIndex index, char const* leaf) {
  return NodePath("/" + serial.toStringLowerCase() + "/demods/" + std::to_string(index.get()) + "/" + leaf);
}

struct UniquePoint {
  double frequency;
  double left = kNoBandwidthLimit;
  double right = kNoBandwidthLimit;
  std::vector<std::size_t> positions;
};

struct Interval {
  double width;
  std::size_t left;
  std::size_t right;
};

double larger(double x, double y) { return x > y ? x : y; }

// Splits each gap between its two neighbours, narrowest gap first, so that a wide gap can use what
// a neighbour held back by a narrower one leaves free. For 100, 110 and 140 Hz the gap of 10 gives
// 5 to both sides; in the gap of 30 the point at 110 is already held to 5, so the one at 140 gets
// 30 - 5 = 25 and both bands end at 115.
void fillLeftAndRightLimits(std::vector<UniquePoint>& points) {
  std::vector<Interval> intervals;
  intervals.reserve(points.size());
  // Written as j + 1 < size because size - 1 would wrap for an empty list.
  for (std::size_t j = 0; j + 1 < points.size(); ++j) {
    intervals.push_back({points[j + 1].frequency - points[j].frequency, j, j + 1});
  }
  std::stable_sort(intervals.begin(), intervals.end(),
                   [](Interval const& a, Interval const& b) { return a.width < b.width; });
  for (auto const& interval : intervals) {
    double const w = interval.width;
    auto& l = points[interval.left];
    auto& r = points[interval.right];
    // A side not yet set holds the largest double, which makes the difference hugely negative, so
    // half the gap wins.
    l.right = larger(w / 2, w - r.right);
    r.left = larger(w / 2, w - l.left);
  }
}

}  // namespace

std::vector<DemodulatorFrequencies> getDemodulatorFrequencies(DeviceSerial const& serial, DemodulatorIndex index,
                                                              GridSequence const& sequence, DeviceType const& type,
                                                              ClientSession& session) {
  auto const harmonic = session.getInt(demodPath(serial, index, "harmonic"));
  auto const oscillator = static_cast<uint32_t>(session.getInt(demodPath(serial, index, "oscselect")));
  auto const input = static_cast<uint32_t>(session.getInt(demodPath(serial, index, "adcselect")));
  std::string const device = serial.toStringLowerCase();
  double f = session.getDouble(
      NodePath(makeAbsolutePath(device, OscillatorFrequencyPath::make(std::to_string(oscillator)).toString())));
  double c = 0.0;
  // The condition covers the starting value alone; elsewhere the centre stays 0 until a grid
  // setting for this input changes it.
  if (input <= 1 && type.code() == DeviceTypeCode::RHVLI) {
    c = session.getDouble(
        NodePath(makeAbsolutePath(device, CenterFrequencyPath::make(std::to_string(input)).toString())));
  }
  double const h = static_cast<double>(harmonic);
  std::vector<DemodulatorFrequencies> result;
  result.reserve(sequence.size());
  // f and c carry over from point to point, so a grid point that does not set one of them keeps
  // the previous value.
  for (auto const& settings : sequence) {
    for (auto const& [path, value] : settings) {
      if (OscillatorFrequencyPath::match(path) == oscillator) {
        f = std::get<double>(value);
      } else if (CenterFrequencyPath::match(path) == input) {
        c = std::get<double>(value);
      }
    }
    // For an oscillator at 1 MHz, harmonic 2 and a centre of 0.5 MHz the demodulation frequency is
    // 2.5 MHz.
    result.push_back({f, f * h + c});
  }
  return result;
}

std::vector<double> getMaxNonOverlappingBandwidths(std::vector<DemodulatorFrequencies> const& frequencies) {
  if (frequencies.empty()) return {};
  if (frequencies.size() == 1) return {kNoBandwidthLimit};
  // Indices are sorted instead of the entries, so that each limit can be written back to its place
  // in the sweep.
  std::vector<std::size_t> order(frequencies.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&frequencies](std::size_t a, std::size_t b) {
    return frequencies[a].demodulatorFrequency < frequencies[b].demodulatorFrequency;
  });
  std::vector<UniquePoint> points;
  for (auto const i : order) {
    double const f = frequencies[i].demodulatorFrequency;
    // Entries are compared with the first frequency of their group. Without the grouping, equal
    // frequencies would form a gap of width 0 and get a bandwidth of 0.
    if (points.empty() || !almostEqual(points.back().frequency, f)) {
      points.push_back(UniquePoint{f, kNoBandwidthLimit, kNoBandwidthLimit, {}});
    }
    points.back().positions.push_back(i);
  }
  fillLeftAndRightLimits(points);
  std::vector<double> result(frequencies.size(), kNoBandwidthLimit);
  for (auto const& point : points) {
    // The nearer neighbour decides. An outermost point has one side without a limit, and if the
    // frequencies all fall into one group there is no limit at all.
    double const value = point.right < point.left ? point.right : point.left;
    for (auto const i : point.positions) result[i] = value;
  }
  return result;
}

}  // namespace tolva::detail

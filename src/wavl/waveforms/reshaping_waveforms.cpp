// Waveforms derived from one waveform: a stretch, reversed, rotated, filtered.

#include <algorithm>

#include "base/utils/numeric.h"
#include "wavl/common/error_messages.h"
#include "wavl/waveforms/generator_args.h"
#include "wavl/waveforms/waveform_generator.h"

namespace tolva {
namespace {

using generator_args::wrongCount;

}  // namespace

Signal WaveformGenerator::reverse(Signal& s) {
  if (s.reserveOnly) {
    return s;
  }
  std::uint16_t const c = s.channels;
  if (c == 1) {
    std::vector<double> values(s.data.rbegin(), s.data.rend());
    std::vector<std::uint8_t> markers(s.marker.rbegin(), s.marker.rend());
    return Signal(values, markers, s.markerBits);
  }
  std::vector<double> values;
  std::vector<std::uint8_t> markers;
  values.reserve(s.data.size());
  markers.reserve(s.marker.size());
  std::size_t const n = std::min<std::size_t>(s.data.size(), std::size_t{c} * s.length);
  for (std::size_t step = c == 0 ? 0 : n / c; step-- > 0;) {
    for (std::uint16_t ch = 0; ch < c; ++ch) {
      values.push_back(s.data[step * c + ch]);
      markers.push_back(s.marker[step * c + ch]);
    }
  }
  return Signal(values, markers, s.markerBits);
}

Signal WaveformGenerator::cut(Arguments const& args) {
  if (args.size() != 3) wrongCount("cut", 3, args.size());
  auto const w = readWave(args[0], "1 (wave)", 1, "cut");
  std::int32_t const from = readPositiveInt(args[1], "2 (from)", 2, "cut");
  std::int32_t const to = readPositiveInt(args[2], "3 (to)", 3, "cut");
  Signal& input = w->signal;
  if (static_cast<std::uint64_t>(from) >= input.length) {
    throw WaveformGeneratorValueException(
        ErrorMessages::format(ErrorMessageT::ArgumentGreaterThanLength, "2 (from)", "cut"), 2);
  }
  if (static_cast<std::uint64_t>(to) >= input.length) {
    throw WaveformGeneratorValueException(
        ErrorMessages::format(ErrorMessageT::ArgumentGreaterThanLength, "3 (to)", "cut"), 3);
  }
  if (from == to) {
    return Signal({}, {}, MarkerBitsPerChannel{}, 0, input.reserveOnly, 0);
  }
  if (input.reserveOnly) {
    return Signal(Signal::ReserveOnly{}, static_cast<std::uint64_t>(std::abs(to - from)) + 1, input.markerBits);
  }
  std::size_t const c = input.channels;
  std::size_t const low = static_cast<std::size_t>(std::min(from, to));
  std::size_t const high = static_cast<std::size_t>(std::max(from, to));
  claim(high - low + 1, c, "cut");
  std::vector<double> values(input.data.begin() + static_cast<std::ptrdiff_t>(low * c),
                             input.data.begin() + static_cast<std::ptrdiff_t>((high + 1) * c));
  std::vector<std::uint8_t> markers(input.marker.begin() + static_cast<std::ptrdiff_t>(low * c),
                                    input.marker.begin() + static_cast<std::ptrdiff_t>((high + 1) * c));
  Signal stretch(values, markers, input.markerBits);
  return from < to ? stretch : reverse(stretch);
}

Signal WaveformGenerator::flip(Arguments const& args) {
  if (args.size() != 1) wrongCount("flip", 1, args.size());
  auto const w = readWave(args[0], "1 (waveform)", 1, "flip");
  if (!w->signal.reserveOnly) claim(w->signal.data.size(), 1, "flip");
  return reverse(w->signal);
}

Signal WaveformGenerator::circshift(Arguments const& args) {
  if (args.size() != 2) wrongCount("circshift", 2, args.size());
  auto const w = readWave(args[0], "1 (wave)", 1, "circshift");
  std::int32_t const n = readPositiveInt(args[1], "2 (n)", 2, "circshift");
  Signal const& input = w->signal;
  std::size_t const entries = input.data.size();
  if (input.reserveOnly || entries == 0) {
    return input;
  }
  // 64-bit product: a large shift times the channel count must not overflow.
  std::size_t const shift = static_cast<std::size_t>((static_cast<std::uint64_t>(n) * input.channels) % entries);
  claim(entries, 1, "circshift");
  std::vector<double> values(entries);
  std::vector<std::uint8_t> markers(entries);
  for (std::size_t i = 0; i < entries; ++i) {
    values[i] = input.data[(i + shift) % entries];
    markers[i] = input.marker[(i + shift) % entries];
  }
  return Signal(values, markers, input.markerBits);
}

Signal WaveformGenerator::filter(Arguments const& args) {
  // Exactly the three coefficient and input waveforms; nothing beyond is read.
  if (args.size() != 3) wrongCount("filter", 3, args.size());
  auto const bWave = readWave(args[0], "1 (b)", 1, "filter");
  auto const aWave = readWave(args[1], "2 (a)", 2, "filter");
  auto const xWave = readWave(args[2], "3 (x)", 3, "filter");
  for (auto const& w : {bWave, aWave, xWave}) fill(w->signal, "filter");
  auto const& b = bWave->signal.getData();
  auto const& a = aWave->signal.getData();
  auto const& x = xWave->signal.getData();
  if (a.empty()) throw WaveformGeneratorValueException("wave a needs at least one sample", 0);
  if (floatEqual(a[0], 0.0)) throw WaveformGeneratorValueException("first element of wave a can't be zero", 0);
  if (b.empty()) throw WaveformGeneratorValueException("wave b needs at least one sample", 0);
  if (xWave->signal.channels != 1) {
    throw WaveformGeneratorValueException("the filter function just supports one channel waveforms", 0);
  }
  if (xWave->signal.length == 0) {
    return xWave->signal;
  }
  claim(x.size(), 1, "filter");
  std::vector<double> y(x.size(), 0.0);
  for (std::size_t j = 0; j < x.size(); ++j) {
    double v = 0.0;
    for (std::size_t k = 1; k < a.size() && k <= j; ++k) v -= a[k] * y[j - k];
    for (std::size_t k = 0; k < b.size() && k <= j; ++k) v += b[k] * x[j - k];
    y[j] = v / a[0];
  }
  return Signal(y, std::uint16_t{1});
}

}  // namespace tolva

// Waveforms built from waveforms of the table: in time, sample by sample, as
// channels, or stretched to a length.

#include <algorithm>

#include "wavl/common/error_messages.h"
#include "wavl/waveforms/waveform_generator.h"

namespace tolva {
namespace {

[[noreturn]] void tooFew(char const* function, int expected, std::size_t given) {
  throw WaveformGeneratorException(
      ErrorMessages::format(ErrorMessageT::FunctionTooFewArguments, function, expected, given));
}

// ORs over the shorter of the two lists, so surplus channels in `source` are dropped and `target`
// never grows. `join` and `combine` size `target` to the channel count first.
void orInto(MarkerBitsPerChannel& target, MarkerBitsPerChannel const& source) {
  for (std::size_t c = 0; c < target.size() && c < source.size(); ++c) target[c] |= source[c];
}

// Stops at UINT64_MAX instead of wrapping: UINT64_MAX - 1 plus 5 gives UINT64_MAX. A wrapped sum
// would look small and slip under the limit that `join` checks.
std::uint64_t addSaturated(std::uint64_t a, std::uint64_t b) { return b > UINT64_MAX - a ? UINT64_MAX : a + b; }

// 2^32 is 4294967296 samples. `join` compares with `>`, so a total of exactly this many still
// passes.
constexpr std::uint64_t maxJoinedSamples = std::uint64_t{1} << 32;

}  // namespace

// Tests the name before the lookup, so an unknown one ends in an exception that carries `number`,
// the argument's position counted from 1. The caller gets a shared pointer, so a later `fill`
// works on the very object returned here.
std::shared_ptr<WaveformFront> WaveformGenerator::fetchWave(std::string const& name, std::uint64_t number,
                                                            char const* function) {
  if (!wavetable_->waveformExists(name)) {
    throw WaveformGeneratorValueException(ErrorMessages::format(ErrorMessageT::UnknownWaveformOperand, function, name),
                                          number);
  }
  auto waveform = wavetable_->getWaveformByName(name);
  wavetable_->loadWaveform(waveform);
  return waveform;
}

// Runs from i = 1 to `steps`, so the frame `a` is not repeated and the last frame lands on `b`:
// from 0 to 1 in 4 steps the values are 0.25, 0.5, 0.75 and 1. Each step carries the markers of
// both ends. The channel count comes from `ma`; the other three vectors must hold at least as many
// entries.
Signal WaveformGenerator::interpolateLinear(std::int32_t steps, std::vector<double> const& a,
                                            std::vector<double> const& b, std::vector<std::uint8_t> const& ma,
                                            std::vector<std::uint8_t> const& mb) {
  // The clamp to 0 comes before the cast because a negative count would turn into an enormous
  // unsigned length.
  Signal signal(static_cast<std::uint64_t>(std::max(steps, 0)), MarkerBitsPerChannel(ma.size(), 0));
  for (std::int32_t i = 1; i <= steps; ++i) {
    for (std::size_t j = 0; j < ma.size(); ++j) {
      signal.append(((b[j] - a[j]) * i) / steps + a[j], static_cast<std::uint8_t>(mb[j] | ma[j]));
    }
  }
  return signal;
}

// Works in two passes. The first checks the arguments, collects the waves and adds up the length;
// the second fills the waves and appends them in argument order. Mismatched channels and excessive
// lengths therefore fail before a result is built.
Signal WaveformGenerator::join(Arguments const& args) {
  if (args.size() < 2) tooFew("join", 2, args.size());
  std::uint16_t expected = 0;
  MarkerBitsPerChannel bits;
  std::vector<std::shared_ptr<WaveformFront>> waves;
  std::uint64_t total = 0;
  std::int32_t interpolation = 0;
  for (std::size_t k = 0; k < args.size(); ++k) {
    if (args[k].type != Value::string) {
      // Numbers are accepted from the third argument on. This guarantees two entries in `waves`,
      // so `all_of` below is not asked about an empty list and `waves.size() - 1` cannot wrap.
      if (k < 2) throw WaveformGeneratorException(ErrorMessages::format(ErrorMessageT::JoinNeedsTwoWaveforms));
      interpolation = readPositiveInt(args[k], std::to_string(k) + " (interpolation length)", k, "join");
      total = addSaturated(total, static_cast<std::uint64_t>(interpolation));
      break;
    }
    auto const w = fetchWave(args[k].toString(), k + 1, "join");
    // The first wave sets the channel count. If it has 0 channels the second wave sets it instead,
    // so an empty wave can stand at the front.
    if (k == 0 || (k == 1 && expected == 0)) {
      expected = w->signal.channels;
      bits.assign(expected, 0);
    } else if (expected != 0 && expected != w->signal.channels) {
      throw WaveformGeneratorValueException(
          ErrorMessages::format(ErrorMessageT::WaveformChannelMismatch, "join", w->name, w->signal.channels, expected),
          k + 1);
    }
    orInto(bits, w->signal.markerBits);
    waves.push_back(w);
    total = addSaturated(total, w->signal.length);
  }
  // Reserve-only waves cost nothing to join, so a program can join one to
  // itself until the length passes any count. No waveform memory holds more
  // samples than 32-bit addresses reach: a longer join is refused here, before
  // padding and sizes are computed from it.
  if (total > maxJoinedSamples) {
    throw WaveformGeneratorValueException("join: the joined waveform would have " + std::to_string(total) +
                                              " samples, more than the " + std::to_string(maxJoinedSamples) +
                                              " that 32-bit waveform memory can hold",
                                          0);
  }
  bool const allReserved = std::all_of(waves.begin(), waves.end(), [](auto const& w) { return w->signal.reserveOnly; });
  if (allReserved) {
    return Signal(Signal::ReserveOnly{}, total, bits);
  }
  // Every transition after the first wave adds its interpolation steps; the
  // reserve-only waves among them are filled in the table.
  std::uint64_t const transitions = interpolation > 0 ? waves.size() - 1 : 0;
  // Three waves of 100 samples with an interpolation of 10 give a total of 310 and a claim of 310
  // + 2 * 10 = 330. The loop below builds 320, so the claim is an upper bound.
  claim(addSaturated(total, transitions * static_cast<std::uint64_t>(interpolation)), expected, "join");
  // Filling precedes the loop because a transition reads the first frame of the next wave, and a
  // reserve-only wave has none until then.
  for (auto const& w : waves) fill(w->signal, "join");
  Signal result(total, bits);
  for (std::size_t i = 0; i < waves.size(); ++i) {
    Signal& next = waves[i]->signal;
    // A transition needs a last frame before it and a first frame after it.
    if (i > 0 && interpolation > 0 && expected > 0 && result.data.size() >= expected && next.length > 0) {
      // Samples lie frame by frame, so the last `expected` entries are one value per channel. They
      // are copied out because the inserts below can reallocate `result.data`.
      std::vector<double> const last(result.data.end() - expected, result.data.end());
      std::vector<std::uint8_t> const lastMarkers(result.marker.end() - expected, result.marker.end());
      Signal copy = next;
      std::vector<double> const first(copy.getData().begin(), copy.getData().begin() + expected);
      std::vector<std::uint8_t> const firstMarkers(copy.getMarker().begin(), copy.getMarker().begin() + expected);
      Signal transition = interpolateLinear(interpolation, last, first, lastMarkers, firstMarkers);
      result.data.insert(result.data.end(), transition.data.begin(), transition.data.end());
      result.marker.insert(result.marker.end(), transition.marker.begin(), transition.marker.end());
      orInto(result.markerBits, transition.markerBits);
      // The inserts bypass `Signal::append`, so the length is worked out again from the data: 20
      // entries in 2 channels make 10 samples.
      result.length = result.data.size() / expected;
    }
    result.append(next);
  }
  return result;
}

// The waves may differ in length but not in channels, so entry p means the same time and channel
// in each of them. The result is as long as the longest wave. Past its end a shorter wave adds
// nothing to a sum but makes a product 0: {0.5, 0.5} with {0.5} adds to {1.0, 0.5} and multiplies
// to {0.25, 0}.
Signal WaveformGenerator::combine(Arguments const& args, char const* function, bool product) {
  if (args.size() < 2) tooFew(function, 2, args.size());
  std::vector<std::shared_ptr<WaveformFront>> waves;
  std::uint16_t channels = 0;
  MarkerBitsPerChannel bits;
  std::uint64_t longest = 0;
  for (std::size_t k = 0; k < args.size(); ++k) {
    if (args[k].type != Value::string) {
      throw WaveformGeneratorException(ErrorMessages::format(ErrorMessageT::ExpectsOnlyWaveforms, function));
    }
    auto const w = fetchWave(args[k].toString(), k + 1, function);
    if (k == 0) {
      channels = w->signal.channels;
      bits.assign(channels, 0);
    } else if (w->signal.channels != channels) {
      throw WaveformGeneratorValueException(ErrorMessages::format(ErrorMessageT::WaveformChannelMismatch, function,
                                                                  w->name, w->signal.channels, channels),
                                            k + 1);
    }
    orInto(bits, w->signal.markerBits);
    longest = std::max(longest, w->signal.length);
    waves.push_back(w);
  }
  if (std::all_of(waves.begin(), waves.end(), [](auto const& w) { return w->signal.reserveOnly; })) {
    return Signal(Signal::ReserveOnly{}, longest, bits);
  }
  claim(longest, channels, function);
  for (auto const& w : waves) fill(w->signal, function);
  Signal result(longest, bits);
  bool overflow = false;
  std::uint64_t const entries = longest * channels;
  for (std::uint64_t p = 0; p < entries; ++p) {
    // Starts from the neutral element, 1 for a product and 0 for a sum, so the first wave needs no
    // special case.
    double value = product ? 1.0 : 0.0;
    std::uint8_t marker = product ? 1 : 0;
    for (auto const& w : waves) {
      auto const& data = w->signal.getData();
      auto const& markers = w->signal.getMarker();
      if (p >= data.size()) {
        // Later factors leave the 0 as it is, so the order of the waves does not matter.
        if (product) {
          value = 0.0;
          marker = 0;
        }
        continue;
      }
      if (product) {
        value *= data[p];
        marker = static_cast<std::uint8_t>(marker * markers[p]);
      } else {
        value += data[p];
        marker |= markers[p];
      }
      overflow = overflow || value > 1.0 || value < -1.0;
    }
    result.append(value, marker);
  }
  // The flag collects over the whole loop, so a call warns once however many entries left the
  // range -1 to 1.
  if (overflow) {
    warn(ErrorMessages::format(ErrorMessageT::AmplitudeLimited, function));
  }
  return result;
}

Signal WaveformGenerator::add(Arguments const& args) { return combine(args, "add", false); }
Signal WaveformGenerator::multiply(Arguments const& args) { return combine(args, "multiply", true); }

Signal WaveformGenerator::scale(Arguments const& args) {
  if (args.size() != 2) {
    throw WaveformGeneratorException(ErrorMessages::format(ErrorMessageT::ArgumentCount, "scale", 2, args.size()));
  }
  auto const w = readWave(args[0], "1 (wave)", 1, "scale");
  double const factor = readDouble(args[1], "2 (factor)", "scale");
  Signal& input = w->signal;
  // The factor has already been read here, so a bad one is reported for a reserve-only wave as
  // well.
  if (input.reserveOnly) {
    return Signal(Signal::ReserveOnly{}, input.length, input.markerBits);
  }
  claim(input.length, input.channels, "scale");
  Signal result(input.length, input.markerBits);
  bool overflow = false;
  // Runs over entries, not samples, which keeps the channels interleaved as they were.
  for (std::size_t i = 0; i < input.data.size(); ++i) {
    double const v = input.data[i] * factor;
    overflow = overflow || v > 1.0 || v < -1.0;
    result.append(v, input.marker[i]);
  }
  if (overflow) {
    warn(ErrorMessages::format(ErrorMessageT::AmplitudeLimited, "scale"));
  }
  return result;
}

// Puts the channels of all waves side by side: a wave A of one channel and a wave B of two give
// frames of A, B0, B1. Errors name `interleave`, whose work starts here.
Signal WaveformGenerator::merge(Arguments const& args) {
  std::size_t const n = args.size();
  if (n < 2) tooFew("interleave", 2, n);
  std::size_t waveCount = n;
  std::int64_t minimum = 0;
  // A trailing integer is a minimum length and not a wave, so two waves must still come before it.
  if (args.back().type == Value::integer) {
    if (n < 3) tooFew("interleave", 3, n);
    minimum = args.back().toInt();
    waveCount = n - 1;
  }
  std::vector<std::shared_ptr<WaveformFront>> waves;
  MarkerBitsPerChannel bits;
  std::uint64_t longest = 0;
  for (std::size_t k = 0; k < waveCount; ++k) {
    if (args[k].type != Value::string) {
      throw WaveformGeneratorException(ErrorMessages::format(ErrorMessageT::ExpectsOnlyWaveforms, "interleave"));
    }
    auto const w = fetchWave(args[k].toString(), k + 1, "interleave");
    // One entry per channel is appended, which makes `bits.size()` the channel count of the
    // result.
    bits.insert(bits.end(), w->signal.markerBits.begin(), w->signal.markerBits.end());
    if (w->signal.channels > 0) longest = std::max(longest, w->signal.length);
    waves.push_back(w);
  }
  // Waves of 100 and 80 samples with a minimum of 120 give 120, and both are padded. A negative
  // minimum counts as 0.
  std::uint64_t const length = std::max<std::uint64_t>(longest, minimum > 0 ? static_cast<std::uint64_t>(minimum) : 0);
  if (std::any_of(waves.begin(), waves.end(), [&](auto const& w) { return w->signal.length < length; })) {
    warn(ErrorMessages::format(ErrorMessageT::WaveformLengthsDiffer));
  }
  if (std::all_of(waves.begin(), waves.end(), [](auto const& w) { return w->signal.reserveOnly; })) {
    return Signal(Signal::ReserveOnly{}, length, bits);
  }
  claim(length, bits.size(), "interleave");
  for (auto const& w : waves) fill(w->signal, "interleave");
  Signal result(length, bits);
  for (std::uint64_t t = 0; t < length; ++t) {
    for (auto const& w : waves) {
      std::uint16_t const c = w->signal.channels;
      if (t < w->signal.length) {
        auto const& data = w->signal.getData();
        auto const& markers = w->signal.getMarker();
        for (std::uint16_t ch = 0; ch < c; ++ch) {
          result.append(data[t * c + ch], markers[t * c + ch]);
        }
      } else {
        // An ended wave still writes one zero per channel; without them the later waves would
        // slide into its channels.
        for (std::uint16_t ch = 0; ch < c; ++ch) result.append(0.0, 0);
      }
    }
  }
  return result;
}

// Takes the merged frames as a single channel without moving data: 2 channels of 100 samples
// become 1 channel of 200.
Signal WaveformGenerator::interleave(Arguments const& args) {
  Signal merged = merge(args);
  std::uint64_t const c = merged.channels;
  // A reserve-only signal has no data to count, so its size is length times channels, held at
  // UINT64_MAX if the product would overflow. This has to be computed before `channels` is set to
  // 1.
  std::uint64_t const entries = !merged.reserveOnly            ? merged.data.size()
                                : c != 0 && merged.length > UINT64_MAX / c ? UINT64_MAX
                                                                         : merged.length * c;
  std::uint8_t const first = merged.markerBits.empty() ? 0 : merged.markerBits.front();
  merged.channels = 1;
  merged.markerBits.assign(1, first);
  merged.length = entries;
  return merged;
}

// The result has exactly n samples. A wave of 3 samples gets two zero frames for n = 5 and loses
// its last frame for n = 2; n = 0 gives an empty result.
Signal WaveformGenerator::grow(Arguments const& args) {
  if (args.size() < 2) tooFew("grow", 2, args.size());
  if (args[0].type != Value::string) {
    throw WaveformGeneratorException(ErrorMessages::format(ErrorMessageT::ExpectsWaveFirst, "grow"));
  }
  if (args[1].type != Value::integer) {
    throw WaveformGeneratorException(ErrorMessages::format(ErrorMessageT::ExpectsConstSecond, "grow"));
  }
  auto const w = fetchWave(args[0].toString(), 1, "grow");
  warn(ErrorMessages::format(ErrorMessageT::WaveformLengthsDiffer));
  std::int32_t const n = args[1].toInt();
  // Has to come before the casts to unsigned below, where a negative n would become a huge length.
  if (n < 0) {
    throw WaveformGeneratorValueException(
        ErrorMessages::format(ErrorMessageT::ArgumentNotPositive, "2 (length)", "grow"), 2);
  }
  Signal& input = w->signal;
  if (input.reserveOnly) {
    return Signal(Signal::ReserveOnly{}, static_cast<std::uint64_t>(n), input.markerBits);
  }
  claim(static_cast<std::uint64_t>(n), input.channels, "grow");
  Signal result(static_cast<std::uint64_t>(n), input.markerBits);
  std::uint16_t const c = input.channels;
  for (std::uint64_t t = 0; t < static_cast<std::uint64_t>(n); ++t) {
    for (std::uint16_t ch = 0; ch < c; ++ch) {
      if (t < input.length) {
        result.append(input.data[t * c + ch], input.marker[t * c + ch]);
      } else {
        result.append(0.0, 0);
      }
    }
  }
  return result;
}

}  // namespace tolva

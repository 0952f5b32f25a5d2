// Marker patterns, noise and the root-raised-cosine pulse.

#include <cmath>
#include <optional>

#include "base/utils/numeric.h"
#include "wavl/common/error_messages.h"
#include "wavl/frontend/global_resources.h"
#include "wavl/waveforms/generator_args.h"
#include "wavl/waveforms/waveform_generator.h"

namespace tolva {
namespace {

using generator_args::label;
using generator_args::pi;
using generator_args::wrongCount;

// Uniform numbers in [0, 1] from the compiler's engine: one 64-bit draw.
double uniformFromCompilerEngine() {
  // A draw of 2^63 gives 0.5. Draws close to 2^64 round up in the conversion to double, which is
  // why 1 itself can come out.
  return static_cast<double>(GlobalResources::random()) * 0x1p-64;
}

// The minimal-standard engine of `rand`, restarted for every call.
class MinimalStandard {
 public:
  // Joins two draws as digits in base 2147483646, the second being the high digit; the divisor is
  // that base squared. The draws are separate statements because their order inside one expression
  // would be unspecified, and swapping them changes each result. The first call draws 48271 and
  // 182605794 and gives about 0.085.
  double uniform() {
    double const d1 = static_cast<double>(next());
    double const d2 = static_cast<double>(next());
    return ((d2 - 1) * 2147483646.0 + (d1 - 1)) / 4.6116860098374533e18;
  }

 private:
  std::uint64_t next() {
    // The modulus is prime and the state starts at 1, so it never becomes 0 and stays within 1 to
    // 2147483646. The product fits easily in 64 bits.
    state_ = (48271 * state_) % 2147483647;
    return state_;
  }
  std::uint64_t state_ = 1;
};

// Normal numbers by the polar method, in pairs; the second of a pair waits in
// a store that lives as long as one call.
template <class Uniform>
class PolarNormal {
 public:
  explicit PolarNormal(Uniform uniform) : uniform_(std::move(uniform)) {}

  // Draws points in the square from -1 to 1 until one falls inside the unit circle, then scales
  // both coordinates. With c1 = 0.75 and c2 = 0.25, u is 0.5, v is -0.5, s is 0.5 and f about
  // 1.665, so 0.833 is returned and -0.833 waits for the next call.
  double next() {
    if (stored_) {
      double const z = *stored_;
      stored_.reset();
      return z;
    }
    for (;;) {
      double const c1 = uniform_();
      double const c2 = uniform_();
      double const u = (c1 + c1) + (-1);
      double const v = (c2 + c2) + (-1);
      double const s = u * u + v * v;
      // Points outside the circle would spoil the distribution, and s near 0 would break the
      // logarithm and the division.
      if (s > 1 || floatEqual(s, 0.0)) continue;
      double const f = std::sqrt((std::log(s) * (-2)) / s);
      stored_ = v * f;
      return u * f;
    }
  }

 private:
  Uniform uniform_;
  std::optional<double> stored_;
};

}  // namespace

Signal WaveformGenerator::marker(Arguments const& args) { return markerImpl(args, false); }
Signal WaveformGenerator::mask(Arguments const& args) { return markerImpl(args, true); }

// Builds a signal whose samples are all 0.0 and all carry the same marker value; isMask only
// changes the names used in messages.
Signal WaveformGenerator::markerImpl(Arguments const& args, bool isMask) {
  char const* function = isMask ? "mask" : "marker";
  if (args.size() != 2) wrongCount(function, 2, args.size());
  std::int32_t const length = readPositiveInt(args[0], label(1, isMask ? "length" : "samples"), 1, function);
  std::int32_t value = readPositiveInt(args[1], label(2, isMask ? "mask" : "markerValue"), 2, function);
  // Larger values are reduced to their two low bits with a warning, not clamped to 3: 5 becomes 1
  // and 4 becomes 0.
  if (value > 3) {
    warn(ErrorMessages::format(ErrorMessageT::ValueCapped, value, value & 3, function));
    value &= 3;
  }
  claim(static_cast<std::uint64_t>(length), 1, function);
  return Signal(static_cast<std::uint64_t>(length), 0.0, static_cast<std::uint8_t>(value), 1);
}

// Emits the low bit of a shift register per sample, setting the chosen marker bit where it is 1.
// With polynomial 6 and initial 1 the states run 1, 6, 3, 7, 5, 4, 2 and back to 1, so the output
// is 1, 0, 1, 1, 1, 0, 0 and repeats.
Signal WaveformGenerator::lfsrGaloisMarker(Arguments const& args) {
  char const* function = "lfsrGaloisMarker";
  if (args.size() != 4) wrongCount(function, 4, args.size());
  std::int32_t const length = readPositiveInt(args[0], label(1, "samples"), 1, function);
  std::int32_t const bit = readPositiveInt(args[1], label(2, "markerBit"), 2, function);
  if (bit != 1 && bit != 2) {
    throw WaveformGeneratorException(
        ErrorMessages::format(ErrorMessageT::ValueNotOneOrTwo, bit, label(2, "markerBit")));
  }
  auto const polynomial = static_cast<std::uint32_t>(readPositiveInt(args[2], label(3, "polynomial"), 3, function));
  auto state = static_cast<std::uint32_t>(readPositiveInt(args[3], label(4, "initial"), 4, function));
  // A zero state would stay zero under both the shift and the feedback, leaving no marker set at
  // all.
  if (state == 0) {
    throw WaveformGeneratorException(ErrorMessages::format(ErrorMessageT::LfsrSeedZero, label(4, "initial")));
  }
  claim(static_cast<std::uint64_t>(length), 1, function);
  Signal signal(static_cast<std::uint64_t>(length), MarkerBitsPerChannel{0});
  for (std::int32_t j = 0; j < length; ++j) {
    // The bit must be read before the shift, and the polynomial is applied to the shifted state.
    bool const out = (state & 1) != 0;
    state >>= 1;
    if (out) {
      signal.append(0.0, static_cast<std::uint8_t>(bit));
      state ^= polynomial;
    } else {
      signal.append(0.0, 0);
    }
  }
  return signal;
}

Signal WaveformGenerator::gaussianNoise(Arguments const& args, char const* function, bool privateEngine) {
  if (args.size() != 3 && args.size() != 4) wrongCount(function, 3, args.size());
  // With four arguments the amplitude comes second and moves mean and deviation one place on, in
  // the argument list and in the labels alike.
  int const shift = args.size() == 4 ? 1 : 0;
  std::int32_t const length = readPositiveInt(args[0], label(1, "length"), 1, function);
  double const amplitude = shift ? readDoubleAmplitude(args[1], label(2, "amplitude"), function) : 1.0;
  double const mean = readDouble(args[1 + shift], label(2 + shift, "mean"), function);
  double const deviation = readDouble(args[2 + shift], label(3 + shift, "standard deviation"), function);
  claim(static_cast<std::uint64_t>(length), 1, function);
  Signal signal(static_cast<std::uint64_t>(length), MarkerBitsPerChannel{0});
  if (privateEngine) {
    MinimalStandard engine;
    // The lambda refers to `engine`, which must therefore outlive `normal`. As the engine starts
    // afresh, equal arguments give equal samples on each call.
    PolarNormal normal([&engine] { return engine.uniform(); });
    for (std::int32_t j = 0; j < length; ++j) {
      signal.append((normal.next() * deviation + mean) * amplitude, 0);
    }
    return signal;
  }
  auto const cancel = cancelCallback.lock();
  PolarNormal normal(&uniformFromCompilerEngine);
  for (std::int32_t j = 0; j < length; ++j) {
    // Asked once per 65536 samples: stopping early returns what is made so far.
    if ((j & 0xFFFF) == 0 && cancel && cancel->cancel()) break;
    // The amplitude scales the mean as well: a normal number of 1.0 with deviation 0.1, mean 0.2
    // and amplitude 0.5 gives 0.15.
    signal.append((normal.next() * deviation + mean) * amplitude, 0);
  }
  return signal;
}

Signal WaveformGenerator::randomGauss(Arguments const& args) { return gaussianNoise(args, "randomGauss", false); }
Signal WaveformGenerator::rand(Arguments const& args) { return gaussianNoise(args, "rand", true); }

Signal WaveformGenerator::randomUniform(Arguments const& args) {
  char const* function = "randomUniform";
  if (args.size() != 1 && args.size() != 2) wrongCount(function, 1, args.size());
  std::int32_t const length = readPositiveInt(args[0], label(1, "length"), 1, function);
  double const amplitude = args.size() == 2 ? readDoubleAmplitude(args[1], label(2, "amplitude"), function) : 1.0;
  claim(static_cast<std::uint64_t>(length), 1, function);
  Signal signal(static_cast<std::uint64_t>(length), MarkerBitsPerChannel{0});
  auto const cancel = cancelCallback.lock();
  for (std::int32_t j = 0; j < length; ++j) {
    // The test also holds at sample 0, so a cancel that is already pending returns an empty
    // signal.
    if ((j & 0xFFFF) == 0 && cancel && cancel->cancel()) break;
    // Maps 0 to 1 onto -amplitude to amplitude: a draw of 0.75 with amplitude 0.5 gives 0.25.
    signal.append(uniformFromCompilerEngine() * (amplitude + amplitude) + (-amplitude), 0);
  }
  return signal;
}

// Takes length, position and beta; a fourth argument puts the amplitude second, and a fifth adds
// the width at the end. The general formula divides by zero at three points in time, so these get
// their limit values instead.
Signal WaveformGenerator::rrc(Arguments const& args) {
  char const* function = "rrc";
  if (args.size() < 3 || args.size() > 5) wrongCount(function, 3, args.size());
  int const shift = args.size() >= 4 ? 1 : 0;
  std::int32_t const length = readPositiveInt(args[0], label(1, "length"), 1, function);
  double const amplitude = shift ? readDoubleAmplitude(args[1], label(2, "amplitude"), function) : 1.0;
  std::string const positionLabel = label(2 + shift, "position");
  double const position = readDouble(args[1 + shift], positionLabel, function);
  double const beta = readDouble(args[2 + shift], label(3 + shift, "beta"), function);
  double const width = args.size() == 5 ? readDouble(args[4], label(5, "width"), function) : 1.0;
  if (position > length) {
    warn(ErrorMessages::format(ErrorMessageT::ArgumentLargerThanLength, positionLabel, function));
  }
  double const b = 4 * beta;
  // The limit at t = 0; for beta 0.5 it is 2 / pi + 0.5, about 1.137.
  double const h0 = b / pi + (1 - beta);
  double const tPlus = 1.0 / b;
  double const tMinus = -1.0 / b;
  claim(static_cast<std::uint64_t>(length), 1, function);
  Signal signal(static_cast<std::uint64_t>(length), MarkerBitsPerChannel{0});
  for (std::int32_t j = 0; j < length; ++j) {
    // Width multiplies the distance from the centre, so a larger width makes the pulse shorter in
    // samples.
    double const t = (j - position) * width;
    double h;
    if (floatEqual(t, 0.0)) {
      h = h0;
    } else if (floatEqual(t, tPlus) || floatEqual(t, tMinus)) {
      // The limit where m is 1 or -1 and 1 - m * m vanishes. For beta 0.5 that is t = 0.5 or -0.5,
      // and h is about 0.579.
      h = (std::sin(pi / b) * 1.6366197723675815 + std::cos(pi / b) * 0.3633802276324186) *
          (beta / 1.4142135623730951);
    } else {
      double const x = t * pi;
      double const m = t * b;
      // With beta 0 the cosine term drops out and sin(x) / x remains.
      h = (std::cos((1 + beta) * x) * m + std::sin((1 - beta) * x)) / ((1 - m * m) * x);
    }
    signal.append(h * amplitude, 0);
  }
  return signal;
}

}  // namespace tolva

// Waveforms computed from constant arguments alone.

#include <algorithm>
#include <cmath>

#include "base/utils/numeric.h"
#include "wavl/common/error_messages.h"
#include "wavl/waveforms/generator_args.h"
#include "wavl/waveforms/waveform_generator.h"

namespace tolva {
namespace {

using generator_args::label;
using generator_args::pi;
using generator_args::wrongCount;

constexpr double twoPi = 6.283185307179586;
constexpr double fourPi = 12.566370614359172;

// The sample store is sized from the length, so a negative one cannot be used.
void refuseNegativeLength(std::int32_t length, char const* function) {
  if (length < 0) {
    throw WaveformGeneratorValueException(
        ErrorMessages::format(ErrorMessageT::ArgumentNotPositive, label(1, "length"), function), 1);
  }
}

// The length must not be negative, since the cast would make it enormous; the callers refuse such
// a length first. The result has one channel.
Signal constant(std::int32_t length, double value) {
  return Signal(std::vector<double>(static_cast<std::size_t>(length), value), std::uint16_t{1});
}

}  // namespace

// A length of 0 is accepted here and in `ones`, `rect` and `ramp`, which use `readInt` and refuse
// only what is below 0.
Signal WaveformGenerator::zeros(Arguments const& args) {
  if (args.size() != 1) wrongCount("zeros", 1, args.size());
  std::int32_t const length = readInt(args[0], label(1, "length"), 1, "zeros");
  refuseNegativeLength(length, "zeros");
  claim(static_cast<std::uint64_t>(length), 1, "zeros");
  return constant(length, 0.0);
}

Signal WaveformGenerator::ones(Arguments const& args) {
  if (args.size() != 1) wrongCount("ones", 1, args.size());
  std::int32_t const length = readInt(args[0], label(1, "length"), 1, "ones");
  refuseNegativeLength(length, "ones");
  claim(static_cast<std::uint64_t>(length), 1, "ones");
  return constant(length, 1.0);
}

Signal WaveformGenerator::rect(Arguments const& args) {
  if (args.size() != 2) wrongCount("rect", 2, args.size());
  std::int32_t const length = readInt(args[0], label(1, "length"), 1, "rect");
  double const value = readDoubleAmplitude(args[1], label(2, "value"), "rect");
  // Both arguments are read before the length is judged, so a failure in reading the value is
  // reported first.
  refuseNegativeLength(length, "rect");
  claim(static_cast<std::uint64_t>(length), 1, "rect");
  return constant(length, value);
}

// The amplitude is optional and sits second, so `shift` moves the later arguments, their labels
// and their error numbers together. With (16, 0.5, 0, 2) shift is 1, the phase is args[2], the
// periods are args[3], and a negative period count is reported as argument 4. Without an amplitude
// it is 1.0.
Signal WaveformGenerator::periodic(Arguments const& args, char const* function, bool cosine) {
  if (args.size() != 3 && args.size() != 4) wrongCount(function, 3, args.size());
  bool const withAmplitude = args.size() == 4;
  int const shift = withAmplitude ? 1 : 0;
  std::int32_t const length = readPositiveInt(args[0], label(1, "length"), 1, function);
  double const amplitude = withAmplitude ? readDoubleAmplitude(args[1], label(2, "amplitude"), function) : 1.0;
  double const phase = readDouble(args[1 + shift], label(2 + shift, "phase offset"), function);
  std::string const periodsLabel = label(3 + shift, "number of periods");
  double const periods = readDouble(args[2 + shift], periodsLabel, function);
  // Zero periods are allowed: the angle then stays at the phase offset and the waveform is
  // constant.
  if (periods < 0) {
    throw WaveformGeneratorValueException(
        ErrorMessages::format(ErrorMessageT::ArgumentNotPositive, periodsLabel, function),
        static_cast<std::uint64_t>(3 + shift));
  }
  double const omega = (periods + periods) * pi;
  claim(static_cast<std::uint64_t>(length), 1, function);
  Signal signal(static_cast<std::uint64_t>(length), MarkerBitsPerChannel{0});
  for (std::int32_t j = 0; j < length; ++j) {
    // Divides by `length`, not `length - 1`, so the last sample stops one step short of the full
    // turn and whole periods repeat without a doubled sample. With length 8 and one period, j = 2
    // is a quarter turn, and j = 8 would be the start again.
    double const x = (j * omega) / length + phase;
    signal.append((cosine ? std::cos(x) : std::sin(x)) * amplitude, 0);
  }
  return signal;
}

Signal WaveformGenerator::sin(Arguments const& args) { return periodic(args, "sine", false); }
Signal WaveformGenerator::cos(Arguments const& args) { return periodic(args, "cosine", true); }

Signal WaveformGenerator::sinc(Arguments const& args) {
  if (args.size() != 3 && args.size() != 4) wrongCount("sinc", 3, args.size());
  bool const withAmplitude = args.size() == 4;
  int const shift = withAmplitude ? 1 : 0;
  std::int32_t const length = readPositiveInt(args[0], label(1, "length"), 1, "sinc");
  double const amplitude = withAmplitude ? readDoubleAmplitude(args[1], label(2, "amplitude"), "sinc") : 1.0;
  std::string const positionLabel = label(2 + shift, "position");
  std::int32_t const position = readPositiveInt(args[1 + shift], positionLabel, 2 + shift, "sinc");
  std::string const betaLabel = label(3 + shift, "beta");
  double const beta = readDouble(args[2 + shift], betaLabel, "sinc");
  // A position beyond the end only warns: no sample then reaches the peak, but the tail is still
  // computed.
  if (position > length) {
    warn(ErrorMessages::format(ErrorMessageT::ArgumentLargerThanLength, positionLabel, "sinc"));
  }
  // With beta 0 the angle would be 0 for each sample, and sin(x) / x would be 0 / 0.
  if (floatEqual(beta, 0.0)) {
    throw WaveformGeneratorValueException(ErrorMessages::format(ErrorMessageT::ArgumentZero, betaLabel, "sinc"),
                                          static_cast<std::uint64_t>(3 + shift));
  }
  double const omega = (beta + beta) * pi;
  claim(static_cast<std::uint64_t>(length), 1, "sinc");
  Signal signal(static_cast<std::uint64_t>(length), MarkerBitsPerChannel{0});
  for (std::int32_t j = 0; j < length; ++j) {
    // The centre is set directly to the limit of sin(x) / x, which is 1 times the amplitude,
    // because the formula gives NaN there.
    if (j == position) {
      signal.append(amplitude, 0);
    } else {
      // The curve crosses zero every length / (2 * beta) samples from the centre: with length 100
      // and beta 5, `omega` is 10 pi and the first zeros lie 10 samples away.
      double const x = ((j - position) * omega) / length;
      signal.append((std::sin(x) / x) * amplitude, 0);
    }
  }
  return signal;
}

// Both levels are reached exactly at the ends because the division is by `length - 1`: 5 samples
// from 0 to 1 are 0, 0.25, 0.5, 0.75 and 1.
Signal WaveformGenerator::ramp(Arguments const& args) {
  if (args.size() != 3) wrongCount("ramp", 3, args.size());
  std::int32_t const length = readInt(args[0], label(1, "length"), 1, "ramp");
  double const start = readDouble(args[1], label(2, "start level"), "ramp");
  double const end = readDouble(args[2], label(3, "end level"), "ramp");
  if (start > 1.0 || start < -1.0) {
    throw WaveformGeneratorValueException(ErrorMessages::format(ErrorMessageT::ArgumentOutsideUnitRange, "2", "ramp"),
                                          2);
  }
  if (end > 1.0 || end < -1.0) {
    throw WaveformGeneratorValueException(ErrorMessages::format(ErrorMessageT::ArgumentOutsideUnitRange, "3", "ramp"),
                                          3);
  }
  refuseNegativeLength(length, "ramp");
  claim(static_cast<std::uint64_t>(length), 1, "ramp");
  Signal signal(static_cast<std::uint64_t>(length), MarkerBitsPerChannel{0});
  // One sample cannot hold both levels and takes the end level. It is kept out of the loop, where
  // `length - 1` would divide by 0.
  if (length == 1) {
    signal.append(end, 0);
  }
  for (std::int32_t j = 0; length >= 2 && j < length; ++j) {
    signal.append((j * (end - start)) / (length - 1) + start, 0);
  }
  return signal;
}

// Each period climbs from 0 to the amplitude, falls to its negative and climbs back to 0. `rise`
// is the share of the period spent climbing, split evenly between its two ends. For length 100,
// one period and rise 0.5, `up` is 25, `fall` 50 and `upFall` 75: with amplitude 1 the samples are
// 0 at j = 0, 1 at 25, 0 at 50 and -1 at 75.
Signal WaveformGenerator::genericTriangle(std::int32_t length, double amplitude, double periods, double rise,
                                          double phase) {
  // Zero periods make this infinite. The offset is then infinite or NaN, `fmod` returns NaN, both
  // comparisons below fail, and the NaN test at the end of the loop turns the sample into 0.
  double const period = length / periods;
  double const fall = (1 - rise) * period;
  double const up = (rise * period) * 0.5;
  double const upFall = up + fall;
  // A phase of 2 pi is one whole period: pi / 2 with a period of 100 shifts by 25 samples.
  double const offset = (phase / twoPi) * period;
  claim(static_cast<std::uint64_t>(std::max(length, 0)), 1, rise == 1.0 ? "sawtooth" : "triangle");
  Signal signal(static_cast<std::uint64_t>(length), MarkerBitsPerChannel{0});
  for (std::int32_t j = 0; j < length; ++j) {
    double x = std::fmod(j + offset, period);
    // A negative phase offset must not leave the period.
    if (x < 0) x += period;
    double y;
    if (x < up) {
      y = (x / up) * amplitude;
    } else if (x < upFall) {
      y = (1 - (x - up) / fall) * (amplitude + amplitude) + (-amplitude);
    } else {
      y = (((x - up) - fall) / up) * amplitude + (-amplitude);
    }
    // Zero periods leave no shape at all: a level of 0.
    signal.append(std::isnan(y) ? 0.0 : y, 0);
  }
  return signal;
}

namespace {

struct TriangleArguments {
  std::int32_t length;
  double amplitude;
  double phase;
  double periods;
};

}  // namespace

// Takes the arguments in the same order as `periodic`, with the same optional amplitude in second
// place. Length is read as a positive number and periods may be 0, which `genericTriangle`
// handles.
static TriangleArguments readTriangle(WaveformGenerator const& generator, WaveformGenerator::Arguments const& args,
                                      char const* function) {
  if (args.size() != 3 && args.size() != 4) wrongCount(function, 3, args.size());
  int const shift = args.size() == 4 ? 1 : 0;
  TriangleArguments a{};
  a.length = generator.readPositiveInt(args[0], label(1, "length"), 1, function);
  a.amplitude = shift ? generator.readDoubleAmplitude(args[1], label(2, "amplitude"), function) : 1.0;
  a.phase = generator.readDouble(args[1 + shift], label(2 + shift, "phase offset"), function);
  std::string const periodsLabel = label(3 + shift, "number of periods");
  a.periods = generator.readDouble(args[2 + shift], periodsLabel, function);
  if (a.periods < 0) {
    throw WaveformGeneratorValueException(
        ErrorMessages::format(ErrorMessageT::ArgumentNotPositive, periodsLabel, function),
        static_cast<std::uint64_t>(3 + shift));
  }
  return a;
}

Signal WaveformGenerator::sawtooth(Arguments const& args) {
  auto const a = readTriangle(*this, args, "sawtooth");
  return genericTriangle(a.length, a.amplitude, a.periods, 1.0, a.phase);
}

Signal WaveformGenerator::triangle(Arguments const& args) {
  auto const a = readTriangle(*this, args, "triangle");
  return genericTriangle(a.length, a.amplitude, a.periods, 0.5, a.phase);
}

// Gives the bell curve exp(-d^2 / (2 sigma^2)) around `position`, or its derivative scaled so that
// the extremes equal the amplitude. Position and sigma count in samples and need not be whole
// numbers.
Signal WaveformGenerator::pulse(Arguments const& args, char const* function, bool derivative) {
  if (args.size() != 3 && args.size() != 4) wrongCount(function, 3, args.size());
  int const shift = args.size() == 4 ? 1 : 0;
  std::int32_t const length = readPositiveInt(args[0], label(1, "length"), 1, function);
  double const amplitude = shift ? readDoubleAmplitude(args[1], label(2, "amplitude"), function) : 1.0;
  std::string const positionLabel = label(2 + shift, "position");
  double const position = readDouble(args[1 + shift], positionLabel, function);
  std::string const sigmaLabel = label(3 + shift, "sigma");
  double const sigma = readDouble(args[2 + shift], sigmaLabel, function);
  if (position > length) {
    warn(ErrorMessages::format(ErrorMessageT::ArgumentLargerThanLength, positionLabel, function));
  }
  // Sigma divides in both forms, so 0 has no curve.
  if (floatEqual(sigma, 0.0)) {
    throw WaveformGeneratorException(ErrorMessages::format(ErrorMessageT::ArgumentZero, sigmaLabel, function));
  }
  claim(static_cast<std::uint64_t>(length), 1, function);
  Signal signal(static_cast<std::uint64_t>(length), MarkerBitsPerChannel{0});
  if (!derivative) {
    double q = sigma * sigma;
    q = q + q;
    for (std::int32_t j = 0; j < length; ++j) {
      double const d = j - position;
      signal.append(std::exp(((-d) * d) / q) * amplitude, 0);
    }
  } else {
    // Cancels the derivative's own peak, which lies one sigma from the centre. With amplitude 1,
    // sigma 10 and position 50, `scaled` is about 16.49; at j = 40 the loop computes 10 / 100 *
    // 16.49 * exp(-0.5), which is 1.
    double const scaled = amplitude / (0.6065306597126334 / sigma);
    double const s = sigma * sigma;
    double const q = s + s;
    for (std::int32_t j = 0; j < length; ++j) {
      // The difference is reversed against the bell curve, which makes the values positive before
      // `position` and negative after it.
      double const d = position - j;
      signal.append(((d / s) * scaled) * std::exp(((-d) * d) / q), 0);
    }
  }
  return signal;
}

Signal WaveformGenerator::gauss(Arguments const& args) { return pulse(args, "gauss", false); }
Signal WaveformGenerator::drag(Arguments const& args) { return pulse(args, "drag", true); }

// The function name selects the formula as well as the text of messages; a name other than
// blackman or hamming gets the last branch. Blackman needs alpha as its final argument, so its
// shortest call has 2 arguments instead of 1, and an amplitude goes between length and alpha.
Signal WaveformGenerator::window(Arguments const& args, char const* function) {
  bool const isBlackman = std::string(function) == "blackman";
  std::size_t const shortest = isBlackman ? 2 : 1;
  if (args.size() != shortest && args.size() != shortest + 1) {
    wrongCount(function, static_cast<int>(shortest), args.size());
  }
  bool const withAmplitude = args.size() == shortest + 1;
  std::int32_t const length = readPositiveInt(args[0], label(1, "length"), 1, function);
  double const amplitude = withAmplitude ? readDoubleAmplitude(args[1], label(2, "amplitude"), function) : 1.0;
  double const alpha =
      isBlackman ? readDouble(args[withAmplitude ? 2 : 1], label(withAmplitude ? 3 : 2, "alpha"), function) : 0.0;
  // Counting intervals rather than samples makes the window symmetric, with its first and last
  // samples equal.
  double const n = length - 1;
  claim(static_cast<std::uint64_t>(length), 1, function);
  Signal signal(static_cast<std::uint64_t>(length), MarkerBitsPerChannel{0});
  for (std::int32_t j = 0; j < length; ++j) {
    // A window of one sample is its centre: the full amplitude.
    auto c = [&](double k) { return n == 0 ? std::cos(k * 0.5) : std::cos((j * k) / n); };
    double y;
    if (isBlackman) {
      // The alpha terms cancel at the ends and in the centre: both cosines are 1 at the ends,
      // giving 0, and -1 and 1 in the centre, giving the full amplitude.
      double const t = c(twoPi) * (-0.5) + (1 - alpha) * 0.5;
      y = (c(fourPi) * (alpha * 0.5) + t) * amplitude;
    } else if (std::string(function) == "hamming") {
      // The ends stay above zero at 0.54 - 0.46 = 0.08 of the amplitude, and the centre reaches 1.
      y = (c(twoPi) * (-0.45999999999999996) + 0.54) * amplitude;
    } else {
      // Five samples at amplitude 1 are 0, 0.5, 1, 0.5 and 0.
      y = (1 - c(twoPi)) * (amplitude * 0.5);
    }
    signal.append(y, 0);
  }
  return signal;
}

Signal WaveformGenerator::blackman(Arguments const& args) { return window(args, "blackman"); }
Signal WaveformGenerator::hamming(Arguments const& args) { return window(args, "hamming"); }
Signal WaveformGenerator::hann(Arguments const& args) { return window(args, "hann"); }

// A fourth argument is the initial phase, not an amplitude as in the other shapes. The amplitude
// is taken only from a call with all five, where it stands second.
Signal WaveformGenerator::chirp(Arguments const& args) {
  if (args.size() < 3 || args.size() > 5) {
    throw WaveformGeneratorException(
        ErrorMessages::format(ErrorMessageT::ArgumentCountEither, "chirp", 3, 4, args.size()));
  }
  int const shift = args.size() == 5 ? 1 : 0;
  std::int32_t const length = readPositiveInt(args[0], label(1, "length"), 1, "chirp");
  double const amplitude = shift ? readDoubleAmplitude(args[1], label(2, "amplitude"), "chirp") : 1.0;
  double const f0 = readDouble(args[1 + shift], label(2 + shift, "start frequency"), "chirp");
  double const f1 = readDouble(args[2 + shift], label(3 + shift, "stop frequency"), "chirp");
  double const phase = args.size() >= 4 ? readDouble(args[3 + shift], label(4 + shift, "initial phase"), "chirp") : 0.0;
  double const omega0 = f0 * twoPi;
  // Half the change of angular frequency per sample, because the phase is its integral. The slope
  // of k * j^2 + omega0 * j is omega0 + 2 * k * j, which reaches f1 * 2 pi at j = length.
  // Frequencies are thus in cycles per sample.
  double const k = ((f1 - f0) / length) * twoPi * 0.5;
  // The samples up to the next multiple of 16 are zeros.
  claim((static_cast<std::uint64_t>(length) + 15) / 16 * 16, 1, "chirp");
  Signal signal(static_cast<std::uint64_t>(length), MarkerBitsPerChannel{0});
  for (std::int32_t j = 0; j < length; ++j) {
    double const jd = j;
    signal.append(std::sin((jd * jd) * k + ((omega0 * jd) + phase)) * amplitude, 0);
  }
  // The result can be longer than asked: 20 samples get 12 zeros and become 32, the amount claimed
  // above. The loop ends because each append lengthens the signal.
  while (length > 0 && signal.length % 16 != 0) {
    signal.append(0.0, 0);
  }
  return signal;
}

// Each argument is one sample. More than 100 of them only cause a warning, and none at all gives
// an empty waveform.
Signal WaveformGenerator::vect(Arguments const& args) {
  if (args.size() > 100) {
    warn(ErrorMessages::format(ErrorMessageT::LongVect, 100));
  }
  claim(args.size(), 1, "vect");
  Signal signal(static_cast<std::uint64_t>(args.size()), MarkerBitsPerChannel{0});
  for (std::size_t k = 0; k < args.size(); ++k) {
    signal.append(readDouble(args[k], std::to_string(k + 1) + " (amplitude)", "vect"), 0);
  }
  return signal;
}

// Yields a reservation of one channel without samples, so nothing is claimed. A nonzero second
// argument sets marker bit 1 and a nonzero third sets bit 2: (64, 0, 1) reserves 64 samples with
// bits 2, and (64, 1, 1) with bits 3.
Signal WaveformGenerator::placeholder(Arguments const& args) {
  if (args.empty() || args.size() > 3) {
    throw WaveformGeneratorException(
        ErrorMessages::format(ErrorMessageT::ArgumentCount, "placeholder", "1 to 3", args.size()));
  }
  std::int32_t const samples = readPositiveInt(args[0], label(1, "samples"), 1, "placeholder");
  std::uint8_t bits = 0;
  if (args.size() >= 2 && readInt(args[1], label(2, "marker0"), 2, "placeholder") != 0) bits |= 1;
  if (args.size() >= 3 && readInt(args[2], label(3, "marker1"), 3, "placeholder") != 0) bits |= 2;
  return Signal(Signal::ReserveOnly{}, static_cast<std::uint64_t>(samples), MarkerBitsPerChannel{bits});
}

}  // namespace tolva

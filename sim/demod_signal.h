#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>

#include "tolva/qx_records.h"

namespace tolva::sim {

// What a demodulator stream carries. `beat` is the slow turn of amplitude
// 1e-3 every stream has unless told otherwise: x + iy = 1e-3·e^(i2π·freq·t),
// t the device time in seconds (`freq` 1 Hz unless set; a negative one turns
// the other way). `square` is a pulse
// train on x (y = 0): x = `high` for duty·period, then `low`, with its edges
// on exact ticks counted from the stream's start. During the high part the
// trigger word of the samples holds `trigbits` and their DIO bits (and the
// device's "dios/0/input") hold `dio`; bits 18 and up of the trigger word
// hold the period number modulo `rows` (the AWG row) all period long. Either
// kind takes Gaussian noise of standard deviation `noise` on x and y, seeded
// by the server's seed and the stream, so that a run repeats.
struct DemodSignal {
  enum class Kind : std::uint8_t { beat, square };
  Kind kind = Kind::beat;
  double period = 0.1;  // seconds
  double duty = 0.5;    // of the period, in [0, 1]
  double high = 1e-3;
  double low = -1e-3;
  std::uint32_t trigbits = 0;
  std::uint32_t dio = 0;
  std::uint32_t rows = 1;  // at least 1
  double noise = 0.0;      // standard deviation, 0: none
  double freq = 1.0;       // Hz, of the beat
};

// A signal for one demodulator: the stream path ("/dev1234/demods/0/sample").
struct TargetedSignal {
  std::string path;
  DemodSignal signal;
};

// Parses "SERIAL/demods/N:KIND[:key=value,...]" (qxsim's --signal).
// Throws std::invalid_argument naming what is wrong.
TargetedSignal parseDemodSignal(std::string_view text);

// Checks a signal's values (finite, period > 0, duty in [0, 1], rows >= 1,
// noise >= 0, |freq| <= 1e9); throws std::invalid_argument naming the first bad one.
void checkDemodSignal(DemodSignal const& signal);

// "/dev1234/demods/0" or "dev1234/demods/0/sample" -> "/dev1234/demods/0/sample".
std::string demodStreamPath(std::string_view path);

// The signal of one stream as it is made, sample by sample: the square's
// edges in ticks of the device clock and the noise generator.
class DemodShaper {
 public:
  DemodShaper() = default;
  DemodShaper(DemodSignal const& signal, std::uint64_t seed);

  DemodSignal const& signal() const { return signal_; }
  // Whether the samples take the plain beat without anything added.
  bool plainBeat() const { return signal_.kind == DemodSignal::Kind::beat && signal_.noise == 0.0; }
  // The square's state at `ticks` after the stream's start, for a clock of
  // `clockbase` ticks per second.
  bool highAt(std::uint64_t since, double clockbase) const;
  std::uint32_t rowAt(std::uint64_t since, double clockbase) const;
  // Shapes one sample made at sample.timestamp, `since` ticks after the
  // stream's start: x and y as a square, the trigger word and the DIO bits;
  // then the noise. A beat sample keeps its x and y.
  void shape(QXDemodSample& sample, std::uint64_t since, double clockbase);

 private:
  std::uint64_t periodTicks(double clockbase) const;
  DemodSignal signal_;
  std::mt19937_64 noise_{0};
  std::normal_distribution<double> normal_{0.0, 1.0};
};

}  // namespace tolva::sim

/*
 * Turns a signal's text form into a checked DemodSignal and shapes demodulator samples by it.
 * parseDemodSignal splits the text into path, kind and keys, passes each key to setKey and ends
 * with checkDemodSignal; what these reject is thrown as std::invalid_argument. DemodShaper does
 * not check the values again, so its arithmetic relies on their ranges. The square follows from
 * the tick count alone; only the noise generator carries state from one sample to the next.
 */
#include "sim/demod_signal.h"

#include <charconv>
#include <cmath>
#include <functional>
#include <limits>
#include <stdexcept>

#include "sim/node_store.h"

namespace tolva::sim {

namespace {

[[noreturn]] void bad(std::string const& what) { throw std::invalid_argument("signal: " + what); }

// The whole text must be consumed, so "0.1s" is refused. from_chars does accept "inf" and "nan";
// those are left for checkDemodSignal to refuse.
double parseReal(std::string_view key, std::string_view text) {
  double value = 0;
  auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) {
    bad(std::string(key) + " needs a number, not '" + std::string(text) + "'");
  }
  return value;
}

std::uint32_t parseBits(std::string_view key, std::string_view text) {
  int base = 10;
  // The prefix counts only with a digit place behind it: "0x10" gives 16, while a bare "0x" is
  // read as decimal, stops at the x and is refused.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    base = 16;
  }
  std::uint32_t value = 0;
  auto const [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc{} || end != text.data() + text.size() || text.empty()) {
    bad(std::string(key) + " needs an unsigned 32-bit number, not '" + std::string(text) + "'");
  }
  return value;
}

// Which keys are accepted depends on signal.kind, so the kind must be set before the first call. A
// repeated key overwrites the earlier value.
void setKey(DemodSignal& signal, std::string_view key, std::string_view value) {
  bool const square = signal.kind == DemodSignal::Kind::square;
  if (key == "noise") {
    signal.noise = parseReal(key, value);
  } else if (!square && key == "freq") {
    signal.freq = parseReal(key, value);
  } else if (square && key == "period") {
    signal.period = parseReal(key, value);
  } else if (square && key == "duty") {
    signal.duty = parseReal(key, value);
  } else if (square && key == "high") {
    signal.high = parseReal(key, value);
  } else if (square && key == "low") {
    signal.low = parseReal(key, value);
  } else if (square && key == "trigbits") {
    signal.trigbits = parseBits(key, value);
  } else if (square && key == "dio") {
    signal.dio = parseBits(key, value);
  } else if (square && key == "rows") {
    signal.rows = parseBits(key, value);
  } else {
    bad("no key '" + std::string(key) + "' for " + (square ? "square" : "beat"));
  }
}

}  // namespace

std::string demodStreamPath(std::string_view path) {
  auto out = NodeStore::normalize(path);
  constexpr std::string_view leaf = "/sample";
  if (out.size() < leaf.size() || out.compare(out.size() - leaf.size(), leaf.size(), leaf) != 0) out += leaf;
  return out;
}

void checkDemodSignal(DemodSignal const& signal) {
  auto finite = [](char const* key, double value) {
    if (!std::isfinite(value)) bad(std::string(key) + " must be finite");
  };
  // Finiteness comes first because a NaN makes each range comparison below false and would pass
  // them. Fields the kind does not use are checked too; their defaults pass.
  finite("period", signal.period);
  finite("duty", signal.duty);
  finite("high", signal.high);
  finite("low", signal.low);
  finite("noise", signal.noise);
  finite("freq", signal.freq);
  if (signal.period <= 0 || signal.period > 1e6) bad("period must lie in (0, 1e6] seconds");
  if (signal.duty < 0 || signal.duty > 1) bad("duty must lie in [0, 1]");
  if (signal.rows == 0) bad("rows must be at least 1");
  if (signal.noise < 0) bad("noise must not be negative");
  if (std::fabs(signal.freq) > 1e9) bad("freq must lie in [-1e9, 1e9] Hz");
}

TargetedSignal parseDemodSignal(std::string_view text) {
  auto const colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) bad("'" + std::string(text) + "' is not SERIAL/demods/N:KIND");
  TargetedSignal out;
  out.path = demodStreamPath(text.substr(0, colon));
  auto rest = text.substr(colon + 1);
  auto const kindEnd = rest.find(':');
  auto const kind = rest.substr(0, kindEnd);
  if (kind == "beat") {
    out.signal.kind = DemodSignal::Kind::beat;
  } else if (kind == "square") {
    out.signal.kind = DemodSignal::Kind::square;
  } else {
    bad("kind is beat or square, not '" + std::string(kind) + "'");
  }
  if (kindEnd != std::string_view::npos) {
    auto keys = rest.substr(kindEnd + 1);
    // A trailing comma ends the loop quietly, as does an empty list after the kind's colon; an
    // empty item between two commas has no '=' and is refused.
    while (!keys.empty()) {
      auto const comma = keys.find(',');
      auto const item = keys.substr(0, comma);
      auto const equals = item.find('=');
      if (equals == std::string_view::npos) bad("'" + std::string(item) + "' is not key=value");
      setKey(out.signal, item.substr(0, equals), item.substr(equals + 1));
      if (comma == std::string_view::npos) break;
      keys.remove_prefix(comma + 1);
    }
  }
  checkDemodSignal(out.signal);
  return out;
}

DemodShaper::DemodShaper(DemodSignal const& signal, std::uint64_t seed) : signal_(signal), noise_(seed) {}

std::uint64_t DemodShaper::periodTicks(double clockbase) const {
  auto const ticks = std::llround(signal_.period * clockbase);
  // At least one tick, since highAt and rowAt divide by the result.
  return ticks < 1 ? 1 : static_cast<std::uint64_t>(ticks);
}

bool DemodShaper::highAt(std::uint64_t since, double clockbase) const {
  if (signal_.kind != DemodSignal::Kind::square) return false;
  auto const period = periodTicks(clockbase);
  auto const highTicks = static_cast<std::uint64_t>(std::llround(signal_.duty * signal_.period * clockbase));
  // With period 0.1, duty 0.5 and a clockbase of 60e6, a period is 6000000 ticks, the first
  // 3000000 of them high. Tick 7000000 is 1000000 into its period, so high. The strict comparison
  // means duty 0 is never high.
  return since % period < highTicks;
}

std::uint32_t DemodShaper::rowAt(std::uint64_t since, double clockbase) const {
  if (signal_.kind != DemodSignal::Kind::square) return 0;
  // Periods count from 0: tick 7000000 with periods of 6000000 ticks is in period 1, which is row
  // 1 if rows is 4. rows must not be 0 here.
  return static_cast<std::uint32_t>((since / periodTicks(clockbase)) % signal_.rows);
}

void DemodShaper::shape(QXDemodSample& sample, std::uint64_t since, double clockbase) {
  if (signal_.kind == DemodSignal::Kind::square) {
    bool const high = highAt(since, clockbase);
    sample.x = high ? signal_.high : signal_.low;
    sample.y = 0.0;
    sample.trigger = (rowAt(since, clockbase) << 18) | (high ? signal_.trigbits : 0u);
    // DIO bits are added to those the sample already has, whereas x, y and the trigger word are
    // replaced.
    if (high) sample.dio |= signal_.dio;
  }
  // Each call draws twice, x before y, so a repeatable run needs the same samples shaped in the
  // same order.
  if (signal_.noise > 0) {
    sample.x += signal_.noise * normal_(noise_);
    sample.y += signal_.noise * normal_(noise_);
  }
}

}  // namespace tolva::sim

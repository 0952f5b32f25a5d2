#include "nodes/samples/core_sweeper_wave.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numbers>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/utils/never_destroyed.h"
#include "base/utils/numeric.h"

namespace tolva {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kTwoPi = 2 * std::numbers::pi;

using Names = std::vector<std::string>;

void logMissing(std::string const& name) { TOLVA_LOG(error) << "Signal '" << name << "' not found."; }

[[noreturn]] void throwUnknownType() { BOOST_THROW_EXCEPTION(QXAPIException("Unknown type for sweeper wave.")); }

Names join(Names base, Names const& more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

Names const& sweepParameterNames() {
  static Names const& names = neverDestroyed<Names>(Names{"grid", "bandwidth", "tc", "tcmeas", "settling"});
  return names;
}

// name, name + "stddev", name + "pwr" for each quantity.
Names triples(std::initializer_list<char const*> quantities) {
  Names names;
  for (char const* q : quantities) {
    names.push_back(q);
    names.push_back(std::string(q) + "stddev");
    names.push_back(std::string(q) + "pwr");
  }
  return names;
}

Names const& basicDemodNames() {
  static Names const& names =
      neverDestroyed<Names>(join(sweepParameterNames(), triples({"x", "y", "r", "phase", "frequency"})));
  return names;
}

// Writes one grid point, looking names up in the wave's maps.
class Assigner {
 public:
  Assigner(CoreSweeperWave& wave, unsigned long index) : wave_(wave), index_(index) {}

  void set(std::string const& name, double value) { wave_.assign(name, value, index_); }
  void setCount(std::string const& name, std::uint64_t value) {
    wave_.assign(name, static_cast<unsigned long>(value), index_);
  }
  void triple(std::string const& name, Statistics const& s) {
    set(name, s.mean());
    set(name + "stddev", s.rms());
    set(name + "pwr", s.power());
  }

 private:
  CoreSweeperWave& wave_;
  unsigned long index_;
};

}  // namespace

CoreSweeperWave::CoreSweeperWave(ResultType type, unsigned long size, unsigned char flags, unsigned char sweepMode,
                                 unsigned char bandwidthMode) {
  header_ = Header{size, flags, static_cast<std::uint8_t>(type), sweepMode, bandwidthMode};
  addDefaultSignals(names(type, 0.0), names(type, 0ul));
}

std::vector<std::string> const& CoreSweeperWave::names(ResultType type, double) {
  static Names const& doubles = neverDestroyed<Names>(Names{"grid", "bandwidth", "value", "stddev", "pwr"});
  static Names const& demod = neverDestroyed<Names>(join(basicDemodNames(), triples({"auxin0", "auxin1"})));
  static Names const& impedance = neverDestroyed<Names>(
      join(sweepParameterNames(),
           triples({"realz", "imagz", "absz", "phasez", "frequency", "param0", "param1", "drive", "bias"})));
  static Names const& rhv = neverDestroyed<Names>(join(basicDemodNames(), {"centerfrequency"}));
  switch (type) {
    case DoubleResult: return doubles;
    case DemodResult: return demod;
    case ImpedanceResult: return impedance;
    case RhvDemodResult: return rhv;
    case BasicDemodResult: return basicDemodNames();
  }
  throwUnknownType();
}

std::vector<std::string> const& CoreSweeperWave::names(ResultType type, unsigned long) {
  static Names const& doubles = neverDestroyed<Names>(Names{"count"});
  static Names const& demod = neverDestroyed<Names>(Names{"count", "settimestamp", "nexttimestamp"});
  static Names const& impedance = neverDestroyed<Names>(Names{"count", "settimestamp", "nexttimestamp", "flags"});
  switch (type) {
    case DoubleResult: return doubles;
    case ImpedanceResult: return impedance;
    case DemodResult:
    case RhvDemodResult:
    case BasicDemodResult: return demod;
  }
  throwUnknownType();
}

void CoreSweeperWave::addDefaultSignals(std::vector<std::string> const& doubleNames,
                                        std::vector<std::string> const& uint64Names) {
  for (auto const& name : doubleNames) doubleSignals_.emplace(name, std::vector<double>(header_.sampleCount, kNaN));
  for (auto const& name : uint64Names) {
    uint64Signals_.emplace(name, std::vector<std::uint64_t>(header_.sampleCount, 0));
  }
}

void CoreSweeperWave::assign(std::string const& name, double value, unsigned long index) {
  auto found = doubleSignals_.find(name);
  if (found == doubleSignals_.end()) {
    logMissing(name);
    return;
  }
  found->second.at(index) = value;
}

void CoreSweeperWave::assign(std::string const& name, unsigned long value, unsigned long index) {
  auto found = uint64Signals_.find(name);
  if (found == uint64Signals_.end()) {
    logMissing(name);
    return;
  }
  found->second.at(index) = value;
}

void CoreSweeperWave::assignNodeStatistics(unsigned long timestamp, double gridValue,
                                           detail::NodeStatistics const& statistics,
                                           CoreSweeperWaveParameters const& p, unsigned long index) {
  timestamp_ = timestamp;
  Assigner a(*this, index);
  auto sweepParameters = [&] {
    a.set("grid", gridValue);
    a.set("bandwidth", p.bandwidth);
    a.setCount("count", statistics.size());
    a.set("tc", p.tc);
    a.set("tcmeas", p.tcmeas);
    a.set("settling", p.settling);
    a.setCount("settimestamp", p.settimestamp);
    a.setCount("nexttimestamp", p.nexttimestamp);
  };
  auto plain = [&](Statistics const& s) {
    a.set("grid", gridValue);
    a.set("bandwidth", p.bandwidth);
    a.setCount("count", s.size());
    a.set("value", s.mean());
    a.set("stddev", s.rms());
    a.set("pwr", s.power());
  };
  // The quantities every demodulator kind records; "phase" is the demodulated
  // (unwrapped) phase, not the oscillator phase of the samples.
  auto demodulated = [&](auto const& s) {
    sweepParameters();
    a.triple("x", s.x());
    a.triple("y", s.y());
    a.triple("r", s.r());
    a.triple("phase", s.atan());
    a.triple("frequency", s.frequency());
  };
  auto const& held = statistics.value();
  switch (held.index()) {
    case 0: plain(std::get<Statistics>(held)); break;
    case 1: {
      auto const& s = std::get<detail::DemodStatistics>(held);
      demodulated(s);
      a.triple("auxin0", s.auxIn0());
      a.triple("auxin1", s.auxIn1());
      break;
    }
    case 2: {
      demodulated(std::get<detail::RhvDemodStatistics>(held));
      if (!std::isnan(p.centerfrequency)) {
        a.set("centerfrequency", p.centerfrequency);
      }
      break;
    }
    case 3: plain(std::get<detail::AuxInStatistics>(held).ch0()); break;
    default: {
      auto const& s = std::get<detail::ImpedanceStatistics>(held);
      sweepParameters();
      a.triple("realz", s.realz());
      a.triple("imagz", s.imagz());
      a.triple("absz", s.absz());
      a.triple("phasez", s.atanz());
      a.triple("frequency", s.frequency());
      a.triple("param0", s.param0());
      a.triple("param1", s.param1());
      a.triple("drive", s.drive());
      a.triple("bias", s.bias());
      a.setCount("flags", s.flags());
      break;
    }
  }
}

void CoreSweeperWave::insertData(std::string const& name, std::vector<double> const& values) {
  doubleSignals_[name] = values;
}

void CoreSweeperWave::insertData(std::string const& name, std::vector<unsigned long> const& values) {
  uint64Signals_[name].assign(values.begin(), values.end());
}

void CoreSweeperWave::resize(unsigned long size) {
  header_.sampleCount = size;
  for (auto& [name, values] : doubleSignals_) values.resize(size, kNaN);
  for (auto& [name, values] : uint64Signals_) values.resize(size, 0);
}

void CoreSweeperWave::phaseUnwrap(std::string const& name) {
  auto found = doubleSignals_.find(name);
  if (found == doubleSignals_.end()) {
    logMissing(name);
    return;
  }
  double offset = 0.0;
  double previous = 0.0;
  for (double& v : found->second) {
    if (std::isnan(v)) {
      continue;
    }
    double const w = std::remainder(v, kTwoPi);
    double const step = w - previous;
    if (step < -std::numbers::pi) {
      offset += kTwoPi;
    } else if (step > std::numbers::pi) {
      offset -= kTwoPi;
    }
    v = w + offset;
    previous = w;
  }
}

std::vector<double>& CoreSweeperWave::doubleSignal(std::string const& name) {
  auto found = doubleSignals_.find(name);
  if (found == doubleSignals_.end()) {
    logMissing(name);
    return nullDoubleSignal(header_.sampleCount);
  }
  return found->second;
}

std::vector<double> const& CoreSweeperWave::doubleSignal(std::string const& name) const {
  return const_cast<CoreSweeperWave&>(*this).doubleSignal(name);
}

std::vector<std::uint64_t> const& CoreSweeperWave::uint64Signal(std::string const& name) const {
  auto found = uint64Signals_.find(name);
  if (found == uint64Signals_.end()) {
    logMissing(name);
    return nullUint64Signal(header_.sampleCount);
  }
  return found->second;
}

template <class T>
T interpolate(std::vector<T> const& x, std::vector<T> const& y, T const& xi) {
  if (x.empty()) {
    return kNaN;
  }
  auto const k = static_cast<std::size_t>(std::lower_bound(x.begin(), x.end(), xi) - x.begin());
  if (k == x.size() || k >= y.size()) {
    return kNaN;
  }
  if (k == 0) {
    return floatEqual(x[0], xi) ? y[0] : kNaN;
  }
  return y[k - 1] + (xi - x[k - 1]) * (y[k] - y[k - 1]) / (x[k] - x[k - 1]);
}

template <class T>
T interpolateReverse(std::vector<T> const& x, std::vector<T> const& y, T const& xi) {
  if (x.empty()) {
    return kNaN;
  }
  auto const found = std::lower_bound(x.rbegin(), x.rend(), xi);
  if (found == x.rend()) {
    return kNaN;
  }
  auto const m = static_cast<std::size_t>(x.rend() - found) - 1;
  if (m + 1 >= x.size() || m + 1 >= y.size()) {
    return (m + 1 == x.size() && m < y.size() && floatEqual(x[m], xi)) ? y[m] : kNaN;
  }
  return y[m + 1] + (xi - x[m + 1]) * (y[m] - y[m + 1]) / (x[m] - x[m + 1]);
}

template double interpolate<double>(std::vector<double> const&, std::vector<double> const&, double const&);
template double interpolateReverse<double>(std::vector<double> const&, std::vector<double> const&, double const&);

void CoreSweeperWave::processReference(CoreSweeperWave const& reference, std::string const& gridName,
                                       std::string const& signalName, ReferenceType type) {
  std::vector<double> const grid = doubleSignal(gridName);
  std::vector<double>& signal = doubleSignal(signalName);
  std::vector<double> const& refGrid = reference.doubleSignal(gridName);
  std::vector<double> const refSignal = reference.doubleSignal(signalName);
  bool const reverse = refGrid.size() >= 3 && refGrid[0] > refGrid[1];
  // Reads past the end of a shorter grid or partner are taken as NaN.
  auto at = [](std::vector<double> const& v, std::size_t i) { return i < v.size() ? v[i] : kNaN; };
  auto ref = [&](std::size_t i, std::vector<double> const& r) {
    double const g = at(grid, i);
    return reverse ? interpolateReverse(refGrid, r, g) : interpolate(refGrid, r, g);
  };
  if (type == REFERENCE_DIVIDE || type == REFERENCE_SUBTRACT) {
    for (std::size_t i = 0; i < signal.size(); ++i) {
      double const q = ref(i, refSignal);
      if (type == REFERENCE_SUBTRACT) {
        signal[i] -= q;
      } else {
        signal[i] = almostEqual(q, 0.0) ? kNaN : signal[i] / q;
      }
    }
    return;
  }
  if (type != REFERENCE_REAL && type != REFERENCE_IMAG) {
    return;
  }
  std::string const partnerName = type == REFERENCE_REAL ? (signalName == "realz" ? "imagz" : "y")
                                                         : (signalName == "imagz" ? "realz" : "x");
  std::vector<double>& partner = doubleSignal(partnerName);
  std::vector<double> const refPartner = reference.doubleSignal(partnerName);
  for (std::size_t i = 0; i < signal.size(); ++i) {
    double const a = ref(i, refSignal);
    double const b = ref(i, refPartner);
    if (almostEqual(a, 0.0) && almostEqual(b, 0.0)) {
      signal[i] = kNaN;
      if (i < partner.size()) partner[i] = kNaN;
      continue;
    }
    double const p = at(partner, i);
    if (type == REFERENCE_REAL) {
      signal[i] = (std::complex<double>(signal[i], p) / std::complex<double>(a, b)).real();
    } else {
      signal[i] = (std::complex<double>(p, signal[i]) / std::complex<double>(b, a)).imag();
    }
  }
}

CoreSweeperWave makeCoreSweeperWave(detail::NodeStatistics const& statistics, unsigned long size, unsigned char flags,
                                    unsigned char sweepMode, unsigned char bandwidthMode, bool withCenterFrequency) {
  CoreSweeperWave::ResultType type = CoreSweeperWave::DoubleResult;
  switch (statistics.value().index()) {
    case 1: type = CoreSweeperWave::DemodResult; break;
    case 2: type = withCenterFrequency ? CoreSweeperWave::RhvDemodResult : CoreSweeperWave::BasicDemodResult; break;
    case 4: type = CoreSweeperWave::ImpedanceResult; break;
    default: break;
  }
  return CoreSweeperWave(type, size, flags, sweepMode, bandwidthMode);
}

std::uint64_t getTimestamp(CoreSweeperWave const& wave) { return wave.timestamp(); }
void setTimestamp(CoreSweeperWave& wave, unsigned long ts) { wave.updateTimestamp(ts); }
double selectSignal(CoreSweeperWave const&, unsigned long) { return kNaN; }

}  // namespace tolva

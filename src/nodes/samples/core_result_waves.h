#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "nodes/samples/interpolate_grid.h"

namespace tolva {

// The common base of the module result waves: scratch signals that answer the
// lookups of signals a wave does not have.
class CoreMultiSignal {
 public:
  // The null signals resized to `size` (new elements NaN, respectively 0).
  std::vector<double>& nullDoubleSignal(unsigned long size) const;
  std::vector<std::uint64_t>& nullUint64Signal(unsigned long size) const;

 private:
  mutable std::vector<double> nullDouble_;
  mutable std::vector<std::uint64_t> nullUint64_;
};

// The names of an advisor wave's signals, in table order.
extern std::array<std::string, 3> const& advisorDoubleSignalStrings;
// The names of a demodulator spectrum's signals, in table order.
extern std::array<std::string, 5> const& spectrumDemodDoubleSignalStrings;

// A result of the control-loop advisors: the signals "grid", "x" and "y".
class CoreAdvisorWave : public CoreMultiSignal {
 public:
  enum AdvisorResultType_enum : std::uint8_t { ADVISOR_FREQUENCY_RESPONSE = 0, ADVISOR_TIME_RESPONSE = 1 };
  using DoubleSignals = std::map<std::string, std::vector<double>>;

  std::uint64_t timestamp = 0;
  std::uint64_t sampleCount = 0;
  std::uint8_t flags = 0;
  std::uint8_t sampleFormat = 0;

  CoreAdvisorWave();
  CoreAdvisorWave(AdvisorResultType_enum type, unsigned long size, unsigned char flags);
  // Throws "Illegal size of vectors in CoreAdvisorWave." unless x and y are as
  // long as the grid.
  CoreAdvisorWave(AdvisorResultType_enum type, unsigned char flags, std::vector<double> const& grid,
                  std::vector<double> const& x, std::vector<double> const& y);

  void resize(unsigned long size);
  // A missing name is logged and ignored; an index past the end throws
  // std::out_of_range.
  void assign(std::string const& name, double value, unsigned long index);
  DoubleSignals const& doubleSignals() const { return doubleSignals_; }
  // A missing name is logged and answered with a signal of NaN.
  std::vector<double>& doubleSignal(std::string const& name);
  std::vector<double> const& doubleSignal(std::string const& name) const;
  void updateTimeStamp(unsigned long ts) { timestamp = ts; }
  std::uint64_t size() const { return sampleCount; }
  void setDoubleVectorsTestOnly(std::string const& name, double value);

 private:
  DoubleSignals doubleSignals_;
};

// A spectrum of the zoom FFT module: "grid", "filter", "x", "y", "r".
class CoreSpectrumWave : public CoreMultiSignal {
 public:
  enum SpectrumResultType_enum : std::uint8_t { SPECTRUM_DEMOD = 1 };
  using DoubleSignals = std::map<std::string, std::vector<double>>;
  using Uint64Signals = std::map<std::string, std::vector<std::uint64_t>>;

  std::uint64_t timestamp = 0;
  std::uint64_t sampleCount = 0;
  std::uint8_t flags = 0;
  std::uint8_t sampleFormat = 0;
  std::uint8_t spectrumMode = 0;
  std::uint8_t window = 0;
  double bandwidth = 0.0;
  double rate = 0.0;
  double center = 0.0;
  double resolution = 0.0;
  double aliasingReject = 0.0;
  double nenbw = 0.0;
  double overlap = 0.0;

  // A wave without signals, every header field zero.
  CoreSpectrumWave() = default;
  // Throws "Unknown type for spectrum wave." for any type but 1.
  CoreSpectrumWave(SpectrumResultType_enum type, unsigned long size);

  void resize(unsigned long size);
  DoubleSignals const& doubleSignals() const { return doubleSignals_; }
  std::vector<double>& doubleSignal(std::string const& name);
  std::vector<double> const& doubleSignal(std::string const& name) const;
  bool hasDoubleSignal(std::string const& name) const { return doubleSignals_.contains(name); }
  std::uint64_t size() const { return sampleCount; }

 private:
  DoubleSignals doubleSignals_;
  Uint64Signals uint64Signals_;
};

// A spectrum has no scalar signal.
double selectSignal(CoreSpectrumWave const& wave, unsigned long index);

// Advisor results are never blended: a grid point between two waves gets an
// independent copy of the earlier one.
template <>
CoreAdvisorWave interpolateGrid<CoreAdvisorWave>(CoreAdvisorWave const& before, CoreAdvisorWave const& after,
                                                 TickType gridTimestamp, bool linear);

}  // namespace tolva

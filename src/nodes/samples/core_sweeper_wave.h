#pragma once

#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "nodes/samples/core_result_waves.h"
#include "nodes/statistics/node_statistics.h"

namespace tolva {

// The measurement conditions of one sweep point.
struct CoreSweeperWaveParameters {
  double bandwidth = std::numeric_limits<double>::quiet_NaN();
  double tc = std::numeric_limits<double>::quiet_NaN();
  double tcmeas = std::numeric_limits<double>::quiet_NaN();
  double settling = std::numeric_limits<double>::quiet_NaN();
  std::uint64_t settimestamp = 0;
  std::uint64_t nexttimestamp = 0;
  // NaN: none.
  double centerfrequency = std::numeric_limits<double>::quiet_NaN();
};

// The result of one sweep for one node: per grid point the sweep parameter,
// the conditions, and mean, standard deviation and power of every quantity.
class CoreSweeperWave : public CoreMultiSignal {
 public:
  enum ResultType : std::uint8_t {
    DoubleResult = 0,
    DemodResult = 1,
    ImpedanceResult = 2,
    RhvDemodResult = 3,
    BasicDemodResult = 4,
  };
  enum ReferenceType : int { REFERENCE_DIVIDE = 1, REFERENCE_REAL = 2, REFERENCE_IMAG = 3, REFERENCE_SUBTRACT = 4 };

  struct Header {
    std::uint64_t sampleCount = 0;
    std::uint8_t flags = 0;
    std::uint8_t sampleFormat = 0;
    std::uint8_t sweepMode = 0;
    std::uint8_t bandwidthMode = 0;
  };
  using DoubleSignals = std::map<std::string, std::vector<double>>;
  using Uint64Signals = std::map<std::string, std::vector<std::uint64_t>>;

  CoreSweeperWave() = default;
  // Throws "Unknown type for sweeper wave." for a type above 4.
  CoreSweeperWave(ResultType type, unsigned long size, unsigned char flags, unsigned char sweepMode,
                  unsigned char bandwidthMode);

  static std::vector<std::string> const& names(ResultType type, double);
  static std::vector<std::string> const& names(ResultType type, unsigned long);

  void addDefaultSignals(std::vector<std::string> const& doubleNames, std::vector<std::string> const& uint64Names);
  void assignNodeStatistics(unsigned long timestamp, double gridValue, detail::NodeStatistics const& statistics,
                            CoreSweeperWaveParameters const& parameters, unsigned long index);
  void assign(std::string const& name, double value, unsigned long index);
  void assign(std::string const& name, unsigned long value, unsigned long index);
  void insertData(std::string const& name, std::vector<double> const& values);
  void insertData(std::string const& name, std::vector<unsigned long> const& values);
  void resize(unsigned long size);
  void phaseUnwrap(std::string const& name);
  void processReference(CoreSweeperWave const& reference, std::string const& gridName, std::string const& signalName,
                        ReferenceType type);
  void updateTimestamp(unsigned long ts) { timestamp_ = ts; }

  Header const& header() const { return header_; }
  std::uint64_t timestamp() const { return timestamp_; }
  std::uint64_t size() const { return header_.sampleCount; }
  DoubleSignals const& doubleSignals() const { return doubleSignals_; }
  Uint64Signals const& uint64Signals() const { return uint64Signals_; }
  bool hasDoubleSignal(std::string const& name) const { return doubleSignals_.contains(name); }
  bool hasUint64Signal(std::string const& name) const { return uint64Signals_.contains(name); }
  std::vector<double>& doubleSignal(std::string const& name);
  std::vector<double> const& doubleSignal(std::string const& name) const;
  std::vector<std::uint64_t> const& uint64Signal(std::string const& name) const;

 private:
  Header header_;
  std::uint64_t timestamp_ = 0;
  DoubleSignals doubleSignals_;
  Uint64Signals uint64Signals_;
};

// A wave of the result type that fits the held statistics.
CoreSweeperWave makeCoreSweeperWave(detail::NodeStatistics const& statistics, unsigned long size, unsigned char flags,
                                    unsigned char sweepMode, unsigned char bandwidthMode, bool withCenterFrequency);

std::uint64_t getTimestamp(CoreSweeperWave const& wave);
void setTimestamp(CoreSweeperWave& wave, unsigned long ts);
double selectSignal(CoreSweeperWave const& wave, unsigned long index);

// y at xi on an ascending grid x, linear between grid points; NaN outside.
template <class T>
T interpolate(std::vector<T> const& x, std::vector<T> const& y, T const& xi);
// The same on a descending grid.
template <class T>
T interpolateReverse(std::vector<T> const& x, std::vector<T> const& y, T const& xi);

}  // namespace tolva

/*
 * Holds the results of two modules as maps from signal name to vector, with sampleCount as the
 * common length. Constructors with a size or a grid create the named signals at that length,
 * resize changes the count and the vectors together, and doubleSignal hands out one signal by
 * reference. Both wave classes share one lookup: a name that is not in the map is logged and
 * answered with a scratch vector of the base class, so the caller gets a usable reference either
 * way.
 */
#include "nodes/samples/core_result_waves.h"

#include <limits>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/utils/never_destroyed.h"

namespace tolva {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Existing elements keep their values and `fill` goes into the added ones: growing {1, 2} to 4
// with NaN gives {1, 2, NaN, NaN}. Shrinking drops the tail.
template <class Map>
void resizeAll(Map& signals, unsigned long size, typename Map::mapped_type::value_type fill) {
  for (auto& [name, values] : signals) {
    values.resize(size, fill);
  }
}

void logMissing(std::string const& name) { TOLVA_LOG(error) << "Signal '" << name << "' not found."; }

// The named signal; a missing name is logged and answered with the wave's
// null signal at the wave's length.
template <class Result, class Wave, class Map>
Result lookUp(Wave const& wave, Map& signals, std::string const& name) {
  // Uses find rather than operator[], which would add an empty signal to the map for a misspelt
  // name.
  auto found = signals.find(name);
  if (found == signals.end()) {
    logMissing(name);
    return wave.nullDoubleSignal(wave.sampleCount);
  }
  return found->second;
}

}  // namespace

std::array<std::string, 3> const& advisorDoubleSignalStrings =
    neverDestroyed<std::array<std::string, 3>>(std::array<std::string, 3>{"grid", "x", "y"});
// A wave's map iterates in order of name (filter, grid, r, x, y), so the table order has to be
// taken from this array.
std::array<std::string, 5> const& spectrumDemodDoubleSignalStrings =
    neverDestroyed<std::array<std::string, 5>>(std::array<std::string, 5>{"grid", "filter", "x", "y", "r"});

// One vector serves all missing names of a wave. A later failed lookup returns the same object,
// possibly resized, and values written into it stay as long as the size does not drop below them.
std::vector<double>& CoreMultiSignal::nullDoubleSignal(unsigned long size) const {
  nullDouble_.resize(size, kNaN);
  return nullDouble_;
}

std::vector<std::uint64_t>& CoreMultiSignal::nullUint64Signal(unsigned long size) const {
  nullUint64_.resize(size, 0);
  return nullUint64_;
}

CoreAdvisorWave::CoreAdvisorWave() {
  for (auto const& name : advisorDoubleSignalStrings) doubleSignals_.emplace(name, std::vector<double>());
}

// Samples start as NaN, so those not yet assigned can be told from a measured 0.
CoreAdvisorWave::CoreAdvisorWave(AdvisorResultType_enum type, unsigned long size, unsigned char flags)
    : sampleCount(size), flags(flags), sampleFormat(type) {
  for (auto const& name : advisorDoubleSignalStrings) doubleSignals_.emplace(name, std::vector<double>(size, kNaN));
}

CoreAdvisorWave::CoreAdvisorWave(AdvisorResultType_enum type, unsigned char flags, std::vector<double> const& grid,
                                 std::vector<double> const& x, std::vector<double> const& y)
    : sampleCount(grid.size()), flags(flags), sampleFormat(type) {
  // A grid of 3 points needs 3 values in x and in y; otherwise the constructor throws before a
  // signal is stored.
  if (x.size() != grid.size() || y.size() != grid.size()) {
    BOOST_THROW_EXCEPTION(QXAPIException("Illegal size of vectors in CoreAdvisorWave."));
  }
  doubleSignals_.emplace("grid", grid);
  doubleSignals_.emplace("x", x);
  doubleSignals_.emplace("y", y);
}

void CoreAdvisorWave::resize(unsigned long size) {
  // The count must change with the vectors: size() reports it, and lookups of missing names use it
  // as the length of their answer.
  sampleCount = size;
  resizeAll(doubleSignals_, size, kNaN);
}

void CoreAdvisorWave::assign(std::string const& name, double value, unsigned long index) {
  auto found = doubleSignals_.find(name);
  if (found == doubleSignals_.end()) {
    logMissing(name);
    return;
  }
  found->second.at(index) = value;
}

std::vector<double>& CoreAdvisorWave::doubleSignal(std::string const& name) {
  return lookUp<std::vector<double>&>(*this, doubleSignals_, name);
}

std::vector<double> const& CoreAdvisorWave::doubleSignal(std::string const& name) const {
  return lookUp<std::vector<double> const&>(*this, doubleSignals_, name);
}

void CoreAdvisorWave::setDoubleVectorsTestOnly(std::string const& name, double value) {
  // Adds the name if it is new. sampleCount is not touched, so size() need not match this vector
  // of one value.
  doubleSignals_[name] = std::vector<double>{value};
}

CoreSpectrumWave::CoreSpectrumWave(SpectrumResultType_enum type, unsigned long size)
    : sampleCount(size), sampleFormat(type) {
  // A default-constructed wave does not pass this check and has no signals, so lookups in it end
  // at the null signal; hasDoubleSignal tells the two cases apart.
  if (type != SPECTRUM_DEMOD) {
    BOOST_THROW_EXCEPTION(QXAPIException("Unknown type for spectrum wave."));
  }
  for (auto const& name : spectrumDemodDoubleSignalStrings) {
    doubleSignals_.emplace(name, std::vector<double>(size, kNaN));
  }
}

void CoreSpectrumWave::resize(unsigned long size) {
  sampleCount = size;
  resizeAll(doubleSignals_, size, kNaN);
  resizeAll(uint64Signals_, size, 0);
}

std::vector<double>& CoreSpectrumWave::doubleSignal(std::string const& name) {
  return lookUp<std::vector<double>&>(*this, doubleSignals_, name);
}

std::vector<double> const& CoreSpectrumWave::doubleSignal(std::string const& name) const {
  return lookUp<std::vector<double> const&>(*this, doubleSignals_, name);
}

double selectSignal(CoreSpectrumWave const&, unsigned long) { return kNaN; }

// The copy keeps the timestamp of the earlier wave; the grid's timestamp is not applied here.
template <>
CoreAdvisorWave interpolateGrid<CoreAdvisorWave>(CoreAdvisorWave const& before, CoreAdvisorWave const&, TickType,
                                                 bool) {
  return before;
}

}  // namespace tolva

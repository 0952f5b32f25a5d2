/*
 * Copies a PWA record of variable length into a wave that owns its bins, and reads bins and header
 * fields as doubles by index. The magnitude and angle of a bin are worked out when first asked for
 * and then kept in the bin.
 */
#include "nodes/samples/core_pwa_wave.h"

#include <cmath>

#include "base/errors/exception.h"

namespace tolva {

namespace {
[[noreturn]] void throwIllegalIndex() { BOOST_THROW_EXCEPTION(QXAPIException("Illegal signal index.")); }
}  // namespace

double CorePwaSample::r() const {
  // NaN means not computed yet. Once x = 3 and y = 4 have given 5, a later change of x or y does
  // not reach the cache. With a NaN in x or y the result stays NaN and is computed again on each
  // call.
  if (std::isnan(cachedR)) {
    cachedR = std::sqrt(x * x + y * y);
  }
  return cachedR;
}

double CorePwaSample::phi() const {
  if (std::isnan(cachedPhi)) {
    cachedPhi = std::atan2(y, x);
  }
  return cachedPhi;
}

CorePwaWave::CorePwaWave(QXPWAWave const& record)
    : timestamp(record.timestamp), sampleCount(record.sampleCount), frequency(record.frequency),
      inputSelect(record.inputSelect), oscSelect(record.oscSelect), harmonic(record.harmonic), type(record.type),
      mode(record.mode), overflow(record.overflow), commensurable(record.commensurable) {
  // One allocation serves all bins; a count of zero leaves the vector empty.
  bins.reserve(record.binCount);
  QXPWASample const* first = record.bins;
  for (std::uint32_t i = 0; i < record.binCount; ++i) {
    bins.emplace_back(first[i]);
  }
}

double selectSignal(CorePwaSample const& bin, std::size_t index) {
  switch (index) {
    case 0: return bin.x;
    case 1: return bin.y;
    case 2: return bin.r();
    case 3: return bin.phi();
    case 4: return bin.countBin;
    default: throwIllegalIndex();
  }
}

double selectSignal(CorePwaWave const& wave, std::size_t index) {
  switch (index) {
    // A double holds integers exactly up to 2^53; larger timestamps are rounded.
    case 0: return static_cast<double>(wave.timestamp);
    case 1: return static_cast<double>(wave.sampleCount);
    case 2: return wave.frequency;
    case 3: return wave.inputSelect;
    case 4: return wave.oscSelect;
    case 5: return wave.harmonic;
    case 6: return wave.type;
    case 7: return wave.mode;
    case 8: return wave.overflow;
    case 9: return wave.commensurable;
    default: throwIllegalIndex();
  }
}

}  // namespace tolva

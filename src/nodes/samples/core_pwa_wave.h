#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "nodes/samples/core_samples.h"
#include "tolva/qx_records.h"

namespace tolva {

// One bin of a PWA wave. r() and phi() are computed on first use and cached.
struct CorePwaSample {
  double binPhase = detail::kNaN;
  double x = detail::kNaN;
  double y = detail::kNaN;
  std::uint32_t countBin = 0;
  mutable double cachedR = detail::kNaN;
  mutable double cachedPhi = detail::kNaN;

  CorePwaSample() = default;
  explicit CorePwaSample(QXPWASample const& record)
      : binPhase(record.binPhase), x(record.x), y(record.y), countBin(record.countBin) {}

  double r() const;
  double phi() const;
};

// A histogram over the phase of a reference oscillator, with its bins.
struct CorePwaWave {
  std::uint64_t timestamp = 0;
  std::uint64_t sampleCount = 0;
  double frequency = 0.0;
  std::uint32_t inputSelect = 0;
  std::uint32_t oscSelect = 0;
  std::uint32_t harmonic = 1;
  std::uint8_t type = 0;
  std::uint8_t mode = 0;
  std::uint8_t overflow = 0;
  std::uint8_t commensurable = 0;
  std::vector<CorePwaSample> bins;

  CorePwaWave() = default;
  // Reads the header and `binCount` bins; the caller has checked that they lie
  // inside the event (pwaWaveBytes).
  explicit CorePwaWave(QXPWAWave const& record);
};

// The bytes a record with `binCount` bins occupies.
constexpr std::uint64_t pwaWaveBytes(std::uint32_t binCount) {
  return offsetof(QXPWAWave, bins) + static_cast<std::uint64_t>(binCount) * sizeof(QXPWASample);
}

// 0 x, 1 y, 2 r, 3 phi, 4 countBin; other indices throw "Illegal signal index.".
double selectSignal(CorePwaSample const& bin, std::size_t index);
// The header fields 0 to 9; other indices throw "Illegal signal index.".
double selectSignal(CorePwaWave const& wave, std::size_t index);

}  // namespace tolva

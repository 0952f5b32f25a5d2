#pragma once

#include <cstdint>

namespace tolva {

// The scope module's settings, shared by reference with every processor of
// the module. Only the module thread reads and writes them: the parameter
// change operations copy values in, the processors report `error` and the
// module publishes `records` and `error` on its next pass.
struct ScopeSettings {
  // Records kept per node; 0 and 1 keep every record.
  std::uint64_t historyLength = 100;
  bool clearHistory = false;
  // The largest number of finished records of one processor.
  std::int64_t records = 0;
  bool recordsChanged = false;
  // Flags of the record being processed.
  std::int64_t error = 0;
  bool errorChanged = false;
  // Full-scale factor for scope data that carry no channel scaling.
  double externalScaling = 1.0;
  // 0 pass-through, 1 moving average, 3 FFT.
  std::int32_t mode = 1;
  bool lastReplace = false;
  std::int64_t averagerWeight = 10;
  bool averagerRestart = false;
  // 0 linear, 1 PCHIP.
  std::int32_t resamplingMode = 0;
  std::int32_t fftWindow = 0;
  bool fftPower = false;
  bool fftSpectralDensity = false;
};

}  // namespace tolva

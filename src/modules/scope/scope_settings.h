#pragma once

#include <cstdint>
#include <string>

#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"

namespace tolva {

// What the scope module makes of the assembled segments; the values are those of "mode" (2 has no processor).
enum class ScopeMode : std::int32_t { passThrough = 0, movingAverage = 1, fft = 3 };

// The mode a "mode" number names. The parameter refuses 2 and puts other numbers without a mode back, so a
// number without a mode arrives only from a caller that fills the settings itself: refused with Exception
// "Unsupported scope module mode.".
inline ScopeMode toScopeMode(std::int32_t value) {
  if (value != static_cast<std::int32_t>(ScopeMode::passThrough) &&
      value != static_cast<std::int32_t>(ScopeMode::movingAverage) &&
      value != static_cast<std::int32_t>(ScopeMode::fft)) {
    BOOST_THROW_EXCEPTION(Exception("Unsupported scope module mode."));
  }
  return static_cast<ScopeMode>(value);
}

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
  // The parameter's number; scopeMode() names it.
  std::int32_t mode = static_cast<std::int32_t>(ScopeMode::movingAverage);
  bool lastReplace = false;
  std::int64_t averagerWeight = 10;
  bool averagerRestart = false;
  // 0 linear, 1 PCHIP.
  std::int32_t resamplingMode = 0;
  std::int32_t fftWindow = 0;
  bool fftPower = false;
  bool fftSpectralDensity = false;

  ScopeMode scopeMode() const { return toScopeMode(mode); }
};

}  // namespace tolva

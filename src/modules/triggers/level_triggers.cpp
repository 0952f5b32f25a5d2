#include "modules/triggers/level_triggers.h"

#include <algorithm>
#include <cmath>
#include <optional>

namespace tolva {

namespace {

// The scope record of an event as a wave with its samples copied out; nothing
// for events of other value types or without a record.
std::optional<CoreScopeWave> scopeRecordOf(QXEvent const& event, double timeBase) {
  if (event.count == 0) {
    return std::nullopt;
  }
  switch (event.valueType) {
    case QXVT_SCOPE_WAVE_BASIC:
      return CoreScopeWave(*event.value.scopeWave, true);
    case QXVT_SCOPE_WAVE:
      return CoreScopeWave(*event.value.scopeWaveTS, timeBase, true);
    case QXVT_SCOPE_WAVE_EX:
      return CoreScopeWave(*event.value.scopeWaveEx, timeBase, true);
    default:
      return std::nullopt;
  }
}

double scopeSample(CoreScopeWave const& wave, std::size_t j) {
  switch (wave.typeMaskedSampleFormat()) {
    case 1: return static_cast<double>(wave.int32Data[j]);
    case 2: return static_cast<double>(wave.floatData[j]);
    default: return static_cast<double>(wave.int16Data[j]);
  }
}

}  // namespace

// Samples are read in the record's own format, unscaled. A crossing found at a
// record's first sample is decided against the previous record's last sample;
// its instant is that first sample's timestamp (see calculateTriggerPoint).
template <>
void qxLevelTrigger<CoreScopeWave, LevelKind::analog>::search(QXEvent const& event,
                                                              std::deque<TriggerTime>& triggers,
                                                              std::uint64_t maxTriggers, std::uint64_t) {
  std::optional<CoreScopeWave> const wave = scopeRecordOf(event, timeBase_);
  if (!wave || wave->samplecount == 0) {
    return;
  }
  std::uint64_t const step = secondsToTicks(wave->dt, timeBase_);
  std::size_t const n = std::min<std::size_t>(wave->samplecount, wave->waveSize());
  for (std::size_t j = 0; j < n; ++j) {
    std::uint64_t const t = j * step;
    double const v = scopeSample(*wave, j);
    // A sample that is not finite is passed over, as the filtered kinds do: as
    // the previous sample it would hide the crossing right after it.
    if (!std::isfinite(v)) {
      continue;
    }
    if (setting_.findLevel) {
      levelFinder(t, v);
      continue;
    }
    if (search(t, v)) {
      triggers.push_back({lastTriggerTime_, 0});
      if (triggers.size() >= maxTriggers && !setting_.endless) {
        break;
      }
    }
  }
}

}  // namespace tolva

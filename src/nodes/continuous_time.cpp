#include "nodes/continuous_time.h"

#include <fmt/format.h>

#include "base/logging/log_record.h"

namespace tolva {

void cloneSettings(ContinuousTime const& from, ContinuousTime& to) noexcept {
  to.detectHoles = from.detectHoles;
  to.fillHoles = from.fillHoles;
  to.throwIfSampleLoss = from.throwIfSampleLoss;
  to.lastTimestamp = from.lastTimestamp;
}

void updateLastTimestamp(ContinuousTime& record, TickType timestamp) {
  if (timestamp < record.lastTimestamp) {
    logIllegalTimestamp(timestamp, record.lastTimestamp);
  }
  record.lastTimestamp = timestamp;
}

void logIllegalTimestamp(TickType timestamp, TickType last) {
  TOLVA_LOG(warning) << "Illegal timestamp " << fmt::format("0x{:016x} < 0x{:016x}", timestamp, last)
                     << " (last) detected.";
}

}  // namespace tolva

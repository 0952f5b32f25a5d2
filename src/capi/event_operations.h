#pragma once

namespace tolva {

// Whether `value` names a debug-log severity: 0 (trace) to 6 (fatal).
constexpr bool isValidLogSeverity(int value) noexcept { return value >= 0 && value <= 6; }

}  // namespace tolva

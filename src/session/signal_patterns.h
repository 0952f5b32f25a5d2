#pragma once

#include "base/utils/regex.h"

namespace tolva {

// Whole-path patterns of the common signal nodes, ignoring case.
extern Regex const& isDemodSignal;
extern Regex const& isAuxInSignal;
extern Regex const& isImpSignal;
extern Regex const& isCntSignal;
extern Regex const& isTriggerStreamsSignal;
// PID stream outputs and boxcar samples: nodes whose samples come equally
// spaced, so that the node model fills and detects gaps by their spacing.
extern Regex const& isPid;
extern Regex const& isBoxcar;

}  // namespace tolva

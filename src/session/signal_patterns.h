#pragma once

#include <boost/regex.hpp>

namespace tolva {

// Whole-path patterns of the common signal nodes, ignoring case.
extern boost::regex const& isDemodSignal;
extern boost::regex const& isAuxInSignal;
extern boost::regex const& isImpSignal;
extern boost::regex const& isCntSignal;
extern boost::regex const& isTriggerStreamsSignal;
// PID stream outputs and boxcar samples: nodes whose samples come equally
// spaced, so that the node model fills and detects gaps by their spacing.
extern boost::regex const& isPid;
extern boost::regex const& isBoxcar;

}  // namespace tolva

#pragma once

#include <string>
#include <vector>

#include "base/utils/regex.h"
#include "modules/framework/module_node_props.h"
#include "modules/framework/module_param_factory.h"

namespace tolva::detail {

// The module name under which callers create the sweeper and find its parameters.
inline constexpr char const* kSweeperModuleName = "sweep";

// The 29 parameters of the sweeper, declared once: both engines make their parameters from these, so they
// share names, limits, defaults and traits. Paths are "/" + name.
struct SweeperNodes {
  static ModuleNode<std::string> const& device;
  static ModuleNode<std::string> const& gridNode;
  static ModuleNode<double> const& start;
  static ModuleNode<double> const& stop;
  static ModuleNode<long> const& loopCount;
  static ModuleNode<long> const& endless;
  static ModuleNode<long> const& sampleCount;
  static ModuleNode<double> const& settlingTime;
  static ModuleNode<double> const& settlingTc;
  static ModuleNode<double> const& settlingInaccuracy;
  static ModuleNode<long> const& xMapping;
  static ModuleNode<long> const& phaseUnwrap;
  static ModuleNode<long> const& scan;
  static ModuleNode<long> const& order;
  static ModuleNode<double> const& bandwidth;
  static ModuleNode<double> const& maxBandwidth;
  static ModuleNode<long> const& bandwidthOverlap;
  static ModuleNode<double> const& omegaSuppression;
  static ModuleNode<double> const& averagingTc;
  static ModuleNode<long> const& averagingSample;
  static ModuleNode<double> const& averagingTime;
  static ModuleNode<long> const& bandwidthControl;
  static ModuleNode<long> const& sincFilter;
  static ModuleNode<long> const& clearHistory;
  static ModuleNode<long> const& historyLength;
  static ModuleNode<double> const& remainingTime;
  static ModuleNode<long> const& awgControl;
  static ModuleNode<long> const& filterMode;
  static ModuleNode<double> const& startDelay;
};

// The listing of every sweeper parameter, the save parameters included, sorted by path: what a sweeper
// lists before it knows its instruments.
std::vector<ModuleNodeProps::Node> sweeperParameterListing();

// Node path patterns of the general engine (Perl syntax, case ignored).
extern Regex const& isValidRelative;  // "^[a-z0-9\/]+$"
extern Regex const& isOscs;           // "oscs/[0-9]/freq"
extern Regex const& isAwgIndex;       // "^awgs/[0-9]/sweep/awgtrigs/([0-3])$"
extern Regex const& reOscs;           // "(\/(dev[0-9]+)\/oscs\/([0-9]+)\/)freq$"
extern Regex const& reDemods;         // "(\/dev[0-9]+\/demods\/([0-9]+)\/)sample$"
extern Regex const& reBoxcars;        // "(\/dev[0-9]+\/boxcars\/([0-9]+)\/)sample$"
extern Regex const& reImps;           // "(\/dev[0-9]+\/imps\/([0-9]+)\/)sample$"

}  // namespace tolva::detail

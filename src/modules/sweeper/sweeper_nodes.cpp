#include "modules/sweeper/sweeper_nodes.h"

#include <algorithm>
#include <limits>

#include "modules/framework/module_save.h"

namespace tolva::detail {

namespace {

// Neither read-only nor deprecated.
constexpr ModuleParamTraits kSweepTraits = 1;
constexpr double kLowest = std::numeric_limits<double>::lowest();
constexpr double kHighest = std::numeric_limits<double>::max();
constexpr double kYearInSeconds = 31536000.0;

ParamLimits<double> doubleLimits(double min, double max) { return ParamLimits<double>{min, max}; }
ParamLimits<long> longLimits(long min, long max) { return ParamLimits<long>{min, max}; }

template <class T>
ModuleNodeProps::Node listed(ModuleNode<T> const& node, char const* type) {
  return ModuleNodeProps::Node{"/" + node.name, type, (node.traits & paramReadOnly) != 0};
}

constexpr auto kPerl = boost::regex::perl | boost::regex::icase;

}  // namespace

ModuleNode<std::string> const SweeperNodes::device{"device", {}, "", kSweepTraits};
ModuleNode<std::string> const SweeperNodes::gridNode{"gridnode", {}, "oscs/0/freq", kSweepTraits};
ModuleNode<double> const SweeperNodes::start{"start", doubleLimits(kLowest, kHighest), 1000.0, kSweepTraits};
ModuleNode<double> const SweeperNodes::stop{"stop", doubleLimits(kLowest, kHighest), 1000000.0, kSweepTraits};
ModuleNode<long> const SweeperNodes::loopCount{"loopcount", longLimits(1, 1000), 1, kSweepTraits};
ModuleNode<long> const SweeperNodes::endless{"endless", longLimits(0, 1), 0, kSweepTraits};
ModuleNode<long> const SweeperNodes::sampleCount{"samplecount", longLimits(2, 100000), 100, kSweepTraits};
ModuleNode<double> const SweeperNodes::settlingTime{"settling/time", doubleLimits(0.0, kYearInSeconds), 0.0,
                                                    kSweepTraits};
ModuleNode<double> const SweeperNodes::settlingTc{"settling/tc", doubleLimits(0.0, 1000000.0), 5.0, kSweepTraits};
ModuleNode<double> const SweeperNodes::settlingInaccuracy{"settling/inaccuracy", doubleLimits(1e-15, 0.1), 0.01,
                                                          kSweepTraits};
ModuleNode<long> const SweeperNodes::xMapping{"xmapping", longLimits(0, 1), 0, kSweepTraits};
ModuleNode<long> const SweeperNodes::phaseUnwrap{"phaseunwrap", longLimits(0, 1), 0, kSweepTraits};
ModuleNode<long> const SweeperNodes::scan{"scan", longLimits(0, 3), 0, kSweepTraits};
ModuleNode<long> const SweeperNodes::order{"order", longLimits(0, 8), 0, kSweepTraits};
ModuleNode<double> const SweeperNodes::bandwidth{"bandwidth", doubleLimits(kLowest, kHighest), 100.0, kSweepTraits};
ModuleNode<double> const SweeperNodes::maxBandwidth{"maxbandwidth", doubleLimits(0.0, 600000000.0), 1250000.0,
                                                    kSweepTraits};
ModuleNode<long> const SweeperNodes::bandwidthOverlap{"bandwidthoverlap", longLimits(0, 1), 0, kSweepTraits};
ModuleNode<double> const SweeperNodes::omegaSuppression{"omegasuppression", doubleLimits(0.0, 1000.0), 60.0,
                                                        kSweepTraits};
ModuleNode<double> const SweeperNodes::averagingTc{"averaging/tc", doubleLimits(0.0, kHighest), 5.0, kSweepTraits};
ModuleNode<long> const SweeperNodes::averagingSample{"averaging/sample",
                                                     longLimits(1, std::numeric_limits<long>::max()), 1, kSweepTraits};
ModuleNode<double> const SweeperNodes::averagingTime{"averaging/time", doubleLimits(0.0, kYearInSeconds), 0.001,
                                                     kSweepTraits};
ModuleNode<long> const SweeperNodes::bandwidthControl{"bandwidthcontrol", longLimits(0, 2), 2, kSweepTraits};
ModuleNode<long> const SweeperNodes::sincFilter{"sincfilter", longLimits(0, 1), 0, kSweepTraits};
ModuleNode<long> const SweeperNodes::clearHistory{"clearhistory", longLimits(0, 1), 0, kSweepTraits};
ModuleNode<long> const SweeperNodes::historyLength{"historylength", longLimits(0, 1000000), 100000, kSweepTraits};
ModuleNode<double> const SweeperNodes::remainingTime{"remainingtime", doubleLimits(kLowest, kHighest),
                                                     std::numeric_limits<double>::quiet_NaN(), paramReadOnly};
ModuleNode<long> const SweeperNodes::awgControl{"awgcontrol", longLimits(0, 1), 0, kSweepTraits};
ModuleNode<long> const SweeperNodes::filterMode{"filtermode", longLimits(0, 1), 0, kSweepTraits};
ModuleNode<double> const SweeperNodes::startDelay{"startdelay", doubleLimits(0.0, kYearInSeconds), 0.0, kSweepTraits};

std::vector<ModuleNodeProps::Node> sweeperParameterListing() {
  using S = SweeperNodes;
  constexpr char const* kString = "String";
  constexpr char const* kDouble = "Double";
  constexpr char const* kInteger = "Integer (64 bit)";
  std::vector<ModuleNodeProps::Node> nodes{
      listed(S::device, kString),
      listed(S::gridNode, kString),
      listed(S::start, kDouble),
      listed(S::stop, kDouble),
      listed(S::loopCount, kInteger),
      listed(S::endless, kInteger),
      listed(S::sampleCount, kInteger),
      listed(S::settlingTime, kDouble),
      listed(S::settlingTc, kDouble),
      listed(S::settlingInaccuracy, kDouble),
      listed(S::xMapping, kInteger),
      listed(S::phaseUnwrap, kInteger),
      listed(S::scan, kInteger),
      listed(S::order, kInteger),
      listed(S::bandwidth, kDouble),
      listed(S::maxBandwidth, kDouble),
      listed(S::bandwidthOverlap, kInteger),
      listed(S::omegaSuppression, kDouble),
      listed(S::averagingTc, kDouble),
      listed(S::averagingSample, kInteger),
      listed(S::averagingTime, kDouble),
      listed(S::bandwidthControl, kInteger),
      listed(S::sincFilter, kInteger),
      listed(S::clearHistory, kInteger),
      listed(S::historyLength, kInteger),
      listed(S::remainingTime, kDouble),
      listed(S::awgControl, kInteger),
      listed(S::filterMode, kInteger),
      listed(S::startDelay, kDouble),
      listed(ModuleSaveNodes::fileFormat, kInteger),
      listed(ModuleSaveNodes::directory, kString),
      listed(ModuleSaveNodes::fileName, kString),
      listed(ModuleSaveNodes::csvSeparator, kString),
      listed(ModuleSaveNodes::csvLocale, kString),
      listed(ModuleSaveNodes::save, kInteger),
      listed(ModuleSaveNodes::saveOnRead, kInteger),
      listed(ModuleSaveNodes::status, kString),
  };
  std::sort(nodes.begin(), nodes.end(), [](auto const& a, auto const& b) { return a.path < b.path; });
  return nodes;
}

boost::regex const isValidRelative("^[a-z0-9\\/]+$", kPerl);
boost::regex const isOscs("oscs/[0-9]/freq", kPerl);
boost::regex const isAwgIndex("^awgs/[0-9]/sweep/awgtrigs/([0-3])$", kPerl);
boost::regex const reOscs("(\\/(dev[0-9]+)\\/oscs\\/([0-9]+)\\/)freq$", kPerl);
boost::regex const reDemods("(\\/dev[0-9]+\\/demods\\/([0-9]+)\\/)sample$", kPerl);
boost::regex const reBoxcars("(\\/dev[0-9]+\\/boxcars\\/([0-9]+)\\/)sample$", kPerl);
boost::regex const reImps("(\\/dev[0-9]+\\/imps\\/([0-9]+)\\/)sample$", kPerl);

}  // namespace tolva::detail

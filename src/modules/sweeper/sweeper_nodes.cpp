#include "modules/sweeper/sweeper_nodes.h"

#include <algorithm>
#include <limits>

#include "base/utils/never_destroyed.h"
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

constexpr auto kPerl = Regex::perl | Regex::icase;

}  // namespace

ModuleNode<std::string> const& SweeperNodes::device =
    neverDestroyed<ModuleNode<std::string>>(ModuleNode<std::string>{"device", {}, "", kSweepTraits});
ModuleNode<std::string> const& SweeperNodes::gridNode =
    neverDestroyed<ModuleNode<std::string>>(ModuleNode<std::string>{"gridnode", {}, "oscs/0/freq", kSweepTraits});
ModuleNode<double> const& SweeperNodes::start = neverDestroyed<ModuleNode<double>>(
    ModuleNode<double>{"start", doubleLimits(kLowest, kHighest), 1000.0, kSweepTraits});
ModuleNode<double> const& SweeperNodes::stop = neverDestroyed<ModuleNode<double>>(
    ModuleNode<double>{"stop", doubleLimits(kLowest, kHighest), 1000000.0, kSweepTraits});
ModuleNode<long> const& SweeperNodes::loopCount =
    neverDestroyed<ModuleNode<long>>(ModuleNode<long>{"loopcount", longLimits(1, 1000), 1, kSweepTraits});
ModuleNode<long> const& SweeperNodes::endless =
    neverDestroyed<ModuleNode<long>>(ModuleNode<long>{"endless", longLimits(0, 1), 0, kSweepTraits});
ModuleNode<long> const& SweeperNodes::sampleCount =
    neverDestroyed<ModuleNode<long>>(ModuleNode<long>{"samplecount", longLimits(2, 100000), 100, kSweepTraits});
ModuleNode<double> const& SweeperNodes::settlingTime = neverDestroyed<ModuleNode<double>>(
    ModuleNode<double>{"settling/time", doubleLimits(0.0, kYearInSeconds), 0.0, kSweepTraits});
ModuleNode<double> const& SweeperNodes::settlingTc = neverDestroyed<ModuleNode<double>>(
    ModuleNode<double>{"settling/tc", doubleLimits(0.0, 1000000.0), 5.0, kSweepTraits});
ModuleNode<double> const& SweeperNodes::settlingInaccuracy = neverDestroyed<ModuleNode<double>>(
    ModuleNode<double>{"settling/inaccuracy", doubleLimits(1e-15, 0.1), 0.01, kSweepTraits});
ModuleNode<long> const& SweeperNodes::xMapping =
    neverDestroyed<ModuleNode<long>>(ModuleNode<long>{"xmapping", longLimits(0, 1), 0, kSweepTraits});
ModuleNode<long> const& SweeperNodes::phaseUnwrap =
    neverDestroyed<ModuleNode<long>>(ModuleNode<long>{"phaseunwrap", longLimits(0, 1), 0, kSweepTraits});
ModuleNode<long> const& SweeperNodes::scan =
    neverDestroyed<ModuleNode<long>>(ModuleNode<long>{"scan", longLimits(0, 3), 0, kSweepTraits});
ModuleNode<long> const& SweeperNodes::order =
    neverDestroyed<ModuleNode<long>>(ModuleNode<long>{"order", longLimits(0, 8), 0, kSweepTraits});
ModuleNode<double> const& SweeperNodes::bandwidth = neverDestroyed<ModuleNode<double>>(
    ModuleNode<double>{"bandwidth", doubleLimits(kLowest, kHighest), 100.0, kSweepTraits});
ModuleNode<double> const& SweeperNodes::maxBandwidth = neverDestroyed<ModuleNode<double>>(
    ModuleNode<double>{"maxbandwidth", doubleLimits(0.0, 600000000.0), 1250000.0, kSweepTraits});
ModuleNode<long> const& SweeperNodes::bandwidthOverlap =
    neverDestroyed<ModuleNode<long>>(ModuleNode<long>{"bandwidthoverlap", longLimits(0, 1), 0, kSweepTraits});
ModuleNode<double> const& SweeperNodes::omegaSuppression = neverDestroyed<ModuleNode<double>>(
    ModuleNode<double>{"omegasuppression", doubleLimits(0.0, 1000.0), 60.0, kSweepTraits});
ModuleNode<double> const& SweeperNodes::averagingTc = neverDestroyed<ModuleNode<double>>(
    ModuleNode<double>{"averaging/tc", doubleLimits(0.0, kHighest), 5.0, kSweepTraits});
ModuleNode<long> const& SweeperNodes::averagingSample = neverDestroyed<ModuleNode<long>>(
    ModuleNode<long>{"averaging/sample", longLimits(1, std::numeric_limits<long>::max()), 1, kSweepTraits});
ModuleNode<double> const& SweeperNodes::averagingTime = neverDestroyed<ModuleNode<double>>(
    ModuleNode<double>{"averaging/time", doubleLimits(0.0, kYearInSeconds), 0.001, kSweepTraits});
ModuleNode<long> const& SweeperNodes::bandwidthControl =
    neverDestroyed<ModuleNode<long>>(ModuleNode<long>{"bandwidthcontrol", longLimits(0, 2), 2, kSweepTraits});
ModuleNode<long> const& SweeperNodes::sincFilter =
    neverDestroyed<ModuleNode<long>>(ModuleNode<long>{"sincfilter", longLimits(0, 1), 0, kSweepTraits});
ModuleNode<long> const& SweeperNodes::clearHistory =
    neverDestroyed<ModuleNode<long>>(ModuleNode<long>{"clearhistory", longLimits(0, 1), 0, kSweepTraits});
ModuleNode<long> const& SweeperNodes::historyLength =
    neverDestroyed<ModuleNode<long>>(ModuleNode<long>{"historylength", longLimits(0, 1000000), 100000, kSweepTraits});
ModuleNode<double> const& SweeperNodes::remainingTime = neverDestroyed<ModuleNode<double>>(ModuleNode<double>{
    "remainingtime", doubleLimits(kLowest, kHighest), std::numeric_limits<double>::quiet_NaN(), paramReadOnly});
ModuleNode<long> const& SweeperNodes::awgControl =
    neverDestroyed<ModuleNode<long>>(ModuleNode<long>{"awgcontrol", longLimits(0, 1), 0, kSweepTraits});
ModuleNode<long> const& SweeperNodes::filterMode =
    neverDestroyed<ModuleNode<long>>(ModuleNode<long>{"filtermode", longLimits(0, 1), 0, kSweepTraits});
ModuleNode<double> const& SweeperNodes::startDelay = neverDestroyed<ModuleNode<double>>(
    ModuleNode<double>{"startdelay", doubleLimits(0.0, kYearInSeconds), 0.0, kSweepTraits});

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

Regex const& isValidRelative = neverDestroyed<Regex>("^[a-z0-9\\/]+$", kPerl);
Regex const& isOscs = neverDestroyed<Regex>("oscs/[0-9]/freq", kPerl);
Regex const& isAwgIndex = neverDestroyed<Regex>("^awgs/[0-9]/sweep/awgtrigs/([0-3])$", kPerl);
Regex const& reOscs = neverDestroyed<Regex>("(\\/(dev[0-9]+)\\/oscs\\/([0-9]+)\\/)freq$", kPerl);
Regex const& reDemods = neverDestroyed<Regex>("(\\/dev[0-9]+\\/demods\\/([0-9]+)\\/)sample$", kPerl);
Regex const& reBoxcars = neverDestroyed<Regex>("(\\/dev[0-9]+\\/boxcars\\/([0-9]+)\\/)sample$", kPerl);
Regex const& reImps = neverDestroyed<Regex>("(\\/dev[0-9]+\\/imps\\/([0-9]+)\\/)sample$", kPerl);

}  // namespace tolva::detail

/*
 * Turns writes to the sweep's parameters into the configuration and component settings that a
 * lock-in sweep runs on. Registration ties a parameter to a bound variable, a handler or both; a
 * handler typically updates the shared configuration or one component and then asks for a restart.
 * Subscribed paths arrive by separate calls but feed the same device set as the device parameter.
 * Grid points and the grid sequence are derived values, rebuilt when one of their inputs changes.
 * Several handlers can refuse a value by an exception, and they put the earlier state back before
 * passing it on.
 */
#include "modules/sweeper/sweeper_nodes_wrapper.h"

#include <cmath>
#include <limits>

#include <boost/throw_exception.hpp>

#include "base/errors/assertion.h"
#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/utils/never_destroyed.h"
#include "base/utils/path_signal_pair.h"
#include "base/utils/path_utils.h"
#include "base/utils/regex.h"
#include "device/device_type_code.h"
#include "modules/framework/demodulator_filter.h"
#include "modules/sweeper/device_utils.h"
#include "modules/sweeper/relative_path.h"
#include "modules/sweeper/sweep_support.h"
#include "modules/sweeper/sweeper_grid.h"
#include "modules/sweeper/sweeper_nodes.h"

namespace tolva::detail {

namespace {

// Keeps the parameter present, but a write to it only logs a warning and restarts nothing. The
// callback captures its own copy of the name because it runs long after this function has
// returned.
void makeUnsupportedParam(ModuleParamFactory const& factory, ModuleNode<long> const& node) {
  std::string const name = node.name;
  factory.make(node)
      .setCallback([name] {
        TOLVA_LOG(warning) << "Ignored node setting in the " << "sweep" << ": " << name
                           << ", the node is not supported for this device";
      })
      .makeAndRegister();
}

}  // namespace

// Members are built in the order the class declares them, not in the order of this list: mutables_
// and immutables_ must stay declared ahead of the components that take references to them.
// Subscribing does not call the callback, so remainingTimeParam may still be empty at that point.
// The subscription is declared last and therefore disconnects first on destruction.
SweeperNodesWrapper::SweeperNodesWrapper(ModuleParamFactory factory, std::string moduleName, ClientSession& session,
                                         std::function<void()> restart)
    : immutables_(session),
      restart(std::move(restart)),
      moduleName(std::move(moduleName)),
      numLoops_(static_cast<uint64_t>(SweeperNodes::loopCount.defaultValue)),
      historyLength_(static_cast<uint64_t>(SweeperNodes::historyLength.defaultValue)),
      endless_(SweeperNodes::endless.defaultValue != 0),
      mastermind_(session, immutables_, mutables_),
      settlingTime(mutables_),
      delay(mutables_),
      remainingTime_(mutables_, immutables_),
      remainingTimeSubscription(
          mutables_.subscribeToRemainingSweepTime([this](double value) { onChangeRemainingSweepTime(value); })) {
  registerParameters(factory);
  // Needs the parameters registered above, since it reads them through their pointers. It ends in
  // notifyRestart, so the restart callback already runs before this constructor returns and must
  // not count on a finished object.
  onChangeGridPoints();
}

// Parameters that a handler reads or writes back are kept as members; the others live only in
// their bound variable. A bound variable already holds the new value when its handler runs, which
// onChangeGridNode and onChangeBandwidthControl rely on.
void SweeperNodesWrapper::registerParameters(ModuleParamFactory const& factory) {
  using S = SweeperNodes;
  using Self = SweeperNodesWrapper;
  deviceParam = factory.make(S::device).setCallback(this, &Self::onChangeDevice).makeAndRegister();
  factory.make(S::gridNode).bindReference(gridNode_).setCallback(this, &Self::onChangeGridNode).makeAndRegister();
  startParam = factory.make(S::start).setCallback(this, &Self::onChangeGridPoints).makeAndRegister();
  stopParam = factory.make(S::stop).setCallback(this, &Self::onChangeGridPoints).makeAndRegister();
  factory.make(S::loopCount).bindReference(numLoops_).setCallback(this, &Self::notifyRestart).makeAndRegister();
  // Without a handler, a change here does not restart the sweep; the same holds for the history
  // length below.
  factory.make(S::endless).bindReference(endless_).makeAndRegister();
  sampleCountParam = factory.make(S::sampleCount).setCallback(this, &Self::onChangeGridPoints).makeAndRegister();
  settlingTimeParam = factory.make(S::settlingTime).setCallback(this, &Self::onChangeSettlingTime).makeAndRegister();
  settlingTcParam = factory.make(S::settlingTc).setCallback(this, &Self::onChangeSettlingTc).makeAndRegister();
  settlingInaccuracyParam =
      factory.make(S::settlingInaccuracy).setCallback(this, &Self::onChangeSettlingInaccuracy).makeAndRegister();
  bandwidthControlParam = factory.make(S::bandwidthControl)
                              .bindReference(immutables_.bandwidthControl)
                              .setCallback(this, &Self::onChangeBandwidthControl)
                              .makeAndRegister();
  xMappingParam = factory.make(S::xMapping).setCallback(this, &Self::onChangeGridPoints).makeAndRegister();
  phaseUnwrapParam = factory.make(S::phaseUnwrap).setCallback(this, &Self::onChangeUnwrapPhase).makeAndRegister();
  // The scan order is built into the stored grid points, so a change has to rebuild the grid and
  // not merely restart.
  factory.make(S::scan).bindReference(immutables_.scan).setCallback(this, &Self::onChangeGridPoints)
      .makeAndRegister();
  orderParam = factory.make(S::order).setCallback(this, &Self::onChangeOrder).makeAndRegister();
  bandwidthParam = factory.make(S::bandwidth).setCallback(this, &Self::onChangeBandwidth).makeAndRegister();
  maxBandwidthParam = factory.make(S::maxBandwidth).setCallback(this, &Self::onChangeMaxBandwidth).makeAndRegister();
  bandwidthOverlapParam =
      factory.make(S::bandwidthOverlap).setCallback(this, &Self::onChangeBandwidthOverlap).makeAndRegister();
  omegaSuppressionParam =
      factory.make(S::omegaSuppression).setCallback(this, &Self::onChangeOmegaSuppression).makeAndRegister();
  factory.make(S::averagingTc).bindReference(immutables_.averagingTc).setCallback(this, &Self::notifyRestart)
      .makeAndRegister();
  factory.make(S::averagingSample)
      .bindReference(immutables_.averagingSamples)
      .setCallback(this, &Self::notifyRestart)
      .makeAndRegister();
  factory.make(S::averagingTime).bindReference(immutables_.averagingTime).setCallback(this, &Self::notifyRestart)
      .makeAndRegister();
  makeUnsupportedParam(factory, S::sincFilter);
  clearHistoryParam = factory.make(S::clearHistory).setCallback(this, &Self::notifyRestart).makeAndRegister();
  factory.make(S::historyLength).bindReference(historyLength_).makeAndRegister();
  remainingTimeParam = factory.make(S::remainingTime).makeAndRegister();
  startDelayParam = factory.make(S::startDelay).setCallback(this, &Self::onChangeStartDelay).makeAndRegister();
  makeUnsupportedParam(factory, S::awgControl);
  makeUnsupportedParam(factory, S::filterMode);
}

// NaN goes out first, so a remaining time that the restart itself publishes is not overwritten.
void SweeperNodesWrapper::notifyRestart() {
  remainingTimeParam->set(std::numeric_limits<double>::quiet_NaN());
  restart();
}

void SweeperNodesWrapper::onChangeRemainingSweepTime(double value) { remainingTimeParam->set(value); }

// Replaces the whole device list by way of onChangeDevice, whereas addDevice extends the set and
// leaves the parameter's text alone.
void SweeperNodesWrapper::setDevice(DeviceSerial const& serial) { deviceParam->set(serial.toStringLowerCase()); }

bool SweeperNodesWrapper::addDevice(DeviceSerial const& serial) {
  // A serial already in the set was checked when it came in, so its type is not looked up again.
  if (!immutables_.devices.insert(serial).second) return false;
  try {
    auto const& type = immutables_.deviceProps.type(serial);
    if (type.code() != DeviceTypeCode::RHVLI && type.code() != DeviceTypeCode::WRNLI) {
      BOOST_THROW_EXCEPTION(
          QXAPIException("The " + moduleName + " does not support the device type: " + type.toString() + "."));
    }
  } catch (...) {
    // A refused device would otherwise get the grid values written to it.
    immutables_.devices.erase(serial);
    // Reached both for an unsupported type and for a type lookup that throws.
    throw;
  }
  return true;
}

void SweeperNodesWrapper::onChangeDevice() {
  // A refused list changes nothing: the sweep that runs goes on with the devices it had, and "device" reads
  // the list they came from.
  auto saved = immutables_.devices;
  try {
    tryOnChangeDevice();
    // Runs only after the restart has succeeded too, so an exception from the restart callback
    // also brings the old list back.
    acceptedDevices = deviceParam->getString();
  } catch (...) {
    immutables_.devices = std::move(saved);
    // A plain set would enter this handler again from within its own error path.
    deviceParam->setWithoutCallback(acceptedDevices);
    throw;
  }
}

// The list replaces the set, including devices that subscriptions had added. If the third of three
// serials is refused, the first two are already in the set; onChangeDevice undoes that with its
// copy.
void SweeperNodesWrapper::tryOnChangeDevice() {
  immutables_.devices.clear();
  for (auto const& part : splitDevices(deviceParam->getString())) {
    addDevice(DeviceSerial(part));
  }
  notifyRestart();
}

void SweeperNodesWrapper::onChangeGridNode() {
  static Regex const& multiband = neverDestroyed<Regex>("(/dev[0-9]+).multiband/sigins([0-9])/oscs([0-9])");
  boost::smatch match;
  // Rewrites the short multiband form into a regular node path: "/dev12.multiband/sigins0/oscs3"
  // becomes "/dev12/multiband/sigins/0/oscs/3". The whole string has to match; other input passes
  // through unchanged.
  if (boost::regex_match(gridNode_, match, multiband) && match[1].matched && match[2].matched && match[3].matched) {
    gridNode_ = match[1].str() + "/multiband/sigins/" + match[2].str() + "/oscs/" + match[3].str();
  }
  // A device named in the grid node takes over the device list through onChangeDevice, with its
  // type check and restart. When no device is found, only a leading slash is dropped, so
  // "/oscs/0/freq" becomes "oscs/0/freq". The node is thus kept relative in both cases.
  if (auto const device = extractDeviceFromPath(gridNode_); !device.empty()) {
    deviceParam->set(device);
    gridNode_ = getRelativePath(gridNode_);
  } else if (!gridNode_.empty() && gridNode_.front() == '/') {
    gridNode_.erase(0, 1);
  }
  // The points do not depend on the node, so only the sequence is rebuilt.
  immutables_.gridSequence = makeSweeperGridSequence(immutables_.gridPoints, gridNode_, getRhvliBands());
  notifyRestart();
}

// Gives the points from start to stop before any scan order is applied. Throws when an end or a
// computed point is not finite.
std::vector<double> SweeperNodesWrapper::makeRawGridPoints() const {
  double const start = startParam->getDouble();
  double const stop = stopParam->getDouble();
  // The cast needs a count of zero or more: -1 would become 2^64 - 1.
  auto const n = static_cast<uint64_t>(sampleCountParam->getInt());
  auto const refuseNonFinite = [] {
    BOOST_THROW_EXCEPTION(QXAPIException("Sweep start and stop values must be finite."));
  };
  if (!std::isfinite(start) || !std::isfinite(stop)) refuseNonFinite();
  std::vector<double> points;
  switch (toSweepXMapping(xMappingParam->getInt())) {
    case SweepXMapping::linear:
      points = makeLinearGrid(start, stop, n);
      break;
    case SweepXMapping::logarithmic:
      points = makeLogarithmicGrid(start, stop, n);
      break;
  }
  // Finite ends do not guarantee finite points: the distance from -1e308 to 1e308, for one,
  // overflows a double.
  for (double const value : points) {
    if (!std::isfinite(value)) refuseNonFinite();
  }
  return points;
}

std::vector<double> SweeperNodesWrapper::makeGridPoints() const {
  auto raw = makeRawGridPoints();
  // There is no default label, so a compiler that checks enum switches can point out a newly added
  // scan.
  switch (immutables_.scanOrder()) {
    case SweepScan::sequential:
      return raw;
    case SweepScan::binary:
      return makeBinaryGrid(raw);
    case SweepScan::bidirectional:
      return makeBidirectionalGrid(std::move(raw));
    case SweepScan::reverse:
      return makeReverseGrid(std::move(raw));
  }
  TOLVA_UNREACHABLE("the switch names every scan");
}

void SweeperNodesWrapper::onChangeGridPoints() {
  // A logarithmic grid needs both ends above zero. With start 0 and stop 1000 the mapping falls
  // back to linear, and it stays linear when start is later raised to 10. A plain set would call
  // this handler again.
  if (startParam->getDouble() <= 0.0 || stopParam->getDouble() <= 0.0) {
    xMappingParam->setWithoutCallback(static_cast<long>(SweepXMapping::linear));
  }
  // Both results are computed before either is stored, so a refused start or stop leaves the
  // previous points and sequence in place as a matching pair.
  auto points = makeGridPoints();
  auto sequence = makeSweeperGridSequence(points, gridNode_, getRhvliBands());
  immutables_.gridPoints = std::move(points);
  immutables_.gridSequence = std::move(sequence);
  notifyRestart();
}

bool SweeperNodesWrapper::clearHistory() {
  if (clearHistoryParam->getInt() == 0) return false;
  clearHistoryParam->set(0L);  // through its handler: the sweep restarts
  return true;
}

// Recomputes the time constant count from the inaccuracy for the current filter order; order 0
// leaves it as it is. Setting it silently keeps onChangeSettlingTc from converting it back over
// the inaccuracy the user entered.
void SweeperNodesWrapper::updateSettlingTc() {
  if (auto const order = orderParam->getInt(); order != 0) {
    settlingTcParam->setWithoutCallback(
        DemodulatorFilter(static_cast<uint64_t>(order)).inaccuracy2tc(settlingInaccuracyParam->getDouble()));
  }
}

void SweeperNodesWrapper::onChangeSettlingTime() {
  settlingTime.setMinSettlingTime(settlingTimeParam->getDouble());
  notifyRestart();
}

// The settling component receives only the inaccuracy, so the count is converted first. Each of
// the two parameters rewrites the other without its callback; otherwise their handlers would call
// each other.
void SweeperNodesWrapper::onChangeSettlingTc() {
  double const inaccuracy = settlingTcToInaccuracy(settlingTcParam->getDouble());
  settlingInaccuracyParam->setWithoutCallback(inaccuracy);
  settlingTime.setMaxSettlingInaccuracy(inaccuracy);
  notifyRestart();
}

void SweeperNodesWrapper::onChangeSettlingInaccuracy() {
  updateSettlingTc();
  settlingTime.setMaxSettlingInaccuracy(settlingInaccuracyParam->getDouble());
  notifyRestart();
}

void SweeperNodesWrapper::onChangeBandwidthControl() {
  try {
    // The bound variable already holds the requested number here, so the mode to go back to has to
    // come from the mastermind.
    mastermind_.setMode(immutables_.bandwidthControl);
  } catch (...) {
    // The mode in force stays.
    bandwidthControlParam->setWithoutCallback(static_cast<long>(mastermind_.mode()));
    throw;
  }
  notifyRestart();
}

// The inaccuracy stays fixed and the time constant count follows the new order, even when the
// mastermind reports no change and no restart is needed.
void SweeperNodesWrapper::onChangeOrder() {
  updateSettlingTc();
  if (mastermind_.setOrder(orderParam->getInt())) notifyRestart();
}

void SweeperNodesWrapper::onChangeBandwidth() {
  bool changed = false;
  try {
    changed = mastermind_.setBandwidth(bandwidthParam->getDouble());
  } catch (...) {
    // The bandwidth in force stays.
    bandwidthParam->setWithoutCallback(mastermind_.settings().bandwidth);
    throw;
  }
  // Kept outside the try block, so an exception from the restart does not reset the bandwidth
  // parameter.
  if (changed) notifyRestart();
}

void SweeperNodesWrapper::onChangeMaxBandwidth() {
  if (mastermind_.setMaxBandwidth(maxBandwidthParam->getDouble())) notifyRestart();
}

void SweeperNodesWrapper::onChangeOmegaSuppression() {
  if (mastermind_.setOmegaSupression(omegaSuppressionParam->getDouble())) notifyRestart();
}

void SweeperNodesWrapper::onChangeBandwidthOverlap() {
  if (mastermind_.setBandwidthOverlap(bandwidthOverlapParam->getInt() != 0)) notifyRestart();
}

void SweeperNodesWrapper::onChangeUnwrapPhase() {
  immutables_.unwrapPhase = phaseUnwrapParam->getInt() != 0;
  notifyRestart();
}

void SweeperNodesWrapper::onChangeStartDelay() {
  delay.setStartDelay(startDelayParam->getDouble());
  // Takes the delay as the component holds it, not the raw parameter, so both work with the same
  // value.
  remainingTime_.setStartDelay(delay.startDelay());
  notifyRestart();
}

void SweeperNodesWrapper::addSubscribedPath(NodePath const& path) {
  // Remembers whether this call added the path: a repeated subscription that fails must not erase
  // the entry made by the earlier one.
  bool const newPath = immutables_.subscribedPaths.insert(path).second;
  DeviceSerial serial(0);
  try {
    serial = DeviceSerial::fromPath(path.string());
    if (addDevice(serial)) logAddSubscriptionDevice(path, serial);
  } catch (...) {
    // Nothing of a refused subscription stays in the sweep.
    if (newPath) immutables_.subscribedPaths.erase(path);
    throw;
  }
  // Done only once the device is accepted. Together with the methods below it keeps each path out
  // of one set while it is in the other.
  immutables_.withdrawnPaths.erase(path);
  if (auto const index = getDemodulatorIndex(path)) mastermind_.addDemodulator(serial, DemodulatorIndex(*index));
}

void SweeperNodesWrapper::withdrawPath(NodePath const& path) {
  if (!immutables_.subscribedPaths.contains(path)) immutables_.withdrawnPaths.insert(path);
}

// A path that was not subscribed is not marked as withdrawn. The device stays in the set, as the
// device parameter or another path may also have named it.
void SweeperNodesWrapper::removeSubscribedPath(NodePath const& path) {
  if (immutables_.subscribedPaths.erase(path) > 0) immutables_.withdrawnPaths.insert(path);
  if (auto const index = getDemodulatorIndex(path)) {
    mastermind_.removeDemodulator(DeviceSerial(extractDeviceFromPath(path.string())), DemodulatorIndex(*index));
  }
}

void SweeperNodesWrapper::clearSubscribedPaths() {
  // merge leaves behind entries the target already holds, hence the clear that follows.
  immutables_.withdrawnPaths.merge(immutables_.subscribedPaths);
  immutables_.subscribedPaths.clear();
  mastermind_.clearDemodulators();
}

}  // namespace tolva::detail

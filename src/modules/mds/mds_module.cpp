/*
 * Keeps a group of devices synchronised from a worker thread, with the data server's group nodes
 * as the lock shared between sessions. run() repeats round(), a state machine over syncState: 0
 * idle, 1 synchronising, 2 cleaning up after an error, 3 monitoring. handleIdle() checks the
 * devices, takes the group lock and starts or recovers a synchronisation; the strategy made by
 * checkDevices() does the family-specific work. While synchronising or monitoring, the group's
 * KEEPALIVE node is written regularly. Errors and user stops release the group, and an exception
 * does so through abandonRound() before it leaves the thread.
 */
#include "modules/mds/mds_module.h"

#include <chrono>
#include <climits>
#include <mutex>
#include <set>
#include <stdexcept>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include "base/errors/client_exceptions.h"
#include "base/errors/exception.h"
#include "base/errors/try_and_catch.h"
#include "base/logging/log_record.h"
#include "device/device_type_lookup.h"
#include "session/client_session.h"

namespace tolva {

namespace {

constexpr ModuleParamTraits mdsWritable = 1;
// -1 stands for no group; doExecute() and handleIdle() both refuse to start with it.
ParamLimits<long> const groupRange{-1, LONG_MAX};
ParamLimits<long> const flagRange{0, 1};
ParamLimits<long> const fullRange{};

constexpr char const* lockedTemplate = "/QX/MDS/GROUPS/$group$/LOCKED";
constexpr char const* keepAliveTemplate = "/QX/MDS/GROUPS/$group$/KEEPALIVE";
constexpr char const* statusTemplate = "/QX/MDS/GROUPS/$group$/STATUS";
constexpr char const* devicesTemplate = "/QX/MDS/GROUPS/$group$/DEVICES";

// Polls of LOCKED after a keep-alive write before the module gives up.
constexpr int lockPolls = 500;
constexpr std::uint16_t monitorPeriodRounds = 21;
constexpr std::uint16_t keepAlivePeriodRounds = 11;

// These are the values of the status parameter and the STATUS node, not of syncState: monitoring,
// for instance, is status 2 but syncState 3.
char const* statusName(long status) {
  switch (status) {
    case 0:
      return "STATUS_NEW";
    case 1:
      return "STATUS_SYNC";
    case 2:
      return "STATUS_ALIVE";
    case -1:
      return "STATUS_ERROR";
    default:
      return "unknown status";
  }
}

bool isKnownFamily(DeviceFamily family) {
  return family == DeviceFamily::KX4 || family == DeviceFamily::VTR || family == DeviceFamily::JV ||
         family == DeviceFamily::TQAWG;
}

constexpr char const* kNoGroup =
    "The multi-device synchronisation needs a group: set \"group\" to the number of a group (0 or more) first.";

}  // namespace

MultiDeviceSyncModule::MultiDeviceSyncModule(threading::ExceptionCarrier& carrier, ClientSession& session,
                                             std::string const& directory, std::string const& sessionName)
    : BasicCoreModule("multiDeviceSyncModule", carrier, session, directory, sessionName),
      strategyMaker(makeMultiDeviceSyncStrategy) {
  auto factory = paramFactory();
  factory.makeParam<ModuleParamInt>(groupParam, "group", groupRange, -1L, this, &MultiDeviceSyncModule::onChangeGroup,
                                    mdsWritable);
  factory.makeParam<ModuleParamString>(devicesParam, "devices", {}, std::string(), &devicesString, this,
                                       &MultiDeviceSyncModule::onChangeDevices, mdsWritable);
  factory.makeParam<ModuleParamInt>(startParam, "start", flagRange, 0L, &startFlag, mdsWritable);
  factory.makeParam<ModuleParamInt>(statusParam, "status", fullRange, 0L, paramReadOnly);
  factory.makeParam<ModuleParamString>(messageParam, "message", {}, std::string(), paramReadOnly);
  factory.makeParam<ModuleParamInt>(recoverParam, "recover", flagRange, 0L, mdsWritable);
  factory.makeParam<ModuleParamInt>(phaseSyncParam, "phasesync", flagRange, 0L, &phaseSync, mdsWritable);
}

MultiDeviceSyncModule::~MultiDeviceSyncModule() {
  // The thread works on the members below; it ends before they go.
  try {
    stop();
  } catch (...) {
    // An exception that left the destructor would terminate the program, so a failed stop is only
    // logged.
    logException(logging::Severity::debug, std::current_exception(), "MultiDeviceSyncModule dtor");
  }
}

void MultiDeviceSyncModule::onChangeGroup() {
  groupPather = Pather();
  groupPather.multipleArgs("group", groupParam->getInt());
}

// Refuses a missing group with an exception to the caller, whereas handleIdle() can only leave a
// message. The lock covers just the read and is released before the base class starts its work.
void MultiDeviceSyncModule::doExecute() {
  flushSetQueue();
  bool noGroup = false;
  {
    std::lock_guard lock(paramMutex);
    noGroup = groupParam->getInt() < 0;
  }
  if (noGroup) BOOST_THROW_EXCEPTION(QXAPIException(kNoGroup));
  BasicCoreModule::doExecute();
}

void MultiDeviceSyncModule::onChangeDevices() { updateLists(); }

// Rebuilds the lists from the comma-separated text. Adjacent commas count as one, but a leading or
// trailing comma still gives an empty entry, which stays in params.deviceIds and gets no pather,
// so indices of the two may differ. deviceFamilies is left alone until the next checkDevices().
void MultiDeviceSyncModule::updateLists() {
  devicePathers.clear();
  measurementResults.clear();
  params.deviceIds.clear();
  boost::algorithm::split(params.deviceIds, devicesString, boost::algorithm::is_any_of(","),
                          boost::algorithm::token_compress_on);
  for (auto const& id : params.deviceIds) {
    if (id.empty()) continue;
    devicePathers.emplace_back("device", id);
    measurementResults.emplace_back();
  }
}

// order[i] is the old index of the device that moves to position i: {2, 0, 1} turns A, B, C into
// C, A, B. The new lists are built aside, so a refused order changes nothing.
void MultiDeviceSyncModule::reorderDevices(std::vector<std::size_t> const& order) {
  if (order.size() != devicePathers.size()) throw std::invalid_argument("device order of the wrong length");
  std::vector<bool> seen(order.size(), false);
  std::vector<Pather> pathers;
  std::vector<DeviceFamily> familiesInOrder;
  for (auto const index : order) {
    // With the length already equal, no index out of range and none repeated, the order must be a
    // full permutation.
    if (index >= order.size() || seen[index]) throw std::invalid_argument("device order names a device twice");
    seen[index] = true;
    pathers.push_back(devicePathers[index]);
    if (index < deviceFamilies.size()) familiesInOrder.push_back(deviceFamilies[index]);
  }
  devicePathers = std::move(pathers);
  // The families move with the pathers, because checkDevices() fills both by the same index.
  if (familiesInOrder.size() == deviceFamilies.size()) deviceFamilies = std::move(familiesInOrder);
}

NodePath MultiDeviceSyncModule::groupPath(char const* pathTemplate) const {
  return NodePath(groupPather.str(pathTemplate));
}

// An index without a device throws std::out_of_range.
NodePath MultiDeviceSyncModule::devicePath(std::size_t index, std::string const& pathTemplate) const {
  return NodePath(devicePathers.at(index).str(pathTemplate));
}

// The flag falls only after the write has succeeded; if the write throws, abandonRound() still
// sees the group as held and tries again.
void MultiDeviceSyncModule::releaseGroup() {
  session().setInt(groupPath(lockedTemplate), 0);
  holdsGroup = false;
}

void MultiDeviceSyncModule::run() {
  handleExternalRequests();
  if (finished) {
    sleepFor(std::chrono::milliseconds(10));
    return;
  }
  try {
    round();
  } catch (...) {
    // Must run before the rethrow, which hands the failure on and ends this pass.
    abandonRound();
    throw;
  }
  sleepFor(std::chrono::milliseconds(100));
}

void MultiDeviceSyncModule::abandonRound() noexcept {
  // The thread ends with the exception: what it holds is given back as far
  // as the server still answers, so that the group is not left locked for
  // every later session, and the next start begins from the idle state.
  auto const bestEffort = [](char const* step, auto&& work) {
    try {
      work();
    } catch (...) {
      logException(logging::Severity::warning, std::current_exception(), step);
    }
  };
  syncState = 0;
  bestEffort("multi-device sync: clearing start", [this] { startParam->set(0L); });
  bestEffort("multi-device sync: status", [this] { statusParam->set(-1L); });
  if (strategy) bestEffort("multi-device sync: disabling the devices", [this] { strategy->disable(); });
  // Without the lock the group may belong to another session, so its nodes are left untouched.
  if (holdsGroup) {
    bestEffort("multi-device sync: group status", [this] { session().setInt(groupPath(statusTemplate), -1); });
    bestEffort("multi-device sync: releasing the group", [this] { releaseGroup(); });
    // Cleared here as well, since releaseGroup() doesn't reach its own reset when its write
    // throws.
    holdsGroup = false;
  }
}

void MultiDeviceSyncModule::reportThreadFailure(std::string const& text) {
  statusParam->set(-1L);
  messageParam->set("Error: " + text);
}

// One step of the state machine. `s` keeps the state at entry, so the stop test further down isn't
// misled by a change made in this same round.
void MultiDeviceSyncModule::round() {
  deviceErrorSeen = false;
  std::int32_t const s = syncState;
  bool keepAlive = true;
  switch (s) {
    case 0:
      handleIdle();
      break;
    case 1:
      if (devicesChangedSinceCheck()) break;
      // The strategy returns the next state itself: 1 to be called again, 3 once monitoring can
      // begin, 2 on failure.
      syncState = strategy ? strategy->synchronize() : 2;
      break;
    case 2:
      updateStatus(-1);
      if (strategy) strategy->disable();
      // Without this the idle state would start the failed synchronisation again in the next
      // round.
      startParam->set(0L);
      syncState = 0;
      releaseGroup();
      break;
    case 3:
      if (devicesChangedSinceCheck()) break;
      ++monitorCounter;
      if (monitorCounter >= monitorPeriodRounds) {
        monitorCounter = 0;
        if (strategy && strategy->monitor()) {
          updateStatus(2);
        } else if (syncState == 3) {
          // The failure is recorded only if monitor() hasn't already moved the state elsewhere.
          syncState = 2;
        }
      }
      break;
    default:
      break;
  }
  // Overrides whatever state the switch chose, so a device error leads to the cleanup in the next
  // round.
  if (deviceErrorSeen) syncState = 2;
  // States 0 and 2 are excluded: idle has nothing to stop, and the cleanup clears start itself,
  // which must not pass for a user stop and overwrite the error status with 0.
  if (s != 0 && s != 2 && !startFlag) {
    // Stopped by the user.
    TOLVA_LOG(debug) << "";
    messageParam->set(std::string());
    updateStatus(0);
    if (strategy) strategy->disable();
    releaseGroup();
    syncState = 0;
    keepAlive = false;
  }
  if (keepAlive && syncState != 0 && syncState != 2) {
    ++keepAliveCounter;
    if (keepAliveCounter >= keepAlivePeriodRounds) {
      session().setInt(groupPath(keepAliveTemplate), 1);
      keepAliveCounter = 0;
    }
  }
  // A one-time request served in whatever state the round ends. It is cleared even without a
  // strategy, so it doesn't wait for a later one.
  if (phaseSync) {
    if (strategy) strategy->syncOscPhases();
    phaseSyncParam->set(0L);
  }
}

// Returns true, with the state set to 2 and a message given, when the current list can't be worked
// on. If two devices were checked and the list now holds three, the third has no family and the
// synchronisation ends.
bool MultiDeviceSyncModule::devicesChangedSinceCheck() {
  // The strategy works on the devices as they are now, but a device beyond
  // those checked has no family, and without any device there is no first
  // one to drive the others.
  if (devicePathers.empty() || devicePathers.size() > deviceFamilies.size()) {
    printFeedback("Error: The device list changed during synchronization.");
  } else if (!namesADeviceTwice()) {
    return false;
  }
  syncState = 2;
  return true;
}

bool MultiDeviceSyncModule::namesADeviceTwice() {
  // A device cannot be synchronised with itself: its firmware goes through every step and reports success. Node
  // paths know no case, so neither do the names compared here.
  std::set<std::string> named;
  for (auto const& pather : devicePathers) {
    auto const device = pather.str("$device$");
    // insert() reports false in `second` for a name already present, so "DEV1,dev1" is caught at
    // its second entry.
    if (!named.insert(boost::algorithm::to_lower_copy(device)).second) {
      printFeedback("Error: The device " + device + " is named twice in \"devices\".");
      return true;
    }
  }
  return false;
}

// Called after a keep-alive write, to wait until LOCKED is set. False has two meanings: a pending
// stop leaves syncState as it was, while a timeout sets it to 2. Callers therefore just return.
bool MultiDeviceSyncModule::waitForGroupLock() {
  for (int poll = 0;; ++poll) {
    if (session().getInt(groupPath(lockedTemplate)) != 0) {
      holdsGroup = true;
      return true;
    }
    if (stopPending()) return false;
    // The limit is reached after 500 pauses of 10 ms, about 5 s plus the time of the reads.
    if (poll >= lockPolls) {
      printFeedback("Timeout while waiting for the group lock.");
      syncState = 2;
      return false;
    }
    sleepFor(std::chrono::milliseconds(10));
  }
}

// Cases are settled in order: no group, a group unknown to the server, a group locked elsewhere,
// recovery, and last a normal start.
void MultiDeviceSyncModule::handleIdle() {
  // Without a group there are no group nodes to look at: a start is refused, and the thread goes on.
  if (groupParam->getInt() < 0) {
    if (startFlag) {
      printFeedback(std::string("Error: ") + kNoGroup);
      startParam->set(0L);
    }
    return;
  }
  auto& client = session();
  std::int64_t locked = 0;
  try {
    locked = client.getInt(groupPath(lockedTemplate));
  } catch (ApiNotFoundException const&) {
    // A group number the server has no nodes for: refused like no group, and the thread goes on.
    std::string const text = "Error: The data server has no multi-device synchronisation group " +
                             std::to_string(groupParam->getInt()) + ": set \"group\" to one of its groups.";
    // This runs again every round, so the comparison keeps the same line from filling the log.
    if (messageParam->getString() != text) printFeedback(text);
    if (startFlag) startParam->set(0L);
    return;
  }
  // This module holds no lock while idle, so a set LOCKED belongs to another session, whose status
  // and device list are shown instead. A requested start isn't cleared and is tried again once the
  // group is free.
  if (locked != 0) {
    printFeedback("Devices are synchronized by another session.");
    statusParam->set(static_cast<long>(client.getInt(groupPath(statusTemplate))));
    devicesParam->set(client.getString(groupPath(devicesTemplate)));
    sleepFor(std::chrono::milliseconds(2000));
    return;
  }
  auto const groupStatus = client.getInt(groupPath(statusTemplate));
  // An unlocked group still marked as synchronising or alive has lost its owner. Status 2 can be
  // taken over straight into monitoring after a device check; status 1 was interrupted midway and
  // goes to the cleanup.
  if (recoverParam->getInt() != 0 && (groupStatus == 1 || groupStatus == 2)) {
    client.setInt(groupPath(keepAliveTemplate), 1);
    if (!waitForGroupLock()) return;
    TOLVA_LOG(debug) << "Regaining group control.";
    devicesParam->set(client.getString(groupPath(devicesTemplate)));
    if (groupStatus == 1) {
      printFeedback("Error during synchronization.");
      syncState = 2;
    } else if (checkDevices()) {
      // round() takes a cleared start in state 3 for a user stop, so start has to be set before
      // monitoring begins.
      startParam->set(1L);
      updateStatus(2);
      printFeedback("Multi-Device Sync done. Monitoring...");
      syncState = 3;
      // Any value past the monitor period makes the next round call monitor() at once instead of
      // after 21 rounds.
      monitorCounter = 1000;
    } else {
      syncState = 2;
    }
    return;
  }
  if (groupStatus == 0 && !startFlag && !messageParam->getString().empty()) messageParam->set(std::string());
  if (!startFlag) return;
  if (groupStatus == 1 || groupStatus == 2) updateStatus(0);
  if (!checkDevices()) {
    syncState = 2;
    return;
  }
  printFeedback("Starting Multi-Device Sync.");
  // groupStatus is the value read before the reset above. A leftover 1 or 2 therefore ends this
  // round here, and the next one reads 0 and goes on, as start is still set.
  if (groupStatus != -1 && groupStatus != 0) return;
  client.setInt(groupPath(keepAliveTemplate), 1);
  if (!waitForGroupLock()) return;
  updateStatus(1);
  // The list is stored with the group so that a recovering session, or one that finds the group
  // locked, can read it.
  client.setString(groupPath(devicesTemplate), devicesString);
  syncState = 1;
  if (strategy) strategy->init();
}

// Writes nothing when both the parameter and the group node already hold the status. The exception
// is -1 while start is still set, which is written again.
void MultiDeviceSyncModule::updateStatus(long status) {
  if (statusParam->getInt() == status) {
    auto const groupStatus = session().getInt(groupPath(statusTemplate));
    if (groupStatus == status && (status != -1 || !startFlag)) return;
  }
  std::lock_guard lock(stateMutex);
  TOLVA_LOG(debug) << "New Status " << statusName(status);
  statusParam->set(status);
  session().setInt(groupPath(statusTemplate), status);
}

// Makes the strategy for the listed devices, which must be at least two, all different and of one
// family. The old strategy goes first, so after a failed check there is none and callers have to
// test for null.
bool MultiDeviceSyncModule::checkDevices() {
  strategy.reset();
  if (devicePathers.size() < 2) {
    printFeedback("Error: Too few devices detected!");
    return false;
  }
  if (namesADeviceTwice()) return false;
  deviceFamilies.clear();
  DeviceFamily reference = DeviceFamily::NONE;
  try {
    for (auto const& pather : devicePathers) {
      auto const deviceFamily = getDeviceType(session(), pather.str("$device$")).family();
      deviceFamilies.push_back(deviceFamily);
      if (reference == DeviceFamily::NONE) {
        reference = deviceFamily;
      } else if (deviceFamily != reference) {
        printFeedback("Error: Devices are of incompatible types!");
        return false;
      }
    }
  } catch (std::exception const&) {
    printFeedback("Error: Could not connect all devices.");
    return false;
  }
  family = reference;
  // Taken from the first device for the whole group. This read is outside the try block, so its
  // failure leaves as an exception and ends in abandonRound() rather than in a false result.
  timebase = session().getDouble(devicePath(0, "/$device$/system/properties/timebase"));
  if (!isKnownFamily(family)) {
    printFeedback("Error: Unkown device family " + toString(family));
    return false;
  }
  auto made = strategyMaker ? strategyMaker(*this, family) : nullptr;
  if (!made) {
    printFeedback("Error: No synchronization strategy for device family " + toString(family) + ".");
    return false;
  }
  strategy = std::move(made);
  return true;
}

void MultiDeviceSyncModule::printFeedback(std::string const& text) {
  TOLVA_LOG(debug) << text;
  messageParam->set(text);
}

// Extends the message shown so far, while the log gets only the new part.
void MultiDeviceSyncModule::printFeedbackAppend(std::string const& text) {
  TOLVA_LOG(debug) << text;
  messageParam->set(messageParam->getString() + text);
}

}  // namespace tolva

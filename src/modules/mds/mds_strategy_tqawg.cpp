/*
 * Synchronises TQAWG instruments as a state machine driven by one call per round: select the
 * external clock, find the cabling order, calibrate, measure and apply the trigger delays, then
 * arm and set the timestamps. Steps that start a firmware operation on the devices enter a shared
 * waiting state, from which handleWait() leads to the step named in the call or to the error
 * state. The order found by the cabling test holds for the later steps, in which device 0 has the
 * leading part. Several steps sleep on the module thread, which holds up the rounds meanwhile.
 */
#include "modules/mds/mds_strategy_tqawg.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "base/logging/log_record.h"
#include "modules/mds/mds_wait.h"
#include "session/client_session.h"

namespace tolva {

namespace {

using std::chrono::milliseconds;

// Rounds of the external clock wait before it times out (the 202nd call).
constexpr std::uint64_t tqawgExtLockRounds = 200;
// Polls of the reference clocks before they are given up.
constexpr int tqawgReferencePolls = 101;
constexpr std::uint64_t tqawgTimestampLead = 137438953472ull;
// Trigger delay added per remaining position in the chain.
constexpr std::int32_t tqawgPositionDelay = 3333;

constexpr char const* tqawgStartTemplate = "/$device$/raw/mds/start";
constexpr char const* tqawgTriggerTemplate = "/$device$/raw/mds/trigger";

// Adds in unsigned arithmetic, where overflow wraps, because signed overflow is undefined:
// 2147483647 + 1 gives -2147483648.
std::int32_t tqawgAdd32(std::int32_t a, std::int32_t b) {
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(a) + static_cast<std::uint32_t>(b));
}

}  // namespace

void MultiDeviceSyncStrategyTQAWG::setAll(std::string const& pathTemplate, std::int64_t value, bool synchronous) {
  for (std::size_t i = 0; i < module->deviceCount(); ++i) {
    if (synchronous) {
      module->session().syncSetInt(module->devicePath(i, pathTemplate), value);
    } else {
      module->session().setInt(module->devicePath(i, pathTemplate), value);
    }
  }
}

std::int32_t MultiDeviceSyncStrategyTQAWG::synchronize() {
  using Op = MultiDeviceSyncModule::Firmware_op_enum;
  switch (state) {
    case TQAWG_EXT_LOCK_START:
      module->printFeedback("Wait until all devices are locked to external clock...");
      handleExtLockStart();
      return 1;
    case TQAWG_EXT_LOCK_WAIT:
      handleExtLockWait();
      return 1;
    case TQAWG_CONNECTIVITY:
      handleConnectivity();
      return 1;
    case TQAWG_CALIBRATE:
      module->printFeedback("Trigger line delay calibration...");
      module->startOperation(Op::FW_OP_CALIBRATE_TRIGGER_DELAY);
      // The text is shown only if the wait times out. Otherwise handleWait() sets TQAWG_MEASURE,
      // so the measurement starts once every device has reported the calibration done.
      return initializeWait("Timeout during trigger cable delay calibration. Please check the trigger cables.",
                            TQAWG_MEASURE, 5000);
    case TQAWG_MEASURE:
      module->printFeedback("Measuring trigger line delay...");
      module->startOperation(Op::FW_OP_MEASURE_TRIGGER_DELAY);
      return initializeWait("Timeout during delay measurement.", TQAWG_APPLY_DELAY, 5000);
    case TQAWG_APPLY_DELAY:
      applyDelay();
      state = TQAWG_AFTER_DELAY;
      return 1;
    // Lets one round pass without a node write between the delays and the preparation.
    case TQAWG_AFTER_DELAY:
      state = TQAWG_PREPARE_TIMESTAMP;
      return 1;
    case TQAWG_PREPARE_TIMESTAMP:
      module->printFeedback("Preparing to synchronize timestamps...");
      module->prepareTimestampSync();
      return initializeWait("Timeout during prepare timestamp sync.", TQAWG_ARM, 5000);
    case TQAWG_ARM:
      module->printFeedback("Arming trigger...");
      module->armTimestampSync();
      return initializeWait("Timeout during arming of timestamp synchronization.", TQAWG_TIMESTAMP_SYNC, 5000);
    case TQAWG_TIMESTAMP_SYNC:
      module->printFeedback("Synchronizing timestamps...");
      handleTimestampSync();
      state = TQAWG_FINALIZE;
      return 1;
    case TQAWG_WAIT:
      handleWait();
      return 1;
    case TQAWG_FINALIZE:
      module->printFeedback("Starting monitoring...");
      module->handleFinalize();
      return initializeWait("Timeout during finalization.", TQAWG_DONE, 5000);
    case TQAWG_DONE:
      module->printFeedback("Synchronization done. Monitoring...");
      module->monitorRounds() = 1000;
      return 3;
    // No step leads out of this state, so further calls on this strategy keep returning the error.
    case TQAWG_ERROR:
      return 2;
    default:
      return 1;
  }
}

void MultiDeviceSyncStrategyTQAWG::handleExtLockStart() {
  for (int n = 0;; ++n) {
    bool busy = false;
    for (std::size_t i = 0; i < module->deviceCount(); ++i) {
      auto const path = module->devicePath(i, "/$device$/system/clocks/referenceclock/status");
      if (module->session().getInt(path) != 0) {
        TOLVA_LOG(debug) << "Waiting for reference clock to finish.";
        busy = true;
        break;
      }
    }
    module->sleepFor(milliseconds(100));
    // A stop ends the wait at once; the step runs again after a new start.
    if (module->stopPending()) return;
    // The limit is tested before success, so the 102nd pass (n = 101) gives up whatever the clocks
    // report; with 100 ms of sleep in each pass that is about ten seconds.
    if (n >= tqawgReferencePolls) {
      module->printFeedback("Timeout while waiting for extclock to be ready.");
      state = TQAWG_ERROR;
      return;
    }
    if (!busy) break;
  }
  setAll("/$device$/system/clocks/referenceclock/source", 1, true);
  module->waitRounds() = 0;
  state = TQAWG_EXT_LOCK_WAIT;
}

void MultiDeviceSyncStrategyTQAWG::handleExtLockWait() {
  bool timedOut = false;
  // There are three outcomes: locked goes on, timed out ends in the error state, and otherwise the
  // state stays and the next round asks again.
  if (mds::extClockLocked(*module, tqawgExtLockRounds, timedOut)) {
    setAll("/$device$/raw/system/mds/mode", 1, true);
    state = TQAWG_CONNECTIVITY;
  } else if (timedOut) {
    state = TQAWG_ERROR;
  }
}

void MultiDeviceSyncStrategyTQAWG::connectivityError(std::string const& detail) {
  module->printFeedback("Error: Check if devices are correctly connected! (" + detail + ")");
  state = TQAWG_ERROR;
}

// Finds the cabling order by letting one device drive its trigger and looking for the one that
// sees it, which drives next. With cables from 0 to 2, 2 to 1, 1 to 3 and 3 back to 0, the chain
// becomes 0, 2, 1, 3. Each pass adds a new device or ends the step, so at most n - 1 passes run; a
// single device skips them.
void MultiDeviceSyncStrategyTQAWG::handleConnectivity() {
  auto& client = module->session();
  std::size_t const n = module->deviceCount();
  std::vector<std::size_t> chain{0};
  std::size_t current = 0;
  while (chain.size() < n) {
    for (std::size_t i = 0; i < n; ++i) {
      client.setInt(module->devicePath(i, tqawgStartTemplate), MultiDeviceSyncModule::FW_OP_CONNECTIVITY_TEST);
      client.setInt(module->devicePath(i, tqawgTriggerTemplate), 0);
    }
    setAll(tqawgTriggerTemplate, 0, false);
    client.setInt(module->devicePath(current, tqawgTriggerTemplate), 1);
    module->sleepFor(milliseconds(500));
    // The chain is local and the state unchanged, so a later call repeats the test from device 0.
    if (module->stopPending()) return;
    // The value n stands for "no device seen yet", which tells a second hit from the first.
    std::size_t active = n;
    for (std::size_t i = 0; i < n; ++i) {
      if ((client.getInt(module->devicePath(i, tqawgTriggerTemplate)) & 1) == 0) continue;
      if (active != n) {
        connectivityError("activity found at more than 1 device");
        return;
      }
      active = i;
    }
    if (active == n) {
      connectivityError("no activity found");
      return;
    }
    // A device reached twice would leave another one out of the chain.
    if (std::find(chain.begin(), chain.end(), active) != chain.end()) {
      connectivityError("device " + module->deviceId(active) + " found twice");
      return;
    }
    chain.push_back(active);
    current = active;
  }
  // The closing check: the last device of the list drives, only the first may see it.
  setAll(tqawgTriggerTemplate, 0, false);
  setAll(tqawgTriggerTemplate, 0, false);
  client.syncSetInt(module->devicePath(n - 1, tqawgTriggerTemplate), 1);
  module->sleepFor(milliseconds(500));
  bool const firstActive = (client.getInt(module->devicePath(0, tqawgTriggerTemplate)) & 1) != 0;
  for (std::size_t i = 1; i < n; ++i) {
    if ((client.getInt(module->devicePath(i, tqawgTriggerTemplate)) & 1) == 0) continue;
    connectivityError(firstActive ? "activity found at more than 1 device" : "loop not closed");
    return;
  }
  // The chain holds indices of the current order, so the index nodes are written before
  // reorderDevices() renumbers the devices. For the chain 0, 2, 1, 3, device 2 gets index 1.
  for (std::size_t j = 0; j < chain.size(); ++j) {
    client.setInt(module->devicePath(chain[j], "/$device$/raw/mds/index"), static_cast<std::int64_t>(j));
  }
  module->reorderDevices(chain);
  state = TQAWG_CALIBRATE;
  module->sleepFor(milliseconds(100));
}

// Gives each device after the first the total delay less the delays up to and including its own,
// plus 3333 for each remaining position. With measured delays 10, 20 and 30 the total is 60:
// device 0 gets 0, device 1 gets 60 - 20 + 2 * 3333 = 6706, and device 2 gets 60 - 50 + 3333 =
// 3343. The measurements list needs an entry for each device, or at() throws.
void MultiDeviceSyncStrategyTQAWG::applyDelay() {
  auto& results = module->measurements();
  std::size_t const n = module->deviceCount();
  std::int32_t total = 0;
  for (std::size_t i = 0; i < n; ++i) {
    auto const d = static_cast<std::int32_t>(module->session().getInt(module->devicePath(i, "/$device$/raw/mds/measure")));
    results.at(i).delay = d;
    auto const text = "Got delay of " + std::to_string(d) + " for device " + std::to_string(i);
    module->printFeedback(text);
    TOLVA_LOG(status) << text;
    total = tqawgAdd32(total, d);
  }
  std::int32_t acc = 0;
  for (std::size_t k = 0; k < n; ++k) {
    std::int32_t value = 0;
    if (k > 0) {
      acc = tqawgAdd32(acc, results.at(k).delay);
      value = tqawgAdd32(tqawgAdd32(total, -acc), static_cast<std::int32_t>(n - k) * tqawgPositionDelay);
    }
    module->session().syncSetInt(module->devicePath(k, "/$device$/raw/mds/trigdelay"), value);
    TOLVA_LOG(status) << "Set delay of " << value << " for device " << k;
  }
}

void MultiDeviceSyncStrategyTQAWG::handleTimestampSync() {
  // The new timestamp lies ahead of the largest one found, and each device is given it before the
  // first device starts the operation.
  std::uint64_t const value = mds::largestTimestamp(*module) + tqawgTimestampLead;
  for (std::size_t i = 0; i < module->deviceCount(); ++i) {
    auto const path = module->devicePath(i, "/$device$/RAW/SYSTEM/MDS/TIMESTAMP");
    module->session().syncSetInt(path, static_cast<std::int64_t>(value));
    TOLVA_LOG(debug) << path << " = " << value;
  }
  module->sleepFor(milliseconds(500));
  module->session().syncSetInt(module->devicePath(0, tqawgStartTemplate), MultiDeviceSyncModule::FW_OP_TIMESTAMP_SYNC_FIRST);
  module->sleepFor(milliseconds(500));
}

// Watches the selected clock source only and does not compare timestamps. The first device that
// has left source 1 ends the check and is named in the message.
bool MultiDeviceSyncStrategyTQAWG::monitor() {
  for (std::size_t i = 0; i < module->deviceCount(); ++i) {
    auto const path = module->devicePath(i, "/$device$/system/clocks/referenceclock/source");
    if (module->session().getInt(path) != 1) {
      module->printFeedback("Lost external clock with " + module->deviceId(i) + ".");
      return false;
    }
  }
  return true;
}

void MultiDeviceSyncStrategyTQAWG::disable() {
  setAll("/$device$/raw/system/mds/mode", 0, true);
  module->startOperation(MultiDeviceSyncModule::FW_OP_STOP);
}

void MultiDeviceSyncStrategyTQAWG::syncOscPhases() {
  module->printFeedback("");
  std::size_t const n = module->deviceCount();
  for (std::size_t i = 0; i < n; ++i) {
    // Linking starts only from the operation that handleFinalize() left on the devices. The check
    // covers each device before the first write, so a refusal leaves the nodes untouched.
    if (module->session().getInt(module->devicePath(i, tqawgStartTemplate)) != MultiDeviceSyncModule::FW_OP_FINALIZE) {
      module->printFeedback("Not all devices were ready for oscillator linking, stopped\n");
      return;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    module->session().syncSetInt(module->devicePath(i, tqawgStartTemplate),
                                 i == 0 ? MultiDeviceSyncModule::FW_OP_OSC_LINK_FIRST
                                        : MultiDeviceSyncModule::FW_OP_OSC_LINK_OTHER);
  }
  module->sleepFor(milliseconds(500));
  module->session().syncSetInt(module->devicePath(0, tqawgStartTemplate), MultiDeviceSyncModule::FW_OP_OSC_SYNC_PULSE_FIRST);
  module->sleepFor(milliseconds(500));
  bool allPulsed = true;
  for (std::size_t i = 0; i < n; ++i) {
    // The bit of value 2 marks the pulse: a reading of 3 counts as received, 1 does not. The first
    // device has to show it too.
    if ((module->session().getInt(module->devicePath(i, tqawgTriggerTemplate)) & 2) == 0) allPulsed = false;
  }
  if (allPulsed) {
    module->printFeedback("Osc phase sync done.\n");
  } else {
    module->printFeedback("Not all devices received sync. pulse, review cabling and retry!\n");
    setAll(tqawgStartTemplate, MultiDeviceSyncModule::FW_OP_OSC_SYNC_ABANDONED, true);
  }
  // Written after success and failure alike, because the check at the start of this method looks
  // for this value in the next call.
  setAll(tqawgStartTemplate, MultiDeviceSyncModule::FW_OP_FINALIZE, true);
  module->printFeedbackAppend("Monitoring...");
}

}  // namespace tolva

/*
 * Brings JV instruments to a common timestamp in steps spread over the module's rounds: a step
 * that still waits for a device returns and is tried again in the next round. Each handler moves
 * `state` on when its condition is met, while the largest timestamp and the round counter live in
 * the module and are reset here before use. The subscription made for the pulse has to be undone,
 * either when the pulse comes or in disable(). Once synchronised, monitor() checks the devices.
 */
#include "modules/mds/mds_strategy_jv.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <exception>

#include <boost/algorithm/string/classification.hpp>
#include <boost/algorithm/string/split.hpp>

#include "nodes/core_node_tree.h"
#include "session/client_session.h"

namespace tolva {

namespace {

// Number of calls for which handleWaitCompleteJV() returns false; the 52nd reports completion, a
// little over five seconds at 100 ms a round.
constexpr std::uint64_t jvCompletionRounds = 51;

// The whole text has to be a number: "4" passes, while "4a", "+4" and an empty string fail.
bool jvParseNumber(std::string const& text, int& value) {
  auto const* end = text.data() + text.size();
  auto const [last, error] = std::from_chars(text.data(), end, value);
  return error == std::errc() && last == end && !text.empty();
}

}  // namespace

std::int32_t MultiDeviceSyncStrategyJV::synchronize() {
  switch (state) {
    case 0:
      handleTimestampSyncJV();
      return 1;
    case 1:
      handleTimestampSyncWaitValid();
      return 1;
    case 2:
      handleTimestampSyncWaitTs();
      return 1;
    case 3:
      if (handleWaitCompleteJV()) {
        checkHardwareRevisions();
        return 3;
      }
      return 1;
    default:
      return 1;
  }
}

void MultiDeviceSyncStrategyJV::handleTimestampSyncJV() {
  auto& client = module->session();
  std::size_t const n = module->deviceCount();
  // The enable node is off while source, clock and drive change, and goes on again once they are
  // set. The first device's extclk is left as it is.
  for (std::size_t i = 0; i < n; ++i) {
    client.setInt(module->devicePath(i, "/$device$/raw/mds/enable"), 0);
    client.setInt(module->devicePath(i, "/$device$/raw/mds/source"), 1);
  }
  for (std::size_t i = 1; i < n; ++i) client.setInt(module->devicePath(i, "/$device$/system/extclk"), 1);
  client.setInt(module->devicePath(0, "/$device$/raw/mds/drive"), 1);
  for (std::size_t i = 0; i < n; ++i) {
    client.setInt(module->devicePath(i, "/$device$/raw/mds/enable"), 1);
    client.setInt(module->devicePath(i, "/$device$/raw/mds/epsilonlow"), 15);
    client.setInt(module->devicePath(i, "/$device$/raw/mds/epsilonhigh"), 15);
  }
  module->printFeedback("Waiting for sync pulse on all devices.");
  state = 1;
}

void MultiDeviceSyncStrategyJV::handleTimestampSyncWaitValid() {
  auto& client = module->session();
  std::size_t const n = module->deviceCount();
  // Every device is read in every round.
  bool allValid = true;
  for (std::size_t i = 0; i < n; ++i) {
    if (client.getInt(module->devicePath(i, "/$device$/raw/mds/syncvalid")) != 1) allValid = false;
  }
  if (!allValid) return;
  auto& maxTimestamp = module->largestTimestamp();
  maxTimestamp = 0;
  for (std::size_t i = 0; i < n; ++i) {
    maxTimestamp = std::max(maxTimestamp, client.getInt(module->devicePath(i, "/$device$/raw/mds/timestamp")));
  }
  // Subscribed only after the signal is valid on every device; the first event that arrives is
  // then taken as the pulse.
  client.subscribe(module->devicePath(0, "/$device$/raw/mds/timestamp"));
  module->printFeedback("Waiting for pulse to start sync.");
  state = 2;
}

void MultiDeviceSyncStrategyJV::handleTimestampSyncWaitTs() {
  auto& client = module->session();
  CoreNodeTree tree;
  pollAndAppend(client, Seconds(0.02), std::chrono::milliseconds(20), tree, DEFAULT);
  if (tree.empty()) return;
  // disable() unsubscribes only in state 2, which this step leaves, so the subscription has to end
  // here.
  client.unsubscribe(module->devicePath(0, "/$device$/raw/mds/timestamp"));
  // Two seconds of ticks after the largest timestamp read before the pulse.
  auto const newTimestamp =
      static_cast<std::int64_t>(std::trunc(2.0 / module->timebaseSeconds())) + module->largestTimestamp();
  std::size_t const n = module->deviceCount();
  // With a timebase of 0.5 s and a largest timestamp of 10, the new value is 4 + 10 = 14. Every
  // device is given it before the first dspreset is written.
  for (std::size_t i = 0; i < n; ++i) client.setInt(module->devicePath(i, "/$device$/raw/mds/timestamp"), newTimestamp);
  for (std::size_t i = 0; i < n; ++i) client.setInt(module->devicePath(i, "/$device$/raw/mds/dspreset"), 1);
  module->printFeedback("Waiting for synchronization to complete.");
  module->waitRounds() = 0;
  state = 3;
}

bool MultiDeviceSyncStrategyJV::handleWaitCompleteJV() {
  auto& rounds = module->waitRounds();
  if (rounds < jvCompletionRounds) {
    ++rounds;
    return false;
  }
  module->printFeedback("Sync Done. Monitoring...");
  module->monitorRounds() = 100;
  return true;
}

// Adjacent dots count as one and parts after the second are ignored, so "1..4" and "1.4.2" both
// give 1 and 4; ".4" has an empty first part and gives -1 and -1.
std::pair<int, int> MultiDeviceSyncStrategyJV::parseRevision(std::string const& revision) {
  std::vector<std::string> parts;
  boost::algorithm::split(parts, revision, boost::algorithm::is_any_of("."), boost::algorithm::token_compress_on);
  int major = -1;
  int minor = -1;
  if (parts.size() < 2 || !jvParseNumber(parts[0], major) || !jvParseNumber(parts[1], minor)) return {-1, -1};
  return {major, minor};
}

void MultiDeviceSyncStrategyJV::checkHardwareRevisions() {
  std::size_t const n = module->deviceCount();
  std::vector<std::string> revisions;
  revisions.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    revisions.push_back(module->session().getString(module->devicePath(i, "/$device$/system/boardrevisions/0")));
  }
  std::size_t old = 0;
  for (auto const& revision : revisions) {
    auto const [major, minor] = parseRevision(revision);
    // 0.9 and 1.3 are old, 1.4 and 2.0 are not. An unreadable revision, parsed as -1 and -1,
    // counts as old.
    if (major <= 1 && (major != 1 || minor < 4)) ++old;
  }
  bool const allSame = std::all_of(revisions.begin(), revisions.end(),
                                   [&revisions](std::string const& r) { return r == revisions.front(); });
  // Only a mixed set is worth a warning: "1.3" with "1.4" reports 1 out of 2, while two devices
  // with "1.3" report nothing. The text is appended so that the completion message stays.
  if (old > 0 && !allSame) {
    module->printFeedbackAppend("\nWarning: found " + std::to_string(old) + " out of " + std::to_string(n) +
                                " devices with hardware revision < 1.4. Degraded precision is expected.");
  }
}

// A read that throws counts as lost synchronisation. Each failing check leaves its own message
// before false is returned.
bool MultiDeviceSyncStrategyJV::monitor() {
  if (!module->checkTsMismatch(0.5)) return false;
  try {
    for (std::size_t i = 0; i < module->deviceCount(); ++i) {
      if (module->session().getInt(module->devicePath(i, "/$device$/raw/mds/armed")) != 1) {
        module->printFeedback("Device " + module->deviceId(i) + " not able to synchronize.");
        return false;
      }
    }
  } catch (std::exception const&) {
    module->printFeedback("Unable to get armed state from all devices.");
    return false;
  }
  return true;
}

void MultiDeviceSyncStrategyJV::disable() {
  auto& client = module->session();
  // Stopped while waiting for the pulse: a pulse that came after the stop
  // must not start the next synchronisation.
  if (state == 2 && module->deviceCount() > 0) {
    client.unsubscribe(module->devicePath(0, "/$device$/raw/mds/timestamp"));
    state = 0;
  }
  // Clears enable, source and drive on each device; extclk and the epsilon values stay as the
  // synchronisation set them.
  for (std::size_t i = 0; i < module->deviceCount(); ++i) {
    client.setInt(module->devicePath(i, "/$device$/raw/mds/enable"), 0);
    client.setInt(module->devicePath(i, "/$device$/raw/mds/source"), 0);
    client.setInt(module->devicePath(i, "/$device$/raw/mds/drive"), 0);
  }
}

void MultiDeviceSyncStrategyJV::syncOscPhases() {
  auto& client = module->session();
  for (std::size_t i = 0; i < module->deviceCount(); ++i) {
    // All 32 oscillator bits, as a non-negative value.
    client.setInt(module->devicePath(i, "/$device$/raw/mds/oscresetmask"), std::int64_t{0xFFFFFFFF});
    // The mask is written first because it selects the oscillators that this reset acts on.
    client.setInt(module->devicePath(i, "/$device$/raw/mds/oscreset"), 1);
  }
  module->sleepFor(std::chrono::milliseconds(1000));
}

}  // namespace tolva

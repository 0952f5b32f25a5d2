#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "sim/node_store.h"

namespace tolva::sim {

// A deterministic model of the synchronisation firmware of a set of
// instruments, over their plain synchronisation nodes (addMdsDeviceNodes).
// Set up by a test after the server was made; every setting may change while
// clients work.
//
// - An operation written to "raw/mds/start" clears "raw/mds/ready"; after
//   `readsUntilReady` further client reads of "ready" that still show it
//   clear, the next read shows bit 2 (done). Operation 0 only clears.
// - Faults: an operation that never completes on a device, an operation that
//   makes a device report error bit 8, a device that never locks to the
//   external clock (its "system/extclk" falls back to 0 after every write), a
//   reference clock that reads busy for a number of reads, a drift added to a
//   device's timestamp at the timestamp synchronisation.
// - Trigger cables: writing 1 to a device's "raw/mds/trigger" shows bit 0 in
//   the trigger of every device its cable reaches, never in its own (a device
//   reads what it receives). Writing 0 clears what the device received.
//   Operation 15 on a device sends the oscillator sync pulse: bit 1 on every
//   device, cleared on a device that misses it.
// - Timestamp synchronisation (operation 7 on a device): every modelled
//   device's "status/time" becomes that device's "raw/mds/timestamp" (or, when
//   that is 0, its "raw/system/mds/timestamp") plus the device's drift.
// - KX4 family: a write of 1 to a device's "system/syncreset" sets
//   "status/time" of that device and of every modelled device with
//   "system/syncenable" 1 to the device's "system/synctime" in ticks of its
//   timebase, plus each one's drift.
// - JV family: "raw/mds/syncvalid" reads 1 while "raw/mds/enable" is 1, unless
//   the device has no sync signal; every subscription of "raw/mds/timestamp"
//   is followed by one event of the node (the pulse); a write of 1 to
//   "raw/mds/dspreset" sets the device's "status/time" to its "raw/mds/timestamp"
//   plus its drift, and "raw/mds/armed" to 1 unless the device never arms.
class MdsFirmware {
 public:
  MdsFirmware(NodeStore& store, std::vector<std::string> serials);
  MdsFirmware(MdsFirmware const&) = delete;
  MdsFirmware& operator=(MdsFirmware const&) = delete;

  void setReadsUntilReady(int reads);
  void setNeverCompletes(std::string const& serial, std::int64_t operation);
  void setErrorOn(std::string const& serial, std::int64_t operation);
  void setNeverLocks(std::string const& serial);
  void setReferenceBusyReads(std::string const& serial, int reads);
  void setDrift(std::string const& serial, std::int64_t ticks);
  void setMissesSyncPulse(std::string const& serial);
  // JV: whether the device receives the sync signal ("syncvalid"); it does by default.
  void setSyncSignal(std::string const& serial, bool present);
  void setNeverArms(std::string const& serial);
  // JV: whether a subscription of the device's timestamp is followed by the pulse; it is by default.
  void setSendsPulse(std::string const& serial, bool sends);
  // JV: subscriptions of the device's "raw/mds/timestamp" so far.
  int timestampSubscriptions(std::string const& serial) const;
  // One cable from `from` to each of `to`, replacing `from`'s cables.
  void setCable(std::string const& from, std::vector<std::string> const& to);
  // A ring: each device's cable goes to the next in `order`, the last one's to the first.
  void setCableRing(std::vector<std::string> const& order);

  // Client reads of "raw/mds/ready" since the last operation written to the device.
  int readyReadsSinceStart(std::string const& serial) const;
  // The operations written to the device's "raw/mds/start", in order.
  std::vector<std::int64_t> operations(std::string const& serial) const;
  // The devices that were given `operation`, in the order of the writes.
  std::vector<std::string> devicesGiven(std::int64_t operation) const;

 private:
  struct Device {
    std::string root;  // "/dev1234"
    int readsLeft = -1;  // reads of "ready" until bit 2; -1: none pending
    int readyReads = 0;
    std::set<std::int64_t> neverCompletes;
    std::set<std::int64_t> errorOn;
    bool neverLocks = false;
    int busyReads = 0;
    std::int64_t drift = 0;
    bool missesPulse = false;
    bool noSyncSignal = false;
    bool neverArms = false;
    bool sendsPulse = true;
    int timestampSubscriptions = 0;
    std::int64_t received = 0;  // trigger bits received
    std::vector<std::string> cables;
    std::vector<std::int64_t> operations;
  };

  void onStart(NodeStore& store, std::string const& serial, std::int64_t operation);
  void onReadyRead(NodeStore& store, std::string const& serial);
  void onTrigger(NodeStore& store, std::string const& serial, std::int64_t value);
  void syncTimestamps(NodeStore& store, std::string const& serial);
  void syncResetKx4(NodeStore& store, std::string const& serial);
  void dspResetJv(NodeStore& store, std::string const& serial);
  Device& device(std::string const& serial);
  Device const& device(std::string const& serial) const;

  mutable std::mutex mutex_;
  std::map<std::string, Device> devices_;
  std::vector<std::string> order_;
  std::vector<std::pair<std::string, std::int64_t>> journal_;  // every operation written, in order
  int readsUntilReady_ = 2;
};

}  // namespace tolva::sim

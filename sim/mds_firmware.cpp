/*
 * Imitates how a group of devices synchronises, by hooking reads, writes and subscriptions of
 * their nodes in the store. A write to a start node records the operation and sets up its outcome,
 * and later reads of the ready node count down to completion. Triggers travel along the configured
 * cables, and the timestamp operations set the time nodes of one or several devices. The setters
 * plant delays and faults that the hooks consult when they run. One mutex guards this state, since
 * hooks and setters share it.
 */
#include "sim/mds_firmware.h"

#include <cctype>
#include <cmath>
#include <stdexcept>
#include <variant>

namespace tolva::sim {

namespace {

// Reals are cut toward zero, so 2.9 counts as 2. Kinds that are not numbers count as 0.
std::int64_t firmwareIntOf(NodeValue const& value) {
  if (auto const* integer = std::get_if<std::int64_t>(&value)) return *integer;
  if (auto const* real = std::get_if<double>(&value)) return static_cast<std::int64_t>(*real);
  return 0;
}

// A missing node reads as 0, so callers cannot tell it from a stored zero.
std::int64_t firmwareIntAt(NodeStore& store, std::string const& path) {
  auto node = store.find(path);
  return node ? firmwareIntOf(node->value) : 0;
}

double firmwareRealAt(NodeStore& store, std::string const& path) {
  auto node = store.find(path);
  if (!node) return 0.0;
  if (auto const* real = std::get_if<double>(&node->value)) return *real;
  if (auto const* integer = std::get_if<std::int64_t>(&node->value)) return static_cast<double>(*integer);
  return 0.0;
}

std::string firmwareLower(std::string text) {
  // The cast to unsigned char is needed because tolower is undefined for negative char values.
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// The hooks capture this, so the object must stay at its address for as long as the store can call
// them. Serials are stored in lower case, the form device() looks up.
MdsFirmware::MdsFirmware(NodeStore& store, std::vector<std::string> serials) {
  for (auto const& given : serials) {
    auto const serial = firmwareLower(given);
    // The start node is what proves that the store has the device; the error repeats the serial as
    // the caller spelled it.
    if (!store.contains("/" + serial + "/raw/mds/start")) throw std::invalid_argument("sim: no device " + given);
    Device entry;
    entry.root = "/" + serial;
    devices_.emplace(serial, std::move(entry));
    order_.push_back(serial);
    auto const root = "/" + serial;
    store.onWrite(root + "/raw/mds/start", [this, serial](NodeStore& s, NodeSnapshot const& written) {
      onStart(s, serial, firmwareIntOf(written.value));
    });
    store.onRead(root + "/raw/mds/ready", [this, serial](NodeStore& s, std::string const&) { onReadyRead(s, serial); });
    store.onWrite(root + "/raw/mds/trigger", [this, serial](NodeStore& s, NodeSnapshot const& written) {
      onTrigger(s, serial, firmwareIntOf(written.value));
    });
    store.onWrite(root + "/system/extclk", [this, serial, root](NodeStore& s, NodeSnapshot const&) {
      std::lock_guard lock(mutex_);
      // A device that never locks has its external clock selection put back to 0 after each write.
      if (device(serial).neverLocks) s.set(root + "/system/extclk", std::int64_t{0});
    });
    store.onRead(root + "/system/clocks/referenceclock/status", [this, serial, root](NodeStore& s, std::string const&) {
      std::lock_guard lock(mutex_);
      auto& d = device(serial);
      // Reports 1 while busy reads remain and then 0: with two busy reads, successive reads set 1,
      // 1, 0.
      s.set(root + "/system/clocks/referenceclock/status", std::int64_t{d.busyReads > 0 ? 1 : 0});
      if (d.busyReads > 0) --d.busyReads;
    });
    store.onWrite(root + "/system/syncreset", [this, serial](NodeStore& s, NodeSnapshot const& written) {
      if (firmwareIntOf(written.value) == 1) syncResetKx4(s, serial);
    });
    store.onRead(root + "/raw/mds/syncvalid", [this, serial, root](NodeStore& s, std::string const&) {
      std::lock_guard lock(mutex_);
      // Worked out anew on each read, so a change to the enable node or to setSyncSignal shows at
      // the next one.
      bool const valid = !device(serial).noSyncSignal && firmwareIntAt(s, root + "/raw/mds/enable") == 1;
      s.set(root + "/raw/mds/syncvalid", std::int64_t{valid ? 1 : 0});
    });
    store.onSubscribe(root + "/raw/mds/timestamp", [this, serial, root](NodeStore& s, std::string const&) {
      {
        std::lock_guard lock(mutex_);
        auto& d = device(serial);
        // Subscriptions are counted before the pulse check, so silent devices count too.
        ++d.timestampSubscriptions;
        if (!d.sendsPulse) return;
      }
      // Writes the node's present value back, so a pulse does not alter the timestamp. The lock
      // has already been released by the block above.
      s.set(root + "/raw/mds/timestamp", firmwareIntAt(s, root + "/raw/mds/timestamp"));
    });
    store.onWrite(root + "/raw/mds/dspreset", [this, serial](NodeStore& s, NodeSnapshot const& written) {
      if (firmwareIntOf(written.value) == 1) dspResetJv(s, serial);
    });
  }
}

// Accepts a serial in any case and throws for one not given to the constructor. It takes no lock
// itself: callers hold mutex_ already, and must keep it while they use the reference.
MdsFirmware::Device& MdsFirmware::device(std::string const& serial) {
  auto it = devices_.find(firmwareLower(serial));
  if (it == devices_.end()) throw std::invalid_argument("sim: no modelled device " + serial);
  return it->second;
}

MdsFirmware::Device const& MdsFirmware::device(std::string const& serial) const {
  auto it = devices_.find(firmwareLower(serial));
  if (it == devices_.end()) throw std::invalid_argument("sim: no modelled device " + serial);
  return it->second;
}

// Copied into a device when an operation starts, so one already running keeps its old count.
void MdsFirmware::setReadsUntilReady(int reads) {
  std::lock_guard lock(mutex_);
  readsUntilReady_ = reads;
}

void MdsFirmware::setNeverCompletes(std::string const& serial, std::int64_t operation) {
  std::lock_guard lock(mutex_);
  device(serial).neverCompletes.insert(operation);
}

// An error takes precedence over setNeverCompletes for the same operation, because onStart tests
// it first.
void MdsFirmware::setErrorOn(std::string const& serial, std::int64_t operation) {
  std::lock_guard lock(mutex_);
  device(serial).errorOn.insert(operation);
}

void MdsFirmware::setNeverLocks(std::string const& serial) {
  std::lock_guard lock(mutex_);
  device(serial).neverLocks = true;
}

void MdsFirmware::setReferenceBusyReads(std::string const& serial, int reads) {
  std::lock_guard lock(mutex_);
  device(serial).busyReads = reads;
}

// Added to each time the model writes for this device, whichever operation caused it.
void MdsFirmware::setDrift(std::string const& serial, std::int64_t ticks) {
  std::lock_guard lock(mutex_);
  device(serial).drift = ticks;
}

void MdsFirmware::setMissesSyncPulse(std::string const& serial) {
  std::lock_guard lock(mutex_);
  device(serial).missesPulse = true;
}

void MdsFirmware::setSyncSignal(std::string const& serial, bool present) {
  std::lock_guard lock(mutex_);
  device(serial).noSyncSignal = !present;
}

void MdsFirmware::setNeverArms(std::string const& serial) {
  std::lock_guard lock(mutex_);
  device(serial).neverArms = true;
}

void MdsFirmware::setSendsPulse(std::string const& serial, bool sends) {
  std::lock_guard lock(mutex_);
  device(serial).sendsPulse = sends;
}

int MdsFirmware::timestampSubscriptions(std::string const& serial) const {
  std::lock_guard lock(mutex_);
  return device(serial).timestampSubscriptions;
}

// Replaces the whole list of targets, so an empty one unplugs the device. Cables have a direction:
// the way back needs its own call.
void MdsFirmware::setCable(std::string const& from, std::vector<std::string> const& to) {
  std::lock_guard lock(mutex_);
  auto& d = device(from);
  d.cables.clear();
  for (auto const& target : to) {
    device(target);  // throws for an unknown device
    d.cables.push_back(firmwareLower(target));
  }
}

// The modulo closes the ring: a, b, c gives a to b, b to c and c to a. No lock is held here
// because setCable takes it for each device.
void MdsFirmware::setCableRing(std::vector<std::string> const& order) {
  for (std::size_t i = 0; i < order.size(); ++i) setCable(order[i], {order[(i + 1) % order.size()]});
}

int MdsFirmware::readyReadsSinceStart(std::string const& serial) const {
  std::lock_guard lock(mutex_);
  return device(serial).readyReads;
}

std::vector<std::int64_t> MdsFirmware::operations(std::string const& serial) const {
  std::lock_guard lock(mutex_);
  return device(serial).operations;
}

// Serials come in the order of the starts across all devices, and one that started the operation
// twice appears twice.
std::vector<std::string> MdsFirmware::devicesGiven(std::int64_t operation) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> result;
  for (auto const& [serial, op] : journal_) {
    if (op == operation) result.push_back(serial);
  }
  return result;
}

// Each start cancels what the last one left pending: the read count returns to 0 and readsLeft to
// -1, which means no completion is due. Operation 0 is recorded as well, but leaves ready at 0.
void MdsFirmware::onStart(NodeStore& store, std::string const& serial, std::int64_t operation) {
  std::lock_guard lock(mutex_);
  auto& d = device(serial);
  d.operations.push_back(operation);
  journal_.emplace_back(serial, operation);
  d.readyReads = 0;
  d.readsLeft = -1;
  std::int64_t ready = 0;
  if (operation != 0) {
    // An error shows at once as 8. An operation that never completes keeps ready at 0, because
    // readsLeft stays at -1.
    if (d.errorOn.count(operation) != 0) {
      ready = 8;
    } else if (d.neverCompletes.count(operation) == 0) {
      d.readsLeft = readsUntilReady_;
    }
  }
  store.set(d.root + "/raw/mds/ready", ready);
  // Operation 15 reaches every modelled device, not just the one started. It sets bit 2 beside the
  // trigger bit, so a device that had received 1 now reads 3; one that misses the pulse has that
  // bit cleared and reads 1.
  if (operation == 15) {
    for (auto& [name, other] : devices_) {
      other.received = other.missesPulse ? (other.received & ~std::int64_t{2}) : (other.received | 2);
      store.set(other.root + "/raw/mds/trigger", other.received);
    }
  }
  if (operation == 7) syncTimestamps(store, serial);
}

// Completion is driven by reads, not by time. With readsUntilReady_ at 2, the first two reads
// count down and the third sets bit 4; with 0 the first read does.
void MdsFirmware::onReadyRead(NodeStore& store, std::string const& serial) {
  std::lock_guard lock(mutex_);
  auto& d = device(serial);
  ++d.readyReads;
  if (d.readsLeft < 0) return;
  if (d.readsLeft == 0) {
    // The bit is added to what the node holds, and -1 then stops later reads from completing the
    // operation again.
    store.set(d.root + "/raw/mds/ready", firmwareIntAt(store, d.root + "/raw/mds/ready") | 4);
    d.readsLeft = -1;
  } else {
    --d.readsLeft;
  }
}

// Driving low clears all that this device has received, including the pulse bit from operation 15.
// Driving high raises bit 1 on the cabled targets, where it stays until each target is itself
// driven low.
void MdsFirmware::onTrigger(NodeStore& store, std::string const& serial, std::int64_t value) {
  std::lock_guard lock(mutex_);
  auto& d = device(serial);
  if ((value & 1) == 0) d.received = 0;
  // A device reads what it receives, not what it drives.
  store.set(d.root + "/raw/mds/trigger", d.received);
  if ((value & 1) == 0) return;
  for (auto const& target : d.cables) {
    // A cable back to the device itself, as in a ring of one, carries no trigger.
    if (target == serial) continue;
    auto& other = device(target);
    other.received |= 1;
    store.set(other.root + "/raw/mds/trigger", other.received);
  }
}

// Gives all modelled devices the source's timestamp plus their own drift: 1000 with a drift of 3
// becomes 1003. Called from onStart with mutex_ held, so it does not lock.
void MdsFirmware::syncTimestamps(NodeStore& store, std::string const& serial) {
  auto const& source = device(serial);
  auto value = firmwareIntAt(store, source.root + "/raw/mds/timestamp");
  // The second path is tried when the first is absent or 0, which look the same here.
  if (value == 0) value = firmwareIntAt(store, source.root + "/raw/system/mds/timestamp");
  for (auto const& [name, d] : devices_) store.set(d.root + "/status/time", value + d.drift);
}

}  // namespace tolva::sim

namespace tolva::sim {

void MdsFirmware::syncResetKx4(NodeStore& store, std::string const& serial) {
  std::lock_guard lock(mutex_);
  auto const& source = device(serial);
  double const timebase = firmwareRealAt(store, source.root + "/system/properties/timebase");
  // Written as a negation so that NaN is refused along with zero and negative values, before the
  // division.
  if (!(timebase > 0.0)) return;
  // Rounded to the nearest tick because the quotient can fall just short of a whole number: 0.3 /
  // 0.1 comes out slightly under 3 and would be cut to 2.
  auto const ticks = std::llround(firmwareRealAt(store, source.root + "/system/synctime") / timebase);
  for (auto const& [name, d] : devices_) {
    // The device that was written to is set regardless of its own syncenable; the others join only
    // if theirs is 1.
    if (name != serial && firmwareIntAt(store, d.root + "/system/syncenable") != 1) continue;
    store.set(d.root + "/status/time", static_cast<std::int64_t>(ticks) + d.drift);
  }
}

// Affects this device alone: its time becomes its own timestamp plus drift, and it reports armed
// unless setNeverArms was called.
void MdsFirmware::dspResetJv(NodeStore& store, std::string const& serial) {
  std::lock_guard lock(mutex_);
  auto const& d = device(serial);
  store.set(d.root + "/status/time", firmwareIntAt(store, d.root + "/raw/mds/timestamp") + d.drift);
  store.set(d.root + "/raw/mds/armed", std::int64_t{d.neverArms ? 0 : 1});
}

}  // namespace tolva::sim

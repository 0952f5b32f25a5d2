/*
 * Keeps two records of lost devices: lost_, which makes requests fail until found() removes the
 * device, and untold_, which tell() turns into one failure and empties. lose() feeds both and
 * wakes the promises handed out by whenUntold(). After serverLost() it feeds only lost_ and wakes
 * nobody.
 */
#include "broker/lost_devices.h"

#include <algorithm>
#include <utility>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"

namespace tolva {

namespace {

std::string joined(std::vector<std::string> const& serials) {
  std::string text;
  for (std::size_t i = 0; i < serials.size(); ++i) {
    // Three serials give "DEV1, DEV2 and DEV3", two give "DEV1 and DEV2".
    if (i > 0) text += i + 1 == serials.size() ? " and " : ", ";
    text += serials[i];
  }
  return text;
}

}  // namespace

void LostDevices::lose(std::vector<std::string> const& tokens) {
  bool anyDevice = false;
  for (auto const& token : tokens) {
    std::string serial;
    try {
      serial = DeviceSerial(token).toString();
    } catch (Exception const&) {
      continue;
    }
    TOLVA_LOG(warning) << "Lost connection to the kernel of " << serial << ": its subscribed values stop.";
    // Stored as given, while found() and isLost() look up the lower-case serial, so tokens have to
    // arrive in that form. The insertion precedes the serverLost_ check so that requests still
    // fail after the server is gone.
    lost_.insert(token);
    if (serverLost_) continue;
    if (std::find(untold_.begin(), untold_.end(), serial) == untold_.end()) untold_.push_back(std::move(serial));
    anyDevice = true;
  }
  if (!anyDevice) return;
  // The list is emptied before anyone is woken, so each waiter is fulfilled once and a later
  // whenUntold() starts with a fresh list.
  auto waiters = std::move(waiters_);
  waiters_.clear();
  for (auto& waiter : waiters) waiter->fulfill();
}

void LostDevices::serverLost() {
  serverLost_ = true;
  untold_.clear();
}

void LostDevices::found(DeviceSerial const& serial) { lost_.erase(serial.toStringLowerCase()); }

bool LostDevices::isLost(DeviceSerial const& serial) const { return lost_.contains(serial.toStringLowerCase()); }

QXIOConnectionResetException LostDevices::requestFailure(DeviceSerial const& serial) const {
  return QXIOConnectionResetException("Lost connection to the kernel of " + serial.toString() +
                                      ". Connect the device again to use it.");
}

utils::ts::ExceptionOr<void> LostDevices::tell() {
  if (untold_.empty()) return utils::ts::ok();
  bool const one = untold_.size() == 1;
  auto const text = "Lost connection to the kernel of " + joined(untold_) + ". The values " +
                    (one ? "this device streamed" : "these devices streamed") +
                    " stopped there; the other devices go on. Connect " + (one ? "it" : "them") +
                    " again to use " + (one ? "it." : "them.");
  // Cleared only after the text is built, since joined() reads the list. lost_ stays as it is, so
  // requests keep failing.
  untold_.clear();
  return utils::ts::wrapException(QXIOConnectionResetException(text));
}

kj::Promise<void> LostDevices::whenUntold() {
  if (!untold_.empty()) return kj::READY_NOW;
  // Waits given up by their holders are pruned here, so polling keeps no
  // growing list.
  std::erase_if(waiters_, [](auto& waiter) { return !waiter->isWaiting(); });
  auto paf = kj::newPromiseAndFulfiller<void>();
  waiters_.push_back(std::move(paf.fulfiller));
  return std::move(paf.promise);
}

}  // namespace tolva

/*
 * Keeps one timestamp per device in a small list and picks the stamp for a path: process time for
 * server paths, the device's entry for device paths, 1 otherwise. Lookups create missing entries,
 * so even a read can lengthen the list.
 */
#include "session/timestamp_manager.h"

#include <algorithm>
#include <chrono>

#include <boost/algorithm/string/predicate.hpp>

#include "base/errors/exception.h"
#include "base/utils/path_signal_pair.h"

namespace tolva {

void TimestampManager::storeCurrentTimestamp(std::string const& path, TickType timestamp) {
  auto const device = extractDeviceFromPath(path);
  if (!device.empty()) {
    currentTimestampIterForDevice(device).second = timestamp;
  }
}

TimestampManager::Entry& TimestampManager::currentTimestampIterForDevice(std::string const& device) {
  if (device.empty()) {
    BOOST_THROW_EXCEPTION(QXInternalException("A timestamp entry needs a device name."));
  }
  auto const found = std::find_if(entries_.begin(), entries_.end(), [&](Entry const& e) { return e.first == device; });
  if (found != entries_.end()) {
    return *found;
  }
  // Growing the vector can move its entries, so a reference returned earlier must not be used
  // after another device is added.
  return entries_.emplace_back(device, 1);
}

TickType TimestampManager::currentTimestampForPath(std::string const& path) {
  if (isServerPath(path)) {
    return fakeCurrentServerTimestamp();
  }
  auto const device = extractDeviceFromPath(path);
  return device.empty() ? 1 : currentTimestampIterForDevice(device).second;
}

TickType TimestampManager::currentTimestampForDevice(std::string const& device) {
  return device.empty() ? 1 : currentTimestampIterForDevice(device).second;
}

TickType fakeCurrentServerTimestamp() {
  // Set by the first call, which therefore returns about 0.
  static auto const start = std::chrono::steady_clock::now();
  auto const elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start);
  // Integer division drops the rest: 2,500,999 ns give 2500.
  return static_cast<TickType>(elapsed.count() / 1000);
}

// The closing slash counts: "/QX/config" is a server path, "/qx" alone is not.
bool isServerPath(std::string const& path) { return boost::algorithm::istarts_with(path, "/qx/"); }

}  // namespace tolva

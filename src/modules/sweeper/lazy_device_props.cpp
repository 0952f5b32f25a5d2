/*
 * Answers time base and type lookups from two maps keyed by device serial, turning to the session
 * only for a serial without an entry.
 */
#include "modules/sweeper/lazy_device_props.h"

#include "base/utils/path_utils.h"
#include "device/device_type_lookup.h"
#include "session/client_session.h"

namespace tolva {

double LazyDeviceProps::timebase(DeviceSerial const& serial) const {
  if (auto const found = timebases.find(serial); found != timebases.end()) return found->second;
  double const value =
      session->getDouble(NodePath(makeAbsolutePath(serial.toStringLowerCase(), "system/properties/timebase")));
  timebases.emplace(serial, value);
  return value;
}

DeviceType const& LazyDeviceProps::type(DeviceSerial const& serial) const {
  if (auto const found = types.find(serial); found != types.end()) return found->second;
  auto type = getDeviceType(*session, serial.toStringLowerCase());
  // References to unordered_map elements survive later insertions, so a type handed out earlier
  // stays valid while further devices are looked up.
  return types.emplace(serial, std::move(type)).first->second;
}

void LazyDeviceProps::clearCache() const {
  timebases.clear();
  types.clear();
}

}  // namespace tolva

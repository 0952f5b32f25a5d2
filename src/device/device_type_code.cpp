/*
 * Translates model codes to names and back from a single name table. The table position is the
 * code value, and the reverse map is filled from the same table on first use.
 */
#include "device/device_type_code.h"

#include <array>
#include <ostream>
#include <unordered_map>

#include "base/utils/never_destroyed.h"

namespace tolva {

namespace {

// Order and length must follow the enum values: index 11 holds "JVIA" because JVIA is 11. A name
// inserted in the middle would shift the names after it.
constexpr std::array<const char*, 31> kCodeNames{
    "",       "KX4",    "KX4LI",  "KX4IS",  "VTR",    "VTRLI",  "VTRAWG",  "VTRQA",   "VTRIA", "JV",    "JVLI",
    "JVIA",   "TQAWG",  "TQAWG4", "TQAWG8", "RHV",    "RHVQA2", "RHVQA4",  "RHVSG4",  "RHVSG8", "RHVQC", "RHVLI",
    "BQTR",   "RHVACC", "RHVPPC2", "RHVPPC4", "WRN",  "WRNLI",  "SIMDV",   "OSTREL",  "unknown",
};

// Both ends are included, hence the + 1: 1 to 29 reserves 29 places.
boost::container::flat_set<DeviceTypeCode> makeDevicesSet(std::uint32_t first, std::uint32_t last) {
  boost::container::flat_set<DeviceTypeCode> set;
  set.reserve(last - first + 1);
  for (auto i = first; i <= last; ++i) {
    set.insert(static_cast<DeviceTypeCode>(i));
  }
  return set;
}

}  // namespace

std::string toString(DeviceTypeCode code) {
  const auto index = static_cast<std::uint32_t>(code);
  return index < kCodeNames.size() ? kCodeNames[index] : "unknown";
}

std::ostream& operator<<(std::ostream& out, DeviceTypeCode code) { return out << toString(code); }

DeviceTypeCode toDeviceTypeCode(const std::string& name) {
  if (name.empty()) {
    return DeviceTypeCode::NONE;
  }
  static std::unordered_map<std::string, DeviceTypeCode> const& byName =
      neverDestroyed<std::unordered_map<std::string, DeviceTypeCode>>([] {
        std::unordered_map<std::string, DeviceTypeCode> map;
        // "none" is an extra spelling that toString does not produce. The loop starts at 1 because
        // index 0 is the empty name, handled before the map is consulted.
        map.emplace("none", DeviceTypeCode::NONE);
        for (std::uint32_t i = 1; i < kCodeNames.size(); ++i) {
          map.emplace(kCodeNames[i], static_cast<DeviceTypeCode>(i));
        }
        return map;
      }());
  auto it = byName.find(name);
  return it == byName.end() ? DeviceTypeCode::UNKNOWN : it->second;
}

const boost::container::flat_set<DeviceTypeCode>& allDevices() {
  // The bounds leave out NONE (0) and UNKNOWN (30); a model added to the enum needs the upper
  // bound moved too.
  static auto const& devices = neverDestroyedValue(makeDevicesSet(1, 29));
  return devices;
}

}  // namespace tolva

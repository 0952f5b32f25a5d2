#include "device/device_option_set.h"

namespace tolva {

DeviceOptionSet::DeviceOptionSet(DeviceFamily family) : family_(family) {}

DeviceOptionSet::DeviceOptionSet(const std::initializer_list<DeviceOption>& options, DeviceFamily family)
    : family_(family) {
  for (auto option : options) {
    insert(option);
  }
}

void DeviceOptionSet::insert(DeviceOption option) {
  if (options_.insert(option).second) {
    byName_.emplace(toString(option, family_), option);
  }
}

std::string toString(const DeviceOptionSet& set, DeviceFamily family, const std::string& separator) {
  std::string result;
  bool first = true;
  for (auto option : set) {
    if (!first) {
      result += separator;
    }
    first = false;
    result += toString(option, family);
  }
  return result;
}

}  // namespace tolva

#include "device/device_interface.h"

#include <strings.h>

#include <locale>
#include <map>
#include <ostream>

#include <boost/algorithm/string/trim.hpp>

#include "base/utils/never_destroyed.h"

namespace tolva {

namespace {

constexpr DeviceInterface unknownInterface = DeviceInterface::fromRawValue(0xFFFFFFFFu);

const std::map<std::string, DeviceInterface, CaseInsensitiveLess>& interfacesByName() {
  static std::map<std::string, DeviceInterface, CaseInsensitiveLess> const& table =
      neverDestroyed<std::map<std::string, DeviceInterface, CaseInsensitiveLess>>(
          std::map<std::string, DeviceInterface, CaseInsensitiveLess>{
              {"none", DeviceInterface::none},
              {"USB", DeviceInterface::usb},
              {"1GbE", DeviceInterface::ip},
              {"PCIe", DeviceInterface::pcie},
              {"EoUSB", DeviceInterface::ethUsb},
          });
  return table;
}

const std::map<std::string, std::set<DeviceInterface>, CaseInsensitiveLess>& interfaceSetsByName() {
  static std::map<std::string, std::set<DeviceInterface>, CaseInsensitiveLess> const& table =
      neverDestroyed<std::map<std::string, std::set<DeviceInterface>, CaseInsensitiveLess>>(
          std::map<std::string, std::set<DeviceInterface>, CaseInsensitiveLess>{
              {"none", {DeviceInterface::none}},
              {"USB", {DeviceInterface::usb, DeviceInterface::ethUsb}},
              {"NativeUSB", {DeviceInterface::usb}},
              {"EoUSB", {DeviceInterface::ethUsb}},
              {"1GbE", {DeviceInterface::ip}},
              {"PCIe", {DeviceInterface::pcie}},
          });
  return table;
}

int rank(DeviceInterface interface) {
  if (interface == DeviceInterface::pcie) return 0;
  if (interface == DeviceInterface::ethUsb) return 1;
  if (interface == DeviceInterface::usb) return 2;
  if (interface == DeviceInterface::ip) return 3;
  return 4;
}

}  // namespace

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

DeviceInterface DeviceInterface::fromString(const std::string& text) {
  if (text.empty()) {
    return none;
  }
  const auto& table = interfacesByName();
  auto it = table.find(boost::algorithm::trim_copy(text, std::locale()));
  return it == table.end() ? unknownInterface : it->second;
}

std::string DeviceInterface::toInternalString() const {
  switch (raw_) {
    case 0: return "none";
    case 1: return "USB";
    case 2: return "1GbE";
    case 8: return "PCIe";
    case 16: return "EoUSB";
    default: return "unknown";
  }
}

std::string DeviceInterface::toUserFacingString() const {
  switch (raw_) {
    case 0: return "";
    case 1:
    case 16: return "USB";
    case 2: return "1GbE";
    case 8: return "PCIe";
    default: return "unknown";
  }
}

bool DeviceInterface::isKnown() const { return raw_ == 1 || raw_ == 2 || raw_ == 8 || raw_ == 16; }

std::set<DeviceInterface> knownDeviceInterfaces() {
  return {DeviceInterface::usb, DeviceInterface::ip, DeviceInterface::pcie, DeviceInterface::ethUsb};
}

bool isValidCombination(const std::set<DeviceInterface>& interfaces) {
  for (auto interface : interfaces) {
    if (!interface.isKnown()) return false;
  }
  return true;
}

bool comparePriority(DeviceInterface a, DeviceInterface b) { return rank(a) < rank(b); }

std::set<DeviceInterface> toDeviceInterfaces(std::uint32_t mask) {
  std::set<DeviceInterface> result;
  for (unsigned bit = 0; bit < 32; ++bit) {
    if ((mask >> bit) & 1u) {
      result.insert(DeviceInterface::fromRawValue(1u << bit));
    }
  }
  return result;
}

std::set<DeviceInterface> fromUnparsedDeviceInterface(const UnparsedDeviceInterface& text) {
  if (text->empty()) {
    return {};
  }
  const auto& table = interfaceSetsByName();
  auto it = table.find(boost::algorithm::trim_copy(*text, std::locale()));
  if (it == table.end()) {
    return {unknownInterface};
  }
  return it->second;
}

std::ostream& operator<<(std::ostream& out, DeviceInterface interface) { return out << interface.toUserFacingString(); }

std::ostream& operator<<(std::ostream& out, const std::set<DeviceInterface>& interfaces) {
  bool first = true;
  for (auto interface : interfaces) {
    if (!first) out << ',';
    first = false;
    out << interface;
  }
  return out;
}

}  // namespace tolva

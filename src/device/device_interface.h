#pragma once

#include <cstdint>
#include <iosfwd>
#include <set>
#include <string>

#include "base/utils/typed_value.h"

namespace tolva {

// One physical link between an instrument and its data server. The raw values
// are bit flags; values without a name may still be carried (failed parses
// give 0xFFFFFFFF). Ordered by raw value.
class DeviceInterface {
 public:
  static const DeviceInterface none;
  static const DeviceInterface usb;
  static const DeviceInterface ip;
  static const DeviceInterface pcie;
  static const DeviceInterface ethUsb;

  constexpr DeviceInterface() = default;

  static constexpr DeviceInterface fromRawValue(std::uint32_t raw) { return DeviceInterface(raw); }
  // Case-insensitive, surrounding white space ignored; "" gives none, an
  // unknown name the raw value 0xFFFFFFFF. Never throws.
  static DeviceInterface fromString(const std::string& text);

  constexpr std::uint32_t rawValue() const { return raw_; }
  // The text that discovery records carry ("EoUSB").
  std::string toInternalString() const;
  // The text users read ("USB" for both USB kinds, "" for none).
  std::string toUserFacingString() const;
  bool isKnown() const;

  friend constexpr auto operator<=>(DeviceInterface a, DeviceInterface b) = default;

 private:
  constexpr explicit DeviceInterface(std::uint32_t raw) : raw_(raw) {}
  std::uint32_t raw_ = 0;
};

inline constexpr DeviceInterface DeviceInterface::none = DeviceInterface::fromRawValue(0);
inline constexpr DeviceInterface DeviceInterface::usb = DeviceInterface::fromRawValue(1);
inline constexpr DeviceInterface DeviceInterface::ip = DeviceInterface::fromRawValue(2);
inline constexpr DeviceInterface DeviceInterface::pcie = DeviceInterface::fromRawValue(8);
inline constexpr DeviceInterface DeviceInterface::ethUsb = DeviceInterface::fromRawValue(16);

struct UnparsedDeviceInterfaceTag {};
// The interface argument of connecting a device, exactly as the caller gave it.
using UnparsedDeviceInterface = utils::TypedValue<std::string, UnparsedDeviceInterfaceTag>;

// Orders texts ignoring ASCII letter case.
struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

std::set<DeviceInterface> knownDeviceInterfaces();
// True when every member is known; the empty set is valid.
bool isValidCombination(const std::set<DeviceInterface>& interfaces);
// True when `a` is preferred over `b`: PCIe, Ethernet over USB, USB, 1GbE, the rest.
bool comparePriority(DeviceInterface a, DeviceInterface b);
// One interface per bit set in the mask, named or not.
std::set<DeviceInterface> toDeviceInterfaces(std::uint32_t mask);
// "USB" names both USB kinds here; "" gives the empty set, an unknown name
// {0xFFFFFFFF}. Never throws.
std::set<DeviceInterface> fromUnparsedDeviceInterface(const UnparsedDeviceInterface& text);

std::ostream& operator<<(std::ostream& out, DeviceInterface interface);
// User-facing texts joined by "," without spaces.
std::ostream& operator<<(std::ostream& out, const std::set<DeviceInterface>& interfaces);

}  // namespace tolva

#pragma once

#include <unordered_map>

#include "device/device_serial.h"
#include "device/device_type.h"

namespace tolva {

class ClientSession;

// The time base (s per timestamp tick) and the type of each device, read from the data server the first time a
// device is asked for and answered from memory afterwards. A failed read caches nothing. One thread only.
class LazyDeviceProps {
 public:
  explicit LazyDeviceProps(ClientSession& session) : session(&session) {}

  double timebase(DeviceSerial const& serial) const;
  // Valid until clearCache or destruction.
  DeviceType const& type(DeviceSerial const& serial) const;
  void clearCache() const;

 private:
  ClientSession* session;
  mutable std::unordered_map<DeviceSerial, double> timebases;
  mutable std::unordered_map<DeviceSerial, DeviceType> types;
};

}  // namespace tolva

#pragma once

#include <cstdint>

#include "device/device_serial.h"

namespace tolva {

// The time stamp of one device at a synchronisation, as its server reports it.
// Polled values of the device older than this precede the synchronisation.
struct SyncTimestamp {
  DeviceSerial device;
  std::uint64_t timestamp;
};

}  // namespace tolva

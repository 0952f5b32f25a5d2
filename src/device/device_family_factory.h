#pragma once

#include <memory>

#include "device/device_family.h"
#include "device/device_type.h"

namespace tolva::detail {

// Turns a features code into the model of one family with its options.
class DeviceFamilyFactory {
 public:
  virtual ~DeviceFamilyFactory() = default;

  std::unique_ptr<DeviceTypeImpl> makeDeviceType() const { return makeDefault(); }
  std::unique_ptr<DeviceTypeImpl> makeDeviceType(unsigned long featuresCode) const {
    return doMakeDeviceType(featuresCode);
  }

 protected:
  virtual std::unique_ptr<DeviceTypeImpl> makeDefault() const = 0;
  virtual std::unique_ptr<DeviceTypeImpl> doMakeDeviceType(unsigned long featuresCode) const = 0;
};

// The factory of a single family; masks and UNKNOWN get the factory of
// unknown devices.
std::unique_ptr<DeviceFamilyFactory> makeDeviceFamilyFactory(DeviceFamily family);

}  // namespace tolva::detail

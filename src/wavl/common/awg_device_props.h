#pragma once

#include <cstdint>
#include <string>

#include "device/device_type.h"
#include "device/device_type_code.h"
#include "wavl/common/awg_device_type.h"

namespace tolva {

// Node path templates of a sequencer's upload nodes, with the placeholders
// "$device$" (the serial) and "$index$" (the sequencer index).
struct AwgPathPatterns {
  std::string elfData;
  std::string elfProgress;
  std::string enable;
};

extern AwgPathPatterns const& awgPathPatternsDefault;
extern AwgPathPatterns const& awgPathPatternsCeldraQa;
extern AwgPathPatterns const& awgPathPatternsCeldraSg;

// What uploading a program to an instrument needs to know.
struct AwgDeviceProps {
  AwgDeviceType type = AwgDeviceTypeNone;
  AwgPathPatterns pathPatterns;
  std::uint64_t maxElfSize = 0;  // bytes
  std::uint32_t waveformBaseAddress = 0;
  SampleFormat sampleFormat{};
  bool zeroOffsetCache = false;
  std::string revisionNodePath;  // with "$device$"
};

// The target of an instrument model and chosen sequencer; AwgDeviceTypeNone
// when none fits. The sequencer matters only for models that have two.
AwgDeviceType toAwgDeviceType(DeviceTypeCode code, AwgSequencerType sequencer);

// "Unsupported device or sequencer type (<model>, sequencer: <sequencer>)."
std::string makeUnsupportedAwgSequencerErrorMessage(DeviceTypeCode code, AwgSequencerType sequencer);

// One specialisation per target; only the memory option of the instrument
// changes anything (the largest image on the Brenik target).
template <AwgDeviceType T>
AwgDeviceProps getAwgDeviceProps(DeviceType const& device);

template <>
AwgDeviceProps getAwgDeviceProps<AwgDeviceTypeAlvek>(DeviceType const& device);
template <>
AwgDeviceProps getAwgDeviceProps<AwgDeviceTypeBrenik>(DeviceType const& device);
template <>
AwgDeviceProps getAwgDeviceProps<AwgDeviceTypeDorvel>(DeviceType const& device);
template <>
AwgDeviceProps getAwgDeviceProps<AwgDeviceTypeCeldraQa>(DeviceType const& device);
template <>
AwgDeviceProps getAwgDeviceProps<AwgDeviceTypeCeldraSg>(DeviceType const& device);
template <>
AwgDeviceProps getAwgDeviceProps<AwgDeviceTypeCeldraQcSg>(DeviceType const& device);

}  // namespace tolva

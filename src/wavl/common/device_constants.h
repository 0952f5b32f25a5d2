#pragma once

#include <cstdint>

#include "wavl/common/awg_device_type.h"

namespace tolva {

// Fixed properties of one compilation target: the contract between the
// compiler stages and the instrument. One record is obtained per compilation
// and every stage that keeps it holds a copy of its own.
struct DeviceConstants {
  AwgDeviceType type = AwgDeviceTypeNone;
  bool fifoPlayMode = false;
  std::uint32_t bitstreamVersion = 0;
  std::uint32_t waveformCacheSize = 0;  // bytes
  std::int32_t cachePageSize = 0;       // bytes
  std::uint32_t cacheLineSize = 0;      // bytes
  std::uint32_t waveformLineLimit = 0;  // cache lines one waveform may reserve
  std::uint32_t fifoWaveformLineLimit = 0;
  std::uint32_t longPlayLines = 0;
  std::uint32_t allocationGranule = 0;  // bytes
  std::uint64_t registerCount = 0;
  std::uint64_t userRegisterCount = 0;
  std::uint32_t spareWord2 = 0;
  std::uint32_t waitOverhead = 0;             // clock cycles
  std::uint32_t minPlayLength = 0;            // samples
  std::uint32_t playLengthGranule = 0;        // samples
  std::uint32_t minDigTriggerWaveLength = 0;  // samples
  std::uint32_t spareWord3 = 0;
  std::int32_t sampleBits = 0;
  std::int32_t counterCount = 0;
  std::uint64_t spareWord4 = 0;  // size of the instruction memory in words
  std::uint64_t waveIndexLimit = 0;
  std::uint32_t userRegAccessCode = 0;
  double sampleRate = 0.0;  // samples per second
  std::int32_t feedbackSourceShift = 0;
  std::int32_t oscPhaseResetDelay = 0;
  bool mappedWaveformMemory = false;
  std::int32_t oscillatorsPerChannel = 0;
  bool holdPlaysSkipCwvf = false;

  bool operator==(DeviceConstants const&) const = default;
};

// Throws QXAWGCompilerException "Instantiated compiler for unsupported device
// type" for anything but the six targets.
DeviceConstants getDeviceConstants(AwgDeviceType type);

}  // namespace tolva

#pragma once

#include <cstdint>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace tolva::detail {

class AwgDevice;

// What the last compilation came to: -1 idle, 0 success, 1 failed, 2 success
// with warnings.
enum CompilerStatus : std::int32_t {
  CompilerStatusIdle = -1,
  CompilerStatusSuccess = 0,
  CompilerStatusFailed = 1,
  CompilerStatusWarnings = 2,
};

// Where the last upload stands: -1 idle, 0 success, 1 failed, 2 in progress.
enum ElfStatus : std::int32_t {
  ElfStatusIdle = -1,
  ElfStatusSuccess = 0,
  ElfStatusFailed = 1,
  ElfStatusInProgress = 2,
};

// The AWG module's parameter values and the device-group view that the
// device object fills: which instruments take part and, per AWG core that one
// program goes to, the device object and the core's index on its instrument.
// `coreDevices` and `coreIndices` always grow together.
struct AwgParams {
  std::string device;
  std::uint64_t index = 0;
  std::string sourceFile;
  std::string sourceString;
  std::string waveforms;
  bool upload = true;
  std::string elfFile;
  bool elfUpload = false;
  std::int32_t mdsGroup = 0;
  bool compilerStart = false;
  std::ostringstream statusText;
  std::vector<std::string> devices;
  std::uint64_t awgCoreCount = 0;
  std::vector<std::shared_ptr<AwgDevice>> coreDevices;
  std::vector<std::uint64_t> coreIndices;
  std::uint64_t masterCore = 0;
  std::uint64_t enableIndex = 0;
};

}  // namespace tolva::detail

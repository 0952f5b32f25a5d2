#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "wavl/common/awg_device_type.h"

namespace tolva {

// Settings of one compilation. Whoever starts the compilation owns it; the
// compiler keeps a reference, so it must outlive the compiler.
struct AWGCompilerConfig {
  AwgDeviceType deviceType = AwgDeviceTypeNone;
  SampleFormat sampleFormat{};
  double sampleRate = std::numeric_limits<double>::quiet_NaN();  // NaN: not given
  std::uint32_t wavetableBaseAddress = 0;
  std::uint16_t channelCount = 2;
  std::uint16_t channelCountFourChannel = 4;
  bool fixedCacheOffset = false;
  bool fifoPlay = false;
  std::int32_t channelGrouping = 1;
  std::int32_t awgIndex = 0;
  std::int32_t groupDeviceIndex = 0;
  bool irRoundTrip = false;
  std::optional<std::string> asmListDumpPath;
  std::optional<std::string> wavetableDumpPath;
  std::vector<std::string> deviceOptions;
  std::uint64_t optimizationFlags = 0xff;
  std::uint64_t debugFlags = 0;
  std::int32_t maxLoopIterations = 0x20000;
  // How long the evaluation may spend unrolling compile-time loops, nested
  // ones and all passes together, before the loop is refused as one with too
  // many iterations: a few passes of a heavy body, or loops inside loops,
  // would otherwise run for minutes below the iteration limit.
  std::chrono::milliseconds maxUnrollTime{3000};
  bool annotateSourceLines = false;
  bool compressSource = false;
  std::int32_t parseCacheSize = 0;
  std::filesystem::path parseCacheDirectory;

  // Bits of debugFlags: what the compiler prints on standard output.
  static constexpr std::uint64_t debugInstructionList = 0x01;
  static constexpr std::uint64_t debugSyntaxTree = 0x02;
  static constexpr std::uint64_t debugPrefetchTree = 0x04;
  static constexpr std::uint64_t debugScopes = 0x08;
  static constexpr std::uint64_t debugMachineCode = 0x10;

  // Model name of a target as messages name it; empty for anything else.
  static std::string getAwgDeviceTypeString(AwgDeviceType type);
  // By code name, ignoring case; an unknown name throws QXAWGCompilerException
  // with catalogue message 216.
  static AwgDeviceType getAwgDeviceTypeFromString(std::string const& name);
  // "4x2", "2x4" or "1x8" on the one target with channel grouping, else "".
  std::string getChannelGroupingModeString() const;
};

}  // namespace tolva

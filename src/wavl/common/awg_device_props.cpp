#include "wavl/common/awg_device_props.h"

#include <utility>

#include "base/utils/never_destroyed.h"
#include "device/device_option.h"

namespace tolva {

AwgPathPatterns const& awgPathPatternsDefault = neverDestroyed<AwgPathPatterns>(AwgPathPatterns{
    "/$device$/awgs/$index$/elf/data", "/$device$/awgs/$index$/elf/progress", "/$device$/awgs/$index$/enable"});
AwgPathPatterns const& awgPathPatternsCeldraQa = neverDestroyed<AwgPathPatterns>(AwgPathPatterns{
    "/$device$/qachannels/$index$/generator/elf/data", "/$device$/qachannels/$index$/generator/elf/progress",
    "/$device$/qachannels/$index$/generator/enable"});
AwgPathPatterns const& awgPathPatternsCeldraSg = neverDestroyed<AwgPathPatterns>(
    AwgPathPatterns{"/$device$/sgchannels/$index$/awg/elf/data", "/$device$/sgchannels/$index$/awg/elf/progress",
                    "/$device$/sgchannels/$index$/awg/enable"});

namespace {

constexpr std::uint64_t smallImage = 0x10000000;
constexpr std::uint64_t largeImage = 0x80000000;

// What differs between targets besides the sizes and addresses.
struct AwgDevicePropsWithDefault {
  AwgPathPatterns const& patterns;
  bool zeroOffsetCache;
  std::string revisionNodePath;
};

AwgDeviceProps compose(AwgDeviceType type, AwgDevicePropsWithDefault defaults, std::uint64_t maxElfSize,
                       std::uint32_t baseAddress, std::int32_t sampleFormat) {
  AwgDeviceProps props;
  props.type = type;
  props.pathPatterns = defaults.patterns;
  props.maxElfSize = maxElfSize;
  props.waveformBaseAddress = baseAddress;
  props.sampleFormat = SampleFormat{sampleFormat};
  props.zeroOffsetCache = defaults.zeroOffsetCache;
  props.revisionNodePath = std::move(defaults.revisionNodePath);
  return props;
}

std::string const& fpgaRevision = neverDestroyed<std::string>("/$device$/system/fpgarevision");

}  // namespace

AwgDeviceType toAwgDeviceType(DeviceTypeCode code, AwgSequencerType sequencer) {
  switch (code) {
    case DeviceTypeCode::VTR:
    case DeviceTypeCode::VTRLI:
    case DeviceTypeCode::VTRAWG:
    case DeviceTypeCode::VTRIA:
      return AwgDeviceTypeAlvek;
    case DeviceTypeCode::VTRQA:
      return AwgDeviceTypeDorvel;
    case DeviceTypeCode::TQAWG4:
    case DeviceTypeCode::TQAWG8:
      return AwgDeviceTypeBrenik;
    case DeviceTypeCode::RHVQA2:
    case DeviceTypeCode::RHVQA4:
      return AwgDeviceTypeCeldraQa;
    case DeviceTypeCode::RHVSG4:
    case DeviceTypeCode::RHVSG8:
      return AwgDeviceTypeCeldraSg;
    case DeviceTypeCode::RHVQC:
      if (sequencer == AwgSequencerSg) return AwgDeviceTypeCeldraQcSg;
      if (sequencer == AwgSequencerQa) return AwgDeviceTypeCeldraQa;
      return AwgDeviceTypeNone;
    default:
      return AwgDeviceTypeNone;
  }
}

std::string makeUnsupportedAwgSequencerErrorMessage(DeviceTypeCode code, AwgSequencerType sequencer) {
  return "Unsupported device or sequencer type (" + toString(code) + ", sequencer: " + toString(sequencer) + ").";
}

template <>
AwgDeviceProps getAwgDeviceProps<AwgDeviceTypeAlvek>(DeviceType const&) {
  return compose(AwgDeviceTypeAlvek, {awgPathPatternsDefault, false, fpgaRevision}, smallImage, 0xd0000000, 0);
}

template <>
AwgDeviceProps getAwgDeviceProps<AwgDeviceTypeBrenik>(DeviceType const& device) {
  return compose(AwgDeviceTypeBrenik, {awgPathPatternsDefault, true, "/$device$/system/slaverevision"},
                 device.hasOption(DeviceOption::ME) ? largeImage : smallImage, 0x80000000, 1);
}

template <>
AwgDeviceProps getAwgDeviceProps<AwgDeviceTypeDorvel>(DeviceType const&) {
  return compose(AwgDeviceTypeDorvel, {awgPathPatternsDefault, false, fpgaRevision}, smallImage, 0xd0000000, 0);
}

template <>
AwgDeviceProps getAwgDeviceProps<AwgDeviceTypeCeldraQa>(DeviceType const&) {
  return compose(AwgDeviceTypeCeldraQa, {awgPathPatternsCeldraQa, false, fpgaRevision}, largeImage, 0, 2);
}

template <>
AwgDeviceProps getAwgDeviceProps<AwgDeviceTypeCeldraSg>(DeviceType const&) {
  return compose(AwgDeviceTypeCeldraSg, {awgPathPatternsCeldraSg, true, fpgaRevision}, largeImage, 0, 1);
}

template <>
AwgDeviceProps getAwgDeviceProps<AwgDeviceTypeCeldraQcSg>(DeviceType const&) {
  return compose(AwgDeviceTypeCeldraQcSg, {awgPathPatternsCeldraSg, true, fpgaRevision}, largeImage, 0, 1);
}

}  // namespace tolva

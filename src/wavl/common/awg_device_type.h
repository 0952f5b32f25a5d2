#pragma once

#include <cstdint>
#include <string>

namespace tolva {

// Target of a compilation: one bit per generation of sequencer core, so that
// a set of targets is a bit mask. 0: no target fits.
enum AwgDeviceType : std::int32_t {
  AwgDeviceTypeNone = 0,
  AwgDeviceTypeAlvek = 1,
  AwgDeviceTypeBrenik = 2,
  AwgDeviceTypeDorvel = 4,
  AwgDeviceTypeCeldraQa = 8,
  AwgDeviceTypeCeldraSg = 16,
  AwgDeviceTypeCeldraQcSg = 32,
};

// Which sequencer of an instrument that has two is meant.
enum AwgSequencerType : std::int32_t { AwgSequencerAuto = 0, AwgSequencerQa = 1, AwgSequencerSg = 2 };

// "auto", "QA", "SG"; "unknown" for any other value.
std::string toString(AwgSequencerType type);

// Sample word format of a target's waveform memory (0, 1 or 2).
enum SampleFormat : std::int32_t {};

}  // namespace tolva

#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "tolva/qx_types.h"

namespace tolva::sim {

// A scope segment as the kernel streams it: one vector of value type 71 and
// element type uint32 whose elements are the samples of the segment's first
// enabled channel as signed 32-bit integers, behind an extra header of
// layout 0.2 (64 bytes):
//
//   offset  0  uint64  timestamp of the first sample, device ticks
//   offset  8  uint32  sample interval, device ticks
//   offset 12  uint32  format flags (0: real samples)
//   offset 16  double  scaling: a sample's value is its integer · scaling
//   offset 24  double  centre frequency (0)
//   offset 32  uint64  trigger timestamp (the first sample's)
//   offset 40  uint32  input (the channel's input select)
//   offset 44  uint32  averages (1)
//   offset 48  uint32  segments in the vector (1)
//   offset 52  uint32  segments of the shot
//   offset 56  uint32  index of the segment in its shot
//   offset 60  uint32  missed triggers (0)
inline constexpr std::uint16_t scopeRecordValueType = 71;
inline constexpr QXVectorElementType_enum scopeRecordElementType = QX_VECTOR_ELEMENT_TYPE_UINT32;
inline constexpr std::size_t scopeRecordHeaderBytes = 64;
inline constexpr std::uint32_t scopeRecordVersionMajor = 0;
inline constexpr std::uint32_t scopeRecordVersionMinor = 2;

// The vector's extra header information: the header's length in 32-bit words
// and its version.
std::uint32_t scopeRecordExtraHeaderInfo();

// Writes the record of a scope batch (one QXScopeWave header, then the int16
// samples of each enabled channel in turn) to `out`, replacing what it held;
// `shotSegments` is the batch's StreamBatch::scopeSegments. False, and `out`
// empty, for a batch too short for what its header says.
bool writeScopeRecord(std::span<std::uint8_t const> batch, std::uint32_t shotSegments, std::vector<std::uint8_t>& out);

}  // namespace tolva::sim

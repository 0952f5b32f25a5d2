/*
 * Converts one scope batch into the streamed record: it checks the batch against its own header,
 * fills the 64-byte extra header, then widens one channel's samples to 32 bits behind it.
 */
#include "sim/kernel/scope_records.h"

#include <algorithm>
#include <cstring>

#include "sim/scope_shot.h"
#include "tolva/qx_records.h"

namespace tolva::sim {

namespace {

// Copies bytes in host order, so the offset needs no alignment. Callers name T explicitly because
// its size decides how many bytes of the layout are written.
template <class T>
void put(std::uint8_t* out, std::size_t offset, T value) {
  std::memcpy(out + offset, &value, sizeof value);
}

}  // namespace

std::uint32_t scopeRecordExtraHeaderInfo() {
  // Length in the low bits, minor version from bit 16, major from bit 21: 64 / 4 = 16 words and
  // version 0.2 give 0x20010.
  return static_cast<std::uint32_t>(scopeRecordHeaderBytes / 4) | (scopeRecordVersionMinor << 16) |
         (scopeRecordVersionMajor << 21);
}

bool writeScopeRecord(std::span<std::uint8_t const> batch, std::uint32_t shotSegments, std::vector<std::uint8_t>& out) {
  out.clear();
  constexpr std::size_t waveHeader = offsetof(QXScopeWave, wave);
  if (batch.size() < waveHeader) return false;
  QXScopeWave shot;
  std::memcpy(&shot, batch.data(), waveHeader);
  std::uint64_t const length = shot.totalsamples;
  // Dividing the space left, rather than multiplying the length, keeps a huge length from
  // overflowing past the check.
  if (length == 0 || length > (batch.size() - waveHeader) / sizeof(std::int16_t)) return false;
  // The first enabled channel's samples lead the batch.
  std::size_t const channel = shot.channelenable[0] || !shot.channelenable[1] ? 0 : 1;
  auto const timing = scopeShotTiming(shot);

  // The zero fill supplies the fields not written below: format flags, centre frequency and missed
  // triggers.
  out.assign(scopeRecordHeaderBytes + length * sizeof(std::int32_t), 0);
  auto* header = out.data();
  put<std::uint64_t>(header, 0, timing.firstTimestamp);
  // The rate is an exponent of two: rate 3 means 8 ticks between samples.
  put<std::uint32_t>(header, 8, std::uint32_t{1} << timing.rate);
  put<double>(header, 16, static_cast<double>(shot.channelscaling[channel]));
  put<std::uint64_t>(header, 32, timing.firstTimestamp);
  put<std::uint32_t>(header, 40, shot.channelinput[channel]);
  put<std::uint32_t>(header, 44, 1);
  put<std::uint32_t>(header, 48, 1);
  put<std::uint32_t>(header, 52, std::max<std::uint32_t>(shotSegments, 1));
  put<std::uint32_t>(header, 56, shot.segmentnumber);
  auto const* samples = batch.data() + waveHeader;
  for (std::uint64_t i = 0; i < length; ++i) {
    std::int16_t sample = 0;
    std::memcpy(&sample, samples + i * sizeof sample, sizeof sample);
    put<std::int32_t>(header, scopeRecordHeaderBytes + i * sizeof(std::int32_t), sample);
  }
  return true;
}

}  // namespace tolva::sim

#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "tolva/qx_records.h"

namespace tolva {

// Metadata of one block of samples: when it was made and changed, its state
// flags, the grid layout a module gave it and the settings of a spectral result.
// Chunks hold it by shared pointer.
struct ChunkHeader {
  std::uint64_t systemTime = 0;
  std::uint64_t createdTimestamp = 0;
  std::uint64_t changedTimestamp = 0;
  std::uint32_t flags = 0;
  std::uint32_t moduleFlags = 0;
  std::uint64_t chunkSizeBytes = 0;
  std::string name;
  std::uint32_t status = 0;
  std::uint32_t groupIndex = 0;
  std::uint32_t color = 0;
  std::uint32_t activeRow = 0;
  std::uint64_t triggerNumber = 0;
  std::uint32_t gridRows = 0;
  std::uint32_t gridCols = 0;
  std::uint32_t gridReserved = 0;
  std::uint32_t gridMode = 0;
  std::uint32_t gridOperation = 0;
  std::uint32_t gridDirection = 0;
  std::uint32_t gridRepetitions = 0;
  double gridColDelta = 0.0;
  double gridColOffset = 0.0;
  double gridRowDelta = 0.0;
  double gridRowOffset = 0.0;
  double bandwidth = 0.0;
  double center = 0.0;
  double nenbw = 0.0;

  ChunkHeader() = default;
  // A header for a block made at device time `timestamp`: valid, holds data,
  // displayed; `systemTime` is the current wall-clock time.
  ChunkHeader(std::uint64_t timestamp, std::string name);
};

// Bits of ChunkHeader::flags.
enum ChunkHeaderFlags : std::uint32_t {
  CHUNK_FINISHED = 0x1,
  CHUNK_VALID = 0x8,
  CHUNK_DATA = 0x10,
  CHUNK_DISPLAYED = 0x20,
  CHUNK_FREQ_DOMAIN = 0x40,
  CHUNK_SPECTRUM = 0x80,
  CHUNK_OVERLAPPED = 0x100,
  CHUNK_ROW_FINISHED = 0x200,
  CHUNK_ROW_REPETITION = 0x800,
};

// Bits of ChunkHeader::status.
enum ChunkStatusFlags : std::uint32_t {
  CHUNK_STATUS_SELECTED = 0x1,
  CHUNK_STATUS_COLOR_EDITED = 0x2,
  CHUNK_STATUS_NAME_EDITED = 0x4,
};

// Sets (on) or clears every bit of `mask`; other bits keep their values.
void setFlags(ChunkHeader& header, std::uint32_t mask, bool on);

bool isFinished(ChunkHeader const& header);
bool isValid(ChunkHeader const& header);
bool isData(ChunkHeader const& header);
bool isDisplayed(ChunkHeader const& header);
bool isFreqDomain(ChunkHeader const& header);
bool isSpectrum(ChunkHeader const& header);
bool isOverlapped(ChunkHeader const& header);
bool isRowFinished(ChunkHeader const& header);
bool hasRowRepetition(ChunkHeader const& header);

// Replaces the whole module flag word by `value` shifted to the lowest bit of
// `mask`, masked; a zero mask changes nothing.
void setModuleFlags(ChunkHeader& header, std::uint32_t mask, std::uint32_t value);

// Copies a header into its C form; a name longer than 31 bytes is cut.
// `header` must not be empty.
void apiChunkHeader(QXChunkHeader& record, std::shared_ptr<ChunkHeader> const& header);

// Zeroes every byte of the record, padding included.
void apiChunkHeader(QXChunkHeader& record);

}  // namespace tolva

#include "nodes/chunk_header.h"

#include <algorithm>
#include <bit>
#include <cstring>

#include "base/utils/clock.h"

namespace tolva {

ChunkHeader::ChunkHeader(std::uint64_t deviceTimestamp, std::string name)
    : createdTimestamp(deviceTimestamp), changedTimestamp(deviceTimestamp), flags(CHUNK_VALID | CHUNK_DATA | CHUNK_DISPLAYED),
      name(std::move(name)) {
  systemTime = timestamp();
}

void setFlags(ChunkHeader& header, std::uint32_t mask, bool on) {
  if (on) {
    header.flags |= mask;
  } else {
    header.flags &= ~mask;
  }
}

bool isFinished(ChunkHeader const& header) { return (header.flags & CHUNK_FINISHED) != 0; }
bool isValid(ChunkHeader const& header) { return (header.flags & CHUNK_VALID) != 0; }
bool isData(ChunkHeader const& header) { return (header.flags & CHUNK_DATA) != 0; }
bool isDisplayed(ChunkHeader const& header) { return (header.flags & CHUNK_DISPLAYED) != 0; }
bool isFreqDomain(ChunkHeader const& header) { return (header.flags & CHUNK_FREQ_DOMAIN) != 0; }
bool isSpectrum(ChunkHeader const& header) { return (header.flags & CHUNK_SPECTRUM) != 0; }
bool isOverlapped(ChunkHeader const& header) { return (header.flags & CHUNK_OVERLAPPED) != 0; }
bool isRowFinished(ChunkHeader const& header) { return (header.flags & CHUNK_ROW_FINISHED) != 0; }
bool hasRowRepetition(ChunkHeader const& header) { return (header.flags & CHUNK_ROW_REPETITION) != 0; }

void setModuleFlags(ChunkHeader& header, std::uint32_t mask, std::uint32_t value) {
  if (mask == 0) {
    return;
  }
  header.moduleFlags = (value << std::countr_zero(mask)) & mask;
}

void apiChunkHeader(QXChunkHeader& record, std::shared_ptr<ChunkHeader> const& header) {
  ChunkHeader const& h = *header;
  record.systemTime = h.systemTime;
  record.createdTimestamp = h.createdTimestamp;
  record.changedTimestamp = h.changedTimestamp;
  record.flags = h.flags;
  record.moduleFlags = h.moduleFlags;
  record.status = h.status;
  record.chunkSizeBytes = h.chunkSizeBytes;
  record.triggerNumber = h.triggerNumber;
  std::memset(record.name, 0, sizeof(record.name));
  std::memcpy(record.name, h.name.data(), std::min(h.name.size(), sizeof(record.name) - 1));
  record.groupIndex = h.groupIndex;
  record.color = h.color;
  record.activeRow = h.activeRow;
  record.gridRows = h.gridRows;
  record.gridCols = h.gridCols;
  record.gridMode = h.gridMode;
  record.gridOperation = h.gridOperation;
  record.gridDirection = h.gridDirection;
  record.gridRepetitions = h.gridRepetitions;
  record.gridColDelta = h.gridColDelta;
  record.gridColOffset = h.gridColOffset;
  record.gridRowDelta = h.gridRowDelta;
  record.gridRowOffset = h.gridRowOffset;
  record.bandwidth = h.bandwidth;
  record.center = h.center;
  record.nenbw = h.nenbw;
}

void apiChunkHeader(QXChunkHeader& record) { std::memset(&record, 0, sizeof(record)); }

}  // namespace tolva

#pragma once

#include <cstddef>
#include <cstdint>

#include "files/hdf5/h5/h5.h"
#include "nodes/chunk_header.h"
#include "nodes/continuous_time.h"

namespace tolva::detail {

// The stored form of a chunk header and of the continuity flags beside it: one
// element of 200 bytes, members in name order at fixed offsets.
inline constexpr std::size_t kChunkHeaderRecordSize = 200;
h5::Handle createChunkHeaderCompund();
// Fills a record; "name" points into `header`, which must outlive the write.
void fillChunkHeaderRecord(unsigned char (&record)[kChunkHeaderRecordSize], ChunkHeader const& header,
                           ContinuousTime const& continuity);
// The header and continuity fields a record holds (name included; the
// pointer inside the record is not released here).
void readChunkHeaderRecord(unsigned char const (&record)[kChunkHeaderRecordSize], ChunkHeader& header,
                           ContinuousTime& continuity);

// The 16-byte header of a sweep result: sample count and four flag bytes.
h5::Handle createSweeperHeaderCompund();

}  // namespace tolva::detail

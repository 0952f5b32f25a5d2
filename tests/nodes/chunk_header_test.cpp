#include <cstring>

#include <gtest/gtest.h>

#include "base/utils/clock.h"
#include "nodes/chunk_header.h"
#include "nodes/chunk_operations.h"

namespace tolva {
namespace {

TEST(ChunkHeader, TimestampConstructorMarksValidDataDisplayed) {
  auto const before = timestamp();
  ChunkHeader const h(1000, "abc");
  EXPECT_EQ(h.flags, 0x38u);
  EXPECT_TRUE(isValid(h) && isData(h) && isDisplayed(h));
  EXPECT_FALSE(isFinished(h) || isFreqDomain(h) || isSpectrum(h) || isOverlapped(h) || isRowFinished(h) ||
               hasRowRepetition(h));
  EXPECT_EQ(h.createdTimestamp, 1000u);
  EXPECT_EQ(h.changedTimestamp, 1000u);
  EXPECT_GE(h.systemTime, before);
  EXPECT_LE(h.systemTime, timestamp());
  EXPECT_FALSE(isValid(ChunkHeader()));
}

TEST(ChunkHeader, FlagHelpers) {
  ChunkHeader h;
  setFlags(h, 0x41, true);
  EXPECT_TRUE(isFreqDomain(h) && isFinished(h));
  h.flags |= 0x10;
  setFlags(h, 0x41, false);
  EXPECT_EQ(h.flags, 0x10u);

  h.moduleFlags = 0xF0;
  setModuleFlags(h, 0, 5);
  EXPECT_EQ(h.moduleFlags, 0xF0u);
  setModuleFlags(h, 0xC, 1);
  EXPECT_EQ(h.moduleFlags, 0x4u);
  setModuleFlags(h, 0xC, 7);
  EXPECT_EQ(h.moduleFlags, 0xCu);
}

TEST(ChunkHeader, CRecord) {
  QXChunkHeader record;
  std::memset(&record, 0xAB, sizeof(record));
  apiChunkHeader(record);
  unsigned char const* bytes = reinterpret_cast<unsigned char const*>(&record);
  for (std::size_t i = 0; i < sizeof(record); ++i) ASSERT_EQ(bytes[i], 0) << i;

  auto header = std::make_shared<ChunkHeader>(5, std::string(40, 'n'));
  header->gridColDelta = 0.25;
  header->status = 3;
  header->nenbw = 1.5;
  apiChunkHeader(record, header);
  EXPECT_EQ(std::string(record.name), std::string(31, 'n'));
  EXPECT_EQ(record.status, 3u);
  EXPECT_EQ(record.gridColDelta, 0.25);
  EXPECT_EQ(record.nenbw, 1.5);
  EXPECT_EQ(record.flags, 0x38u);

  header->name = std::string(31, 'm');
  apiChunkHeader(record, header);
  EXPECT_EQ(std::string(record.name), std::string(31, 'm'));
}

TEST(StreamingTransition, TimestampForDevice) {
  StreamingTransition t;
  EXPECT_EQ(t.timestampForDevice("dev1"), 0u);
  t.deviceTimestamps = {{"DEV2", 5}, {"dev2", 7}};
  EXPECT_EQ(t.timestampForDevice("dev2"), 7u);
  EXPECT_EQ(t.timestampForDevice("dev9"), 5u);
}

}  // namespace
}  // namespace tolva

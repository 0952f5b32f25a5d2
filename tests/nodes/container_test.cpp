#include <cmath>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/failure_of.h"

#include "base/errors/exception.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

using testing::failureOf;

TEST(QxData, EmptyContainer) {
  QxData<CoreDouble> node(false);
  EXPECT_EQ(node.size(), 0u);
  EXPECT_TRUE(node.empty());
  EXPECT_TRUE(node.emptyChunks());
  EXPECT_TRUE(std::isnan(node.toDouble()));
  EXPECT_EQ(failureOf([&] { node.getLatestTimeStamp(); }), "Accessing last data chunk on empty data.");
  EXPECT_THROW(node.getLastChunkHeader(), QXAPIException);
  EXPECT_THROW(node.dataLoss(), QXAPIException);

  node.resize(1);
  EXPECT_EQ(node.size(), 1u);
  EXPECT_TRUE(node.emptyChunks());
  EXPECT_EQ(node.getLastChunkHeader()->flags, 0u);
  EXPECT_TRUE(std::isnan(node.toDouble()));
}

TEST(QxData, NewChunksInheritTheSettingsOfTheLastOne) {
  QxData<CoreDouble> node(true);
  node.resize(1);
  auto& ct = node.getLastDataChunk().continuousTime;
  ct.fillHoles = true;
  ct.lastTimestamp = 500;
  ct.minDelta = 10;
  ct.dataLoss = true;
  auto const first = node.back();

  node.resize(3);
  ASSERT_EQ(node.size(), 3u);
  for (auto it = std::next(node.begin()); it != node.end(); ++it) {
    EXPECT_TRUE((*it)->continuousTime.fillHoles);
    EXPECT_EQ((*it)->continuousTime.lastTimestamp, 500u);
    EXPECT_EQ((*it)->continuousTime.minDelta, 0u);
    EXPECT_FALSE((*it)->continuousTime.dataLoss);
  }
  auto const newest = node.back();
  node.resize(1);
  EXPECT_EQ(node.back(), newest);
  EXPECT_NE(node.back(), first);
  node.growBy(0);
  EXPECT_EQ(node.size(), 1u);
}

std::shared_ptr<QxData<CoreDouble>> nodeWithChunksCreatedAt(std::vector<std::uint64_t> const& created) {
  auto node = std::make_shared<QxData<CoreDouble>>(true);
  for (auto t : created) {
    node->growBy(1);
    node->setLastChunkHeader(std::make_shared<ChunkHeader>(t, "c" + std::to_string(t)));
    node->pushBackChunk(CoreDouble(t, static_cast<double>(t)));
  }
  return node;
}

TEST(QxData, CopyDataChunksNewerThan) {
  auto node = nodeWithChunksCreatedAt({10, 20, 30});
  node->setTimeBase(1e-6);
  auto copy = std::dynamic_pointer_cast<QxData<CoreDouble>>(node->copyDataChunksNewerThan(15));
  ASSERT_TRUE(copy);
  ASSERT_EQ(copy->size(), 2u);
  EXPECT_EQ((*copy->begin())->header->createdTimestamp, 20u);
  EXPECT_EQ(copy->back()->header->createdTimestamp, 30u);
  EXPECT_NE(copy->back(), node->back());                // deep copy
  EXPECT_NE(copy->back()->header, node->back()->header);  // header copied too
  EXPECT_EQ(copy->getTimeBase(), 1e-6);
  EXPECT_EQ(copy->getName(), "");

  auto none = node->copyDataChunksNewerThan(30);
  EXPECT_TRUE(std::dynamic_pointer_cast<QxNodeNone>(none));
  EXPECT_FALSE(none->isTimestamped());
}

TEST(QxData, ShareDataChunksNewerThanSharesAllButTheLastChunk) {
  auto node = nodeWithChunksCreatedAt({10, 20, 30});
  node->setTimeBase(1e-6);
  auto const twenty = *std::next(node->begin());
  auto share = std::dynamic_pointer_cast<QxData<CoreDouble>>(node->shareDataChunksNewerThan(15));
  ASSERT_TRUE(share);
  ASSERT_EQ(share->size(), 2u);
  EXPECT_EQ(*share->begin(), twenty);  // shared, samples and header
  EXPECT_NE(share->back(), node->back());
  EXPECT_NE(share->back()->header, node->back()->header);
  EXPECT_EQ(share->back()->header->name, "c30");
  EXPECT_EQ(share->getTimeBase(), 1e-6);
  EXPECT_TRUE(share->isTimestamped());
  EXPECT_EQ(share->getName(), "");

  // The producer goes on appending to its last chunk and starts a new one:
  // the share keeps what there was.
  node->pushBackChunk(CoreDouble(31, 31.0));
  node->growBy(1);
  EXPECT_EQ(share->back()->data.size(), 1u);
  EXPECT_EQ(share->size(), 2u);

  // Only the last chunk is newer: it alone, copied.
  auto last = std::dynamic_pointer_cast<QxData<CoreDouble>>(nodeWithChunksCreatedAt({10})->shareDataChunksNewerThan(0));
  ASSERT_TRUE(last);
  EXPECT_EQ(last->size(), 1u);

  for (TickType const t : {TickType{30}, TickType{99}}) {
    auto none = nodeWithChunksCreatedAt({10, 20, 30})->shareDataChunksNewerThan(t);
    EXPECT_TRUE(std::dynamic_pointer_cast<QxNodeNone>(none)) << t;
    EXPECT_FALSE(none->isTimestamped());
  }
  EXPECT_TRUE(std::dynamic_pointer_cast<QxNodeNone>(QxData<CoreDouble>(true).shareDataChunksNewerThan(0)));
  EXPECT_EQ(QxNodeNone(true).shareDataChunksNewerThan(0), nullptr);
}

// Long nodes: the chunk pointers span several of the container's blocks, and
// the walk from the back reads ahead of the chunk it decides on.
TEST(QxData, ShareDataChunksNewerThanCutsLongNodesWhereTheTimestampsSay) {
  std::vector<std::uint64_t> created;
  for (std::uint64_t t = 1; t <= 100; ++t) created.push_back(10 * t);
  auto const node = nodeWithChunksCreatedAt(created);
  std::vector<std::shared_ptr<QxDataChunk<CoreDouble>>> const chunks(node->begin(), node->end());
  // cut (exclusive) -> first chunk shared
  for (auto const& [cut, first] : std::vector<std::pair<TickType, std::size_t>>{
           {0, 0}, {5, 0}, {10, 1}, {15, 1}, {160, 16}, {170, 17}, {175, 17}, {500, 50}, {830, 83}, {990, 99}}) {
    SCOPED_TRACE(cut);
    auto share = std::dynamic_pointer_cast<QxData<CoreDouble>>(node->shareDataChunksNewerThan(cut));
    ASSERT_TRUE(share);
    ASSERT_EQ(share->size(), chunks.size() - first);
    std::size_t i = first;
    for (auto it = share->begin(); it != std::prev(share->end()); ++it, ++i) EXPECT_EQ(*it, chunks[i]) << i;
    EXPECT_NE(share->back(), chunks.back());
    EXPECT_EQ(share->back()->header->createdTimestamp, 1000u);
    EXPECT_EQ(share->back()->data.size(), 1u);
  }
  EXPECT_TRUE(std::dynamic_pointer_cast<QxNodeNone>(node->shareDataChunksNewerThan(1000)));

  // The walk ends at the first chunk from the back that is not newer, also
  // when older chunks before it are newer again.
  chunks[59]->header->createdTimestamp = 1;
  auto share = node->shareDataChunksNewerThan(0);
  EXPECT_EQ(share->size(), 100u);
  share = node->shareDataChunksNewerThan(5);
  EXPECT_EQ(share->size(), 40u);
  EXPECT_EQ(node->copyDataChunksNewerThan(5)->size(), 40u);
}

TEST(QxData, ShareToSharesAllButTheLastChunk) {
  auto node = nodeWithChunksCreatedAt({10, 20, 30});
  node->setChunked(true);
  for (auto const& chunk : *node) {
    if (chunk->header->createdTimestamp != 20) chunk->header->status |= CHUNK_STATUS_SELECTED;
  }
  for (bool const selectedOnly : {false, true}) {
    SCOPED_TRACE(selectedOnly);
    auto target = std::dynamic_pointer_cast<QxData<CoreDouble>>(node->copyEmpty());
    node->shareTo(target, node->size(), selectedOnly);
    EXPECT_TRUE(target->isChunked());
    std::vector<std::uint64_t> created;
    for (auto const& chunk : *target) created.push_back(chunk->header->createdTimestamp);
    auto const expected = selectedOnly ? std::vector<std::uint64_t>{10, 30} : std::vector<std::uint64_t>{10, 20, 30};
    EXPECT_EQ(created, expected);
    EXPECT_EQ(*target->begin(), *node->begin());
    EXPECT_NE(target->back(), node->back());
    node->pushBackChunk(CoreDouble(31, 31.0));
    EXPECT_EQ(target->back()->data.size(), 1u);
    node->getLastDataChunk().data.pop_back();
  }
  auto target = node->copyEmpty();
  EXPECT_EQ(failureOf([&] { node->shareTo(target, 2, false); }), "Not enough or too many chunks available to copy.");
  EXPECT_EQ(target->size(), 0u);
  EXPECT_THROW(node->shareTo(std::make_shared<QxData<CoreDemodSample>>(true), 3, false), QXAPIException);
  EXPECT_THROW(QxNodeNone(true).shareTo(target, 0, false), Exception);
}

TEST(QxData, EveryChunkKeepsAHeader) {
  auto node = nodeWithChunksCreatedAt({10, 20});
  auto const kept = node->getLastChunkHeader();
  EXPECT_THROW(node->setLastChunkHeader(nullptr), QXAPIException);
  EXPECT_EQ(node->getLastChunkHeader(), kept);
  EXPECT_EQ(node->copyDataChunksNewerThan(15)->size(), 1u);
  node->updateTimeStamp(25);
  EXPECT_EQ(kept->changedTimestamp, 25u);

  // Taking over no header gives a fresh one that keeps the user's edits.
  auto& chunk = node->getLastDataChunk();
  chunk.header->color = 7;
  chunk.header->status |= CHUNK_STATUS_COLOR_EDITED;
  chunk.setNonEditedHeaderFields(nullptr);
  ASSERT_TRUE(chunk.header);
  EXPECT_NE(chunk.header, kept);
  EXPECT_EQ(chunk.header->color, 7u);
  node->updateTimeStamp(30);
  EXPECT_EQ(chunk.header->changedTimestamp, 30u);
}

TEST(QxData, CopiesShareChunksUnlessDeep) {
  auto node = nodeWithChunksCreatedAt({10});
  QxData<CoreDouble> shared(*node);
  auto deep = node->copyLastDataChunk();
  node->pushBackChunk(CoreDouble(11, 2.0));
  EXPECT_EQ(shared.getLastDataChunk().data.size(), 2u);
  EXPECT_EQ(std::dynamic_pointer_cast<QxData<CoreDouble>>(deep)->getLastDataChunk().data.size(), 1u);
}

TEST(QxData, LastValueOutlivesTheChunks) {
  auto node = nodeWithChunksCreatedAt({10});
  std::vector<CoreDouble> samples{CoreDouble(40, 4.0), CoreDouble(50, 5.0)};
  node->appendNodeData(samples);
  EXPECT_EQ(node->getLatestTimeStamp(), 50u);
  EXPECT_EQ(node->toDouble(), 5.0);
  node->clear();
  EXPECT_EQ(node->toDouble(), 5.0);
  EXPECT_EQ(node->getLast().timestamp, 50u);
}

TEST(QxData, AppendNodeDataRefusesAnEmptyVector) {
  testing::LogCapture log;
  QxData<CoreDouble> node(true);
  node.setName("/dev1/x");
  std::vector<CoreDouble> none;
  EXPECT_NO_THROW(node.appendNodeData(none));
  EXPECT_EQ(node.size(), 0u);
  EXPECT_THAT(log.messages(), ::testing::Contains("Received empty data for path /dev1/x"));
}

TEST(QxData, UpdateTimeStampOnAnEmptyLastChunk) {
  QxData<CoreDouble> node(true);
  node.resize(1);
  node.updateTimeStamp(77);
  EXPECT_EQ(node.getLastChunkHeader()->changedTimestamp, 77u);
  EXPECT_EQ(node.getLatestTimeStamp(), 77u);
  node.pushBackChunk(CoreDouble(1, 1.0));
  node.updateTimeStamp(78);
  EXPECT_EQ(node.getLast().timestamp, 78u);
}

// A recycled chunk knows how much of its storage was written before, so that appends ask only for room that is
// mapped already; storage it did not write (a reallocation, a copy) counts as never written.
TEST(QxDataChunk, RoomWrittenBeforeFollowsTheStorage) {
  QxDataChunk<CoreDouble> chunk;
  chunk.data.reserve(100);
  EXPECT_EQ(chunk.roomWrittenBefore(), 0u);
  chunk.data.resize(40);
  chunk.clear();
  EXPECT_EQ(chunk.roomWrittenBefore(), 40u);
  chunk.data.resize(10);
  chunk.clear();
  EXPECT_EQ(chunk.roomWrittenBefore(), 40u);  // the most written, not the last fill
  QxDataChunk<CoreDouble> const copy(chunk);
  EXPECT_EQ(copy.roomWrittenBefore(), 0u);
  chunk.data.reserve(1000);  // new storage
  EXPECT_EQ(chunk.roomWrittenBefore(), 0u);
  chunk.data.resize(5);
  chunk.clear();
  EXPECT_EQ(chunk.roomWrittenBefore(), 5u);
}

}  // namespace
}  // namespace tolva

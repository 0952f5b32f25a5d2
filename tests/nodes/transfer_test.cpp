/*
 * Checks how chunks move within a node and between nodes. doubleNode() builds a node from lists of
 * timestamps, one list per chunk, and many checks compare chunk pointers to tell a moved or shared
 * chunk from a copied one. The first tests treat the node as a ring, where shiftBuffer() empties
 * the oldest chunk and puts it last, and follow how much storage each chunk keeps. The rest cover
 * transfer, copying, sharing and removal, including what is left behind when a call fails partway.
 */
#include <limits>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "node_builders.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"
#include "support/failure_of.h"

namespace tolva {
namespace {

using testing::doubleNode;
using testing::failureOf;

TEST(ShiftBuffer, RecyclesTheOldestChunkAsTheLast) {
  auto node = doubleNode({{1, 2}, {3}, {4}, {5, 6, 7}});
  // Holding the pointers lets the test recognise the same chunk objects after the shift.
  auto const oldest = *node->begin();
  auto const second = *std::next(node->begin());
  oldest->header->flags = 0x38;
  node->getLastDataChunk().continuousTime.fillHoles = true;
  node->getLastDataChunk().continuousTime.minDelta = 4;

  node->shiftBuffer();
  ASSERT_EQ(node->size(), 4u);
  EXPECT_EQ(*node->begin(), second);
  EXPECT_EQ(node->back(), oldest);
  EXPECT_TRUE(oldest->data.empty());
  // The recycled chunk starts with clean flags but inherits from the chunk that was last before
  // it: fillHoles is carried over and lastTimestamp is 7, the time of that chunk's final sample.
  // The measured minDelta is not carried over.
  EXPECT_EQ(oldest->header->flags, 0u);
  EXPECT_TRUE(oldest->continuousTime.fillHoles);
  EXPECT_EQ(oldest->continuousTime.lastTimestamp, 7u);
  EXPECT_EQ(oldest->continuousTime.minDelta, 0u);
}

TEST(ShiftBuffer, ASingleChunkStaysEmptiedAndTheErrorIsRaised) {
  auto node = doubleNode({{1, 2}});
  // With one chunk there is no other last chunk to inherit from. The error comes after the chunk
  // was emptied, so its samples are gone, but the node still holds it.
  EXPECT_EQ(failureOf([&] { node->shiftBuffer(); }), "Accessing last data chunk on empty data.");
  ASSERT_EQ(node->size(), 1u);
  EXPECT_TRUE(node->emptyChunks());

  QxData<CoreDouble> none(true);
  EXPECT_THROW(none.shiftBuffer(), QXAPIException);
  EXPECT_EQ(none.size(), 0u);
}

TEST(ShiftBuffer, RoomReservedForTheRingIsKeptThroughItsTurns) {
  // Consecutive timestamps, count of them beginning at first.
  auto timestamps = [](std::uint64_t first, std::uint64_t count) {
    std::vector<std::uint64_t> out(count);
    for (std::uint64_t i = 0; i < count; ++i) out[i] = first + i;
    return out;
  };
  // A ring of three chunks: the first periods are long, the later ones short.
  auto node = doubleNode({timestamps(0, 3000), timestamps(3000, 3000), timestamps(6000, 3000)});
  node->reserveChunks(4000);
  for (auto const& chunk : *node) EXPECT_GE(chunk->data.capacity(), 4000u);
  EXPECT_EQ(node->getLastDataChunk().data.size(), 3000u);
  EXPECT_EQ(node->getLastDataChunk().data.back().timestamp, 8999u);
  std::uint64_t next = 9000;
  // Six turns recycle each of the three chunks twice, so a reserve that held only for the first
  // round would be noticed.
  for (int turn = 0; turn < 6; ++turn) {
    node->shiftBuffer();
    // Without the reserve a period of 30 samples would give the recycled chunk's storage back.
    auto const& recycled = node->getLastDataChunk();
    EXPECT_TRUE(recycled.data.empty());
    EXPECT_GE(recycled.data.capacity(), 4000u) << "turn " << turn;
    for (auto t : timestamps(next, 30)) node->pushBackChunk(CoreDouble(t, static_cast<double>(t)));
    next += 30;
  }
  // next has already moved on, so the last period of 30 began 30 ticks before it.
  EXPECT_EQ(node->getLastDataChunk().data.front().timestamp, next - 30);

  // A chunk added after the reserve gets the room when the ring recycles it; room beyond twice the reserve
  // is given back as before.
  node->growBy(1);
  node->growBy(1);
  // Far more than twice the reserve of 4000. The node now has five chunks, so the five turns below
  // recycle each once and must bring this one down to 8000 or less.
  node->getLastDataChunk().data.reserve(20000);
  for (int turn = 0; turn < 5; ++turn) node->shiftBuffer();
  for (auto const& chunk : *node) {
    EXPECT_GE(chunk->data.capacity(), 4000u);
    EXPECT_LE(chunk->data.capacity(), 8000u);
  }

  // 0 leaves the room to the data again: the shrink rule applies to the last period's samples.
  node->reserveChunks(0);
  node->pushBackChunk(CoreDouble(next, 0.0));
  // Thirty samples in the last period: 4000 is well over twice that, so the recycled chunk must
  // give storage back.
  for (std::uint64_t i = 1; i < 30; ++i) node->pushBackChunk(CoreDouble(next + i, 0.0));
  node->shiftBuffer();
  EXPECT_LT(node->getLastDataChunk().data.capacity(), 4000u);

  // The room taken ahead is bounded; what a chunk needs beyond it, it grows to.
  QxData<CoreDouble> huge(true);
  huge.resize(1);
  // The largest possible request must neither overflow nor be taken literally: the room stops at
  // 256 MiB per chunk.
  huge.reserveChunks(std::numeric_limits<std::size_t>::max());
  for (auto const& chunk : huge) EXPECT_LE(chunk->data.capacity() * sizeof(CoreDouble), std::size_t{256} << 20);
}

// A consumer that catches up brings bursts of many times what the reserve foresaw: the chunks grow to them
// once, keep that storage while bursts recur (memory given back would be faulted in again by the next), and
// give it back once no burst came for as many turns as the ring remembers.
TEST(ShiftBuffer, ChunksKeepTheStorageOfRecurringBurstsAndGiveItBackAfter) {
  auto node = doubleNode({{0}, {1}, {2}});
  node->reserveChunks(100);
  std::uint64_t next = 3;
  // One turn of the ring: fill the last chunk, then shift. next is captured by reference, so
  // timestamps keep rising from call to call.
  auto const period = [&](std::uint64_t count) {
    for (std::uint64_t i = 0; i < count; ++i, ++next) node->pushBackChunk(CoreDouble(next, 0.0));
    node->shiftBuffer();
  };
  // Every other period a burst: after six turns each chunk of the three has taken one.
  for (int turn = 0; turn < 6; ++turn) period(turn % 2 == 0 ? 1000 : 10);
  // Storage is compared by address: a chunk that gave its memory back and grew again would most
  // likely show a new one. Three distinct addresses confirm that each chunk owns its own.
  std::set<CoreDouble const*> storage;
  for (auto const& chunk : *node) storage.insert(chunk->data.data());
  ASSERT_EQ(storage.size(), 3u);
  for (int turn = 0; turn < 12; ++turn) {
    period(turn % 2 == 0 ? 1000 : 10);
    for (auto const& chunk : *node) EXPECT_TRUE(storage.contains(chunk->data.data())) << "turn " << turn;
  }
  // Twelve quiet turns pass each chunk four times, enough for the bursts to be forgotten. The
  // storage falls below a burst's 1000 samples but not below the reserve of 100.
  for (int turn = 0; turn < 12; ++turn) period(10);
  for (auto const& chunk : *node) {
    EXPECT_GE(chunk->data.capacity(), 100u);
    EXPECT_LT(chunk->data.capacity(), 1000u);
  }
}

// The room for a period: its seconds over the sample spacing (ticks) times the time base; nothing without a
// spacing, a time base or a positive, finite period.
TEST(ShiftBuffer, RoomForAPeriodFollowsTheSampleSpacing) {
  struct Case {
    double timeBase;
    TickType minDelta;
    double seconds;
    // 1 is a marker too: it stands for the bounded maximum, not for room for one sample.
    std::size_t room;  // 0: nothing reserved
  };
  double const nan = std::numeric_limits<double>::quiet_NaN();
  // A spacing of 4 ticks of 1e-3 s is 0.004 s, so 2 s hold 500 samples, while 0.001 s holds a
  // quarter of one and reserves nothing.
  for (auto const& c : std::vector<Case>{{1e-3, 4, 2.0, 500},
                                         {1e-3, 4, 0.001, 0},  // less than one sample
                                         {1e-3, 0, 2.0, 0},
                                         {0.0, 4, 2.0, 0},
                                         {1e-3, 4, 0.0, 0},
                                         {1e-3, 4, -1.0, 0},
                                         {1e-3, 4, nan, 0},
                                         {1e-3, 4, std::numeric_limits<double>::infinity(), 1}}) {
    auto node = doubleNode({{1, 2}, {3}});
    node->setTimeBase(c.timeBase);
    // Only the last chunk gets a spacing, yet the room is expected in both chunks.
    node->getLastDataChunk().continuousTime.minDelta = c.minDelta;
    node->reserveChunksFor(c.seconds);
    std::string const label = std::to_string(c.timeBase) + " s, " + std::to_string(c.minDelta) + " ticks, " +
                              std::to_string(c.seconds) + " s";
    for (auto const& chunk : *node) {
      if (c.room == 0) {
        // The chunks hold two samples at most, so a capacity under 100 shows that nothing was
        // reserved.
        EXPECT_LT(chunk->data.capacity(), 100u) << label;
      } else if (c.room == 1) {
        // An endless period takes the bounded room.
        EXPECT_EQ(chunk->data.capacity() * sizeof(CoreDouble), std::size_t{256} << 20) << label;
      } else {
        EXPECT_EQ(chunk->data.capacity(), c.room) << label;
      }
    }
  }
}

TEST(ClearLastBuffer, EmptiesInPlaceAndKeepsTheSettings) {
  std::vector<std::uint64_t> hundred;
  for (std::uint64_t t = 1; t <= 100; ++t) hundred.push_back(t);
  auto node = doubleNode({hundred});
  // Three kinds of state: detectHoles is a setting and must survive, while trigger and dataLoss
  // describe the samples being dropped and must be reset. lastTimestamp stays at 100 so that the
  // next sample can still be checked against it.
  auto& ct = node->getLastDataChunk().continuousTime;
  ct.detectHoles = true;
  ct.trigger = 9;
  ct.dataLoss = true;
  node->clearLastBuffer();
  EXPECT_EQ(node->lastValue().timestamp, 100u);
  auto const& after = node->getLastDataChunk().continuousTime;
  EXPECT_TRUE(node->getLastDataChunk().data.empty());
  EXPECT_TRUE(after.detectHoles);
  EXPECT_EQ(after.lastTimestamp, 100u);
  EXPECT_EQ(after.trigger, 0u);
  EXPECT_FALSE(after.dataLoss);
}

TEST(Shrink, GivesStorageBackOnlyWhenWorthIt) {
  QxDataChunk<CoreDouble> chunk;
  chunk.data.reserve(43);
  // Two conditions must both hold. 43 is more than twice 20, yet a target of 20 is too small to
  // bother with; at 21 the storage is cut. Below, 42 is exactly twice 21, not more, and stays.
  chunk.shrink(20);
  EXPECT_GE(chunk.data.capacity(), 43u);
  chunk.shrink(21);
  EXPECT_EQ(chunk.data.capacity(), 21u);

  QxDataChunk<CoreDouble> exact;
  exact.data.reserve(42);
  exact.shrink(21);
  EXPECT_GE(exact.data.capacity(), 42u);
}

TEST(Transfer, MovesWhatThereIsThenReportsTheShortfall) {
  auto source = doubleNode({{1}, {2}, {3}});
  auto target = std::make_shared<QxData<CoreDouble>>(true);
  source->setLastValue(CoreDouble(3, 3.0));
  auto const firstChunk = *source->begin();
  // The request for 5 is not refused up front: the three chunks move, the last value goes along,
  // and only then is the shortfall reported. A caller that catches the error already has the
  // chunks in the target.
  EXPECT_EQ(failureOf([&] { source->transfer(target, 5); }), "Not enough chunks available to transfer.");
  EXPECT_EQ(source->size(), 0u);
  ASSERT_EQ(target->size(), 3u);
  EXPECT_EQ(*target->begin(), firstChunk);  // moved, not copied
  EXPECT_EQ(target->lastValue().timestamp, 3u);

  auto empty = doubleNode({});
  auto other = std::make_shared<QxData<CoreDouble>>(true);
  empty->setLastValue(CoreDouble(8, 8.0));
  // Moving no chunks is still useful, as it hands over the last value.
  EXPECT_NO_THROW(empty->transfer(other, 0));
  EXPECT_EQ(other->lastValue().timestamp, 8u);

  // The type is checked even when nothing is to be moved.
  EXPECT_EQ(failureOf([&] { source->transfer(std::make_shared<QxData<CoreInteger>>(true), 0); }),
            "Nodes of different types cannot be transferred.");
}

TEST(Transfer, RecycleAndClear) {
  auto source = doubleNode({{1}, {2}, {3}});
  auto target = doubleNode({{9}});
  target->getLastDataChunk().continuousTime.fillHoles = true;
  // The source gives its three chunks and two new ones make up the rest, so asking for more than
  // there is does not fail here. The added chunks arrive empty and take their settings and last
  // time from the target's last chunk, the one at 9.
  source->transferRecycle(target, 5);
  ASSERT_EQ(target->size(), 6u);
  for (auto it = std::next(target->begin()); it != target->end(); ++it) {
    EXPECT_TRUE((*it)->data.empty());
    EXPECT_TRUE((*it)->continuousTime.fillHoles);
    EXPECT_EQ((*it)->continuousTime.lastTimestamp, 9u);
  }

  // A target without chunks has nothing to inherit from, so the time starts at 0 and not at the
  // source's 1.
  auto fresh = std::make_shared<QxData<CoreDouble>>(true);
  doubleNode({{1}})->transferRecycle(fresh, 1);
  EXPECT_EQ(fresh->getLastDataChunk().continuousTime.lastTimestamp, 0u);

  auto clearSource = doubleNode({{1}, {2}});
  auto clearTarget = std::make_shared<QxData<CoreDouble>>(true);
  // Unlike transferRecycle(), this one reports the shortfall, but the two chunks it had are moved
  // and emptied first.
  EXPECT_THROW(clearSource->transferAndClear(clearTarget, 3), QXAPIException);
  EXPECT_EQ(clearTarget->size(), 2u);
  EXPECT_TRUE(clearTarget->emptyChunks());
}

TEST(CopyTo, DeepCopiesEveryOrOnlyTheSelectedChunks) {
  auto source = doubleNode({{1}, {2}});
  source->setEquiSampled(true);
  // The number of chunks is checked before the target: with 3 asked of 2 the null target is not
  // noticed, with 2 it is reported as a type mismatch.
  EXPECT_EQ(failureOf([&] { source->copyTo(nullptr, 3); }), "Not enough or too many chunks available to copy.");
  EXPECT_EQ(failureOf([&] { source->copyTo(nullptr, 2); }), "Nodes of different types cannot be transferred.");

  auto target = doubleNode({{0}});
  source->copyTo(target, 2);
  ASSERT_EQ(target->size(), 3u);
  EXPECT_TRUE(target->isEquiSampled());
  // Changing the source after the copy shows whether the samples are shared.
  source->getLastDataChunk().data[0].value = 99.0;
  EXPECT_EQ(target->getLastDataChunk().data[0].value, 2.0);

  auto selected = std::make_shared<QxData<CoreDouble>>(true);
  source->copySelectedTo(selected, 2);
  // No chunk is selected yet, but the node's own settings are passed on all the same.
  EXPECT_EQ(selected->size(), 0u);
  EXPECT_TRUE(selected->isEquiSampled());
  (*source->begin())->header->status = CHUNK_STATUS_SELECTED;
  source->copySelectedTo(selected, 2);
  ASSERT_EQ(selected->size(), 1u);
  EXPECT_EQ(selected->getLastDataChunk().data[0].timestamp, 1u);

  // Into itself: each chunk once, though the list grows while it is read.
  source->copyTo(source, 2);
  EXPECT_EQ(source->size(), 4u);
  // The earlier copy carried the selected status along, so two of the four chunks are selected now
  // and the node grows to six. The last one is again a copy of the chunk at time 1.
  source->copySelectedTo(source, 4);
  EXPECT_EQ(source->size(), 6u);
  EXPECT_EQ(source->getLastDataChunk().data[0].timestamp, 1u);
}

// Into itself across the container's blocks: what was read before it grew is
// still what is copied or shared.
TEST(CopyTo, IntoItselfAcrossManyChunks) {
  std::vector<std::vector<std::uint64_t>> chunks;
  for (std::uint64_t t = 0; t < 70; ++t) chunks.push_back({t});
  auto node = doubleNode(chunks);
  // Keeps the original 70 chunks alive and comparable while the node grows.
  std::vector<std::shared_ptr<QxDataChunk<CoreDouble>>> const before(node->begin(), node->end());
  node->copyTo(node, 70);
  // Positions 140 to 279 repeat 0 to 139. Position 140 + i must therefore be the original chunk i
  // itself, while 70 + i is a copy with the same timestamp.
  node->shareTo(node, 140, false);
  ASSERT_EQ(node->size(), 280u);
  std::vector<std::uint64_t> stamps;
  for (auto const& chunk : *node) stamps.push_back(chunk->data.at(0).timestamp);
  for (std::size_t i = 0; i < 280; ++i) EXPECT_EQ(stamps[i], i % 70) << i;
  for (std::size_t i = 0; i < 70; ++i) {
    EXPECT_EQ(*std::next(node->begin(), static_cast<std::ptrdiff_t>(i)), before[i]);
    // The copies are new chunks, and sharing shares all but the last chunk.
    EXPECT_NE(*std::next(node->begin(), static_cast<std::ptrdiff_t>(70 + i)), before[i]);
    EXPECT_EQ(*std::next(node->begin(), static_cast<std::ptrdiff_t>(140 + i)), before[i]);
  }
  EXPECT_NE(node->back(), *std::next(node->begin(), 139));
}

TEST(RemoveChunks, ByStateAndByCreationTime) {
  auto node = doubleNode({{1}, {}, {3}, {}});
  int created = 10;
  // The chunks get the creation times 20, 30, 40 and 50.
  for (auto& chunk : *node) chunk->header->createdTimestamp = static_cast<std::uint64_t>(created += 10);

  QxData<CoreDouble>::iterator position;
  EXPECT_TRUE(node->findChunkByCreatedTS(40, position));
  EXPECT_EQ((*position)->data[0].timestamp, 3u);
  // The result does not tell whether a chunk was removed. 99 matches none and gives false with
  // four chunks left; 20 also gives false, but two chunks are gone after the calls for 20 and 50.
  EXPECT_FALSE(node->removeChunk(99));
  EXPECT_EQ(node->size(), 4u);
  EXPECT_FALSE(node->removeChunk(20));
  EXPECT_TRUE(node->removeChunk(50));
  EXPECT_EQ(node->size(), 2u);

  auto unfinished = doubleNode({{1}, {2}});
  (*unfinished->begin())->header->flags = 0;
  unfinished->back()->header->flags = CHUNK_FINISHED;
  unfinished->removeUnfinishedChunks();
  // The unfinished first chunk stays as long as the last one is finished. Once both are
  // unfinished, one is removed and one remains.
  EXPECT_EQ(unfinished->size(), 2u);
  unfinished->back()->header->flags = 0;
  unfinished->removeUnfinishedChunks();
  EXPECT_EQ(unfinished->size(), 1u);

  auto sparse = doubleNode({{}, {1}, {}});
  sparse->removeEmptyChunks();
  EXPECT_EQ(sparse->size(), 1u);
}

TEST(MoveFirstChunkData, SwapsContentAndKeepsEditedNames) {
  auto source = doubleNode({{1, 2}, {3}});
  source->getLastDataChunk();
  (*source->begin())->header->name = "source";
  (*source->begin())->continuousTime.minDelta = 1;
  auto target = doubleNode({{7}});
  target->getLastChunkHeader()->name = "mine";
  // This status protects the target's name: the samples and timing of the source's first chunk
  // arrive, but its name does not replace the edited one, and the mark itself is kept.
  target->getLastChunkHeader()->status = CHUNK_STATUS_NAME_EDITED;

  source->moveFirstChunkData(target);
  EXPECT_EQ(source->size(), 1u);
  auto const& moved = target->getLastDataChunk();
  EXPECT_EQ(testing::timestamps(moved), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(moved.continuousTime.minDelta, 1u);
  EXPECT_EQ(moved.header->name, "mine");
  EXPECT_EQ(moved.header->status & CHUNK_STATUS_NAME_EDITED, CHUNK_STATUS_NAME_EDITED);

  auto other = std::make_shared<QxData<CoreInteger>>(true);
  // Neither call may lose data: a target of another type and one without a chunk to fill are both
  // ignored, and the source keeps its remaining chunk.
  source->moveFirstChunkData(other);
  source->moveFirstChunkData(std::make_shared<QxData<CoreDouble>>(true));
  EXPECT_EQ(source->size(), 1u);
}

TEST(TransferAllDataChunks, HandsTheListOver) {
  auto node = doubleNode({{1}, {2}});
  node->setName("/dev1/x");
  auto const first = *node->begin();
  auto result = node->transferAllDataChunks();
  EXPECT_EQ(node->size(), 0u);
  ASSERT_EQ(result->size(), 2u);
  // The same chunk object, so the list was handed over without copying; the new node also carries
  // the name.
  EXPECT_EQ(*result->begin(), first);
  EXPECT_EQ(result->getName(), "/dev1/x");
}

}  // namespace
}  // namespace tolva

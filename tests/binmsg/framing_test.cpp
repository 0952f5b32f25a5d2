#include <gtest/gtest.h>

#include <cstring>
#include <deque>
#include <string>
#include <vector>

#include "base/errors/exception.h"
#include "binmsg/block_header.h"
#include "binmsg/session_raw_sequence.h"
#include "binmsg/state_engine.h"
#include "binmsg/temporary_buffers.h"
#include "scripted_peer.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

using session_protocol::BlockHeader;
using session_protocol::StateEngine;
using testing::frame;
using testing::Payload;

// A receive buffer as the decoder sees it: the bytes of one receive.
struct FakeBuffer {
  explicit FakeBuffer(std::vector<std::uint8_t> bytes) : data(std::move(bytes)), position(data.data()) {}
  std::uint8_t*& readPosition() { return position; }
  std::uint8_t const* dataEnd() const { return data.data() + length; }
  void empty() {
    length = 0;
    position = data.data();
  }
  std::vector<std::uint8_t> data;
  std::uint8_t* position;
  std::size_t length = data.size();
};

struct Decoded {
  std::uint16_t type;
  std::uint16_t reference;
  std::string path;
  std::string data;
  bool operator==(Decoded const&) const = default;
};

// Decodes `stream` cut into receives at the given sizes (the rest in one);
// buffers stay alive as long as the records that point into them.
class Decoder {
 public:
  std::vector<Decoded> run(std::vector<std::uint8_t> const& stream, std::size_t cut) {
    std::size_t offset = 0;
    while (offset < stream.size()) {
      auto const n = cut == 0 ? stream.size() : std::min(cut, stream.size() - offset);
      buffers.push_back(std::make_unique<FakeBuffer>(
          std::vector<std::uint8_t>(stream.begin() + offset, stream.begin() + offset + n)));
      engine.process(*buffers.back(), records, static_cast<std::uint16_t>(buffers.size() - 1));
      offset += n;
    }
    std::vector<Decoded> out;
    for (auto const& r : records) {
      out.push_back({toNumber(r.type()), r.reference(), r.path(),
                     r.length() ? std::string(reinterpret_cast<char const*>(r.start()), r.length()) : ""});
    }
    return out;
  }
  StateEngine engine{32768};
  SessionRawQueue records;
  std::vector<std::unique_ptr<FakeBuffer>> buffers;
};

std::vector<std::uint8_t> operator+(std::vector<std::uint8_t> a, std::vector<std::uint8_t> const& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(BlockHeader, FramesPayloadLengthAndReadsBackWhatItWrote) {
  EXPECT_EQ(BlockHeader(messageType(8), 3, {}).length(), 12u);
  std::vector<std::uint8_t> bytes;
  BlockHeader(messageType(31), 65535, std::vector<std::uint8_t>(1000)).serialize(bytes);
  ASSERT_EQ(bytes.size(), 12u);
  BlockHeader const back(bytes.data());
  EXPECT_EQ(toNumber(back.type()), 31);
  EXPECT_EQ(back.length(), 1012u);
  EXPECT_EQ(back.reference(), 65535);
  EXPECT_EQ(bytes[2], 0);
  EXPECT_EQ(bytes[10], 0);
}

TEST(BlockHeader, PathPartByMessageNumber) {
  for (int n : {1, 3, 6, 10, 15, 16, 32, 38, 53}) EXPECT_FALSE(messageTypeHasPath(messageType(n))) << n;
  for (int n : {0, 2, 4, 5, 7, 31, 40, 54, 1000}) EXPECT_TRUE(messageTypeHasPath(messageType(n))) << n;
}

// `n` bytes of `value`, joined.
JoinedBytes joined(std::size_t n, std::uint8_t value) {
  std::vector<std::uint8_t> const bytes(n, value);
  JoinedBytes out;
  out.append(bytes.data(), n);
  return out;
}

TEST(TemporaryBuffers, ReusesLowestFreeSlotAndShrinksToTheKeptSlots) {
  TemporaryBuffers buffers(32768);
  std::vector<std::uint16_t> ids;
  for (int i = 0; i < 6; ++i) {
    auto data = joined(10, static_cast<std::uint8_t>(i));
    ids.push_back(buffers.swapIn(data));
    EXPECT_TRUE(data.empty());
  }
  for (std::size_t i = ids.size(); i < TemporaryBuffers::keptSlots + 2; ++i) {
    auto data = joined(10, 7);
    ids.push_back(buffers.swapIn(data));
  }
  EXPECT_EQ(ids.front(), 32768);
  EXPECT_EQ(ids.back(), 32768 + TemporaryBuffers::keptSlots + 1);
  EXPECT_EQ(*buffers.data(32770), 2);
  buffers.clear(32769);
  auto data = joined(3, 9);
  EXPECT_EQ(buffers.swapIn(data), 32769);
  EXPECT_TRUE(data.empty());
  EXPECT_GE(data.capacity(), 10u);  // the slot's former storage comes back
  // Trailing free slots beyond the kept ones go; the kept ones stay, free.
  buffers.clear(ids.back());
  buffers.clear(static_cast<std::uint16_t>(ids.back() - 1));
  EXPECT_EQ(buffers.slotCount(), TemporaryBuffers::keptSlots);
  for (std::size_t i = 0; i < TemporaryBuffers::keptSlots; ++i) buffers.clear(ids[i]);
  EXPECT_EQ(buffers.slotCount(), TemporaryBuffers::keptSlots);
}

TEST(TemporaryBuffers, KeptSlotsHaveTheirRoomFromTheStartAndGetItBackAfterGrowing) {
  TemporaryBuffers buffers(32768, 64);
  EXPECT_EQ(buffers.slotCount(), TemporaryBuffers::keptSlots);
  auto data = joined(50, 1);
  EXPECT_EQ(buffers.swapIn(data), 32768);
  EXPECT_GE(data.capacity(), 64u);  // a kept slot's storage comes back
  auto big = joined(1000, 2);
  auto const bigId = buffers.swapIn(big);
  EXPECT_EQ(bigId, 32769);
  EXPECT_EQ(*buffers.data(bigId), 2);
  buffers.clear(bigId);
  auto small = joined(1, 3);
  EXPECT_EQ(buffers.swapIn(small), bigId);
  EXPECT_GE(small.capacity(), 64u);
  EXPECT_LT(small.capacity(), 1000u);  // the grown storage went
}

TEST(QueueIndex, FollowsRecordsRemovedFromTheFront) {
  SessionRawQueue queue;
  for (std::uint64_t s = 0; s < 10; ++s) queue.emplace_back(messageType(15), 0, 0, nullptr, "", 0, 0, s);
  SessionRawSequenceQueueIndex index;
  for (int i = 0; i < 5; ++i) ++index;
  index.adjust(queue);  // first adjust only records the front
  EXPECT_EQ(index(), 5u);
  queue.pop_front();
  queue.pop_front();
  index.adjust(queue);
  EXPECT_EQ(index(), 3u);
  for (int i = 0; i < 5; ++i) queue.pop_front();
  index.adjust(queue);
  EXPECT_EQ(index(), 0u);
}

TEST(QueueBlocks, AQueueThatMovesOnReusesItsBlocksAndKeepsItsRecordsInPlace) {
  SessionRawQueue queue;
  auto const& cache = queue.get_allocator().cache();
  std::uint64_t serial = 0;
  auto push = [&](int n) {
    for (int i = 0; i < n; ++i) queue.emplace_back(messageType(15), 0, 0, nullptr, "", 0, 0, serial++);
  };
  push(1000);
  SessionRawSequence const* held = &queue[500];
  while (queue.size() > 1) queue.pop_front();
  auto const kept = cache.kept();
  EXPECT_GT(kept, 10u);  // the blocks the front left
  push(999);
  EXPECT_LT(cache.kept(), kept);  // taken again by the back
  EXPECT_EQ(queue.front().serial(), 999u);
  queue.clear();

  // Records stay where they are while the queue grows and shrinks around them.
  push(10);
  held = &queue[5];
  push(5000);
  for (int i = 0; i < 5; ++i) queue.pop_front();
  EXPECT_EQ(held, &queue.front());
  EXPECT_EQ(held->serial(), serial - 5005);
}

TEST(QueueBlocks, TheCacheKeepsAtMostItsBoundAndOnlyExactSizes) {
  BlockCache cache;
  void* const small = cache.take(64);
  cache.give(small, 64);
  void* const large = cache.take(128);  // a size never given is allocated
  EXPECT_NE(large, small);
  EXPECT_EQ(cache.take(64), small);
  ::operator delete(small);
  ::operator delete(large);
  for (std::size_t i = 0; i <= BlockCache::maxBlocks; ++i) cache.give(::operator new(32), 32);
  EXPECT_EQ(cache.kept(), BlockCache::maxBlocks);  // the one beyond went back to the heap
}

class StateEngineSplits : public ::testing::TestWithParam<std::size_t> {};

TEST_P(StateEngineSplits, AnyCutGivesTheSameRecords) {
  auto const stream = frame(15, 0, Payload().raw("value-one")) + frame(4, 7, Payload().str("/dev1/a").raw("xyz")) +
                      frame(27, 9, {}) + frame(2, 1, Payload().str("/p")) +
                      frame(3, 2, std::vector<std::uint8_t>(3000, 'q'));
  std::vector<Decoded> const expected = {{15, 0, "", "value-one"},
                                         {4, 7, "/dev1/a", "xyz"},
                                         {27, 9, "", ""},
                                         {2, 1, "/p", ""},
                                         {3, 2, "", std::string(3000, 'q')}};
  Decoder decoder;
  EXPECT_EQ(decoder.run(stream, GetParam()), expected);
  EXPECT_EQ(decoder.engine.state(), StateEngine::MessageState::header);
  for (std::size_t i = 0; i < decoder.records.size(); ++i) EXPECT_EQ(decoder.records[i].serial(), i);
  if (GetParam() == 1) {
    // Every record with data spans receives, so it lies in a temporary buffer.
    EXPECT_GE(decoder.records[0].bufferId(), 32768);
    EXPECT_GE(decoder.records[4].bufferId(), 32768);
  }
  if (GetParam() == 0) {
    for (auto const& r : decoder.records) EXPECT_EQ(r.bufferId(), 0);
  }
}

// 0: whole; 1: byte by byte; 5: header split; 13/14: path length split; 17: path split; 1000: data split.
INSTANTIATE_TEST_SUITE_P(Cuts, StateEngineSplits, ::testing::Values(0, 1, 5, 13, 14, 17, 31, 1000));

// Receives of up to `cut` bytes the way the session's pool makes them: each
// into the block being joined when the engine names it, else into a buffer.
class BlockReceiver : public Decoder {
 public:
  void run(std::vector<std::uint8_t> const& stream, std::size_t cut) {
    std::size_t offset = 0;
    while (offset < stream.size()) {
      auto const n = std::min(cut, stream.size() - offset);
      if (auto const target = engine.receiveTarget(); !target.empty()) {
        auto const taken = std::min(n, target.size());
        std::memcpy(target.data(), stream.data() + offset, taken);
        engine.acceptReceived(taken, records);
        offset += taken;
        continue;
      }
      buffers.push_back(std::make_unique<FakeBuffer>(
          std::vector<std::uint8_t>(stream.begin() + offset, stream.begin() + offset + n)));
      engine.process(*buffers.back(), records, static_cast<std::uint16_t>(buffers.size() - 1));
      offset += n;
    }
  }
};

class LargeBlockReceives : public ::testing::TestWithParam<std::size_t> {};

// Blocks far larger than a receive take the rest of their bytes straight
// from the receives after their header: the same records, each large block's
// bytes copied no more than one receive (and the short rest) over.
TEST_P(LargeBlockReceives, GiveTheRecordsOfBufferedReceives) {
  auto const cut = GetParam();
  std::vector<std::uint8_t> big(300000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 13 + i / 251);
  std::vector<std::uint8_t> const other(big.rbegin(), big.rend() - 1000);
  auto const stream = frame(3, 2, big) + frame(4, 7, Payload().str("/dev1/a").raw(other)) +
                      frame(15, 1, Payload().raw("tail")) + frame(3, 3, big);
  Decoder buffered;
  auto const expected = buffered.run(stream, 0);
  BlockReceiver receiver;
  receiver.run(stream, cut);
  std::vector<Decoded> got;
  for (auto const& r : receiver.records) {
    got.push_back({toNumber(r.type()), r.reference(), r.path(),
                   std::string(reinterpret_cast<char const*>(r.start()), r.length())});
  }
  EXPECT_EQ(got, expected);
  EXPECT_EQ(receiver.engine.state(), StateEngine::MessageState::header);
  EXPECT_TRUE(receiver.engine.receiveTarget().empty());
  auto const statistics = receiver.engine.getStatistics(0);
  EXPECT_EQ(statistics.joinedBlocks, 3u);
  EXPECT_EQ(statistics.joinCopiedBytes + statistics.joinReceivedBytes, 2 * big.size() + other.size());
  EXPECT_LE(statistics.joinCopiedBytes, 3 * (cut + StateEngine::directLeast));
  EXPECT_GT(statistics.joinReceivedBytes, 2 * big.size() + other.size() - 3 * (cut + StateEngine::directLeast));
}

// 997: a header may end a receive, so a block's data may start in one of its own.
INSTANTIATE_TEST_SUITE_P(Cuts, LargeBlockReceives, ::testing::Values(997, 4096, 70000));

TEST(StateEngine, BufferWhoseOnlyContentFinishedAnEarlierBlockIsFreedAtOnce) {
  auto const stream = frame(15, 0, Payload().raw("0123456789"));
  Decoder decoder;
  decoder.run(stream, 15);
  ASSERT_EQ(decoder.records.size(), 1u);
  // Neither receive holds a record: the joined block lies in a temporary buffer.
  EXPECT_EQ(decoder.buffers[0]->length, 0u);
  EXPECT_EQ(decoder.buffers[1]->length, 0u);
  EXPECT_EQ(decoder.records[0].bufferId(), 32768);
}

TEST(StateEngine, HeaderOnlyBlocksOfPathTypes) {
  testing::LogCapture log;
  Decoder decoder;
  // 12 bytes of a path type: no path, no data.
  auto headerOnly = frame(2, 5, {});
  // Path type with length 13: logged, and the 13th byte begins the next header.
  auto illegal = frame(2, 6, {});
  illegal[4] = 13;
  auto const next = frame(27, 8, {});
  illegal.push_back(next[0]);
  auto const stream = headerOnly + illegal + std::vector<std::uint8_t>(next.begin() + 1, next.end()) +
                      frame(4, 9, Payload().str(""));
  auto const records = decoder.run(stream, 0);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0], (Decoded{2, 5, "", ""}));
  EXPECT_EQ(decoder.records[0].start(), nullptr);
  EXPECT_EQ(decoder.records[0].length(), 0u);
  EXPECT_EQ(records[1], (Decoded{27, 8, "", ""}));
  EXPECT_EQ(records[2], (Decoded{4, 9, "", ""}));  // length 14, path length 0
  auto const messages = log.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Illegal path length detected. Serious protocol error."),
            messages.end());
}

TEST(StateEngine, PathLongerThanItsBlockIsSkipped) {
  testing::LogCapture log;
  // The block (length 14) announces a path of 5 bytes; decoding goes on
  // right after the two length bytes.
  auto bad = frame(4, 1, Payload().put(std::uint16_t{5}));
  Decoder decoder;
  auto const records = decoder.run(bad + frame(27, 2, {}), 0);
  auto const messages = log.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(), "Block length too short. Serious protocol error."),
            messages.end());
  EXPECT_EQ(records, (std::vector<Decoded>{{27, 2, "", ""}}));
}

TEST(StateEngine, PathlessBlockShorterThanItsHeaderIsCorruptedData) {
  auto bad = frame(6, 1, {});
  bad[4] = 11;
  Decoder decoder;
  try {
    decoder.run(bad, 0);
    FAIL() << "accepted a block of length 11";
  } catch (Exception const& e) {
    EXPECT_STREQ(e.what(),
                 "Corrupted data detected in the communication between an API session and the data server.");
  }
  EXPECT_TRUE(decoder.records.empty());
}

}  // namespace
}  // namespace tolva

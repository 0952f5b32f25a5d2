// The memory a message stream keeps for later messages: a message keeps its
// bytes while later ones arrive in memory earlier ones let go, a message read
// into a larger kept block shows its own bytes only, a burst of messages held
// at once is read again into its memory, and what is kept stays bounded
// after a message of many segments or a large one.

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include <capnp/message.h>
#include <capnp/serialize-async.h>
#include <kj/async-io.h>

#include "kernel/bounded_message_stream.h"

namespace tolva::kernel_test {
namespace {

// A message of `blobs` blobs of `bytes` bytes each, every blob in a segment of
// its own, its bytes counting up from `seed`.
class Blobs {
 public:
  Blobs(unsigned blobs, std::size_t bytes, std::uint8_t seed)
      : builder_(16, capnp::AllocationStrategy::FIXED_SIZE) {
    auto list = builder_.getRoot<capnp::AnyPointer>().initAs<capnp::List<capnp::Data>>(blobs);
    for (unsigned i = 0; i < blobs; ++i) {
      auto blob = list.init(i, static_cast<unsigned>(bytes));
      for (std::size_t j = 0; j < bytes; ++j) blob[j] = static_cast<kj::byte>(seed + i + j);
    }
  }

  capnp::MessageBuilder& builder() { return builder_; }

  // Whether `reader` has exactly the segments sent, word for word.
  ::testing::AssertionResult matches(capnp::MessageReader& reader) {
    auto const sent = builder_.getSegmentsForOutput();
    for (unsigned i = 0; i < sent.size(); ++i) {
      auto const got = reader.getSegment(i);
      if (got.size() != sent[i].size()) {
        return ::testing::AssertionFailure() << "segment " << i << " has " << got.size() << " words, sent "
                                             << sent[i].size();
      }
      if (std::memcmp(got.begin(), sent[i].begin(), got.size() * sizeof(capnp::word)) != 0) {
        return ::testing::AssertionFailure() << "segment " << i << " differs from what was sent";
      }
    }
    if (reader.getSegment(static_cast<unsigned>(sent.size())) != nullptr) {
      return ::testing::AssertionFailure() << "more segments than were sent";
    }
    return ::testing::AssertionSuccess();
  }

 private:
  capnp::MallocMessageBuilder builder_;
};

class MessageMemory : public ::testing::Test {
 protected:
  ~MessageMemory() noexcept override {}

  kj::Own<capnp::MessageReader> pass(Blobs& message) {
    auto written = capnp::writeMessage(*pipe_.ends[0], message.builder());
    auto read = stream_->tryReadMessage(nullptr, capnp::ReaderOptions{}, nullptr).wait(io_.waitScope);
    written.wait(io_.waitScope);
    KJ_IF_MAYBE (got, read) {
      return kj::mv(got->reader);
    }
    ADD_FAILURE() << "the stream ended";
    return {};
  }

  // The first words of every segment but the first (which is too small to
  // be kept).
  static std::set<capnp::word const*> blocksOf(capnp::MessageReader& reader) {
    std::set<capnp::word const*> blocks;
    for (unsigned i = 1; reader.getSegment(i) != nullptr; ++i) blocks.insert(reader.getSegment(i).begin());
    return blocks;
  }

  kj::AsyncIoContext io_ = kj::setupAsyncIo();
  kj::TwoWayPipe pipe_ = io_.provider->newTwoWayPipe();
  std::unique_ptr<BoundedMessageStream> stream_ =
      std::make_unique<BoundedMessageStream>(*pipe_.ends[1], std::uint64_t{1} << 30, "the test peer");
};

TEST_F(MessageMemory, AHeldMessageKeepsItsBytesWhileLaterOnesTakeTheMemoryOthersLetGo) {
  std::size_t const bytes = 100 << 10;
  Blobs first(3, bytes, 1);
  auto held = pass(first);

  Blobs second(3, bytes, 2);
  auto released = pass(second);
  ASSERT_TRUE(second.matches(*released));
  auto const freed = blocksOf(*released);
  released = nullptr;
  EXPECT_EQ(MessageMemory::stream_->keptMemory().blocks, 3u);

  // Smaller blobs in the blocks of the second message: they show their own
  // bytes and none of what the blocks held before.
  Blobs third(3, bytes - 1000, 3);
  auto reused = pass(third);
  auto const taken = blocksOf(*reused);
  EXPECT_EQ(taken, freed);
  EXPECT_TRUE(third.matches(*reused));
  EXPECT_EQ(stream_->keptMemory().blocks, 0u);

  // The first message's memory was never handed on.
  for (auto const* block : blocksOf(*held)) EXPECT_EQ(freed.count(block), 0u);
  EXPECT_TRUE(first.matches(*held));
  auto const list = held->getRoot<capnp::List<capnp::Data>>();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[2][bytes - 1], static_cast<kj::byte>(1 + 2 + bytes - 1));

  // Readers may outlive their stream.
  stream_ = nullptr;
  EXPECT_TRUE(third.matches(*reused));
  reused = nullptr;
  held = nullptr;
}

TEST_F(MessageMemory, ABurstOfMessagesHeldAtOnceIsReadAgainIntoTheirMemory) {
  // Of about the same size, never the same to the byte.
  auto burst = [&](std::uint8_t seed, std::set<capnp::word const*>& blocks) {
    std::vector<std::unique_ptr<Blobs>> messages;
    std::vector<kj::Own<capnp::MessageReader>> readers;
    for (unsigned i = 0; i < 8; ++i) {
      messages.push_back(std::make_unique<Blobs>(2, (200 << 10) + 100 * i + seed, seed + i));
      readers.push_back(pass(*messages.back()));
    }
    for (std::size_t i = 0; i < readers.size(); ++i) {
      EXPECT_TRUE(messages[i]->matches(*readers[i])) << i;
      blocks.merge(blocksOf(*readers[i]));
    }
  };
  std::set<capnp::word const*> first;
  std::set<capnp::word const*> second;
  burst(1, first);
  EXPECT_EQ(stream_->keptMemory().blocks, 16u);
  burst(50, second);
  EXPECT_EQ(second, first);
}

TEST_F(MessageMemory, WhatIsKeptStaysBoundedAfterManySegmentsOrALargeMessage) {
  std::size_t const segments = BoundedMessageStream::maxKeptBlocks + 4;
  {
    Blobs message(static_cast<unsigned>(segments), 8 << 10, 5);
    auto reader = pass(message);
    EXPECT_TRUE(message.matches(*reader));
  }
  auto kept = stream_->keptMemory();
  EXPECT_EQ(kept.blocks, BoundedMessageStream::maxKeptBlocks);
  EXPECT_LE(kept.bytes, kept.limitBytes);

  std::size_t const large = (9 << 20) + 5;  // beyond two doublings of the eager share
  {
    Blobs message(1, large, 7);
    auto reader = pass(message);
    EXPECT_TRUE(message.matches(*reader));
  }
  EXPECT_GE(stream_->keptMemory().bytes, large);

  // Once the large message is no longer among the ones remembered, its block
  // has gone.
  std::size_t const small = 64 << 10;
  for (std::size_t i = 0; i < BoundedMessageStream::rememberedMessages; ++i) {
    Blobs message(1, small, static_cast<std::uint8_t>(i));
    auto reader = pass(message);
    EXPECT_TRUE(message.matches(*reader)) << i;
  }
  kept = stream_->keptMemory();
  EXPECT_LT(kept.limitBytes, 4 * small);
  EXPECT_LE(kept.bytes, kept.limitBytes);
  EXPECT_GE(kept.blocks, 1u);
}

}  // namespace
}  // namespace tolva::kernel_test

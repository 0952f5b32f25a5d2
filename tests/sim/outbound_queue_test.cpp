#include <atomic>
#include <cstring>
#include <string>

#include <gtest/gtest.h>
#include <kj/async-io.h>

#include "sim/outbound_queue.h"

namespace tolva::sim {
namespace {

kj::Array<kj::byte> bytes(std::string const& text) {
  auto out = kj::heapArray<kj::byte>(text.size());
  std::memcpy(out.begin(), text.data(), text.size());
  return out;
}

std::string readAll(kj::AsyncInputStream& in, kj::WaitScope& scope) {
  auto buffer = kj::heapArray<kj::byte>(1024);
  auto got = in.tryRead(buffer.begin(), 1, buffer.size()).wait(scope);
  return std::string(reinterpret_cast<char const*>(buffer.begin()), got);
}

TEST(OutboundQueue, StreamDataBeyondTheCapGoesOldestFirstRepliesNever) {
  auto io = kj::setupAsyncIo();
  auto pipe = io.provider->newTwoWayPipe();
  OutboundQueue queue(*pipe.ends[0], 8);
  queue.pushStream(bytes("s1s1"));
  queue.pushReply(bytes("R1"));
  queue.pushStream(bytes("s2s2"));
  queue.pushStream(bytes("s3s3"));  // 12 bytes of stream data: s1 goes
  queue.pushReply(bytes("R2"));
  queue.pushStream(bytes("s4s4s4s4s4"));  // alone above the cap: everything before it goes, then itself
  EXPECT_EQ(queue.droppedItems(), 4u);
  EXPECT_EQ(queue.droppedBytes(), 22u);
  EXPECT_EQ(queue.queuedStreamBytes(), 0u);

  queue.pushStream(bytes("s5"));
  auto pump = queue.pump().eagerlyEvaluate(nullptr);
  std::string received;
  while (received.size() < 6) received += readAll(*pipe.ends[1], io.waitScope);
  EXPECT_EQ(received, "R1R2s5");

  // Once pumping, new items go out as they come.
  queue.pushReply(bytes("R3"));
  EXPECT_EQ(readAll(*pipe.ends[1], io.waitScope), "R3");
}

TEST(OutboundQueue, QueuesKeepOneTotalOfTheStreamBytesTheyHoldUnsent) {
  auto io = kj::setupAsyncIo();
  auto pipe = io.provider->newTwoWayPipe();
  std::atomic<std::size_t> total{0};
  OutboundQueue first(*pipe.ends[0], 8, &total);
  {
    auto other = io.provider->newTwoWayPipe();
    OutboundQueue second(*other.ends[0], 100, &total);
    first.pushStream(bytes("s1s1"));
    first.pushReply(bytes("R1"));  // replies are not stream data
    second.pushStream(bytes("t1t1t1"));
    EXPECT_EQ(total.load(), 10u);
    first.pushStream(bytes("s2s2s2"));  // above the cap: s1 goes
    EXPECT_EQ(total.load(), 12u);
  }
  // A queue that goes takes its part with it.
  EXPECT_EQ(total.load(), 6u);
  // What is written out leaves the total.
  auto pump = first.pump().eagerlyEvaluate(nullptr);
  std::string received;
  while (received.size() < 8) received += readAll(*pipe.ends[1], io.waitScope);
  EXPECT_EQ(received, "R1s2s2s2");
  EXPECT_EQ(total.load(), 0u);
}

}  // namespace
}  // namespace tolva::sim

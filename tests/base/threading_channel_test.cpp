/*
 * Checks what a channel's pops report after a push, a timeout or a close, and what stays queued.
 * The first test pops on a second thread; the others use one thread, with zero waits and
 * shared_ptr counts.
 */
#include <chrono>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "base/threading/unbounded_channel.h"

namespace tolva::threading {
namespace {

using namespace std::chrono_literals;

TEST(UnboundedChannel, BlockingPopEndsWithAPushOrAClose) {
  UnboundedChannel<int> channel;
  int received = 0;
  ChannelStatus status = ChannelStatus::timeout;
  std::thread consumer([&] { status = channel.pop(received); });
  channel.push(42);
  // The join must precede the checks: status and received are plain variables the consumer writes.
  consumer.join();
  EXPECT_EQ(status, ChannelStatus::ok);
  EXPECT_EQ(received, 42);

  std::thread waiter([&] { status = channel.pop(received); });
  channel.close();
  waiter.join();
  EXPECT_EQ(status, ChannelStatus::closed);
  // A pop that ends with closed leaves its output untouched, so 42 remains.
  EXPECT_EQ(received, 42);
}

TEST(UnboundedChannel, TryPopForReportsTimeoutAndClosed) {
  UnboundedChannel<int> channel;
  int value = -1;
  EXPECT_EQ(channel.tryPopFor(value, 0us), ChannelStatus::timeout);
  channel.push(1);
  channel.push(2);
  EXPECT_EQ(channel.tryPopFor(value, 0us), ChannelStatus::ok);
  EXPECT_EQ(value, 1);

  // The 2 is still queued here; close drops it, so the size falls from 1 to 0.
  channel.close();
  EXPECT_EQ(channel.size(), 0u);
  // Values pushed after the close are kept but never handed out.
  channel.push(3);
  EXPECT_EQ(channel.size(), 1u);
  EXPECT_EQ(channel.tryPopFor(value, 0us), ChannelStatus::closed);
  EXPECT_EQ(channel.pop(value), ChannelStatus::closed);
  EXPECT_EQ(value, 1);
  channel.close();  // idempotent, and drops them
  EXPECT_EQ(channel.size(), 0u);
}

TEST(UnboundedChannel, ClearAndCloseReleaseTheQueuedValues) {
  UnboundedChannel<std::shared_ptr<int>> channel;
  auto held = std::make_shared<int>(7);
  channel.push(held);
  channel.push(held);
  // One count for held and one for each queued copy.
  EXPECT_EQ(held.use_count(), 3);
  channel.clear();
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_FALSE(channel.isClosed());
  channel.push(held);
  channel.close();
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_TRUE(channel.isClosed());
}

}  // namespace
}  // namespace tolva::threading

#include "connection/fair_queue.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors/client_exceptions.h"
#include "base/errors/exception.h"
#include "connection/annotated_value.h"
#include "connection/fake_loop_executor.h"

namespace tolva {
namespace {

using testing::AnnotatedValue;

class FairQueueTest : public ::testing::Test {
 protected:
  testing::FakeLoop loop;
  std::unique_ptr<QXEvent> event = std::make_unique<QXEvent>();

  std::unique_ptr<FairQueue> make(ReportStreamingError report = ReportStreamingError::yes,
                                  std::uint64_t maxBytes = 320000000) {
    return std::make_unique<FairQueue>(loop.clock, std::make_unique<CapnpApiDeserializer>(QX_API_VERSION_6),
                                       maxBytes, report);
  }
  void push(FairQueue& queue, std::string const& path, double value = 1, std::uint64_t timestamp = 1) {
    AnnotatedValue annotated(path, timestamp, testing::doubleOf(value));
    queue.push(annotated);
  }
  // The path served by the next poll, "" when it timed out without data.
  std::string poll(FairQueue& queue) {
    event->valueType = 0;
    auto promise = queue.populate(*event, std::chrono::milliseconds(50)).promise();
    loop.settle(promise).unwrap();
    return event->valueType == 0 ? "" : std::string(event->path);
  }
};

TEST_F(FairQueueTest, PathsWithDataAreServedInTurn) {
  auto queue = make();
  for (auto const* path : {"/dev1/c", "/dev1/a", "/dev1/b"}) {
    push(*queue, path);
    // A string cannot share its event, so each is one event's worth.
    AnnotatedValue text(path, 1, testing::textOf("second"));
    queue->push(text);
  }
  std::vector<std::string> served;
  for (int i = 0; i < 6; ++i) served.push_back(poll(*queue));
  EXPECT_EQ(served, (std::vector<std::string>{"/DEV1/A", "/DEV1/B", "/DEV1/C", "/DEV1/A", "/DEV1/B", "/DEV1/C"}));

  // After the greatest path, the turn wraps round to the smallest.
  push(*queue, "/dev1/b");
  push(*queue, "/dev1/a");
  EXPECT_EQ(poll(*queue), "/DEV1/A");
  EXPECT_EQ(poll(*queue), "/DEV1/B");
  EXPECT_TRUE(queue->empty());
}

// The events of a queue as (path, value type, records), polled until it is empty.
using Events = std::vector<std::tuple<std::string, std::uint32_t, std::uint32_t>>;

TEST_F(FairQueueTest, ValuesTakenForAnotherThreadFillTheEventsTheQueueWouldHave) {
  auto fill = [&](FairQueue& queue) {
    for (auto const* path : {"/dev1/c", "/dev1/a", "/dev1/b"}) {
      push(queue, path, 1);
      push(queue, path, 2);
      AnnotatedValue text(path, 3, testing::textOf("alone"));
      queue.push(text);
      push(queue, path, 4, 4);
    }
  };
  auto record = [&](Events& events) { events.emplace_back(event->path, event->valueType, event->count); };
  auto direct = make();
  fill(*direct);
  Events expected;
  while (direct->tryPopulate(*event).unwrap()) record(expected);
  ASSERT_EQ(expected.size(), 9u);

  auto queue = make();
  fill(*queue);
  TakenStreamValues taken;
  ASSERT_TRUE(queue->take(taken, std::uint64_t{1} << 30));
  EXPECT_TRUE(queue->empty());
  Events got;
  while (taken.fill(*event)) record(got);
  EXPECT_EQ(got, expected);
  EXPECT_FALSE(queue->take(taken, 1));
}

TEST_F(FairQueueTest, WhatIsLeftOfTakenValuesGoesBackAheadOfNewerOnes) {
  auto queue = make();
  for (auto const* path : {"/dev1/a", "/dev1/b"}) {
    push(*queue, path, 1);
    AnnotatedValue text(path, 2, testing::textOf("second"));
    queue->push(text);
  }
  TakenStreamValues taken;
  // A small budget takes the oldest value of one path only.
  ASSERT_TRUE(queue->take(taken, 1));
  ASSERT_TRUE(taken.fill(*event));
  EXPECT_STREQ(event->path, "/DEV1/A");
  EXPECT_EQ(event->count, 1u);
  EXPECT_FALSE(taken.fill(*event));
  ASSERT_TRUE(queue->take(taken, std::uint64_t{1} << 30));
  ASSERT_TRUE(taken.fill(*event));
  EXPECT_STREQ(event->path, "/DEV1/B");
  auto const doubles = event->valueType;
  // Newer values arrive while the rest is taken; given back, the rest comes
  // first on each path.
  push(*queue, "/dev1/b", 3, 3);
  push(*queue, "/dev1/a", 3, 3);
  queue->restore(taken);
  EXPECT_TRUE(taken.empty());
  std::map<std::string, std::vector<std::uint32_t>> types;
  while (queue->tryPopulate(*event).unwrap()) types[event->path].push_back(event->valueType);
  using Types = std::vector<std::uint32_t>;
  EXPECT_EQ(types["/DEV1/A"], (Types{QXVT_BYTE_ARRAY_TS, doubles}));
  EXPECT_EQ(types["/DEV1/B"], (Types{QXVT_BYTE_ARRAY_TS, doubles}));
  EXPECT_TRUE(queue->empty());
}

// Two streams with backlogs far larger than a take: the take holds values of both, and the events filled from
// it alternate between them, each stream's in order. A take of one backlog after the other handed a poller one
// stream for many polls.
TEST_F(FairQueueTest, PathsWithBacklogsShareATake) {
  auto queue = make();
  constexpr int kValues = 400;
  for (int v = 0; v < kValues; ++v) {
    for (auto const* path : {"/dev1/a", "/dev1/b"}) {
      AnnotatedValue text(path, static_cast<std::uint64_t>(v + 1), testing::textOf(std::string(1024, 'x')));
      queue->push(text);
    }
  }
  std::map<std::string, std::vector<std::uint64_t>> stamps;
  std::vector<std::string> order;
  TakenStreamValues taken;
  // About a quarter of each backlog; values stay behind on both paths.
  ASSERT_TRUE(queue->take(taken, std::uint64_t{200} << 10));
  while (taken.fill(*event)) {
    order.emplace_back(event->path);
    stamps[event->path].push_back(event->value.byteArrayTS->timestamp);
  }
  ASSERT_EQ(stamps.size(), 2u);
  auto const& a = stamps["/DEV1/A"];
  auto const& b = stamps["/DEV1/B"];
  EXPECT_GE(a.size(), 40u);
  EXPECT_LT(a.size(), kValues / 2u);
  EXPECT_LE(std::max(a.size(), b.size()) - std::min(a.size(), b.size()), 1u);
  for (std::size_t i = 1; i < order.size(); ++i) EXPECT_NE(order[i], order[i - 1]) << i;
  for (auto const* path : {&a, &b}) {
    for (std::size_t i = 0; i < path->size(); ++i) EXPECT_EQ((*path)[i], i + 1);
  }
  // The rest follows on each path where its take ended.
  std::map<std::string, std::uint64_t> next{{"/DEV1/A", a.size() + 1}, {"/DEV1/B", b.size() + 1}};
  while (queue->tryPopulate(*event).unwrap()) {
    EXPECT_EQ(event->value.byteArrayTS->timestamp, next[event->path]++) << event->path;
  }
  EXPECT_EQ(next["/DEV1/A"], kValues + 1u);
  EXPECT_EQ(next["/DEV1/B"], kValues + 1u);
}

TEST_F(FairQueueTest, EachPathKeepsItsNewestValuesWithinTheCap) {
  // The cap counts what the queue holds: the ring of values and each copy.
  constexpr std::uint64_t cap = 4096;
  FairQueue::PathQueue queue("/dev1/x", cap);
  for (int v = 1; v <= 100; ++v) {
    AnnotatedValue next("", 0, testing::doubleOf(v));
    queue.push(next);
    ASSERT_LE(queue.heldBytes(), cap) << v;
  }
  ASSERT_GE(queue.size(), 2u);
  ASSERT_LT(queue.size(), 100u);
  double expected = 101.0 - static_cast<double>(queue.size());
  queue.values().visitFront([&](detail::QueuedValueView const& value) {
    EXPECT_EQ(value.copy->value().getValue().getDouble(), expected++);
    return true;
  });

  auto fair = make(ReportStreamingError::yes, cap);
  AnnotatedValue large("/dev1/a", 1, testing::textOf(std::string(cap, 'x')));
  fair->push(large);
  EXPECT_TRUE(fair->getQueue("/dev1/a").empty());
  EXPECT_FALSE(fair->empty());
  EXPECT_EQ(poll(*fair), "");  // the turn finds nothing and forgets the path
  EXPECT_TRUE(fair->empty());
}

TEST_F(FairQueueTest, AQueueCopiesIntoTheMemoryOfValuesItHasDoneWith) {
  FairQueue::PathQueue queue("/dev1/v", std::uint64_t{1} << 30);
  auto blob = [](std::size_t size, std::uint8_t fill) {
    return [size, fill](tolva_capnp::Value::Builder v) {
      auto data = v.initVectorData().initData(static_cast<unsigned>(size));
      std::memset(data.begin(), fill, data.size());
    };
  };
  // Bytes of the block a value of a blob of `size` bytes is copied into: from
  // 1 MiB on, whole huge pages.
  auto blockBytes = [&](std::size_t size) {
    AnnotatedValue value("/dev1/v", 1, blob(size, 0));
    std::size_t const bytes = 8 * OwnedStreamValue::copyWords(value);
    constexpr std::size_t hugePage = std::size_t{2} << 20;
    return bytes < StreamValueStorage::kMappedStorageBytes ? bytes : (bytes + hugePage - 1) / hugePage * hugePage;
  };
  auto pushBlob = [&](std::size_t size, std::uint8_t fill, std::uint64_t timestamp = 1) {
    AnnotatedValue value("/dev1/v", timestamp, blob(size, fill));
    queue.push(value);
  };
  for (std::uint8_t fill = 1; fill <= 3; ++fill) pushBlob(40000, fill);
  queue.consume(3);
  EXPECT_EQ(queue.spareBytes(), 3 * blockBytes(40000));

  // Values of about the same size go into those blocks and read back whole.
  pushBlob(40000, 7);
  pushBlob(36000, 8);
  EXPECT_EQ(queue.spareBytes(), blockBytes(40000));
  // A much smaller value gets memory of its own: a block over twice its size
  // would let the queue hold more than its cap counts.
  pushBlob(16000, 9);
  EXPECT_EQ(queue.spareBytes(), blockBytes(40000));
  std::vector<std::pair<std::size_t, int>> seen;
  queue.values().visitFront([&](detail::QueuedValueView const& view) {
    auto const& value = *view.copy;
    auto const data = value.value().getValue().getVectorData().getData();
    bool const uniform = std::all_of(data.begin(), data.end(), [&](auto b) { return b == data[0]; });
    seen.emplace_back(data.size(), uniform ? data[0] : -1);
    EXPECT_LE(value.storageWords(), 2 * OwnedStreamValue::copyWords(value.value()));
    return true;
  });
  EXPECT_EQ(seen, (std::vector<std::pair<std::size_t, int>>{{40000, 7}, {36000, 8}, {16000, 9}}));

  // Values a synchronisation drops leave their blocks too. What a queue keeps
  // spare is limited: a block that does not fit is let go, and smaller blocks
  // go, smallest first, only where that makes room for a larger one.
  // Values above the arena's sizes get mappings of their own: 8 MiB for these.
  std::size_t const large = FairQueue::PathQueue::maxSpareBytes * 3 / 8 + 1;
  for (std::uint8_t fill = 1; fill <= 3; ++fill) pushBlob(large, fill, 2);
  pushBlob(40000, 6, 2);
  queue.filterDataOlderThan(3);
  EXPECT_TRUE(queue.empty());
  // The first large block fits beside the small one; the second fits once the
  // small one has made room; the third does not fit even so, and takes nothing
  // away; nor does the last small one.
  ASSERT_EQ(blockBytes(large), FairQueue::PathQueue::maxSpareBytes / 2);
  std::uint64_t const kept = 2 * blockBytes(large);
  EXPECT_EQ(queue.spareBytes(), kept);

  // Small values are left to the allocator.
  pushBlob(100, 1, 3);
  queue.consume(1);
  EXPECT_EQ(queue.spareBytes(), kept);
}

TEST_F(FairQueueTest, ValuesOfAFastStreamReadBackWholeAndLeaveNoSpareBlocks) {
  FairQueue::PathQueue queue("/dev1/v", std::uint64_t{1} << 30);
  for (std::uint8_t fill = 1; fill <= 30; ++fill) {
    AnnotatedValue value("/dev1/v", 1, [fill](tolva_capnp::Value::Builder v) {
      auto data = v.initVectorData().initData(200'000);
      std::memset(data.begin(), fill, data.size());
    });
    queue.push(value);
  }
  std::uint8_t expected = 1;
  queue.values().visitFront([&](detail::QueuedValueView const& value) {
    auto const data = value.copy->value().getValue().getVectorData().getData();
    EXPECT_EQ(data.size(), 200'000u);
    EXPECT_TRUE(std::all_of(data.begin(), data.end(), [&](auto b) { return b == expected; })) << int{expected};
    ++expected;
    return true;
  });
  EXPECT_EQ(expected, 31);
  queue.consume(30);
  // Kept, a piece would keep all of its pages.
  EXPECT_EQ(queue.spareBytes(), 0u);
}

TEST_F(FairQueueTest, ASynchronisationDropsAndRefusesOlderValues) {
  FairQueue::PathQueue queue("/dev1/x", 1000000);
  // Scalars held compact and a copy between them.
  for (std::uint64_t t : {800, 900, 1000, 1100}) {
    AnnotatedValue v("/dev1/x", t, t == 1000 ? testing::textOf("t") : testing::doubleOf(1));
    queue.push(v);
  }
  ASSERT_EQ(queue.values().compactSize(), 3u);
  queue.filterDataOlderThan(1000);
  ASSERT_EQ(queue.size(), 2u);
  EXPECT_EQ(queue.values().at(0).timestamp(), 1000u);
  EXPECT_EQ(queue.values().at(1).timestamp(), 1100u);
  AnnotatedValue older("/dev1/x", 999, testing::doubleOf(1));
  AnnotatedValue same("/dev1/x", 1000, testing::doubleOf(1));
  queue.push(older);
  queue.push(same);
  EXPECT_EQ(queue.size(), 3u);

  // The broker filters every queue of one device.
  auto fair = make();
  push(*fair, "/dev1/demods/0/sample", 1, 5);
  push(*fair, "/dev2/demods/0/sample", 1, 5);
  fair->visit("dev1", [](FairQueue::PathQueue& q) { q.filterDataOlderThan(10); }, false);
  EXPECT_TRUE(fair->getQueue("/dev1/demods/0/sample").empty());
  EXPECT_EQ(fair->getQueue("/dev2/demods/0/sample").size(), 1u);
}

TEST_F(FairQueueTest, PopulateWaitsForDataOrItsTimeOut) {
  auto queue = make();
  event->valueType = 12345;
  auto timedOut = queue->populate(*event, std::chrono::milliseconds(50)).promise();
  auto const before = loop.clock.now();
  loop.settle(timedOut).unwrap();
  EXPECT_GE(loop.clock.now() - before, 50 * kj::MILLISECONDS);
  EXPECT_EQ(event->valueType, 12345u);  // untouched

  auto waiting = queue->populate(*event, std::chrono::milliseconds(50)).promise();
  EXPECT_FALSE(waiting.poll(loop.waitScope));
  push(*queue, "/dev1/x", 7);
  EXPECT_TRUE(waiting.poll(loop.waitScope));
  waiting.wait(loop.waitScope).unwrap();
  EXPECT_EQ(event->value.doubleDataTS[0].value, 7.0);
}

TEST_F(FairQueueTest, TryPopulateNeverWaits) {
  auto queue = make();
  EXPECT_FALSE(queue->tryPopulate(*event).unwrap());
  push(*queue, "/dev1/x");
  EXPECT_TRUE(queue->tryPopulate(*event).unwrap());
  EXPECT_FALSE(queue->empty());  // until a later turn finds the path empty
  EXPECT_FALSE(queue->tryPopulate(*event).unwrap());
  EXPECT_TRUE(queue->empty());
}

TEST_F(FairQueueTest, StreamingErrorsAreQueuedOnlyWhenReported) {
  AnnotatedValue error("/dev1/x", 1, [](tolva_capnp::Value::Builder v) { v.initStreamingError().setMessage("m"); });
  auto silent = make(ReportStreamingError::no);
  silent->push(error);
  EXPECT_TRUE(silent->empty());

  auto reporting = make(ReportStreamingError::yes);
  reporting->push(error);
  EXPECT_EQ(poll(*reporting), "/ERRORS");
  EXPECT_EQ(event->valueType, QXVT_ERROR);
}

TEST_F(FairQueueTest, AValueThatCannotBeDeliveredBlocksOnlyItsOwnPath) {
  auto queue = make();
  AnnotatedValue bad("/dev1/a", 1, [](tolva_capnp::Value::Builder v) { v.initRhvDemodData(); });
  queue->push(bad);
  for (auto const* text : {"one", "two"}) {
    AnnotatedValue b("/dev1/b", 1, testing::textOf(text));
    queue->push(b);
  }
  for (std::string expected : {"fails", "/DEV1/B", "fails", "/DEV1/B", "fails"}) {
    auto promise = queue->populate(*event, std::chrono::milliseconds(50)).promise();
    auto outcome = loop.settle(promise);
    if (expected == "fails") {
      EXPECT_THROW(outcome.unwrap(), QXInternalException);
    } else {
      EXPECT_NO_THROW(outcome.unwrap());
      EXPECT_EQ(std::string(event->path), expected);
    }
  }
  EXPECT_EQ(queue->getQueue("/dev1/a").size(), 1u);  // nothing of it was removed
}

TEST_F(FairQueueTest, APrefixOfAQueuedPathGetsItsOwnQueue) {
  auto queue = make();
  push(*queue, "/dev1/demods/0/sample", 1);
  push(*queue, "/dev1/demods/0", 2);
  EXPECT_EQ(poll(*queue), "/DEV1/DEMODS/0");
  EXPECT_EQ(poll(*queue), "/DEV1/DEMODS/0/SAMPLE");

  for (auto const* path : {"", "/", "//"}) {
    AnnotatedValue v(path, 1, testing::doubleOf(1));
    EXPECT_THROW(queue->push(v), QXIllegalPathException) << path;
  }
  EXPECT_TRUE(queue->empty());
}

TEST_F(FairQueueTest, APathNoEventCanCarryIsRefusedAtPush) {
  auto queue = make();
  std::string const longest = "/dev1/" + std::string(QX_MAX_PATH_LENGTH - 6, 'a');
  for (auto const& path : {longest + "a", "/dev1" + std::string(40000, '/') + "x"}) {
    AnnotatedValue v(path, 1, testing::doubleOf(1));
    EXPECT_THROW(queue->push(v), ApiLengthException) << path.size();
    AnnotatedValue error(path, 1, [](tolva_capnp::Value::Builder b) { b.initStreamingError().setMessage("m"); });
    EXPECT_THROW(queue->push(error), ApiLengthException) << path.size();
  }
  EXPECT_TRUE(queue->empty());

  push(*queue, longest);
  EXPECT_EQ(poll(*queue).size(), QX_MAX_PATH_LENGTH);
  EXPECT_TRUE(queue->empty());
}

}  // namespace
}  // namespace tolva

// What a fair queue really holds against its cap, and how the values its cap
// drops are told to the polls after.
#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <capnp/message.h>
#include <gtest/gtest.h>

#include "connection/fair_queue.h"
#include "connection/fake_loop_executor.h"
#include "connection/heap_count.h"

namespace tolva {
namespace {

// A demodulator record of one sample, as a kernel streams it when the rate is
// one its records cannot express: a 56-byte header and one (x, y) pair.
class OneSampleRecord {
 public:
  explicit OneSampleRecord(std::string const& path) {
    auto root = message_.initRoot<tolva_capnp::AnnotatedValue>();
    root.initMetadata().setPath(path);
    auto vector = root.initValue().initVectorData();
    vector.setValueType(72);
    vector.setVectorElementType(3);
    vector.setExtraHeaderInfo(14 | (2 << 16));
    std::memset(vector.initData(56 + 16).begin(), 0x11, 56 + 16);
  }
  // The record stamped `timestamp`.
  tolva_capnp::AnnotatedValue::Reader at(std::uint64_t timestamp) {
    auto root = message_.getRoot<tolva_capnp::AnnotatedValue>();
    root.getMetadata().setTimestamp(timestamp);
    return root.asReader();
  }

 private:
  capnp::MallocMessageBuilder message_{64};
};

constexpr char const* kPath = "/dev1234/demods/0/sample";

TEST(FairQueueMemory, AQueueOfOneSampleRecordsHoldsNoMoreThanItsCap) {
  constexpr std::uint64_t cap = std::uint64_t{1} << 20;
  constexpr std::uint64_t records = 100'000;
  OneSampleRecord record(kPath);
  ASSERT_LT(8 * record.at(0).totalSize().wordCount, 200u);
  for (bool drained : {false, true}) {
    SCOPED_TRACE(drained ? "drained in between" : "never polled");
    testing::HeapCount heap;
    FairQueue::PathQueue queue(kPath, cap);
    std::int64_t mostOnHeap = 0;
    std::uint64_t mostHeld = 0;
    for (std::uint64_t i = 0; i < records; ++i) {
      queue.push(record.at(1000 + 8 * i));
      mostOnHeap = std::max(mostOnHeap, heap.liveBytes());
      mostHeld = std::max(mostHeld, queue.heldBytes());
      // A poll now and then takes a swing of the stream.
      if (drained && i % 20'000 == 9'999) queue.consume(queue.size() / 2);
    }
    // Everything on the heap since the queue was made (its ring, slabs and
    // copies), and what it counts itself.
    EXPECT_LE(mostOnHeap, static_cast<std::int64_t>(cap));
    EXPECT_LE(mostHeld, cap);
    EXPECT_LE(heap.liveBytes(), static_cast<std::int64_t>(queue.heldBytes()));
    // It keeps the newest records, in order, and fills most of its cap with
    // them: a record takes its copy and its slot, not much more.
    std::uint64_t const perRecord =
        8 * record.at(0).totalSize().wordCount + sizeof(detail::OwnedStreamValueWithCumulativeSize);
    EXPECT_GE(queue.size(), cap / perRecord / 2);
    std::uint64_t expected = 1000 + 8 * (records - queue.size());
    queue.values().visitFront([&](detail::QueuedValueView const& value) {
      EXPECT_EQ(value.timestamp(), expected);
      expected += 8;
      return true;
    });
    EXPECT_EQ(expected, 1000 + 8 * records);
    EXPECT_TRUE(queue.lossPending());
  }
}

TEST(FairQueueMemory, ValuesLargerThanASlabPieceAreCountedAsTheyAreHeld) {
  constexpr std::uint64_t cap = std::uint64_t{1} << 20;
  // The values, each in a message of its own, made before counting starts.
  std::vector<unsigned> const sizes{1000, 2100, 5000, 40'000, 300'000, 900'000, 2'000'000};
  std::vector<std::unique_ptr<capnp::MallocMessageBuilder>> messages;
  for (unsigned size : sizes) {
    auto& message = *messages.emplace_back(std::make_unique<capnp::MallocMessageBuilder>());
    auto root = message.initRoot<tolva_capnp::AnnotatedValue>();
    root.initMetadata().setPath(kPath);
    std::memset(root.initValue().initVectorData().initData(size).begin(), 1, size);
  }
  testing::HeapCount heap;
  FairQueue::PathQueue queue(kPath, cap);
  // Sizes around the slabs' largest piece, the spare blocks' smallest and
  // values of most of the cap; each pushed twice as often as fits.
  for (std::size_t s = 0; s < sizes.size(); ++s) {
    auto const size = sizes[s];
    auto const value = messages[s]->getRoot<tolva_capnp::AnnotatedValue>().asReader();
    for (std::uint64_t i = 0; i < 2 * cap / size + 2; ++i) {
      queue.push(value);
      ASSERT_LE(heap.liveBytes(), static_cast<std::int64_t>(cap)) << size;
      ASSERT_LE(queue.heldBytes(), cap) << size;
    }
    if (size < cap / 2) {
      EXPECT_GE(queue.size(), 1u) << size;
    } else if (size > cap) {
      EXPECT_TRUE(queue.empty()) << size;
    }
    queue.consume(queue.size() / 2);
  }
}

class FairQueueLoss : public ::testing::Test {
 protected:
  ~FairQueueLoss() noexcept override {}

  static constexpr std::uint64_t cap = std::uint64_t{256} << 10;
  testing::FakeLoop loop;
  FairQueue queue{loop.clock, std::make_unique<CapnpApiDeserializer>(QX_API_VERSION_6), cap,
                  ReportStreamingError::yes};
  OneSampleRecord a{"/dev1/demods/0/sample"};
  OneSampleRecord b{"/dev1/demods/1/sample"};
  std::unique_ptr<QXEvent> event = std::make_unique<QXEvent>();

  // Pushes `n` records of `path` stamped from `first` on, 8 apart.
  void stream(OneSampleRecord& record, std::uint64_t first, std::uint64_t n) {
    for (std::uint64_t i = 0; i < n; ++i) queue.push(record.at(first + 8 * i));
  }
};

TEST_F(FairQueueLoss, TheFirstEventAfterADropSaysSoOnEveryWayOut) {
  // Way out: 0 tryPopulate, 1 populate, 2 taken for another thread.
  for (int way : {0, 1, 2}) {
    SCOPED_TRACE(way);
    std::uint64_t const start = 1'000'000 * static_cast<std::uint64_t>(way + 1);
    stream(a, start, 10'000);  // far beyond the cap
    stream(b, start, 3);
    ASSERT_TRUE(queue.getQueue("/dev1/demods/0/sample").lossPending());
    std::map<std::string, std::vector<bool>> seen;
    TakenStreamValues taken;
    if (way == 2) ASSERT_TRUE(queue.take(taken, std::uint64_t{1} << 30));
    for (int i = 0; i < 6; ++i) {
      bool followsLoss = false;
      if (way == 0) {
        ASSERT_TRUE(queue.tryPopulate(*event).unwrap());
        followsLoss = queue.lastFillFollowsLoss();
      } else if (way == 1) {
        auto promise = queue.populate(*event, std::chrono::milliseconds(50)).promise();
        loop.settle(promise).unwrap();
        followsLoss = queue.lastFillFollowsLoss();
      } else {
        ASSERT_TRUE(taken.fill(*event));
        followsLoss = taken.lastFillFollowsLoss();
      }
      seen[event->path].push_back(followsLoss);
    }
    // Paths in turn: only the first event of the path that dropped tells it.
    using Seen = std::map<std::string, std::vector<bool>>;
    EXPECT_EQ(seen, (Seen{{"/DEV1/DEMODS/0/SAMPLE", {true, false, false}},
                          {"/DEV1/DEMODS/1/SAMPLE", {false, false, false}}}));
    EXPECT_FALSE(queue.getQueue("/dev1/demods/0/sample").lossPending());
    if (way == 2) queue.restore(taken);
    queue.visit("", [](FairQueue::PathQueue& path) { path.consume(path.size()); }, true);
    EXPECT_FALSE(queue.tryPopulate(*event).unwrap());
  }
}

TEST_F(FairQueueLoss, ADropIsToldOnceWhereverTheValuesAfterItGo) {
  // A value larger than the cap drops itself; the next value of its path
  // tells it.
  capnp::MallocMessageBuilder message;
  auto large = message.initRoot<tolva_capnp::AnnotatedValue>();
  large.initMetadata().setPath("/dev1/demods/0/sample");
  large.initValue().initVectorData().initData(cap);
  queue.push(large.asReader());
  EXPECT_FALSE(queue.tryPopulate(*event).unwrap());
  stream(a, 100, 1);
  ASSERT_TRUE(queue.tryPopulate(*event).unwrap());
  EXPECT_TRUE(queue.lastFillFollowsLoss());

  // Values taken and given back untold keep the report.
  stream(a, 200, 10'000);
  TakenStreamValues taken;
  ASSERT_TRUE(queue.take(taken, 1));
  queue.restore(taken);
  ASSERT_TRUE(queue.tryPopulate(*event).unwrap());
  EXPECT_TRUE(queue.lastFillFollowsLoss());
  ASSERT_TRUE(queue.tryPopulate(*event).unwrap());
  EXPECT_FALSE(queue.lastFillFollowsLoss());
  queue.getQueue("/dev1/demods/0/sample").consume(10'000);

  // A fill that fails does not use it up.
  auto const lostPath = "/dev1/x";
  large.getMetadata().setPath(lostPath);
  queue.push(large.asReader());
  capnp::MallocMessageBuilder undeliverable;
  auto bad = undeliverable.initRoot<tolva_capnp::AnnotatedValue>();
  bad.initMetadata().setPath(lostPath);
  bad.initValue().initRhvDemodData();
  queue.push(bad.asReader());
  EXPECT_TRUE(queue.tryPopulate(*event).hasException());
  EXPECT_FALSE(queue.lastFillFollowsLoss());
  EXPECT_TRUE(queue.getQueue(lostPath).lossPending());
  queue.getQueue(lostPath).consume(1);

  // A synchronisation drops and refuses values on purpose: no loss.
  queue.visit("", [](FairQueue::PathQueue& path) { path.filterDataOlderThan(1'000'000'000); }, false);
  stream(a, 50, 1);
  stream(a, 1'000'000'000, 2);
  ASSERT_TRUE(queue.tryPopulate(*event).unwrap());
  EXPECT_FALSE(queue.lastFillFollowsLoss());
}

}  // namespace
}  // namespace tolva

#include <gtest/gtest.h>

#include "nodes/core_node_tree.h"
#include "nodes/event_fixture.h"
#include "nodes/qx_data.h"
#include "nodes/sample_storage.h"
#include "nodes/samples/core_samples.h"
#include "session/poll_storage.h"

namespace tolva::poll_storage_test {

constexpr char const* kDemodPath = "/dev1/demods/0/sample";

std::unique_ptr<QXEvent> demodEvent(std::uint64_t first, std::size_t n) {
  std::vector<QXDemodSample> records(n);
  for (std::size_t i = 0; i < n; ++i) {
    records[i] = {first + i, 0.5 * static_cast<double>(first + i), -1.0, 1e3, 0.1, 3, 0, 0.0, 0.0};
  }
  return testing::makeEvent(kDemodPath, QXVT_DEMOD_SAMPLE, records);
}

std::shared_ptr<QxData<CoreDemodSample>> polledDemod(std::uint64_t first, std::size_t n) {
  auto node = std::make_shared<QxData<CoreDemodSample>>(true);
  node->resize(1);
  node->appendData(*demodEvent(first, n));
  return node;
}

template <class T>
std::shared_ptr<QxData<T>> emptyNode() {
  auto node = std::make_shared<QxData<T>>(true);
  node->resize(1);
  return node;
}

TEST(PollStorage, APathsMemoryServesItsNextPollOnceAndOnlyForItsOwnType) {
  auto first = polledDemod(10, 40);
  CoreDemodSample const* memory = first->getLastDataChunk().data.data();
  SampleStorage storage;
  {
    CoreNodeTree tree;
    tree.insert(kDemodPath, first);
    first.reset();
    detail::keepPollStorage(tree, storage);
  }
  EXPECT_EQ(storage.size(), 1u);

  // The next container of the path writes into the same memory, and its
  // samples are its own.
  auto next = emptyNode<CoreDemodSample>();
  detail::reusePollStorage(kDemodPath, *next, storage);
  next->appendData(*demodEvent(100, 30));
  auto const& data = next->getLastDataChunk().data;
  ASSERT_EQ(data.size(), 30u);
  EXPECT_EQ(data.data(), memory);
  EXPECT_EQ(data.front().timestamp, 100u);
  EXPECT_EQ(data.back().x, 0.5 * 129);

  // Taken once; another path or another sample type gets nothing.
  auto third = emptyNode<CoreDemodSample>();
  detail::reusePollStorage(kDemodPath, *third, storage);
  EXPECT_EQ(third->getLastDataChunk().data.capacity(), 0u);

  CoreNodeTree tree;
  tree.insert(kDemodPath, polledDemod(0, 40));
  detail::keepPollStorage(tree, storage);
  auto other = emptyNode<CoreDemodSample>();
  detail::reusePollStorage("/dev1/demods/1/sample", *other, storage);
  EXPECT_EQ(other->getLastDataChunk().data.capacity(), 0u);
  auto doubles = emptyNode<CoreDouble>();
  detail::reusePollStorage(kDemodPath, *doubles, storage);
  EXPECT_EQ(doubles->getLastDataChunk().data.capacity(), 0u);
  EXPECT_TRUE(storage.empty());
}

TEST(PollStorage, KeepsNeitherHeldContainersNorSharedChunksNorMemoryFarLargerThanItsPoll) {
  SampleStorage storage;
  CoreNodeTree tree;
  // A container that the caller still holds keeps its samples.
  auto held = polledDemod(0, 8);
  tree.insert("/dev1/demods/0/sample", held);
  // A copy of a container shares its chunks: their samples stay where they are.
  auto shared = polledDemod(0, 8);
  QxData<CoreDemodSample> const copy(*shared);
  tree.insert("/dev1/demods/1/sample", shared);
  shared.reset();
  // Memory more than four times what the poll filled is let go.
  auto sparse = polledDemod(0, 8);
  sparse->getLastDataChunk().data.reserve(100);
  tree.insert("/dev1/demods/2/sample", sparse);
  sparse.reset();

  detail::keepPollStorage(tree, storage);
  EXPECT_TRUE(storage.empty());
  EXPECT_EQ(held->getLastDataChunk().data.size(), 8u);
  EXPECT_EQ(copy.getLastDataChunk().data.size(), 8u);
}

}  // namespace tolva::poll_storage_test

/*
 * Checks the records that travel with a trigger, the cells kept for an output grid, and the queues
 * that carry the records. Node records are made on first request by path and found again
 * afterwards; a renewed trigger reuses them unless someone else holds them. Grid cells are
 * likewise made once for each path and signal. The queue tests follow ownership through use counts
 * and order through trigger timestamps. The warning throttle is shared between tests, so the test
 * that counts warnings clears it first.
 */
#include <algorithm>
#include <cmath>
#include <memory>
#include <thread>
#include <tuple>

#include <gtest/gtest.h>

#include "modules/daq/meta_data_queues.h"
#include "modules/daq/trigger_meta_data.h"
#include "base/errors/exception.h"
#include "base/logging/logger_throttle.h"
#include "support/log_capture.h"

namespace tolva::detail {
namespace {

using threading::ChannelStatus;

TEST(TriggerMetaData, NodeRecordsKeepTheSizesTheyWereMadeWith) {
  TriggerMetaData trigger({1000, 4}, 10, -2.5);
  auto& node = trigger.getByPath("/dev1/demods/0/sample", 2, 4);
  EXPECT_EQ(node.getResampledTS(), (std::vector<std::uint64_t>{0, 0, 0, 0}));
  ASSERT_EQ(node.getResampledBuffer().size(), 2u);
  for (auto const& row : node.getResampledBuffer()) {
    ASSERT_EQ(row.size(), 4u);
    for (double v : row) EXPECT_TRUE(std::isnan(v));
  }
  // A path already present returns its record with the first sizes; the 5 and 9 asked for here
  // have no effect.
  EXPECT_EQ(&trigger.getByPath("/dev1/demods/0/sample", 5, 9), &node);
  EXPECT_EQ(node.getResampledTS().size(), 4u);
  // An entry holding an empty pointer is made afresh.
  trigger.getNodesMap()["/other"] = nullptr;
  EXPECT_EQ(trigger.getByPath("/other", 1, 3).getResampledTS().size(), 3u);

  // Exactness can be lost but not regained: after one false, a later true changes nothing.
  node.setExactSampling(false);
  node.setExactSampling(true);
  EXPECT_FALSE(node.isExactSampling());

  node.addFFTReq("x", 1e-6, 10, 0, 0, SpectrumSource::real, FftWindowType::hann, NAN, 0, 0.0);
  // A second request under a name already taken is ignored, so the first one's dt of 10 and Hann
  // window remain.
  node.addFFTReq("x", 2e-6, 20, 1, 1, SpectrumSource::complex, FftWindowType::flatTop, 1.0, 4, 5.0);
  ASSERT_EQ(node.getFFTReqs().size(), 1u);
  auto const& request = node.getFFTReqs().at("x");
  EXPECT_EQ(request.getDt(), 10u);
  EXPECT_EQ(request.getFFTWindow(), FftWindowType::hann);
  // Factor and subsampling start at 1, the neutral values, until a calculation sets them.
  EXPECT_EQ(request.getFFTFactor(), 1.0);
  EXPECT_EQ(request.getSubSampling(), 1u);
}

// A record renewed for another trigger is, path by path, what a new record of the sizes asked for would be,
// whatever its last trigger left in it; a node record someone still holds is left to them.
TEST(TriggerMetaData, ARenewedRecordIsAsANewOne) {
  TriggerMetaData trigger({1000, 4}, 10, -2.5);
  auto& used = trigger.getByPath("/a", 2, 4);
  used.getResampledTS()[1] = 7;
  used.getResampledBuffer()[0][2] = 1.5;
  used.setExactSampling(false);
  used.setPreview(true);
  used.setPreviewLength(3);
  used.addFFTReq("x", 1e-6, 10, 0, 0, SpectrumSource::real, FftWindowType::hann, NAN, 0, 0.0);
  trigger.getByPath("/b", 1, 4).getResampledTS()[0] = 9;
  // This makes two owners, the map and the test, so the renewal below may not reuse this node
  // record.
  auto const held = trigger.getNodesMap()["/c"] = std::make_shared<NodeTrigMetaData>(1, 2);
  held->getResampledTS()[0] = 5;

  trigger.renew({2000, 1}, 20, 1.5);
  EXPECT_EQ(trigger.triggerTime().timestamp, 2000u);
  EXPECT_EQ(trigger.delta(), 20u);
  EXPECT_EQ(trigger.shiftSamples(), 1.5);
  // The map looks empty after the renewal although the old node records are kept for reuse; a path
  // returns to it when it is asked for.
  EXPECT_TRUE(trigger.getNodesMap().empty());
  // The sizes differ from the first use: /a gains a signal and loses columns, /b gains columns, /c
  // was held elsewhere and /d is new.
  for (auto [path, signals, columns] : {std::tuple<char const*, std::uint64_t, std::uint64_t>{"/a", 3, 2},
                                        {"/b", 1, 6}, {"/c", 1, 2}, {"/d", 2, 3}}) {
    auto& node = trigger.getByPath(path, signals, columns);
    NodeTrigMetaData fresh(signals, columns);
    EXPECT_EQ(node.getResampledTS(), fresh.getResampledTS()) << path;
    ASSERT_EQ(node.getResampledBuffer().size(), signals) << path;
    for (auto const& row : node.getResampledBuffer()) {
      ASSERT_EQ(row.size(), columns) << path;
      EXPECT_TRUE(std::all_of(row.begin(), row.end(), [](double v) { return std::isnan(v); })) << path;
    }
    EXPECT_TRUE(node.getFFTReqs().empty()) << path;
    EXPECT_TRUE(node.isExactSampling()) << path;
    EXPECT_FALSE(node.isPreview()) << path;
    EXPECT_EQ(node.getPreviewLength(), 0u) << path;
  }
  // The same address as before the renewal proves that the record was reused and not made again.
  EXPECT_EQ(&trigger.getByPath("/a", 1, 1), &used);
  // The held record was replaced in the map, and its timestamp of 5 was not wiped under its
  // holder.
  EXPECT_NE(trigger.getNodesMap().at("/c"), held);
  EXPECT_EQ(held->getResampledTS()[0], 5u);
  EXPECT_EQ(trigger.getNodesMap().size(), 4u);
}

TEST(TargetChunkMetaData, CellsAndClearing) {
  // A grid without rows or without columns has no cells, and clearing it must cope with that.
  for (auto [rows, cols] : {std::pair<std::uint64_t, std::uint64_t>{0, 8}, {4, 0}}) {
    TargetChunkMetaData empty(rows, cols);
    empty.clear();
    EXPECT_EQ(empty.cellCount(), 0u);
  }
  TargetChunkMetaDataMap map;
  auto& entry = map.getByPathSignal("/dev1/demods/0/sample.r", 2, 10, false);
  entry.cells(1)[9] = {7, 1};
  entry.cells(0)[2] = {5, 2};
  entry.statistics(1)[9].push(1.0);
  // The entry exists, so the 3 rows asked for are ignored and it keeps 2 * 10 = 20 cells; the last
  // argument, true, clears it.
  auto& again = map.getByPathSignal("/dev1/demods/0/sample.r", 3, 10, true);
  EXPECT_EQ(&again, &entry);
  EXPECT_EQ(again.getRows(), 2u);
  EXPECT_EQ(again.cellCount(), 20u);
  // Cleared rows come back new, with their statistics, whichever is asked for first.
  EXPECT_EQ(again.statistics(1)[9].size(), 0u);
  EXPECT_EQ(again.cells(1)[9].timestamp, 0u);
  EXPECT_EQ(again.cells(0)[2].count, 0u);
  again.cells(0)[2].count = 3;
  // Starts a single row over, whose count was just set to 3, without clearing the grid.
  again.restartRow(0);
  EXPECT_EQ(again.cells(0)[2].count, 0u);
  map.clear();
  EXPECT_EQ(map.size(), 0u);
  // The cell count would be 2 to the power of 80, which wraps to 0 in 64 bits. It has to be
  // refused, or the grid would seem to fit with no cells behind it.
  EXPECT_THROW(TargetChunkMetaData(std::uint64_t{1} << 40, std::uint64_t{1} << 40), Exception);
}

std::shared_ptr<TriggerMetaData> trigger(std::uint64_t t) {
  return std::make_shared<TriggerMetaData>(TriggerTime{t, 0}, 1, 0.0);
}

TEST(MetaDataQueues, PushDropsTheOldestBeyondTheCap) {
  // A warning logged by an earlier test could still be throttled and would then be missing from
  // the count at the end.
  logging::detail::LoggerThrottle::clear();
  tolva::testing::LogCapture log;
  MetaDataProcessingQueue queue;
  for (std::uint64_t t = 0; t < 7; ++t) EXPECT_EQ(queue.push(trigger(t), 100), 0u);
  // The count of dropped triggers tells the module how many records will not come back from the worker.
  EXPECT_EQ(queue.push(trigger(7), 5), 3u);
  // Triggers 0 to 6 and the new one make 8; the cap of 5 leaves 3 to 7.
  EXPECT_EQ(queue.size(), 5u);
  std::shared_ptr<TriggerMetaData> front;
  ASSERT_EQ(queue.pop(front), ChannelStatus::ok);
  EXPECT_EQ(front->triggerTime().timestamp, 3u);  // 0, 1 and 2 were dropped

  EXPECT_EQ(queue.push(trigger(8), 5), 0u);  // 4 queued: nothing dropped
  EXPECT_EQ(queue.size(), 5u);
  // The queue is full again, so each of these pushes drops one trigger.
  for (int i = 0; i < 3; ++i) queue.push(trigger(9), 5);  // overflows again within the throttle
  std::string const warning = "Too many triggers accumulated on processing queue. Excessive triggers dropped.";
  auto const messages = log.messages();
  // Four pushes overflowed, and the throttle let one warning through.
  EXPECT_EQ(std::count(messages.begin(), messages.end(), warning), 1);
}

// A closed queue hands nothing out, so the dropping cannot bring its size under the cap; it has to
// give up, which leaves all 10 stored.
TEST(MetaDataQueues, DroppingEndsOnAClosedQueue) {
  MetaDataProcessingQueue queue;
  queue.close();
  for (int i = 0; i < 10; ++i) queue.push(trigger(i), 5);  // stored, never handed out, never looping
  EXPECT_EQ(queue.size(), 10u);
  std::shared_ptr<TriggerMetaData> out;
  EXPECT_EQ(queue.pop(out), ChannelStatus::closed);
  EXPECT_FALSE(out);
  // A cap of 0 on an empty queue ends too.
  MetaDataProcessingQueue open;
  // The new trigger itself is kept even though the cap is 0.
  open.push(trigger(1), 0);
  EXPECT_EQ(open.size(), 1u);
}

TEST(MetaDataQueues, ReadyQueueAndClearingBoth) {
  MetaDataQueuePair queues;
  EXPECT_EQ(queues.ready->pop(), nullptr);
  auto held = trigger(1);
  queues.ready->push(held);
  queues.processing->push(held, 5);
  // The test and the two queues each hold a share.
  EXPECT_EQ(held.use_count(), 3);
  clear(queues);
  EXPECT_EQ(held.use_count(), 1);
  EXPECT_EQ(queues.ready->pop(), nullptr);

  // A worker blocked in pop stays blocked through a clear and takes the next push.
  std::shared_ptr<TriggerMetaData> taken;
  // The thread may reach pop before or after the clear; either way it must end up with the trigger
  // pushed next.
  std::thread worker([&] { queues.processing->pop(taken); });
  clear(queues);
  queues.processing->push(held, 5);
  // Joining first makes the read of taken free of a race with the thread that writes it.
  worker.join();
  EXPECT_EQ(taken, held);
}

}  // namespace
}  // namespace tolva::detail

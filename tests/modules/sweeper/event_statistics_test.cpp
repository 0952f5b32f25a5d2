// The per-node statistics of a sweep point: which kinds accumulate, how an event is consumed over several calls
// and points, and what a malformed event gets.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <variant>
#include <vector>

#include "base/errors/exception.h"
#include "modules/sweeper/event_statistics.h"
#include "nodes/samples/core_pwa_wave.h"
#include "nodes/samples/core_samples.h"
#include "nodes/samples/core_scope_wave.h"
#include "nodes/vector/core_vector_data.h"

namespace tolva::testing {
namespace {

using detail::BasicEventStatistics;
using detail::EventStatistics;
constexpr double kStatNaN = std::numeric_limits<double>::quiet_NaN();

// A polled event holding `records` of type R.
template <class R>
std::unique_ptr<QXEvent> statisticsEvent(std::uint32_t valueType, std::vector<R> const& records) {
  auto event = std::make_unique<QXEvent>();
  event->valueType = valueType;
  event->count = static_cast<std::uint32_t>(records.size());
  std::strcpy(event->path, "/dev1234/demods/0/sample");
  // The guard covers an empty vector, whose data() may be null; memcpy must not be given a null
  // pointer even for zero bytes. The size is not checked here, so callers pass no more records
  // than the event's data area holds.
  if (!records.empty()) std::memcpy(event->data, records.data(), records.size() * sizeof(R));
  // The value points into the event's own data area. Moving the unique_ptr leaves the event where
  // it was allocated, so the pointer stays good; a copied event would still point into the first
  // one.
  event->value.untyped = event->data;
  return event;
}

// Samples that differ in nothing but their time stamp, so the outcome of a test depends on the
// stamps and the wanted count alone.
std::vector<QXDemodSample> demodSamples(std::vector<std::uint64_t> const& stamps) {
  std::vector<QXDemodSample> out;
  for (auto ts : stamps) out.push_back(QXDemodSample{ts, 1.0, 2.0, 1e3, 0.0, 0, 0, 0.0, 0.0});
  return out;
}

TEST(EventStatistics, TimedDoublesSkipNaNAndTakeTheLastStampOfWhatTheyAdd) {
  BasicEventStatistics<double> s(detail::withTimestamp, 0, 0, false);
  auto event = statisticsEvent<QXDoubleDataTS>(QXVT_DOUBLE_DATA_TS, {{10, kStatNaN}, {11, 1.0}, {12, 2.0}});
  // The settling ends at 5 and ten values are wanted. All three stamps are late enough, but the
  // NaN at 10 is left out; 1.0 and 2.0 remain, with a mean of 1.5, and two of ten are not enough,
  // hence false.
  EXPECT_FALSE(s.process(*event, 5, 10));
  EXPECT_EQ(s.size(), 2u);
  EXPECT_EQ(s.lastTimestamp(), 12u);
  EXPECT_DOUBLE_EQ(std::get<Statistics>(s.statistics().value()).mean(), 1.5);
  // A trailing NaN leaves the last timestamp where the last value put it.
  BasicEventStatistics<double> t(detail::withTimestamp, 0, 0, false);
  auto tail = statisticsEvent<QXDoubleDataTS>(QXVT_DOUBLE_DATA_TS, {{10, 1.0}, {11, kStatNaN}});
  EXPECT_FALSE(t.process(*tail, 5, 10));
  EXPECT_EQ(t.lastTimestamp(), 10u);
}

// Zero wanted samples are already there, so process() returns true before it takes anything from
// the event: the position stays at the 1 set by hand and nothing is added.
TEST(EventStatistics, CountZeroIsEnoughAtOnce) {
  BasicEventStatistics<CoreDemodSample> s(detail::withTimestamp, 0, 0, false);
  s.setNextProcessingIndex(1);
  auto event = statisticsEvent<QXDemodSample>(QXVT_DEMOD_SAMPLE, demodSamples({10, 11, 12}));
  EXPECT_TRUE(s.process(*event, 0, 0));
  EXPECT_EQ(s.nextProcessingIndex(), 1u);
  EXPECT_EQ(s.size(), 0u);
}

// process() resumes at the stored position. The first call skips 10 and 20 (indices 0 and 1),
// takes 30, 40 and 50 (indices 2 to 4) and stops at index 5. The second call gets the same event
// without a rewind, finds only the 60 left, one of three, and returns false.
TEST(EventStatistics, AnEventIsConsumedAcrossPoints) {
  BasicEventStatistics<CoreDemodSample> s(detail::withTimestamp, 1, 3, true);
  auto event = statisticsEvent<QXDemodSample>(QXVT_DEMOD_SAMPLE, demodSamples({10, 20, 30, 40, 50, 60}));
  // Samples at or before 20 do not count; three are wanted.
  EXPECT_TRUE(s.process(*event, 20, 3));
  EXPECT_EQ(s.size(), 3u);
  EXPECT_EQ(s.nextProcessingIndex(), 5u);
  EXPECT_EQ(s.lastTimestamp(), 50u);
  // The engine's bookkeeping of the next point: a fresh demodulator accumulator, the position stays.
  s.reset();
  EXPECT_EQ(s.size(), 0u);
  EXPECT_TRUE(std::holds_alternative<detail::DemodStatistics>(s.statistics().value()));
  EXPECT_EQ(s.nextProcessingIndex(), 5u);
  EXPECT_EQ(s.lastTimestamp(), 50u);
  EXPECT_FALSE(s.process(*event, 0, 3));
  EXPECT_EQ(s.size(), 1u);
  EXPECT_EQ(s.lastTimestamp(), 60u);
  EXPECT_EQ(s.deviceIndex(), 1u);
  EXPECT_EQ(s.demodIndex(), 3u);
  EXPECT_TRUE(s.unwrap());
}

// The count is compared before a sample is taken, not after. The second of two samples fills the
// point but ends the event, so the first call still returns false. The next call returns true with
// index 0 untouched, which leaves sample 12 for the following point.
TEST(EventStatistics, ThePointCompletedByTheLastSampleIsReportedByTheNextCall) {
  BasicEventStatistics<CoreDemodSample> s(detail::withTimestamp, 0, 0, false);
  auto first = statisticsEvent<QXDemodSample>(QXVT_DEMOD_SAMPLE, demodSamples({10, 11}));
  EXPECT_FALSE(s.process(*first, 0, 2));
  EXPECT_EQ(s.size(), 2u);
  // The position is kept in the statistics, not in the event, and still stands behind the first
  // event's samples; a new event needs it set back to 0.
  s.setNextProcessingIndex(0);
  auto next = statisticsEvent<QXDemodSample>(QXVT_DEMOD_SAMPLE, demodSamples({12}));
  EXPECT_TRUE(s.process(*next, 0, 2));
  EXPECT_EQ(s.nextProcessingIndex(), 0u);
  EXPECT_EQ(s.size(), 2u);
}

// With the position at index 1 and a settling limit of 100 no sample counts. The last timestamp
// becomes 11, the stamp at the starting position, and not 12, the newest one. An empty event has
// no such sample and changes nothing.
TEST(EventStatistics, OldSamplesOnlyMoveTheLastTimestampToTheFirstUnprocessedOne) {
  BasicEventStatistics<CoreDemodSample> s(detail::withTimestamp, 0, 0, false);
  s.setNextProcessingIndex(1);
  auto event = statisticsEvent<QXDemodSample>(QXVT_DEMOD_SAMPLE, demodSamples({10, 11, 12}));
  EXPECT_FALSE(s.process(*event, 100, 5));
  EXPECT_EQ(s.size(), 0u);
  EXPECT_EQ(s.lastTimestamp(), 11u);
  auto empty = statisticsEvent<QXDemodSample>(QXVT_DEMOD_SAMPLE, {});
  EXPECT_FALSE(s.process(*empty, 0, 5));
  EXPECT_EQ(s.lastTimestamp(), 11u);
}

TEST(EventStatistics, UntimedValuesCountWhileTheLastTimestampIsPastTheSettling) {
  BasicEventStatistics<long> s(detail::withoutTimestamp, 0, 0, false);
  auto event = statisticsEvent<std::int64_t>(QXVT_INTEGER_DATA, {4, 6});
  // The last timestamp starts at 0, which is not past 50, so both values are turned away. They are
  // not consumed either: the same event counts in full on the second call, without the position
  // being set back.
  EXPECT_FALSE(s.process(*event, 50, 5));
  EXPECT_EQ(s.size(), 0u);
  s.setLastTimestamp(51);
  EXPECT_FALSE(s.process(*event, 50, 5));
  EXPECT_EQ(s.size(), 2u);
  EXPECT_EQ(s.lastTimestamp(), 51u);
  BasicEventStatistics<double> d(detail::withoutTimestamp, 0, 0, false);
  d.setLastTimestamp(51);
  auto doubles = statisticsEvent<double>(QXVT_DOUBLE_DATA, {kStatNaN, 3.0});
  EXPECT_FALSE(d.process(*doubles, 50, 5));
  EXPECT_EQ(d.size(), 1u);
}

TEST(EventStatistics, EachKindHoldsItsAccumulatorAfterReset) {
  BasicEventStatistics<CoreAuxInSample> aux(detail::withTimestamp, 0, 0, false);
  auto auxEvent = statisticsEvent<QXAuxInSample>(QXVT_AUXIN_SAMPLE, {{5, 0.5, 0.25}});
  // The accumulator of the kind is in place from construction on, before the first event is
  // processed.
  EXPECT_TRUE(std::holds_alternative<detail::AuxInStatistics>(aux.statistics().value()));
  EXPECT_FALSE(aux.process(*auxEvent, 0, 2));
  EXPECT_EQ(aux.size(), 1u);
  BasicEventStatistics<CoreImpedanceSample> imp(detail::withTimestamp, 0, 0, true);
  EXPECT_TRUE(std::holds_alternative<detail::ImpedanceStatistics>(imp.statistics().value()));
  BasicEventStatistics<CoreCounterSample> counter(detail::withTimestamp, 0, 0, false);
  auto counts = statisticsEvent<QXCntSample>(QXVT_CNT_SAMPLE, {{5, 7, 0xFFFFu}, {6, 9, 0xFFFFu}});
  EXPECT_FALSE(counter.process(*counts, 0, 5));
  // The mean of 7 and 9: the counter values alone are accumulated, not the 0xFFFF beside them.
  EXPECT_DOUBLE_EQ(std::get<Statistics>(counter.statistics().value()).mean(), 8.0);
  // A plain reset drops whatever was added.
  BasicEventStatistics<double> plain(detail::withTimestamp, 0, 0, false);
  auto values = statisticsEvent<QXDoubleDataTS>(QXVT_DOUBLE_DATA_TS, {{7, 1.0}});
  plain.process(*values, 0, 5);
  plain.reset();
  EXPECT_EQ(plain.size(), 0u);
  EXPECT_EQ(plain.lastTimestamp(), 7u);
}

template <class T>
struct IgnoringKind : ::testing::Test {};
using IgnoringKinds = ::testing::Types<CorePwaWave, CoreScopeWave, CoreDioSample, std::string, CoreString,
                                       CoreTreeChange, CoreAsyncReply, CoreVectorData>;
TYPED_TEST_SUITE(IgnoringKind, IgnoringKinds);

// The kinds share one DIO event, whatever type they stand for, and none of them throws. One sample
// is wanted and two are there, yet process() returns false, and the size and the last timestamp
// stay at 0.
TYPED_TEST(IgnoringKind, NeverReportsEnoughSamples) {
  BasicEventStatistics<TypeParam> s(detail::withTimestamp, 0, 0, false);
  auto event = statisticsEvent<QXDIOSample>(QXVT_DIO_SAMPLE, {{10, 1, 0}, {20, 1, 0}});
  EXPECT_FALSE(s.process(*event, 0, 1));
  EXPECT_EQ(s.size(), 0u);
  EXPECT_EQ(s.lastTimestamp(), 0u);
  EXPECT_TRUE(std::holds_alternative<Statistics>(s.statistics().value()));
}

TEST(EventStatistics, MalformedEventsAreRefusedBeforeAnythingIsRead) {
  BasicEventStatistics<CoreDemodSample> s(detail::withTimestamp, 0, 0, false);
  auto event = statisticsEvent<QXDemodSample>(QXVT_DEMOD_SAMPLE, demodSamples({10}));
  event->count = QX_EVENT_DATA_SIZE / sizeof(QXDemodSample) + 1;  // more than the data area holds
  EXPECT_THROW(s.process(*event, 0, 5), QXAPIException);
  // A valid count again, so that the null pointer alone is the reason for the second refusal.
  event->count = 1;
  event->value.untyped = nullptr;
  EXPECT_THROW(s.process(*event, 0, 5), QXAPIException);
  // An event of another kind than the node's statistics is not read as if it were one.
  auto counts = statisticsEvent<QXCntSample>(QXVT_CNT_SAMPLE, {{5, 7, 0}});
  EXPECT_THROW(s.process(*counts, 0, 5), QXAPIException);
  EXPECT_EQ(s.size(), 0u);
}

}  // namespace
}  // namespace tolva::testing

/*
 * Adds the records of polled events to a node's accumulator until a sweep point has enough
 * samples. For the kinds that accumulate, process checks the event's value type, then hands an
 * adding lambda to processTimed or processUntimed, which share the next processing index and the
 * last timestamp. After a true result the caller can read the statistics, call reset and pass the
 * same event again to go on from the stored index. A false result leaves that index as it was, so
 * a caller moving to another event must set it back itself.
 */
#include "modules/sweeper/event_statistics.h"

#include <cmath>
#include <string>

#include <boost/throw_exception.hpp>
#include <fmt/format.h>

#include "base/errors/exception.h"
#include "nodes/event/event_access.h"
#include "nodes/samples/core_pwa_wave.h"
#include "nodes/samples/core_samples.h"
#include "nodes/samples/core_scope_wave.h"
#include "nodes/vector/core_vector_data.h"

namespace tolva::detail {

namespace {

// The records of an event as `R`, after checking that the count fits the data area and that there is data.
template <class R>
R const* statisticsRecordsOf(QXEvent const& event) {
  // The count is checked first because both walks index up to it. An event without records may
  // give null, which no loop then reads.
  checkEventRecords(event, sizeof(R));
  auto const* records = selectUnionPtr<R>(event);
  if (records == nullptr && event.count > 0) {
    BOOST_THROW_EXCEPTION(
        QXAPIException(fmt::format("Event for '{}' holds {} records but no data.", getPath(event), event.count)));
  }
  return records;
}

[[noreturn]] void throwStatisticsValueType(QXEvent const& event, char const* kind) {
  BOOST_THROW_EXCEPTION(QXAPIException(fmt::format("Event of value type {} for '{}' cannot feed {} statistics.",
                                                   event.valueType, getPath(event), kind)));
}

}  // namespace

EventStatistics::EventStatistics(bool hasTimestamp, std::uint64_t deviceIndex, std::uint64_t demodIndex, bool unwrap)
    : hasTimestamp_(hasTimestamp), unwrap_(unwrap), deviceIndex_(deviceIndex), demodIndex_(demodIndex) {}

EventStatistics::~EventStatistics() = default;

bool EventStatistics::process(QXEvent const& /*event*/, std::uint64_t /*after*/, std::uint64_t /*maxSamples*/) {
  return false;
}

// With maxSamples 3, two samples held and five newer records from index 0, record 0 fills the
// accumulator, index 1 is stored and the result is true; after a reset the next call starts at
// record 1. An event with nothing left to read gives false even when the accumulator is full.
template <class R, class Add>
bool EventStatistics::processTimed(QXEvent const& event, std::uint64_t after, std::uint64_t maxSamples, Add&& add) {
  R const* records = statisticsRecordsOf<R>(event);
  std::uint64_t const count = event.count;
  for (std::uint64_t i = nextProcessingIndex_; i < count; ++i) {
    // Checked before each sample: the accumulator never holds more than it needs, and a point completed by
    // an event's last sample is reported by the next call.
    if (statistics_.size() >= maxSamples) {
      nextProcessingIndex_ = i;
      return true;
    }
    R const& record = records[i];
    if (record.timestamp > after && add(record)) lastTimestamp_ = record.timestamp;
  }
  // If no record was added, the stamp still moves up to the first one looked at: with a last
  // timestamp of 50, an after of 100 and records at 80 and 90, it becomes 80. The strict
  // comparison keeps a later stamp set in the loop, and the index test keeps an empty event from
  // being read.
  if (nextProcessingIndex_ < count && records[nextProcessingIndex_].timestamp > lastTimestamp_) {
    lastTimestamp_ = records[nextProcessingIndex_].timestamp;
  }
  return false;
}

template <class V, class Add>
bool EventStatistics::processUntimed(QXEvent const& event, std::uint64_t after, std::uint64_t maxSamples,
                                     Add&& add) {
  V const* values = statisticsRecordsOf<V>(event);
  std::uint64_t const count = event.count;
  for (std::uint64_t i = nextProcessingIndex_; i < count; ++i) {
    if (statistics_.size() >= maxSamples) {
      nextProcessingIndex_ = i;
      return true;
    }
    // This walk does not move the last timestamp, so it must be set beforehand, and the remaining
    // values count all together or not at all: a last timestamp of 500 against an after of 400
    // takes them, 400 against 400 does not.
    if (lastTimestamp_ > after) add(values[i]);
  }
  return false;
}

// ---- reset

template <class T>
void BasicEventStatistics<T>::reset() {
  statistics_ = NodeStatistics{};
}

template <>
void BasicEventStatistics<CoreDemodSample>::reset() {
  // The flag is fixed at construction and handed over at each reset, so every point is gathered
  // with the same unwrap setting.
  statistics_.init<DemodStatistics>(unwrap());
}

template <>
void BasicEventStatistics<CoreAuxInSample>::reset() {
  statistics_.init<AuxInStatistics>();
}

template <>
void BasicEventStatistics<CoreImpedanceSample>::reset() {
  statistics_.init<ImpedanceStatistics>(unwrap());
}

// ---- process

template <class T>
bool BasicEventStatistics<T>::process(QXEvent const& event, std::uint64_t after, std::uint64_t maxSamples) {
  // The qualified name calls the base version directly; a plain call to process would come back
  // here without end.
  return EventStatistics::process(event, after, maxSamples);
}

template <>
bool BasicEventStatistics<double>::process(QXEvent const& event, std::uint64_t after, std::uint64_t maxSamples) {
  if (event.valueType == QXVT_DOUBLE_DATA) {
    return processUntimed<double>(event, after, maxSamples, [this](double value) {
      if (!std::isnan(value)) statistics_.addData(value);
    });
  }
  if (event.valueType != QXVT_DOUBLE_DATA_TS) throwStatisticsValueType(event, "double");
  return processTimed<QXDoubleDataTS>(event, after, maxSamples, [this](QXDoubleDataTS const& record) {
    // The false result also keeps the last timestamp from moving to this record.
    if (std::isnan(record.value)) return false;
    statistics_.addData(record.value);
    return true;
  });
}

template <>
bool BasicEventStatistics<long>::process(QXEvent const& event, std::uint64_t after, std::uint64_t maxSamples) {
  if (event.valueType == QXVT_INTEGER_DATA) {
    return processUntimed<std::int64_t>(event, after, maxSamples, [this](std::int64_t value) {
      statistics_.addData(static_cast<long>(value));
    });
  }
  if (event.valueType != QXVT_INTEGER_DATA_TS) throwStatisticsValueType(event, "integer");
  return processTimed<QXIntegerDataTS>(event, after, maxSamples, [this](QXIntegerDataTS const& record) {
    statistics_.addData(static_cast<long>(record.value));
    return true;
  });
}

template <>
bool BasicEventStatistics<CoreDemodSample>::process(QXEvent const& event, std::uint64_t after,
                                                    std::uint64_t maxSamples) {
  if (event.valueType != QXVT_DEMOD_SAMPLE) throwStatisticsValueType(event, "demodulator");
  return processTimed<QXDemodSample>(event, after, maxSamples, [this](QXDemodSample const& sample) {
    statistics_.addData(sample);
    return true;
  });
}

template <>
bool BasicEventStatistics<CoreAuxInSample>::process(QXEvent const& event, std::uint64_t after,
                                                    std::uint64_t maxSamples) {
  if (event.valueType != QXVT_AUXIN_SAMPLE) throwStatisticsValueType(event, "aux-input");
  return processTimed<QXAuxInSample>(event, after, maxSamples, [this](QXAuxInSample const& sample) {
    statistics_.addData(sample);
    return true;
  });
}

template <>
bool BasicEventStatistics<CoreImpedanceSample>::process(QXEvent const& event, std::uint64_t after,
                                                        std::uint64_t maxSamples) {
  if (event.valueType != QXVT_IMPEDANCE_SAMPLE) throwStatisticsValueType(event, "impedance");
  return processTimed<QXImpedanceSample>(event, after, maxSamples, [this](QXImpedanceSample const& sample) {
    statistics_.addData(sample);
    return true;
  });
}

template <>
bool BasicEventStatistics<CoreCounterSample>::process(QXEvent const& event, std::uint64_t after,
                                                      std::uint64_t maxSamples) {
  if (event.valueType != QXVT_CNT_SAMPLE) throwStatisticsValueType(event, "counter");
  return processTimed<QXCntSample>(event, after, maxSamples, [this](QXCntSample const& sample) {
    statistics_.addData(static_cast<int>(sample.counter));
    return true;
  });
}

// The template bodies live in this source, so a new kind needs a line here and an extern
// declaration in the header, or its users fail to link. The lines stand last because an
// instantiation covers just the members defined before it.
template class BasicEventStatistics<double>;
template class BasicEventStatistics<long>;
template class BasicEventStatistics<CoreDemodSample>;
template class BasicEventStatistics<CorePwaWave>;
template class BasicEventStatistics<CoreScopeWave>;
template class BasicEventStatistics<CoreAuxInSample>;
template class BasicEventStatistics<CoreDioSample>;
template class BasicEventStatistics<std::string>;
template class BasicEventStatistics<CoreString>;
template class BasicEventStatistics<CoreTreeChange>;
template class BasicEventStatistics<CoreAsyncReply>;
template class BasicEventStatistics<CoreVectorData>;
template class BasicEventStatistics<CoreImpedanceSample>;
template class BasicEventStatistics<CoreCounterSample>;

}  // namespace tolva::detail

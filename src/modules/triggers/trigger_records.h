#pragma once

#include <cstddef>
#include <cstdint>

#include "modules/triggers/trigger_base.h"
#include "nodes/event/event_access.h"
#include "nodes/samples/core_samples.h"
#include "tolva/qx_records.h"

namespace tolva::detail {

// One sample as the trigger kinds see it.
struct TriggerSample {
  std::uint64_t timestamp;
  double value;
  std::uint32_t bits;
};

// How the trigger kinds read the records of an event for each sample type T:
// `count` is the number of records of that kind the event holds (0 for an event
// of another value type; counts that run past the data area are refused), and
// `analog` one record's timestamp, source value and trigger bits.
template <class T>
struct TriggerRecords;

template <class Record>
std::size_t checkedCount(QXEvent const& event) {
  checkEventRecords(event, sizeof(Record));
  return event.count;
}

template <>
struct TriggerRecords<double> {
  static std::size_t count(QXEvent const& e) {
    if (e.valueType == QXVT_DOUBLE_DATA) return checkedCount<double>(e);
    if (e.valueType == QXVT_DOUBLE_DATA_TS) return checkedCount<QXDoubleDataTS>(e);
    return 0;
  }
  static TriggerSample analog(QXEvent const& e, std::size_t i, std::uint64_t ts, qxTrigger const&) {
    if (e.valueType == QXVT_DOUBLE_DATA) return {ts, e.value.doubleData[i], 0};
    auto const& r = e.value.doubleDataTS[i];
    return {r.timestamp, r.value, 0};
  }
};

template <>
struct TriggerRecords<std::int64_t> {
  static std::size_t count(QXEvent const& e) {
    if (e.valueType == QXVT_INTEGER_DATA) return checkedCount<std::int64_t>(e);
    if (e.valueType == QXVT_INTEGER_DATA_TS) return checkedCount<QXIntegerDataTS>(e);
    return 0;
  }
  static TriggerSample analog(QXEvent const& e, std::size_t i, std::uint64_t ts, qxTrigger const&) {
    if (e.valueType == QXVT_INTEGER_DATA) return {ts, static_cast<double>(e.value.integerData[i]), 0};
    auto const& r = e.value.integerDataTS[i];
    return {r.timestamp, static_cast<double>(r.value), 0};
  }
};

template <>
struct TriggerRecords<CoreDemodSample> {
  using Record = QXDemodSample;
  static std::size_t count(QXEvent const& e) {
    return e.valueType == QXVT_DEMOD_SAMPLE ? checkedCount<QXDemodSample>(e) : 0;
  }
  static TriggerSample analog(QXEvent const& e, std::size_t i, std::uint64_t, qxTrigger const& trigger) {
    auto const& r = e.value.demodSample[i];
    return {r.timestamp, trigger.getDemodSampleValue(r), r.trigger};
  }
};

template <>
struct TriggerRecords<CoreAuxInSample> {
  static std::size_t count(QXEvent const& e) {
    return e.valueType == QXVT_AUXIN_SAMPLE ? checkedCount<QXAuxInSample>(e) : 0;
  }
  static TriggerSample analog(QXEvent const& e, std::size_t i, std::uint64_t, qxTrigger const& trigger) {
    auto const& r = e.value.auxInSample[i];
    return {r.timestamp, trigger.getAuxInSampleValue(r), 0};
  }
};

template <>
struct TriggerRecords<CoreImpedanceSample> {
  using Record = QXImpedanceSample;
  static std::size_t count(QXEvent const& e) {
    return e.valueType == QXVT_IMPEDANCE_SAMPLE ? checkedCount<QXImpedanceSample>(e) : 0;
  }
  static TriggerSample analog(QXEvent const& e, std::size_t i, std::uint64_t, qxTrigger const& trigger) {
    auto const& r = e.value.impedanceSample[i];
    return {r.timestamp, trigger.getImpedanceSampleValue(r), r.trigger};
  }
};

template <>
struct TriggerRecords<CoreDioSample> {
  using Record = QXDIOSample;
  static std::size_t count(QXEvent const& e) {
    return e.valueType == QXVT_DIO_SAMPLE ? checkedCount<QXDIOSample>(e) : 0;
  }
};

template <>
struct TriggerRecords<CoreCounterSample> {
  using Record = QXCntSample;
  static std::size_t count(QXEvent const& e) {
    return e.valueType == QXVT_CNT_SAMPLE ? checkedCount<QXCntSample>(e) : 0;
  }
};

template <>
struct TriggerRecords<CoreTriggerSample> {
  using Record = QXTrigSample;
  static std::size_t count(QXEvent const& e) {
    return e.valueType == QXVT_TRIG_SAMPLE ? checkedCount<QXTrigSample>(e) : 0;
  }
};

// The records of the event as the sample kind's C record.
template <class T>
typename TriggerRecords<T>::Record const* recordsOf(QXEvent const& e) {
  return static_cast<typename TriggerRecords<T>::Record const*>(e.value.untyped);
}

// The bits the digital trigger decides on: the DIO bits of demodulator and DIO
// samples, the flags of impedance samples.
inline std::uint32_t digitalBits(QXDemodSample const& r) { return r.dio; }
inline std::uint32_t digitalBits(QXDIOSample const& r) { return r.bits; }
inline std::uint32_t digitalBits(QXImpedanceSample const& r) { return r.flags; }

// The trigger bits a found trigger carries: the record's trigger field, none for DIO samples.
template <class Record>
std::uint32_t triggerBitsOf(Record const& r) {
  return r.trigger;
}
inline std::uint32_t triggerBitsOf(QXDIOSample const&) { return 0; }

}  // namespace tolva::detail

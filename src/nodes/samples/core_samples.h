/*
 * Gives each kind of streamed value a small struct that owns its data, so a sample can be kept
 * after the event it came from is gone. The event constructors find their record through recordAt
 * and delegate to the record constructor, so the fields are copied in one place per record type.
 * CoreString, CoreTreeChange and CoreAsyncReply have no event constructor and are built from a
 * record or from plain values. The selectSignal overloads then offer one form of call for all
 * these structs, so generic code can read a field without knowing the type.
 */
#pragma once

#include <complex>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>

#include "base/utils/numeric.h"
#include "nodes/event/event_access.h"
#include "tolva/qx_records.h"
#include "tolva/qx_types.h"

// The scalar sample values held by the node containers. Each is built from its
// C record, or from a polled event and a record index (the caller guarantees
// that the event holds such records and that the index is below its count).
// Every timestamped value has `timestamp` first.

namespace tolva {

namespace detail {
// Marks a floating-point field without data. NaN compares unequal to everything, itself included,
// so test for it with std::isnan and not with ==.
inline constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

template <class Record>
Record const& recordAt(QXEvent const& event, std::size_t index) noexcept {
  // Plain indexing, without a check against the event's count. The result is a reference to the
  // record, not a copy, so the constructors below copy the fields they need.
  return selectUnionPtr<Record>(event)[index];
}
}  // namespace detail

// A default object holds NaN at time 0, which keeps "no value" apart from a measured 0.
struct CoreDouble {
  std::uint64_t timestamp = 0;
  double value = detail::kNaN;

  CoreDouble() = default;
  // The timestamp stays 0. The constructor is explicit so that a bare number does not silently
  // become a sample without a time.
  explicit CoreDouble(double v) : value(v) {}
  explicit CoreDouble(QXDoubleDataTS const& r) : timestamp(r.timestamp), value(r.value) {}
  CoreDouble(std::uint64_t ts, double v) : timestamp(ts), value(v) {}
  CoreDouble(QXEvent const& event, std::size_t index)
      : CoreDouble(detail::recordAt<QXDoubleDataTS>(event, index)) {}

  // IEEE equality of the values, so NaN equals nothing.
  bool operator==(CoreDouble const& other) const {
    // The timestamps count too: 1.0 at time 5 differs from 1.0 at time 6, though both equal the
    // plain number 1.0 in the overload below.
    return timestamp == other.timestamp && floatEqual(value, other.value);
  }
  bool operator==(double other) const { return floatEqual(value, other); }
};

struct CoreInteger {
  std::uint64_t timestamp = 0;
  // An integer has no NaN, so a default object looks the same as a real 0 at time 0.
  std::int64_t value = 0;

  CoreInteger() = default;
  explicit CoreInteger(std::int64_t v) : value(v) {}
  explicit CoreInteger(QXIntegerDataTS const& r) : timestamp(r.timestamp), value(r.value) {}
  CoreInteger(std::uint64_t ts, std::int64_t v) : timestamp(ts), value(v) {}
  CoreInteger(QXEvent const& event, std::size_t index)
      : CoreInteger(detail::recordAt<QXIntegerDataTS>(event, index)) {}

  bool operator==(std::int64_t other) const { return value == other; }
};

struct CoreComplex {
  std::uint64_t timestamp = 0;
  double real = detail::kNaN;
  // Zero rather than NaN, because the constructor from one double leaves it alone:
  // CoreComplex(2.0) is 2 + 0i. A default object is still recognised by its NaN real part.
  double imag = 0.0;

  CoreComplex() = default;
  explicit CoreComplex(double r) : real(r) {}
  explicit CoreComplex(QXComplexData const& r) : timestamp(r.timestamp), real(r.real), imag(r.imag) {}
  explicit CoreComplex(std::complex<double> const& v) : real(v.real()), imag(v.imag()) {}
  CoreComplex(std::uint64_t ts, std::complex<double> const& v) : timestamp(ts), real(v.real()), imag(v.imag()) {}
  CoreComplex(QXEvent const& event, std::size_t index)
      : CoreComplex(detail::recordAt<QXComplexData>(event, index)) {}

  bool operator==(std::complex<double> const& other) const {
    // Both parts must match and the timestamp is left out; a NaN in either part makes the result
    // false.
    return floatEqual(real, other.real()) && floatEqual(imag, other.imag());
  }
};

struct CoreString {
  std::uint64_t timestamp = 0;
  std::string value;

  CoreString() = default;
  // Taken by value and moved, so a caller that passes a temporary does not pay for a second copy
  // of the text.
  explicit CoreString(std::string v) : value(std::move(v)) {}
  // Exactly `length` bytes: embedded NUL bytes are kept.
  explicit CoreString(QXByteArray const& r)
      : value(reinterpret_cast<char const*>(r.bytes), r.length) {}
  // The length comes from the record, so that many bytes must be readable behind it; a length of 0
  // gives an empty string.
  explicit CoreString(QXByteArrayTS const& r)
      : timestamp(r.timestamp), value(reinterpret_cast<char const*>(r.bytes), r.length) {}
  CoreString(std::uint64_t ts, std::string v) : timestamp(ts), value(std::move(v)) {}
};

// Measured values start as NaN, while the bit words dio and trigger start as 0, since an integer
// has no pattern to spare for "no data".
struct CoreDemodSample {
  std::uint64_t timestamp = 0;
  double x = detail::kNaN;
  double y = detail::kNaN;
  double frequency = detail::kNaN;
  double phase = detail::kNaN;
  std::uint32_t dio = 0;
  std::uint32_t trigger = 0;
  double auxin0 = detail::kNaN;
  double auxin1 = detail::kNaN;

  CoreDemodSample() = default;
  explicit CoreDemodSample(QXDemodSample const& r)
      : timestamp(r.timestamp), x(r.x), y(r.y), frequency(r.frequency), phase(r.phase), dio(r.dio),
        trigger(r.trigger), auxin0(r.auxin0), auxin1(r.auxin1) {}
  CoreDemodSample(QXEvent const& event, std::size_t index)
      : CoreDemodSample(detail::recordAt<QXDemodSample>(event, index)) {}

  // Computed on each call from the current x and y. Nothing is cached, unlike in CorePwaSample, so
  // x and y may be changed at any time.
  double r() const;
  double phi() const;
};

struct CoreAuxInSample {
  std::uint64_t timestamp = 0;
  double ch0 = detail::kNaN;
  double ch1 = detail::kNaN;

  CoreAuxInSample() = default;
  explicit CoreAuxInSample(QXAuxInSample const& r) : timestamp(r.timestamp), ch0(r.ch0), ch1(r.ch1) {}
  CoreAuxInSample(QXEvent const& event, std::size_t index)
      : CoreAuxInSample(detail::recordAt<QXAuxInSample>(event, index)) {}
};

struct CoreDioSample {
  std::uint64_t timestamp = 0;
  // selectSignal returns the whole word as a double, which holds any 32-bit value exactly; a
  // single line has to be masked out by the caller.
  std::uint32_t bits = 0;

  CoreDioSample() = default;
  explicit CoreDioSample(QXDIOSample const& r) : timestamp(r.timestamp), bits(r.bits) {}
  CoreDioSample(QXEvent const& event, std::size_t index)
      : CoreDioSample(detail::recordAt<QXDIOSample>(event, index)) {}
};

struct CoreCounterSample {
  std::uint64_t timestamp = 0;
  // Signed, so a count below zero keeps its sign, also when selectSignal converts it to double.
  std::int32_t counter = 0;
  std::uint32_t trigger = 0;

  CoreCounterSample() = default;
  explicit CoreCounterSample(QXCntSample const& r) : timestamp(r.timestamp), counter(r.counter), trigger(r.trigger) {}
  CoreCounterSample(QXEvent const& event, std::size_t index)
      : CoreCounterSample(detail::recordAt<QXCntSample>(event, index)) {}
};

struct CoreTriggerSample {
  std::uint64_t timestamp = 0;
  // Has no signal index: selectSignal on this type reaches trigger, dio, sequenceindex and single
  // bits, but neither this field nor the timestamp.
  std::uint64_t sampletick = 0;
  std::uint32_t trigger = 0;
  // Read by index one bit at a time: 120 to 127 are bits 0 to 7 here, and 110 to 113 are bits 0 to
  // 3 of awgtrigger. The higher bits of both words need direct access to the field.
  std::uint32_t missedtriggers = 0;
  std::uint32_t awgtrigger = 0;
  std::uint32_t dio = 0;
  std::uint32_t sequenceindex = 0;

  CoreTriggerSample() = default;
  explicit CoreTriggerSample(QXTrigSample const& r)
      : timestamp(r.timestamp), sampletick(r.sampletick), trigger(r.trigger), missedtriggers(r.missedtriggers),
        awgtrigger(r.awgtrigger), dio(r.dio), sequenceindex(r.sequenceindex) {}
  CoreTriggerSample(QXEvent const& event, std::size_t index)
      : CoreTriggerSample(detail::recordAt<QXTrigSample>(event, index)) {}
};

struct CoreImpedanceSample {
  std::uint64_t timestamp = 0;
  double realz = detail::kNaN;
  double imagz = detail::kNaN;
  double frequency = detail::kNaN;
  double phase = detail::kNaN;
  std::uint32_t flags = 0;
  std::uint32_t trigger = 0;
  double param0 = detail::kNaN;
  double param1 = detail::kNaN;
  double drive = detail::kNaN;
  double bias = detail::kNaN;

  CoreImpedanceSample() = default;
  explicit CoreImpedanceSample(QXImpedanceSample const& r)
      : timestamp(r.timestamp), realz(r.realz), imagz(r.imagz), frequency(r.frequency), phase(r.phase),
        flags(r.flags), trigger(r.trigger), param0(r.param0), param1(r.param1), drive(r.drive), bias(r.bias) {}
  CoreImpedanceSample(QXEvent const& event, std::size_t index)
      : CoreImpedanceSample(detail::recordAt<QXImpedanceSample>(event, index)) {}

  // Magnitude and angle in radians of realz + i * imagz: 3 and 4 give 5 and about 0.927. A default
  // sample gives NaN for both.
  double absz() const;
  double phasez() const;
};

struct CoreTreeChange {
  std::uint64_t timestamp = 0;
  std::uint32_t action = 0;
  std::string name;

  CoreTreeChange() = default;
  // Leaves the timestamp at 0; the constructor from QXTreeChangeData sets it from the record.
  explicit CoreTreeChange(TreeChange const& r);
  explicit CoreTreeChange(QXTreeChangeData const& r);
};

struct CoreAsyncReply {
  std::uint64_t timestamp = 0;
  std::uint64_t sampletimestamp = 0;
  // The braces give the zero value; without them a default object would hold an indeterminate
  // command.
  ApiAsyncCommand command{};
  QXResult_enum resultcode = QX_SUCCESS;
  std::uint32_t tag = 0;

  CoreAsyncReply() = default;
  explicit CoreAsyncReply(QXAsyncReply const& r)
      : timestamp(r.timestamp), sampletimestamp(r.sampletimestamp), command(static_cast<ApiAsyncCommand>(r.command)),
        resultcode(static_cast<QXResult_enum>(r.resultcode)), tag(r.tag) {}
};

// Signal index of one trigger bit: 100 + k for bit k (k from 0 to 17); 118 is
// the part of the word above bit 17.
using DemodTriggerSignalIndex = std::uint64_t;

// Bit k of `trigger` for index 100 + k, `trigger >> 18` for 118; any other
// index throws "Illegal signal index <index>.".
std::uint32_t selectTriggerSignal(std::uint32_t trigger, DemodTriggerSignalIndex index);

// One field of a sample as a double, chosen by a fixed index table; an index
// the table does not know throws "Illegal signal index <index>.".
double selectSignal(CoreDouble const& sample, std::uint64_t index);
// The index is ignored here, as for CoreDouble and CoreDioSample, so no index throws.
double selectSignal(CoreInteger const& sample, std::uint64_t index);
// 0 is the real part, 1 the imaginary part, 2 the magnitude and 3 the angle in radians.
double selectSignal(CoreComplex const& sample, std::uint64_t index);
// There is no number to give, so the answer is NaN for any index, without a throw. The same holds
// for tree changes and async replies.
double selectSignal(CoreString const& sample, std::uint64_t index);
double selectSignal(CoreTreeChange const& sample, std::uint64_t index);
double selectSignal(CoreAsyncReply const& sample, std::uint64_t index);
// 0 to 9 are x, y, r, phi, frequency, phase, auxin0, auxin1, dio and trigger; from 100 on,
// selectTriggerSignal decides.
double selectSignal(CoreDemodSample const& sample, std::uint64_t index);
double selectSignal(CoreAuxInSample const& sample, std::uint64_t index);
double selectSignal(CoreDioSample const& sample, std::uint64_t index);
// 0 is the counter and 1 the whole trigger word; its bits follow from 100, as for the demodulator
// sample.
double selectSignal(CoreCounterSample const& sample, std::uint64_t index);
double selectSignal(CoreTriggerSample const& sample, std::uint64_t index);
// 0 to 3 are realz, imagz, absz and phasez, 4 to 11 are frequency, phase, param0, param1, flags,
// trigger, drive and bias. Flags and trigger thus sit at 8 and 9, not in the order of the fields.
double selectSignal(CoreImpedanceSample const& sample, std::uint64_t index);

}  // namespace tolva

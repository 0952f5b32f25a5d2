/*
 * Computes derived quantities of samples and maps a signal index to one field of a sample as a
 * double. Demodulator, counter and impedance samples hand an index outside their own table to
 * selectTriggerSignal, which takes a part of the trigger word or throws. Types with a single
 * number ignore the index, and types without a number answer NaN.
 */
#include "nodes/samples/core_samples.h"

#include <cmath>
#include <cstring>

#include "nodes/qx_node.h"

namespace tolva {

double CoreDemodSample::r() const { return std::sqrt(x * x + y * y); }
// atan2 uses the signs of both parts and gives radians from -pi to pi: x = -1, y = 0 gives pi,
// where atan(y / x) would give 0.
double CoreDemodSample::phi() const { return std::atan2(y, x); }
double CoreImpedanceSample::absz() const { return std::sqrt(realz * realz + imagz * imagz); }
double CoreImpedanceSample::phasez() const { return std::atan2(imagz, realz); }

// The length search is bounded because a name that fills its array has no terminating NUL. The
// timestamp is not set here and stays 0.
CoreTreeChange::CoreTreeChange(TreeChange const& r)
    : action(r.action), name(r.name, ::strnlen(r.name, sizeof(r.name))) {}

CoreTreeChange::CoreTreeChange(QXTreeChangeData const& r)
    : timestamp(r.timestamp), action(r.action), name(r.name, ::strnlen(r.name, sizeof(r.name))) {}

std::uint32_t selectTriggerSignal(std::uint32_t trigger, DemodTriggerSignalIndex index) {
  // Index 103 selects bit 3, so a trigger of 8 gives 1 and a trigger of 7 gives 0.
  if (index >= 100 && index < 118) {
    return (trigger >> (index - 100)) & 1u;
  }
  if (index == 118) {
    // The upper 14 bits as one number, not as single bits: 0x140000 gives 5.
    return trigger >> 18;
  }
  throwExceptionIllegalIndex(index);
}

double selectSignal(CoreDouble const& sample, std::uint64_t) { return sample.value; }
// Exact up to a magnitude of 2^53; beyond it the value is rounded, so 9007199254740993 becomes
// 9007199254740992.
double selectSignal(CoreInteger const& sample, std::uint64_t) { return static_cast<double>(sample.value); }
double selectSignal(CoreString const&, std::uint64_t) { return detail::kNaN; }
double selectSignal(CoreTreeChange const&, std::uint64_t) { return detail::kNaN; }
double selectSignal(CoreAsyncReply const&, std::uint64_t) { return detail::kNaN; }
double selectSignal(CoreDioSample const& sample, std::uint64_t) { return sample.bits; }

double selectSignal(CoreComplex const& sample, std::uint64_t index) {
  switch (index) {
    case 0: return sample.real;
    case 1: return sample.imag;
    case 2: return std::sqrt(sample.real * sample.real + sample.imag * sample.imag);
    case 3: return std::atan2(sample.imag, sample.real);
    default: throwExceptionIllegalIndex(index);
  }
}

double selectSignal(CoreDemodSample const& sample, std::uint64_t index) {
  switch (index) {
    case 0: return sample.x;
    case 1: return sample.y;
    case 2: return sample.r();
    case 3: return sample.phi();
    case 4: return sample.frequency;
    case 5: return sample.phase;
    case 6: return sample.auxin0;
    case 7: return sample.auxin1;
    case 8: return sample.dio;
    case 9: return sample.trigger;
    // Indices 10 to 99 and those above 118 throw there.
    default: return selectTriggerSignal(sample.trigger, index);
  }
}

double selectSignal(CoreAuxInSample const& sample, std::uint64_t index) {
  switch (index) {
    case 0: return sample.ch0;
    case 1: return sample.ch1;
    default: throwExceptionIllegalIndex(index);
  }
}

double selectSignal(CoreCounterSample const& sample, std::uint64_t index) {
  switch (index) {
    case 0: return sample.counter;
    case 1: return sample.trigger;
    default: return selectTriggerSignal(sample.trigger, index);
  }
}

double selectSignal(CoreTriggerSample const& sample, std::uint64_t index) {
  auto bit = [](std::uint32_t word, std::uint64_t k) { return ((word >> k) & 1u) ? 1.0 : 0.0; };
  if (index == 0) return sample.trigger;
  if (index == 1) return sample.dio;
  if (index == 2) return sample.sequenceindex;
  // The three bit groups start at 100, 110 and 120, with gaps between them: 112 is bit 2 of
  // awgtrigger, while 108 and 109 match no group and throw.
  if (index >= 100 && index <= 107) return bit(sample.trigger, index - 100);
  if (index >= 110 && index <= 113) return bit(sample.awgtrigger, index - 110);
  if (index >= 120 && index <= 127) return bit(sample.missedtriggers, index - 120);
  throwExceptionIllegalIndex(index);
}

double selectSignal(CoreImpedanceSample const& sample, std::uint64_t index) {
  switch (index) {
    case 0: return sample.realz;
    case 1: return sample.imagz;
    case 2: return sample.absz();
    case 3: return sample.phasez();
    case 4: return sample.frequency;
    case 5: return sample.phase;
    case 6: return sample.param0;
    case 7: return sample.param1;
    case 8: return sample.flags;
    case 9: return sample.trigger;
    case 10: return sample.drive;
    case 11: return sample.bias;
    // Index 9 gives the whole trigger word and 100 to 118 its parts; 12 to 99 throw.
    default: return selectTriggerSignal(sample.trigger, index);
  }
}

}  // namespace tolva

#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "tolva/qx_records.h"

namespace tolva::sim {

// A demodulator's samples as the kernel streams them: vectors of element type
// uint64 (value type 72) that begin with an extra header and go on with one
// signed 64-bit (x, y) pair per sample. The header says when the first sample
// was taken, how many sample periods of the maximum demodulator rate lie
// between two samples (the decimation), the scaling of the integers and the
// demodulation frequency:
//
//   offset  0  uint64  timestamp of the first sample, device ticks
//   offset  8  uint32  decimation
//   offset 12  uint8   flags (0)          offset 13  uint8   trigger source (0)
//   offset 16  uint32  burst length (the sample count)
//   offset 20  uint32  burst offset (0)   offset 24  uint32  trigger index (0)
//   offset 32  double  scaling: x = integer x · scaling, the same for y
//   offset 40  double  centre frequency: the demodulation frequency here
//   offset 48  uint16  oscillator source  offset 50  uint16  signal source
//
// That is layout 0.2 (52 bytes); it goes out padded to 56 bytes so that the
// pairs stay aligned to their 8-byte elements. The receiver takes the
// sample k of a record at timestamp + k · decimation · ticksPerSample, where
// ticksPerSample = floor(1 / (maxdemodrate · timebase)) of the device's system
// properties.
struct DemodRecord {
  std::uint64_t timestamp = 0;       // of the first sample
  std::uint32_t extraHeaderInfo = 0; // header length in words, version
  std::vector<std::uint8_t> bytes;   // header, then the pairs
};

inline constexpr std::uint16_t demodRecordValueType = 72;
inline constexpr std::uint8_t demodRecordElementType = 3;  // uint64
inline constexpr std::size_t demodRecordHeaderBytes = 56;
inline constexpr std::uint32_t demodRecordVersionMajor = 0;
inline constexpr std::uint32_t demodRecordVersionMinor = 2;

// The receiver's ticks per sample for these system properties, 0 when they
// give no usable number.
std::uint64_t demodTicksPerSample(double maxDemodRate, double timebase);

// One record's share of a batch: `count` samples from `begin`, and the
// decimation its header gives.
struct DemodRun {
  std::size_t begin = 0;
  std::size_t count = 0;
  std::uint32_t decimation = 1;
};

// The run that starts at `begin`. A record holds a run of samples that are
// equally spaced by a whole multiple of `ticksPerSample` and share one
// frequency; any other step (a gap, a pace the decimation cannot express)
// starts a new record, so every sample keeps its own timestamp exactly.
DemodRun nextDemodRun(std::span<QXDemodSample const> samples, std::size_t begin, std::uint64_t ticksPerSample);

// Calls f(run) for each record the samples make, in order.
template <class F>
void forEachDemodRun(std::span<QXDemodSample const> samples, std::uint64_t ticksPerSample, F&& f) {
  for (std::size_t begin = 0; begin < samples.size();) {
    auto const run = nextDemodRun(samples, begin, ticksPerSample);
    f(run);
    begin += run.count;
  }
}

inline std::size_t demodRecordBytes(std::size_t samples) { return demodRecordHeaderBytes + samples * 16; }
std::uint32_t demodRecordExtraHeaderInfo();

// Writes the record of `run` (header, then the pairs) to `out`, which holds
// demodRecordBytes(run.count) bytes. Non-finite x or y go out as 0.
void writeDemodRecord(std::span<QXDemodSample const> samples, DemodRun const& run, std::uint8_t* out);

// The trigger index and trigger-source byte a stream's records carry in their
// header (offsets 24 and 13); 0 and 0 unless a test sets them.
struct DemodRecordTrigger {
  std::uint32_t index = 0;
  std::uint8_t source = 0;
  bool isSet() const { return index != 0 || source != 0; }
};

// The last record written by writeJoinedDemodRecords, which the runs written
// next may go on: its header, and its samples so far.
struct OpenDemodRecord {
  std::uint8_t* header = nullptr;
  std::uint64_t count = 0;
};

// Packs samples into records, each in a vector of its own.
std::vector<DemodRecord> encodeDemodRecords(std::span<QXDemodSample const> samples, std::uint64_t ticksPerSample);

// Appends the records of `samples` to `out`, back to back, each its header and
// its pairs as writeDemodRecord makes them; returns how many it appended.
std::uint32_t appendDemodRecords(std::span<QXDemodSample const> samples, std::uint64_t ticksPerSample,
                                 std::vector<std::uint8_t>& out);

// The most bytes the records of `samples` samples take (a record each).
inline std::size_t demodRecordsBound(std::size_t samples) { return samples * demodRecordBytes(1); }

// Records that continue each other go out joined, up to this many samples:
// a stream at full rate then makes a few records per call instead of one per
// batch of samples the instrument makes. A joined record (3.2 MB) still fits
// the 4 MiB event a client hands one record on in.
inline constexpr std::uint64_t maxJoinedDemodSamples = 200000;

// Whether the encoded record `next` continues the records of `count` samples
// that begin with the encoded record `first`, so that they can be one record:
// its header equals the first's but for the time stamp and the sample count,
// and its first sample falls where the run's next sample would.
bool continuesDemodRecords(std::span<std::uint8_t const> first, std::uint64_t count,
                           std::span<std::uint8_t const> next, std::uint64_t ticksPerSample);

// Writes the records of `samples` to `out`, back to back, as
// appendDemodRecords does, with `trigger` in their headers; but a run that
// continues the record before it (continuesDemodRecords, up to
// maxJoinedDemodSamples in all) is joined onto it: its pairs follow that
// record's, whose count grows. `open` is that record, which ends where `out`
// begins (none at first), and then the last record written. `out` holds
// demodRecordsBound(samples.size()) bytes. Returns the bytes written;
// `records` gets how many records begin in them.
std::size_t writeJoinedDemodRecords(std::span<QXDemodSample const> samples, std::uint64_t ticksPerSample,
                                    DemodRecordTrigger trigger, std::uint8_t* out, OpenDemodRecord& open,
                                    std::uint32_t& records);

// A sample's x and y.
struct DemodPair {
  double x = 0;
  double y = 0;
};

// Whether samples `step` ticks apart make one run (one record) for a
// receiver with this many ticks per sample, when their frequency is one.
bool isDemodRunStep(std::uint64_t step, std::uint64_t ticksPerSample);

// Writes the record of one run as writeJoinedDemodRecords writes the samples
// of these values: `pairs` x and y, the first taken at `timestamp`, each
// further one `step` ticks later (isDemodRunStep), all at `frequency`.
std::size_t writeJoinedDemodRun(std::span<DemodPair const> pairs, std::uint64_t timestamp, std::uint64_t step,
                                double frequency, std::uint64_t ticksPerSample, DemodRecordTrigger trigger,
                                std::uint8_t* out, OpenDemodRecord& open, std::uint32_t& records);

// Calls f(timestamp, record bytes) for each record appendDemodRecords left in
// `bytes`, in order; a record that would run past the end ends the walk.
template <class F>
void forEachAppendedDemodRecord(std::span<std::uint8_t const> bytes, F&& f) {
  while (bytes.size() >= demodRecordHeaderBytes) {
    std::uint64_t timestamp = 0;
    std::uint32_t count = 0;
    std::memcpy(&timestamp, bytes.data(), sizeof timestamp);
    std::memcpy(&count, bytes.data() + 16, sizeof count);
    auto const size = demodRecordBytes(count);
    if (size > bytes.size()) return;
    f(timestamp, bytes.first(size));
    bytes = bytes.subspan(size);
  }
}

}  // namespace tolva::sim

#pragma once

// A demodulator stream's step of the simulated instruments: the samples and records it makes ahead of their
// delivery, and the helpers that fill record arrays at the stream's stamps.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <numbers>
#include <utility>
#include <vector>

#include "sim/buffer_pool.h"
#include "sim/demod_signal.h"
#include "sim/kernel/demod_records.h"
#include "sim/response_model.h"
#include "sim/stream_sink.h"
#include "tolva/qx_records.h"

namespace tolva::sim {

inline constexpr double twoPi = 2.0 * std::numbers::pi;

// Memory that is written before it is read: it only grows, and what it held
// is neither kept nor cleared when it does.
class Room {
 public:
  std::uint8_t* reserve(std::size_t bytes) {
    if (bytes > capacity_) {
      data_ = std::make_unique_for_overwrite<std::uint8_t[]>(bytes);
      capacity_ = bytes;
    }
    return data_.get();
  }
  std::uint8_t const* data() const { return data_.get(); }

 private:
  std::unique_ptr<std::uint8_t[]> data_;
  std::size_t capacity_ = 0;
};

// A batch of demodulator samples made ahead of its delivery: where its
// samples and its records lie in the step's memory.
struct MadeBatch {
  std::size_t samplesAt = 0;
  std::size_t samplesBytes = 0;  // 0 when the sinks take the records alone
  std::uint32_t count = 0;
  std::shared_ptr<PooledBuffer> encoded;  // the block the records lie in
  std::size_t encodedAt = 0;
  std::size_t encodedBytes = 0;
  std::uint32_t records = 0;
  std::uint64_t timestamp = 0;
};

// A demodulator stream's step: what it reads from the store (on the loop
// thread), then the batches it makes (there or on a worker) until they are
// delivered.
struct DemodStep {
  std::uint64_t dt = 0;
  std::uint64_t due = 0;  // stamps still to make in this step
  double clockbase = 0;
  double freq = 0;
  std::uint32_t dio = 0;
  std::uint64_t ticksPerSample = 0;  // of the records made beside the samples; 0: none
  DemodRecordTrigger trigger;         // stamped into the records of this step
  DemodShaper shaper;                 // the stream's signal, kept from step to step
  std::uint64_t origin = 0;           // the stream's start, where the square's edges count from
  ResponseState* response = nullptr;  // the response model's state of the stream; none when off
  double noise = 0;
  bool keepSamples = true;
  std::vector<std::shared_ptr<StreamSink>> sinks;
  std::vector<MadeBatch> batches;
  Room samples;
  // Where the next records go: the rest of a block of the pool, which the
  // sinks may hold parts of until they have sent them.
  std::shared_ptr<PooledBuffer> block;
  std::size_t blockUsed = 0;
};

// Room for `count` records of type T at the start of the scratch, which only
// grows and so is not cleared batch by batch.
template <class T>
T* roomFor(std::vector<std::uint8_t>& scratch, std::uint32_t count) {
  if (scratch.size() < std::size_t{count} * sizeof(T)) scratch.resize(std::size_t{count} * sizeof(T));
  return reinterpret_cast<T*>(scratch.data());
}

// Fills `count` records of type T at stamps first + k·dt (k from 1), leaving
// out the stamps that fall into a gap. Returns the number written.
template <class T, class Make>
std::uint32_t fillRecords(T* records, std::uint64_t first, std::uint64_t dt, std::uint32_t count, std::uint64_t& gap,
                          Make&& make) {
  std::uint32_t written = 0;
  for (std::uint32_t k = 1; k <= count; ++k) {
    if (gap > 0) {
      --gap;
      continue;
    }
    records[written] = make(first + k * dt, k);
    ++written;
  }
  return written;
}

// fillRecords into the scratch; `filled` gets the bytes written.
template <class T, class Make>
std::uint32_t fillScratch(std::vector<std::uint8_t>& scratch, std::size_t& filled, std::uint64_t first,
                          std::uint64_t dt, std::uint32_t count, std::uint64_t& gap, Make&& make) {
  auto const written = fillRecords(roomFor<T>(scratch, count), first, dt, count, gap, std::forward<Make>(make));
  filled = std::size_t{written} * sizeof(T);
  return written;
}

// Makes the next `limit` stamps of the step at most, in batches of
// maxBatchRecords stamps, each with its records when the step wants them;
// the batches made before are dropped. Touches nothing but the stream's own
// state, so streams can be made on several threads at once.
void makeDemod(DemodStep& demod, std::uint64_t& last, std::uint64_t& gap, std::uint64_t& sequence,
               std::vector<std::uint8_t>& scratch, BufferPool& pool, std::uint64_t limit);

}  // namespace tolva::sim

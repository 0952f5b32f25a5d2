#include "sim/demod_step.h"

#include <algorithm>
#include <array>
#include <cmath>

#include "sim/instruments.h"

namespace tolva::sim {

namespace {

// The blocks demodulator records are written into: about 30 batches of
// records at a stream's highest rate.
constexpr std::size_t recordBlockBytes = std::size_t{2} << 20;

// The slow beat (c, s) turned by `step` sample by sample: emit(k, x, y) for
// k from 0, in four interleaved turns so that one sample need not wait for
// the one before.
template <class Emit>
void turnBeat(std::uint32_t count, double c, double s, double step, Emit&& emit) {
  constexpr std::uint32_t lanes = 4;
  std::array<double, lanes> lc{}, ls{};
  double const cs = std::cos(step), ss = std::sin(step);
  for (std::uint32_t j = 0; j < lanes; ++j) {
    double const nc = c * cs - s * ss;
    s = s * cs + c * ss;
    c = nc;
    lc[j] = c;
    ls[j] = s;
  }
  double const c4 = std::cos(lanes * step), s4 = std::sin(lanes * step);
  for (std::uint32_t k = 0; k < count; k += lanes) {
    std::uint32_t const n = std::min(lanes, count - k);
    for (std::uint32_t j = 0; j < n; ++j) emit(k + j, 1e-3 * lc[j], 1e-3 * ls[j]);
    for (std::uint32_t j = 0; j < lanes; ++j) {
      double const nc = lc[j] * c4 - ls[j] * s4;
      ls[j] = ls[j] * c4 + lc[j] * s4;
      lc[j] = nc;
    }
  }
}

// Where the beat on the demodulated signal (1 Hz unless set) stands at
// `first`, and how far it turns from sample to sample.
struct BeatStart {
  double step;
  double c;
  double s;
};

BeatStart beatAt(DemodStep const& demod, std::uint64_t first) {
  double const cb = demod.clockbase;
  double const beat = demod.shaper.signal().freq;
  double const step = twoPi * beat * static_cast<double>(demod.dt) / cb;
  double const startAngle = twoPi * std::fmod(beat * static_cast<double>(first) / cb, 1.0);
  return {step, std::cos(startAngle), std::sin(startAngle)};
}

// The x and y alone of `count` samples of a plain beat after `first`, as
// fillDemod makes them without a gap: for a stream whose sinks take its
// records alone.
void fillDemodPairs(DemodPair* pairs, DemodStep const& demod, std::uint64_t first, std::uint32_t count) {
  auto const beat = beatAt(demod, first);
  turnBeat(count, beat.c, beat.s, beat.step, [&](std::uint32_t k, double x, double y) { pairs[k] = DemodPair{x, y}; });
}

}  // namespace

// The demodulator samples of `count` stamps after `first`, but those a gap
// leaves out. Returns the number written.
std::uint32_t fillDemod(QXDemodSample* records, DemodStep& demod, std::uint64_t first, std::uint32_t count,
                        std::uint64_t& gap) {
  double const cb = demod.clockbase;
  auto const dt = demod.dt;
  double const freq = demod.freq;
  auto const beat = beatAt(demod, first);
  double const phaseStep = std::fmod(twoPi * freq * static_cast<double>(dt) / cb, twoPi);
  double phase = std::fmod(twoPi * freq * std::fmod(static_cast<double>(first) / cb, 1.0), twoPi) - std::numbers::pi;
  bool const plain = demod.shaper.plainBeat();
  if (gap == 0 && plain) {
    turnBeat(count, beat.c, beat.s, beat.step, [&](std::uint32_t k, double x, double y) {
      phase += phaseStep;
      if (phase >= std::numbers::pi) phase -= twoPi;
      records[k] = QXDemodSample{first + std::uint64_t{k + 1} * dt, x, y, freq, phase, demod.dio, 0, 0.0, 0.0};
    });
    return count;
  }
  double c = beat.c, s = beat.s;
  double const cs = std::cos(beat.step), ss = std::sin(beat.step);
  return fillRecords(records, first, dt, count, gap, [&](std::uint64_t ts, std::uint32_t) {
    double const nc = c * cs - s * ss;
    s = s * cs + c * ss;
    c = nc;
    phase += phaseStep;
    if (phase >= std::numbers::pi) phase -= twoPi;
    QXDemodSample sample{ts, 1e-3 * c, 1e-3 * s, freq, phase, demod.dio, 0, 0.0, 0.0};
    if (!plain) demod.shaper.shape(sample, ts - demod.origin, cb);
    return sample;
  });
}

// The response model's samples at `count` stamps after `first`, but those a gap leaves out.
std::uint32_t fillResponse(QXDemodSample* records, DemodStep const& demod, std::uint64_t first, std::uint32_t count,
                           std::uint64_t& gap) {
  double const cb = demod.clockbase;
  return fillRecords(records, first, demod.dt, count, gap, [&](std::uint64_t ts, std::uint32_t) {
    auto const z = demod.response->sampleAt(ts, cb, demod.noise);
    double const phase = std::remainder(twoPi * demod.freq * std::fmod(static_cast<double>(ts) / cb, 1.0), twoPi);
    return QXDemodSample{ts, z.real(), z.imag(), demod.freq, phase, demod.dio, 0, 0.0, 0.0};
  });
}

void makeDemod(DemodStep& demod, std::uint64_t& last, std::uint64_t& gap, std::uint64_t& sequence,
               std::vector<std::uint8_t>& scratch, BufferPool& pool, std::uint64_t limit) {
  auto left = std::min(demod.due, limit);
  demod.batches.clear();
  auto* kept = demod.keepSamples ? demod.samples.reserve(left * sizeof(QXDemodSample)) : nullptr;
  std::size_t samplesAt = 0;
  // The record that the next batch's records may go on. Batches of samples
  // stay apart, each with records of its own; records alone are joined where
  // they continue each other, in one batch for all that lie in one block, so
  // that a sink sends them as they are instead of joining them by copying.
  OpenDemodRecord open;
  // Records alone of a plain beat at a pace that makes one run: made of the
  // samples' x and y alone, which are all that such a record takes of them.
  bool const pairsAlone = !kept && demod.ticksPerSample > 0 && !demod.response && demod.shaper.plainBeat() &&
                          isDemodRunStep(demod.dt, demod.ticksPerSample) && demod.freq == demod.freq;
  while (left > 0) {
    auto const chunk = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, Instruments::maxBatchRecords));
    auto const first = last;
    bool const pairs = pairsAlone && gap == 0;
    QXDemodSample* out = nullptr;
    DemodPair* xy = nullptr;
    std::uint32_t written = chunk;
    if (pairs) {
      xy = roomFor<DemodPair>(scratch, chunk);
      fillDemodPairs(xy, demod, first, chunk);
    } else {
      out = kept ? reinterpret_cast<QXDemodSample*>(kept + samplesAt) : roomFor<QXDemodSample>(scratch, chunk);
      written = demod.response ? fillResponse(out, demod, first, chunk, gap) : fillDemod(out, demod, first, chunk, gap);
    }
    last = first + std::uint64_t{chunk} * demod.dt;
    sequence += chunk;
    demod.due -= chunk;
    left -= chunk;
    if (written == 0) continue;
    MadeBatch batch;
    batch.count = written;
    batch.timestamp = last;
    if (kept) {
      batch.samplesAt = samplesAt;
      batch.samplesBytes = std::size_t{written} * sizeof(QXDemodSample);
      samplesAt += batch.samplesBytes;
      open = {};
    }
    if (demod.ticksPerSample > 0) {
      // The records go on after the last ones, in a further block when this
      // batch might not fit. Blocks are all of one size, so any that has come
      // back to the pool does for the next.
      auto const bound = demodRecordsBound(written);
      if (!demod.block || demod.block->capacity - demod.blockUsed < bound) {
        demod.block = pool.take(std::max(bound, recordBlockBytes));
        demod.blockUsed = 0;
        open = {};
      }
      batch.encoded = demod.block;
      batch.encodedAt = demod.blockUsed;
      auto* const records = demod.block->data() + demod.blockUsed;
      batch.encodedBytes =
          pairs ? writeJoinedDemodRun({xy, written}, first + demod.dt, demod.dt, demod.freq, demod.ticksPerSample,
                                      demod.trigger, records, open, batch.records)
                : writeJoinedDemodRecords({out, written}, demod.ticksPerSample, demod.trigger, records, open,
                                          batch.records);
      demod.blockUsed += batch.encodedBytes;
      if (!kept && !demod.batches.empty()) {
        auto& previous = demod.batches.back();
        if (previous.encoded == batch.encoded && previous.encodedAt + previous.encodedBytes == batch.encodedAt) {
          previous.count += batch.count;
          previous.timestamp = batch.timestamp;
          previous.encodedBytes += batch.encodedBytes;
          previous.records += batch.records;
          continue;
        }
      }
    }
    demod.batches.push_back(batch);
  }
}

}  // namespace tolva::sim

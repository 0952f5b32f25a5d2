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

// Demodulator samples at stamps first + k·dt (k from 1) without a gap: the
// slow beat (c, s) turned by `step` and the phase advanced by `phaseStep`
// sample by sample, as the general path does, but in four interleaved turns
// so that one sample need not wait for the one before.
std::uint32_t fillDemodSamples(QXDemodSample* records, std::uint64_t first, std::uint64_t dt, std::uint32_t count,
                               double c, double s, double step, double phase, double phaseStep, double freq,
                               std::uint32_t dio) {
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
  std::uint32_t k = 0;
  for (; k < count; k += lanes) {
    std::uint32_t const n = std::min(lanes, count - k);
    for (std::uint32_t j = 0; j < n; ++j) {
      phase += phaseStep;
      if (phase >= std::numbers::pi) phase -= twoPi;
      records[k + j] = QXDemodSample{first + std::uint64_t{k + j + 1} * dt, 1e-3 * lc[j], 1e-3 * ls[j], freq, phase,
                                     dio, 0, 0.0, 0.0};
    }
    for (std::uint32_t j = 0; j < lanes; ++j) {
      double const nc = lc[j] * c4 - ls[j] * s4;
      ls[j] = ls[j] * c4 + lc[j] * s4;
      lc[j] = nc;
    }
  }
  return count;
}

}  // namespace

// The demodulator samples of `count` stamps after `first`, but those a gap
// leaves out. Returns the number written.
std::uint32_t fillDemod(QXDemodSample* records, DemodStep& demod, std::uint64_t first, std::uint32_t count,
                        std::uint64_t& gap) {
  double const cb = demod.clockbase;
  auto const dt = demod.dt;
  double const freq = demod.freq;
  // The beat on the demodulated signal (1 Hz unless set), rotated sample by
  // sample from its angle at `first`.
  double const beat = demod.shaper.signal().freq;
  double const step = twoPi * beat * static_cast<double>(dt) / cb;
  double const startAngle = twoPi * std::fmod(beat * static_cast<double>(first) / cb, 1.0);
  double const phaseStep = std::fmod(twoPi * freq * static_cast<double>(dt) / cb, twoPi);
  double phase = std::fmod(twoPi * freq * std::fmod(static_cast<double>(first) / cb, 1.0), twoPi) - std::numbers::pi;
  double c = std::cos(startAngle), s = std::sin(startAngle);
  bool const plain = demod.shaper.plainBeat();
  if (gap == 0 && plain) {
    return fillDemodSamples(records, first, dt, count, c, s, step, phase, phaseStep, freq, demod.dio);
  }
  double const cs = std::cos(step), ss = std::sin(step);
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
  while (left > 0) {
    auto const chunk = static_cast<std::uint32_t>(std::min<std::uint64_t>(left, Instruments::maxBatchRecords));
    auto const first = last;
    auto* out = kept ? reinterpret_cast<QXDemodSample*>(kept + samplesAt) : roomFor<QXDemodSample>(scratch, chunk);
    auto const written = demod.response ? fillResponse(out, demod, first, chunk, gap)
                                        : fillDemod(out, demod, first, chunk, gap);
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
      batch.encodedBytes = writeJoinedDemodRecords({out, written}, demod.ticksPerSample, demod.trigger,
                                                   demod.block->data() + demod.blockUsed, open, batch.records);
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

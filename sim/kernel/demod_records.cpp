#include "sim/kernel/demod_records.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tolva::sim {

namespace {

template <class T>
void put(std::uint8_t* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

double finiteOrZero(double v) { return std::isfinite(v) ? v : 0.0; }

// std::llround for |v| < 2^63, without the library call: the truncated value
// and its remainder are exact, so ties go away from zero as there.
std::int64_t roundHalfAway(double v) {
  auto i = static_cast<std::int64_t>(v);
  double const rest = v - static_cast<double>(i);
  i += static_cast<std::int64_t>(rest >= 0.5) - static_cast<std::int64_t>(rest <= -0.5);
  return i;
}

// The largest finite magnitude of x and y in the run, 0 when there is none.
template <class T>
double largestMagnitude(std::span<T const> run) {
  double largest = 0.0;
  for (auto const& s : run) largest = std::max(largest, std::max(std::fabs(finiteOrZero(s.x)), std::fabs(finiteOrZero(s.y))));
  return largest;
}

// The pairs of the run scaled by `scale` and rounded as roundHalfAway does;
// non-finite values go out as 0.
template <class T>
void writeScaledPairs(std::span<T const> run, double scale, std::uint8_t* out) {
  for (auto const& s : run) {
    put(out, roundHalfAway(finiteOrZero(s.x) * scale));
    put(out + 8, roundHalfAway(finiteOrZero(s.y) * scale));
    out += 16;
  }
}

#if defined(__x86_64__)
// The same, four samples at a time with the 512-bit vector instructions:
// truncated and the remainder compared with one half, as roundHalfAway does.
#define TOLVA_SIM_AVX512 __attribute__((target("avx512f,avx512dq")))

// The x and y of four samples: x0 y0 x1 y1 x2 y2 x3 y3, non-finite ones 0.
template <class T>
TOLVA_SIM_AVX512 inline __m512d finitePairs(T const* s) {
  __m512d v = _mm512_castpd128_pd512(_mm_loadu_pd(&s[0].x));
  v = _mm512_insertf64x2(v, _mm_loadu_pd(&s[1].x), 1);
  v = _mm512_insertf64x2(v, _mm_loadu_pd(&s[2].x), 2);
  v = _mm512_insertf64x2(v, _mm_loadu_pd(&s[3].x), 3);
  // Quiet and signalling NaN, and both infinities.
  __mmask8 const nonFinite = _mm512_fpclass_pd_mask(v, 0x01 | 0x80 | 0x08 | 0x10);
  return _mm512_maskz_mov_pd(static_cast<__mmask8>(~nonFinite), v);
}

template <class T>
TOLVA_SIM_AVX512 double largestMagnitudeAvx512(std::span<T const> run) {
  __m512d largest = _mm512_setzero_pd();
  std::size_t k = 0;
  for (; k + 4 <= run.size(); k += 4) largest = _mm512_max_pd(largest, _mm512_abs_pd(finitePairs(&run[k])));
  alignas(64) double lanes[8];
  _mm512_store_pd(lanes, largest);
  return std::max(*std::max_element(lanes, lanes + 8), largestMagnitude(run.subspan(k)));
}

template <class T>
TOLVA_SIM_AVX512 void writeScaledPairsAvx512(std::span<T const> run, double scale, std::uint8_t* out) {
  __m512d const factor = _mm512_set1_pd(scale);
  __m512d const half = _mm512_set1_pd(0.5);
  __m512d const minusHalf = _mm512_set1_pd(-0.5);
  __m512i const one = _mm512_set1_epi64(1);
  std::size_t k = 0;
  for (; k + 4 <= run.size(); k += 4, out += 64) {
    __m512d const v = _mm512_mul_pd(finitePairs(&run[k]), factor);
    __m512d const whole = _mm512_roundscale_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    __m512d const rest = _mm512_sub_pd(v, whole);
    __m512i i = _mm512_cvttpd_epi64(whole);
    i = _mm512_mask_add_epi64(i, _mm512_cmp_pd_mask(rest, half, _CMP_GE_OQ), i, one);
    i = _mm512_mask_sub_epi64(i, _mm512_cmp_pd_mask(rest, minusHalf, _CMP_LE_OQ), i, one);
    _mm512_storeu_si512(out, i);
  }
  writeScaledPairs(run.subspan(k), scale, out);
}

bool const haveAvx512 = __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512dq");

// The same, two samples at a time with the 256-bit vector instructions of
// processors without the 512-bit ones, which convert no doubles to 64-bit
// integers: the rounded value, a whole number below 2^62, is split into
// its multiple of 2^32 and the rest below it, each converted exactly.
#define TOLVA_SIM_AVX2 __attribute__((target("avx2")))

// The x and y of two samples: x0 y0 x1 y1, non-finite ones 0.
template <class T>
TOLVA_SIM_AVX2 inline __m256d finitePairsAvx2(T const* s) {
  __m256d const v = _mm256_insertf128_pd(_mm256_castpd128_pd256(_mm_loadu_pd(&s[0].x)), _mm_loadu_pd(&s[1].x), 1);
  // v - v is 0 for a finite v, NaN for NaN and both infinities.
  __m256d const finite = _mm256_cmp_pd(_mm256_sub_pd(v, v), _mm256_setzero_pd(), _CMP_EQ_OQ);
  return _mm256_and_pd(v, finite);
}

template <class T>
TOLVA_SIM_AVX2 double largestMagnitudeAvx2(std::span<T const> run) {
  __m256d const sign = _mm256_set1_pd(-0.0);
  __m256d largest = _mm256_setzero_pd();
  std::size_t k = 0;
  for (; k + 2 <= run.size(); k += 2) largest = _mm256_max_pd(largest, _mm256_andnot_pd(sign, finitePairsAvx2(&run[k])));
  alignas(32) double lanes[4];
  _mm256_store_pd(lanes, largest);
  return std::max(*std::max_element(lanes, lanes + 4), largestMagnitude(run.subspan(k)));
}

template <class T>
TOLVA_SIM_AVX2 void writeScaledPairsAvx2(std::span<T const> run, double scale, std::uint8_t* out) {
  __m256d const factor = _mm256_set1_pd(scale);
  __m256d const half = _mm256_set1_pd(0.5);
  __m256d const minusHalf = _mm256_set1_pd(-0.5);
  __m256d const one = _mm256_set1_pd(1.0);
  __m256d const toHigh = _mm256_set1_pd(0x1p-32);
  __m256d const fromHigh = _mm256_set1_pd(0x1p32);
  // 2^52 plus a whole number below 2^52 holds that number in its low bits.
  __m256d const lowBits = _mm256_set1_pd(0x1p52);
  std::size_t k = 0;
  for (; k + 2 <= run.size(); k += 2, out += 32) {
    __m256d const v = _mm256_mul_pd(finitePairsAvx2(&run[k]), factor);
    __m256d whole = _mm256_round_pd(v, _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC);
    __m256d const rest = _mm256_sub_pd(v, whole);
    // Exact: a value of 2^53 or more has no remainder.
    whole = _mm256_add_pd(whole, _mm256_and_pd(_mm256_cmp_pd(rest, half, _CMP_GE_OQ), one));
    whole = _mm256_sub_pd(whole, _mm256_and_pd(_mm256_cmp_pd(rest, minusHalf, _CMP_LE_OQ), one));
    __m256d const high = _mm256_floor_pd(_mm256_mul_pd(whole, toHigh));
    __m256d const low = _mm256_sub_pd(whole, _mm256_mul_pd(high, fromHigh));
    __m256i const highBits = _mm256_slli_epi64(_mm256_cvtepi32_epi64(_mm256_cvttpd_epi32(high)), 32);
    __m256i const lowBitsOf =
        _mm256_sub_epi64(_mm256_castpd_si256(_mm256_add_pd(low, lowBits)), _mm256_castpd_si256(lowBits));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_add_epi64(highBits, lowBitsOf));
  }
  writeScaledPairs(run.subspan(k), scale, out);
}

bool const haveAvx2 = __builtin_cpu_supports("avx2");
#endif

// The power of two that maps the largest magnitude of the run into the
// integers below 2^62, so the pairs keep every bit a double holds there.
template <class T>
int scalingExponent(std::span<T const> run) {
  double largest = 0.0;
#if defined(__x86_64__)
  largest = haveAvx512 ? largestMagnitudeAvx512(run) : haveAvx2 ? largestMagnitudeAvx2(run) : largestMagnitude(run);
#else
  largest = largestMagnitude(run);
#endif
  if (largest == 0.0) return 0;
  return std::ilogb(largest) + 1 - 62;
}

}  // namespace

std::uint64_t demodTicksPerSample(double maxDemodRate, double timebase) {
  double const ticks = 1.0 / (maxDemodRate * timebase);
  if (!(ticks >= 1.0) || ticks >= 1e18) return 0;
  return static_cast<std::uint64_t>(ticks);
}

// The step from one sample to the next can be the run's decimation.
bool isDemodRunStep(std::uint64_t step, std::uint64_t ticksPerSample) {
  return ticksPerSample > 0 && step > 0 && step % ticksPerSample == 0 &&
         step / ticksPerSample <= std::numeric_limits<std::uint32_t>::max();
}

DemodRun nextDemodRun(std::span<QXDemodSample const> samples, std::size_t begin, std::uint64_t ticksPerSample) {
  std::size_t end = begin + 1;
  std::uint32_t decimation = 1;
  if (end < samples.size() && samples[end].timestamp > samples[begin].timestamp) {
    std::uint64_t const step = samples[end].timestamp - samples[begin].timestamp;
    if (isDemodRunStep(step, ticksPerSample) && samples[end].frequency == samples[begin].frequency) {
      decimation = static_cast<std::uint32_t>(step / ticksPerSample);
      while (end < samples.size() && samples[end].timestamp > samples[end - 1].timestamp &&
             samples[end].timestamp - samples[end - 1].timestamp == step &&
             samples[end].frequency == samples[begin].frequency) {
        ++end;
      }
    } else if (ticksPerSample > 0) {
      // A record of one sample: its decimation still tells the pace, as
      // near as the sample period allows.
      decimation = static_cast<std::uint32_t>(std::clamp<std::uint64_t>(
          (step + ticksPerSample / 2) / ticksPerSample, 1, std::numeric_limits<std::uint32_t>::max()));
    }
  }
  return DemodRun{begin, end - begin, decimation};
}

std::uint32_t demodRecordExtraHeaderInfo() {
  return static_cast<std::uint32_t>(demodRecordHeaderBytes / 4) | (demodRecordVersionMinor << 16) |
         (demodRecordVersionMajor << 21);
}

namespace {

// The header of a record of `count` samples from `timestamp` on, whose pairs
// are scaled by 2^-exponent.
void putDemodHeader(std::uint64_t timestamp, std::size_t count, std::uint32_t decimation, int exponent,
                    double frequency, DemodRecordTrigger trigger, std::uint8_t* out) {
  std::memset(out, 0, demodRecordHeaderBytes);
  put(out + 0, timestamp);
  put(out + 8, decimation);
  out[13] = trigger.source;
  put(out + 16, static_cast<std::uint32_t>(count));
  put(out + 24, trigger.index);
  put(out + 32, std::ldexp(1.0, exponent));
  put(out + 40, frequency);
}

// The pairs of `run`, scaled by 2^-exponent.
template <class T>
void writeDemodPairs(std::span<T const> run, int exponent, std::uint8_t* out) {
  // A multiplication by the power of two rounds as ldexp does, unless the
  // power itself is beyond a double (runs of subnormal values).
  double const scale = std::ldexp(1.0, -exponent);
  bool const multiply = std::isfinite(scale);
  // The scaled magnitudes stay below 2^62.
  if (multiply) {
#if defined(__x86_64__)
    if (haveAvx512) {
      writeScaledPairsAvx512(run, scale, out);
      return;
    }
    if (haveAvx2) {
      writeScaledPairsAvx2(run, scale, out);
      return;
    }
#endif
    writeScaledPairs(run, scale, out);
    return;
  }
  for (auto const& s : run) {
    put(out, roundHalfAway(std::ldexp(finiteOrZero(s.x), -exponent)));
    put(out + 8, roundHalfAway(std::ldexp(finiteOrZero(s.y), -exponent)));
    out += 16;
  }
}

// Writes the record of the run `values` at `out + written`, or joins it onto
// `open` (see writeJoinedDemodRecords); `written` and `records` grow by what
// was written and begun.
template <class T>
void writeOrJoin(std::span<T const> values, std::uint64_t timestamp, std::uint32_t decimation, double frequency,
                 std::uint64_t ticksPerSample, DemodRecordTrigger trigger, std::uint8_t* out, std::size_t& written,
                 OpenDemodRecord& open, std::uint32_t& records) {
  int const exponent = scalingExponent(values);
  std::uint8_t header[demodRecordHeaderBytes];
  putDemodHeader(timestamp, values.size(), decimation, exponent, frequency, trigger, header);
  if (open.header != nullptr && open.count + values.size() <= maxJoinedDemodSamples &&
      continuesDemodRecords({open.header, demodRecordHeaderBytes}, open.count, header, ticksPerSample)) {
    open.count += values.size();
    put(open.header + 16, static_cast<std::uint32_t>(open.count));
  } else {
    std::memcpy(out + written, header, sizeof header);
    open = {out + written, values.size()};
    written += sizeof header;
    ++records;
  }
  writeDemodPairs(values, exponent, out + written);
  written += values.size() * 16;
}

}  // namespace

void writeDemodRecord(std::span<QXDemodSample const> samples, DemodRun const& run, std::uint8_t* out) {
  auto const samplesOfRun = samples.subspan(run.begin, run.count);
  int const exponent = scalingExponent(samplesOfRun);
  putDemodHeader(samplesOfRun.front().timestamp, run.count, run.decimation, exponent, samplesOfRun.front().frequency, {},
                 out);
  writeDemodPairs(samplesOfRun, exponent, out + demodRecordHeaderBytes);
}

std::vector<DemodRecord> encodeDemodRecords(std::span<QXDemodSample const> samples, std::uint64_t ticksPerSample) {
  std::vector<DemodRecord> records;
  forEachDemodRun(samples, ticksPerSample, [&](DemodRun const& run) {
    DemodRecord record;
    record.timestamp = samples[run.begin].timestamp;
    record.extraHeaderInfo = demodRecordExtraHeaderInfo();
    record.bytes.resize(demodRecordBytes(run.count));
    writeDemodRecord(samples, run, record.bytes.data());
    records.push_back(std::move(record));
  });
  return records;
}

std::uint32_t appendDemodRecords(std::span<QXDemodSample const> samples, std::uint64_t ticksPerSample,
                                 std::vector<std::uint8_t>& out) {
  std::uint32_t records = 0;
  forEachDemodRun(samples, ticksPerSample, [&](DemodRun const& run) {
    auto const at = out.size();
    out.resize(at + demodRecordBytes(run.count));
    writeDemodRecord(samples, run, out.data() + at);
    ++records;
  });
  return records;
}

std::size_t writeJoinedDemodRecords(std::span<QXDemodSample const> samples, std::uint64_t ticksPerSample,
                                    DemodRecordTrigger trigger, std::uint8_t* out, OpenDemodRecord& open,
                                    std::uint32_t& records) {
  records = 0;
  std::size_t written = 0;
  forEachDemodRun(samples, ticksPerSample, [&](DemodRun const& run) {
    auto const samplesOfRun = samples.subspan(run.begin, run.count);
    writeOrJoin(samplesOfRun, samplesOfRun.front().timestamp, run.decimation, samplesOfRun.front().frequency,
                ticksPerSample, trigger, out, written, open, records);
  });
  return written;
}

std::size_t writeJoinedDemodRun(std::span<DemodPair const> pairs, std::uint64_t timestamp, std::uint64_t step,
                                double frequency, std::uint64_t ticksPerSample, DemodRecordTrigger trigger,
                                std::uint8_t* out, OpenDemodRecord& open, std::uint32_t& records) {
  records = 0;
  std::size_t written = 0;
  if (pairs.empty()) return 0;
  // A run of one sample has decimation 1, as nextDemodRun gives it.
  auto const decimation = pairs.size() > 1 ? static_cast<std::uint32_t>(step / ticksPerSample) : 1u;
  writeOrJoin(pairs, timestamp, decimation, frequency, ticksPerSample, trigger, out, written, open, records);
  return written;
}

bool continuesDemodRecords(std::span<std::uint8_t const> first, std::uint64_t count,
                           std::span<std::uint8_t const> next, std::uint64_t ticksPerSample) {
  if (first.size() < demodRecordHeaderBytes || next.size() < demodRecordHeaderBytes || ticksPerSample == 0) {
    return false;
  }
  // Everything after the time stamp but the count: decimation, flags,
  // trigger, scaling, frequency and sources.
  if (std::memcmp(first.data() + 8, next.data() + 8, 8) != 0 ||
      std::memcmp(first.data() + 20, next.data() + 20, demodRecordHeaderBytes - 20) != 0) {
    return false;
  }
  std::uint64_t start = 0, nextStart = 0;
  std::uint32_t decimation = 0;
  std::memcpy(&start, first.data(), sizeof start);
  std::memcpy(&nextStart, next.data(), sizeof nextStart);
  std::memcpy(&decimation, first.data() + 8, sizeof decimation);
  std::uint64_t step = 0, span = 0, expected = 0;
  return !__builtin_mul_overflow(std::uint64_t{decimation}, ticksPerSample, &step) &&
         !__builtin_mul_overflow(step, count, &span) && !__builtin_add_overflow(start, span, &expected) &&
         expected == nextStart;
}

}  // namespace tolva::sim

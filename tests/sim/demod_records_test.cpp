// The demodulator records the kernel streams, read back by the layout the
// receiver expects: an extra header (timestamp, decimation, scaling,
// frequency) and signed (x, y) pairs.

#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <cstring>
#include <limits>

#include "sim/kernel/demod_records.h"

namespace tolva::sim {
namespace {

// Encodes demodulator samples into records and decodes the bytes again with independent offsets,
// so that a change of layout on the encoder's side shows up. Samples come from `sample` or
// StreamBatches, go through one of the encoders, and return through `read` or `at` for comparison.
// A record holds one run: one frequency, one scaling and a constant step that is a whole multiple
// of the sample period; anything else starts another record. The joining writers also carry an
// OpenDemodRecord from call to call, so their batches must be written in order, each directly
// behind the last.
template <class T>
T at(std::vector<std::uint8_t> const& bytes, std::size_t offset) {
  T value{};
  // Copying avoids misaligned access, since the bytes have no alignment for T. Offset plus the
  // size of T must stay within the vector.
  std::memcpy(&value, bytes.data() + offset, sizeof value);
  return value;
}

// A record read as the receiver reads it: sample k at timestamp + k · dt.
struct Read {
  // Rebuilt from the record's start and pace, as single stamps are not stored in the record.
  std::uint64_t stamp;
  double x, y, frequency;
};

// Checks the header while it decodes. It uses EXPECT because the fatal ASSERT macros cannot be
// used in a function that returns a value.
std::vector<Read> read(DemodRecord const& record, std::uint64_t ticksPerSample) {
  // The low 16 bits give the header length in 32-bit words: 14 words are 56 bytes, where the first
  // pair begins.
  auto const words = record.extraHeaderInfo & 0xFFFFu;
  EXPECT_EQ(words * 4, 56u);
  EXPECT_EQ((record.extraHeaderInfo >> 16) & 0x1Fu, 2u);  // minor
  EXPECT_EQ((record.extraHeaderInfo >> 21) & 0x7u, 0u);   // major
  EXPECT_EQ(record.bytes.size() % 8, 0u);
  auto const& b = record.bytes;
  auto const t0 = at<std::uint64_t>(b, 0);
  EXPECT_EQ(t0, record.timestamp);
  // Decimation times ticks per sample is the step: 3 · 128 = 384 ticks. The 64-bit factor makes
  // the product 64 bits wide.
  auto const dt = at<std::uint32_t>(b, 8) * ticksPerSample;
  auto const scaling = at<double>(b, 32);
  auto const frequency = at<double>(b, 40);
  std::vector<Read> out;
  // A pair takes 16 bytes, x first and y 8 bytes behind it. The loop bound keeps a partial pair
  // from being read.
  for (std::size_t off = words * 4, k = 0; off + 16 <= b.size(); off += 16, ++k) {
    out.push_back({t0 + k * dt, static_cast<double>(at<std::int64_t>(b, off)) * scaling,
                   static_cast<double>(at<std::int64_t>(b, off + 8)) * scaling, frequency});
  }
  EXPECT_EQ(at<std::uint32_t>(b, 16), out.size());  // burst length
  return out;
}

QXDemodSample sample(std::uint64_t ts, double x, double y, double frequency = 1e6) {
  return QXDemodSample{ts, x, y, frequency, 0.0, 0, 0, 0.0, 0.0};
}

// Three batches of one stream: `next` goes on where `first` ends, `later`
// after a gap.
struct StreamBatches {
  // The pace is 256 ticks, two periods of 128. `next` begins at 1256 + 256 = 1512; `later` would
  // have to begin at 1768 + 256 = 2024 to go on, but begins at 4096.
  std::vector<QXDemodSample> first{sample(1000, 1e-3, -2e-3), sample(1256, 5e-4, 1e-3)};
  std::vector<QXDemodSample> next{sample(1512, -1e-3, 2e-3), sample(1768, 0, 1e-3)};
  std::vector<QXDemodSample> later{sample(4096, 1e-3, 1e-3), sample(4352, 1e-3, 1e-3)};
};

TEST(DemodRecords, EverySampleKeepsItsStampValuesAndFrequency) {
  constexpr std::uint64_t tps = 128;
  struct Case {
    char const* what;
    std::vector<QXDemodSample> samples;
    std::size_t records;
  };
  // Steps of 384 are three periods of 128 and make one run. In the second case 1256 would follow
  // 1128, but 1512 comes, so a new run starts. Steps of 100 are not a multiple of 128, and equal
  // stamps have a step of 0, so neither can share a record.
  std::vector<Case> const cases{
      {"one run at decimation 3",
       {sample(1000, 1e-3, -2e-3), sample(1384, 0.5, 0.25), sample(1768, -1e-9, 7.0), sample(2152, 0, 0)},
       1},
      {"a gap starts a second run",
       {sample(1000, 1, 2), sample(1128, 3, 4), sample(1512, 5, 6), sample(1640, 7, 8)},
       2},
      {"a step that is no whole number of sample periods: one record each",
       {sample(1000, 1, 2), sample(1100, 3, 4), sample(1200, 5, 6)},
       3},
      {"the frequency changes",
       {sample(0, 1, 1, 1e6), sample(128, 1, 1, 1e6), sample(256, 1, 1, 2e6), sample(384, 1, 1, 2e6)},
       2},
      {"a single sample", {sample(77, -4.5, 1e-300)}, 1},
      {"equal stamps", {sample(5, 1, 1), sample(5, 2, 2)}, 2},
  };
  for (auto const& c : cases) {
    auto const records = encodeDemodRecords(c.samples, tps);
    EXPECT_EQ(records.size(), c.records) << c.what;
    std::vector<Read> got;
    for (auto const& r : records) {
      auto const part = read(r, tps);
      got.insert(got.end(), part.begin(), part.end());
    }
    // Fatal, because the loop below indexes both lists by the same i.
    ASSERT_EQ(got.size(), c.samples.size()) << c.what;
    // The scaling keeps 62 bits of the largest magnitude of a record.
    double largest = 0;
    for (auto const& s : c.samples) largest = std::max({largest, std::fabs(s.x), std::fabs(s.y)});
    // In the single-sample case 1e-300 beside -4.5 is far below one integer step and reads back as
    // 0, which the tolerance of 4.5e-17 allows. For the largest value itself the tolerance is less
    // than the spacing of doubles, so it must return exactly.
    double const tolerance = largest * 1e-17;
    for (std::size_t i = 0; i < got.size(); ++i) {
      auto const& want = c.samples[i];
      EXPECT_EQ(got[i].stamp, want.timestamp) << c.what << " " << i;
      EXPECT_NEAR(got[i].x, want.x, tolerance) << c.what << " " << i;
      EXPECT_NEAR(got[i].y, want.y, tolerance) << c.what << " " << i;
      EXPECT_EQ(got[i].frequency, want.frequency) << c.what << " " << i;
    }
  }
}

TEST(DemodRecords, ARecordOfOneSampleTellsThePaceAsNearAsItCan) {
  // 1000 is not a multiple of 128, so each sample gets its own record. The header still gives a
  // decimation, rounded from the step between the samples; it moves no stamp, since a lone sample
  // sits at the record's own timestamp.
  std::vector<QXDemodSample> const samples{sample(0, 1, 1), sample(1000, 1, 1), sample(2000, 1, 1)};
  auto const records = encodeDemodRecords(samples, 128);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(at<std::uint32_t>(records[0].bytes, 8), 8u);  // 1000 / 128 = 7.8
  EXPECT_EQ(at<std::uint32_t>(records[1].bytes, 8), 8u);
}

TEST(DemodRecords, WithoutAUsableSamplePeriodEachSampleIsARecord) {
  std::vector<QXDemodSample> const samples{sample(0, 1, 1), sample(128, 1, 1), sample(256, 1, 1)};
  // These steps of 128 would join into one record at 128 ticks per sample; with 0 no step can be
  // expressed.
  auto const records = encodeDemodRecords(samples, 0);
  ASSERT_EQ(records.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(records[i].timestamp, samples[i].timestamp);
  EXPECT_TRUE(encodeDemodRecords({}, 128).empty());
}

TEST(DemodRecords, NonFiniteValuesGoOutAsZero) {
  double const inf = std::numeric_limits<double>::infinity();
  double const nan = std::numeric_limits<double>::quiet_NaN();
  // The infinities must also stay out of the search for the largest magnitude. Here 0.5 sets the
  // scaling and reads back exactly, and the bad values do not split the run.
  std::vector<QXDemodSample> const samples{sample(0, inf, 0.5), sample(128, nan, -inf)};
  auto const records = encodeDemodRecords(samples, 128);
  ASSERT_EQ(records.size(), 1u);
  auto const got = read(records[0], 128);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].x, 0.0);
  EXPECT_EQ(got[0].y, 0.5);
  EXPECT_EQ(got[1].x, 0.0);
  EXPECT_EQ(got[1].y, 0.0);
}

TEST(DemodRecords, AppendedRecordsReadBackAsTheirOwnRecordsAndJoinWhereTheyContinue) {
  constexpr std::uint64_t tps = 128;
  // Two batches of one stream, the second going on where the first ends, then
  // one after a gap; and a run with other values in a batch of its own.
  auto const& [first, next, later] = StreamBatches{};
  // Starts at 1512 like `next`, so it fits behind `first` in time. Its largest magnitude is 3.0
  // against 2e-3, which gives it another scaling.
  std::vector<QXDemodSample> const louder{sample(1512, 3.0, 1.0), sample(1768, 1.0, 1.0)};
  std::vector<std::uint8_t> bytes;
  EXPECT_EQ(appendDemodRecords(first, tps, bytes), 1u);
  // Appending does not join: `next` continues `first` yet still gets a record of its own, hence
  // four records below.
  EXPECT_EQ(appendDemodRecords(next, tps, bytes), 1u);
  EXPECT_EQ(appendDemodRecords(later, tps, bytes), 1u);
  EXPECT_EQ(appendDemodRecords(louder, tps, bytes), 1u);
  // These spans are read long after the walk, so `bytes` must not be changed or resized from here
  // on.
  std::vector<std::span<std::uint8_t const>> records;
  std::vector<std::uint64_t> stamps;
  forEachAppendedDemodRecord(bytes, [&](std::uint64_t stamp, std::span<std::uint8_t const> record) {
    stamps.push_back(stamp);
    records.push_back(record);
  });
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(stamps, (std::vector<std::uint64_t>{1000, 1512, 4096, 1512}));
  // Each reads back as encodeDemodRecords makes it.
  auto const alone = encodeDemodRecords(next, tps);
  ASSERT_EQ(alone.size(), 1u);
  EXPECT_TRUE(std::equal(records[1].begin(), records[1].end(), alone[0].bytes.begin(), alone[0].bytes.end()));

  // The second argument is the number of samples already in the run: 1000 + 2 · 256 = 1512, the
  // stamp of the next record. With 3 the run would go on at 1768, and with 4 at 2024 instead of
  // 4096.
  EXPECT_TRUE(continuesDemodRecords(records[0], 2, records[1], tps));
  EXPECT_FALSE(continuesDemodRecords(records[0], 3, records[1], tps)) << "the first sample is not where the run goes on";
  EXPECT_FALSE(continuesDemodRecords(records[0], 4, records[2], tps)) << "a gap";
  EXPECT_FALSE(continuesDemodRecords(records[0], 2, records[3], tps)) << "another scaling";
  EXPECT_FALSE(continuesDemodRecords(records[0], 2, records[1], 0));
  // 2^60 samples of 256 ticks are 2^68 ticks, more than 64 bits hold. A wrapped product must not
  // pass as a match.
  EXPECT_FALSE(continuesDemodRecords(records[0], std::uint64_t{1} << 60, records[1], tps)) << "beyond the clock";
  // A record cut short ends the walk.
  std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(records[0].size() + 60));
  std::size_t seen = 0;
  forEachAppendedDemodRecord(cut, [&](std::uint64_t, std::span<std::uint8_t const>) { ++seen; });
  EXPECT_EQ(seen, 1u);
}

TEST(DemodRecords, RecordsWrittenOneAfterAnotherJoinWhereTheyContinue) {
  constexpr std::uint64_t tps = 128;
  // `next` goes on where `first` ends, `later` after a gap; `louder` goes on
  // where `later` ends, with another scaling.
  auto const& [first, next, later] = StreamBatches{};
  std::vector<QXDemodSample> const louder{sample(4608, 3.0, 1.0), sample(4864, 1.0, 1.0)};
  DemodRecordTrigger const trigger{7, 2};
  // The writer gets a bare pointer and cannot grow the buffer, so the caller reserves the bound
  // for all eight samples of the four batches first.
  std::vector<std::uint8_t> out(demodRecordsBound(8));
  // Carries the record still being filled across the calls. It starts out empty, so the first
  // batch begins a record.
  OpenDemodRecord open;
  std::size_t written = 0;
  std::vector<std::uint32_t> begun;
  for (auto const* part : {&first, &next, &later, &louder}) {
    std::uint32_t records = 0;
    // A joined batch adds its pairs behind the open record, so each call has to write exactly
    // where the last one ended.
    written += writeJoinedDemodRecords(*part, tps, trigger, out.data() + written, open, records);
    begun.push_back(records);
  }
  // The 0 is `next`: its bytes are written, but they extend the record that `first` began.
  EXPECT_EQ(begun, (std::vector<std::uint32_t>{1, 0, 1, 1}));
  // The records encodeDemodRecords makes of the runs, with the trigger.
  std::vector<QXDemodSample> const joined{first[0], first[1], next[0], next[1]};
  std::vector<std::uint8_t> expected;
  for (auto const* run : {&joined, &later, &louder}) {
    auto const records = encodeDemodRecords(*run, tps);
    ASSERT_EQ(records.size(), 1u);
    auto bytes = records[0].bytes;
    // encodeDemodRecords takes no trigger, so the expected bytes are patched: the source is the
    // byte at 13, the index starts at 24. The rest must match byte for byte, including the burst
    // length of the joined record, which is 4.
    bytes[13] = trigger.source;
    std::memcpy(bytes.data() + 24, &trigger.index, sizeof trigger.index);
    expected.insert(expected.end(), bytes.begin(), bytes.end());
  }
  ASSERT_EQ(written, expected.size());
  EXPECT_TRUE(std::equal(expected.begin(), expected.end(), out.begin()));

  // No record grows beyond maxJoinedDemodSamples.
  std::vector<QXDemodSample> longRun;
  // The bound is inclusive and gives one sample more than a record may hold, all at one pace and
  // scaling, so only the limit can split them.
  for (std::uint64_t k = 0; k <= maxJoinedDemodSamples; ++k) longRun.push_back(sample(k * tps, 1e-3, 1e-3));
  std::span<QXDemodSample const> const all(longRun);
  std::vector<std::uint8_t> room(demodRecordsBound(longRun.size()));
  OpenDemodRecord fresh;
  std::uint32_t records = 0;
  // Stops one sample short of the limit. The next call fills the record and begins none; the third
  // call's sample would fit in time but has to start a new record.
  auto at = writeJoinedDemodRecords(all.first(maxJoinedDemodSamples - 1), tps, {}, room.data(), fresh, records);
  EXPECT_EQ(records, 1u);
  at += writeJoinedDemodRecords(all.subspan(maxJoinedDemodSamples - 1, 1), tps, {}, room.data() + at, fresh, records);
  EXPECT_EQ(records, 0u);
  at += writeJoinedDemodRecords(all.subspan(maxJoinedDemodSamples), tps, {}, room.data() + at, fresh, records);
  EXPECT_EQ(records, 1u);
  std::vector<std::uint64_t> counts;
  forEachAppendedDemodRecord(std::span<std::uint8_t const>(room.data(), at),
                             [&](std::uint64_t, std::span<std::uint8_t const> record) {
                               // The number of samples follows from the size, as each takes 16
                               // bytes behind the header.
                               counts.push_back((record.size() - demodRecordHeaderBytes) / 16);
                             });
  EXPECT_EQ(counts, (std::vector<std::uint64_t>{maxJoinedDemodSamples, 1}));
}

TEST(DemodRecords, ARunOfPairsIsWrittenAsTheSamplesOfItsValues) {
  // Runs of samples at one pace and frequency, written from their samples
  // and from their x and y alone, one after another: runs of 5, 1 (whose
  // decimation is 1) and 37 samples, the last two going on where the one
  // before ends, as a stream's batches do.
  constexpr std::uint64_t tps = 128;
  constexpr std::uint64_t step = 3 * tps;
  DemodRecordTrigger const trigger{3, 1};
  std::vector<QXDemodSample> samples;
  // 43 samples are 5 + 1 + 37, the batch sizes used below.
  for (std::uint64_t k = 0; k < 43; ++k) {
    samples.push_back(sample(640 + k * step, 1e-3 * std::cos(0.1 * k), -2e-3 * std::sin(0.3 * k), 2.5e6));
  }
  std::span<QXDemodSample const> const all(samples);
  std::vector<std::uint8_t> fromSamples(demodRecordsBound(samples.size()));
  std::vector<std::uint8_t> fromPairs(fromSamples.size());
  // Each writer has its own open record, buffer and position, so neither can affect the other's
  // joins.
  OpenDemodRecord openSamples, openPairs;
  std::size_t atSamples = 0, atPairs = 0;
  std::size_t begin = 0;
  for (std::size_t count : {5u, 1u, 37u}) {
    SCOPED_TRACE(count);
    auto const part = all.subspan(begin, count);
    std::vector<DemodPair> pairs;
    for (auto const& s : part) pairs.push_back({s.x, s.y});
    std::uint32_t recordsSamples = 0, recordsPairs = 0;
    atSamples += writeJoinedDemodRecords(part, tps, trigger, fromSamples.data() + atSamples, openSamples, recordsSamples);
    // Pairs carry no stamps or frequency, so the first stamp, the step and the frequency are
    // passed for the whole run.
    atPairs += writeJoinedDemodRun(pairs, part.front().timestamp, step, 2.5e6, tps, trigger, fromPairs.data() + atPairs,
                                   openPairs, recordsPairs);
    EXPECT_EQ(recordsPairs, recordsSamples);
    // Fatal, because once the lengths differ, the later batches lie at different offsets and
    // comparing the bytes tells nothing.
    ASSERT_EQ(atPairs, atSamples);
    begin += count;
  }
  EXPECT_TRUE(std::equal(fromPairs.begin(), fromPairs.begin() + static_cast<std::ptrdiff_t>(atPairs), fromSamples.begin()));
  // 384 is three whole periods of 128 and 385 is not; with a period of 0 no step qualifies.
  EXPECT_TRUE(isDemodRunStep(step, tps));
  EXPECT_FALSE(isDemodRunStep(step + 1, tps));
  EXPECT_FALSE(isDemodRunStep(step, 0));
}

TEST(DemodRecords, ValuesRoundToTheNearestIntegerWithTiesAwayFromZero) {
  // A run whose largest magnitude is 2^-61 is scaled by 2^122: 2^-113 and its
  // halves then land on .5 and .25 steps of the integers.
  double const unit = std::ldexp(1.0, -122);
  std::vector<QXDemodSample> const samples{sample(0, std::ldexp(1.0, -61), 2.5 * unit),
                                           sample(128, -2.5 * unit, 1.25 * unit),
                                           sample(256, -1.5 * unit, 0.75 * unit)};
  auto const records = encodeDemodRecords(samples, 128);
  ASSERT_EQ(records.size(), 1u);
  auto const& b = records[0].bytes;
  EXPECT_EQ(at<double>(b, 32), unit);
  std::vector<std::int64_t> got;
  for (std::size_t off = 56; off + 8 <= b.size(); off += 8) got.push_back(at<std::int64_t>(b, off));
  // In units of 2^-122, 2.5 goes to 3, -2.5 to -3, 1.25 to 1, -1.5 to -2 and 0.75 to 1. Rounding
  // ties to even would give 2 and -2 for the first two.
  EXPECT_EQ(got, (std::vector<std::int64_t>{std::int64_t{1} << 61, 3, -3, 1, -2, 1}));
}

TEST(DemodRecords, LongRunsRoundEveryValueAsLlroundDoes) {
  // Runs long enough for the encoder's widest steps and a remainder:
  // values of every size below the largest, ties, signed zeros and
  // non-finite values, each compared with llround of the exactly scaled value.
  double const unit = std::ldexp(1.0, -122);
  double const inf = std::numeric_limits<double>::infinity();
  double const nan = std::numeric_limits<double>::quiet_NaN();
  std::vector<double> const values{std::ldexp(1.0, -61), 2.5 * unit, -2.5 * unit, 0.5 * unit, -0.5 * unit,
                                   1.49999999 * unit, -1.5 * unit, 3.75 * unit, -0.0, 0.0, inf, -inf, nan,
                                   std::ldexp(-1.0, -62), std::ldexp(1.0, -70) + 0.5 * unit, 1e-30, -7e-25,
                                   std::ldexp(1.0, -62) + unit, 123456.5 * unit, -98765.5 * unit};
  // The first x is 2^-61 in each run, the largest magnitude of the list, so even the run of 4 has
  // the scaling that the values in `unit` are built for.
  for (std::size_t count : {4u, 37u, 259u}) {
    std::vector<QXDemodSample> samples;
    for (std::size_t k = 0; k < count; ++k) {
      // x walks the 20 values in order and y in steps of 7. As 7 and 20 share no factor, y also
      // meets every value within 20 samples, paired differently from x.
      samples.push_back(sample(128 * k, values[k % values.size()], values[(k * 7 + 3) % values.size()]));
    }
    auto const records = encodeDemodRecords(samples, 128);
    ASSERT_EQ(records.size(), 1u);
    auto const& b = records[0].bytes;
    // The scaling is a power of two, so its exponent describes it fully, and ldexp scales the
    // expected value without a rounding of its own.
    auto const exponent = std::ilogb(at<double>(b, 32));
    for (std::size_t k = 0; k < count; ++k) {
      // Non-finite values are expected as 0 and kept away from llround, whose result for them is
      // unspecified.
      auto expect = [&](double v) { return std::isfinite(v) ? std::llround(std::ldexp(v, -exponent)) : 0; };
      EXPECT_EQ(at<std::int64_t>(b, 56 + 16 * k), expect(samples[k].x)) << count << " " << k;
      EXPECT_EQ(at<std::int64_t>(b, 64 + 16 * k), expect(samples[k].y)) << count << " " << k;
    }
  }
}

TEST(DemodRecords, TicksPerSampleAsTheReceiverComputesThem) {
  EXPECT_EQ(demodTicksPerSample(14.06e6, 1.0 / 1.8e9), 128u);
  EXPECT_EQ(demodTicksPerSample(1.6e6, 1.0 / 60e6), 37u);
  EXPECT_EQ(demodTicksPerSample(0.0, 1.0 / 60e6), 0u);
  EXPECT_EQ(demodTicksPerSample(std::numeric_limits<double>::quiet_NaN(), 1.0), 0u);
  // 1e9 / 2e9 = 0.5 is cut to 0, the same result as for a rate of zero or NaN. encodeDemodRecords
  // takes 0 to mean that there is no usable period.
  EXPECT_EQ(demodTicksPerSample(2e9, 1.0 / 1e9), 0u);  // faster than the clock
}

}  // namespace
}  // namespace tolva::sim

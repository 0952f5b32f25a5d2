// Spectra of scope segments and the RHV vector processing, against a direct
// DFT in double precision.

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <complex>
#include <cstring>
#include <numbers>
#include <vector>

#include "modules/fft/fft_window.h"
#include "modules/scope/fft_processor.h"
#include "modules/scope/rhv_processor.h"
#include "modules/scope/scope_assembler.h"
#include "scope_fixture.h"
#include "support/failure_of.h"
#include "support/log_capture.h"

namespace tolva::testing {
namespace {

// |X_k| of the first n values.
double dftMagnitude(std::vector<double> const& x, std::size_t n, std::size_t k) {
  // Default construction starts the sum at 0. x must hold at least n values; those past n are
  // ignored, so a longer vector can be passed for a shorter transform.
  std::complex<double> sum;
  for (std::size_t j = 0; j < n; ++j) {
    sum += x[j] * std::polar(1.0, -2.0 * std::numbers::pi * static_cast<double>(k * j) / static_cast<double>(n));
  }
  return std::abs(sum);
}

// A 1000-sample segment is transformed over its first 512 samples, which gives 256 bins; samples
// 512 to 999 have no part in the result. The reference below is therefore built from 512 values.
TEST(ScopeSpectra, OneThousandSamplesGiveTwoHundredFiftySixBins) {
  for (std::int32_t window : {0, 1}) {
    ProcessorParts parts;
    parts.settings.mode = 3;
    parts.settings.fftWindow = window;
    parts.settings.averagerWeight = 1;
    detail::ScopeAssembler assembler(
        detail::makeScopeProcessor(parts.settings, parts.target, parts.names, parts.tracker));
    // 0.3 rad per sample falls at 0.3 * 512 / 2π = 24.4, which is why bin 24 is among those
    // compared. The i % 7 ramp has a mean near 300, so bin 0 holds something to compare too. The
    // peak stays below 8600, well inside int16.
    auto value = [](std::uint32_t, std::uint32_t i) {
      return static_cast<int>(std::lround(8000.0 * std::sin(0.3 * i) + 100.0 * (i % 7)));
    };
    ASSERT_TRUE(assembler.appendScopeBlock(segmentBlock(1, 1000, 0, 1, value)));
    auto const& record = lastRecord(*parts.target);
    ASSERT_EQ(record.totalsamples, 256u);
    EXPECT_EQ(parts.target->getLastDataChunk().header->gridCols, 256u);
    // 2 marks a spectrum that was not averaged (weight 1); AveragedSpectraAreMarked, which leaves
    // the weight at its default, expects 3.
    EXPECT_EQ(record.channelmath[0], 2);
    auto const w = makeFftWindow(static_cast<FftWindowType>(window), 512);
    std::vector<double> x(512);
    for (std::size_t j = 0; j < 512; ++j) {
      // Dividing by 32768 repeats the channelscaling that scopeBlock sets, with its offset of 0.
      // The window weight is applied in double, after the conversion to float.
      x[j] = static_cast<double>(static_cast<float>(value(0, static_cast<std::uint32_t>(j))) / 32768.0f) * w->w(j);
    }
    for (std::size_t k : {0u, 1u, 24u, 100u, 255u}) {
      // Bin 0 counts once and the others twice, because a real signal's negative frequencies are
      // folded onto the positive ones. Dividing by gain * 512 takes out the window's gain and the
      // transform length.
      double const expected = (k == 0 ? 1.0 : 2.0) * dftMagnitude(x, 512, k) / (w->gain() * 512.0);
      // The bound is absolute plus relative, as the record is in single precision: an expected 0.2
      // may be off by 3e-5, and a bin near 0 by 1e-5.
      EXPECT_NEAR(record.floatData[k], expected, 1e-5 + 1e-4 * expected) << "window " << window << " bin " << k;
    }
  }
}

// A segment whose spectrum cannot be made (here a window the factory does not make, which the module's
// parameter refuses) fails, and the record it began goes with it: the target keeps the records before it.
TEST(ScopeSpectra, ASegmentThatFailsLeavesNoRecordBehind) {
  // Declared before the assembler and so destroyed after it: the processor goes on reading these
  // settings after it is made, as the change of window further down relies on.
  ProcessorParts parts;
  parts.settings.mode = 3;
  parts.settings.fftWindow = 0;
  parts.settings.averagerWeight = 1;
  detail::ScopeAssembler assembler(
      detail::makeScopeProcessor(parts.settings, parts.target, parts.names, parts.tracker));
  auto value = [](std::uint32_t, std::uint32_t i) { return static_cast<int>(i % 11) * 100; };
  ASSERT_TRUE(assembler.appendScopeBlock(segmentBlock(1, 512, 0, 1, value)));
  ASSERT_EQ(parts.target->size(), 1u);
  // Kept to compare identity later: the same header must still be the last one, not an equal one
  // made anew.
  auto const filled = parts.target->getLastChunkHeader();
  // Changed behind the running assembler, so that the first segment succeeds and the second fails
  // in the same processor and target.
  parts.settings.fftWindow = 5;
  EXPECT_EQ(
      testing::failureOfType<QXAPIException>([&] { assembler.appendScopeBlock(segmentBlock(1, 512, 0, 1, value)); }),
      "Unknown FFT window function.");
  // The size shows that the failed segment's chunk is gone, and the two checks after it that the
  // earlier chunk is still last and still finished.
  ASSERT_EQ(parts.target->size(), 1u);
  EXPECT_EQ(parts.target->getLastChunkHeader(), filled);
  EXPECT_TRUE(isFinished(*filled));
}

// The bins are, bit for bit, the single-precision transform of the samples
// weighted in double precision and rounded, with |X| as std::abs gives it: in
// every window form, amplitude, power and density, averaged or not.
TEST(ScopeSpectra, BinsAreTheFloatTransformOfTheWeightedSamples) {
  struct Case {
    std::int32_t window;
    std::int64_t power;
    std::int64_t density;
    std::int64_t weight;
    bool interleaved;  // two channels, their samples taking turns
  };
  // The case with weight 10 gets a single segment, so its average is that segment itself and the
  // same expected bins apply.
  for (auto const& c : {Case{0, 0, 0, 1, false}, Case{1, 0, 0, 1, false}, Case{3, 1, 0, 1, false},
                        Case{18, 0, 1, 1, false}, Case{2, 1, 1, 10, false}, Case{1, 0, 0, 1, true},
                        Case{0, 0, 0, 1, true}}) {
    SCOPED_TRACE(::testing::Message() << "window " << c.window << " power " << c.power << " density " << c.density
                                      << " weight " << c.weight << " interleaved " << c.interleaved);
    ProcessorParts parts;
    parts.settings.mode = 3;
    parts.settings.fftWindow = c.window;
    parts.settings.fftPower = c.power;
    parts.settings.fftSpectralDensity = c.density;
    parts.settings.averagerWeight = c.weight;
    detail::ScopeAssembler assembler(
        detail::makeScopeProcessor(parts.settings, parts.target, parts.names, parts.tracker));
    // The second channel sits 9000 counts lower, so reading interleaved samples with the wrong
    // stride would change the bins. The extreme is about -24200 counts, still within int16.
    auto value = [](std::uint32_t channel, std::uint32_t i) {
      return static_cast<int>(std::lround(12000.0 * std::sin(0.21 * i) + 3000.0 * std::cos(1.7 * i) + 50.0 * (i % 5) -
                                          9000.0 * channel));
    };
    auto block = c.interleaved ? scopeBlock(2, 1024, 0, 1024, true, value, true) : segmentBlock(1, 1024, 0, 1, value);
    // scopeBlock leaves the segment count alone; segmentBlock has already set it to 1.
    block.totalsegments = 1;
    ASSERT_TRUE(assembler.appendScopeBlock(block));
    auto const& record = lastRecord(*parts.target);
    // Two channels of 512 bins, or one. The loop over k compares the first 512 values, which are
    // channel 0.
    ASSERT_EQ(record.floatData.size(), c.interleaved ? 1024u : 512u);

    RealToComplexFloatFft fft;
    fft.resize(1024);
    auto const w = makeFftWindow(static_cast<FftWindowType>(c.window), 1024);
    for (std::uint32_t j = 0; j < 1024; ++j) {
      // Scaling by 2^-15 is exact for an int16 value in a float, so the one rounding of the input
      // is the cast after the weighting in double.
      float const x = static_cast<float>(value(0, j)) * (1.0f / 32768.0f) + 0.0f;
      fft.setInput(j, static_cast<float>(static_cast<double>(x) * w->w(j)));
    }
    fft.perform();
    // 0.5 / 512 is 1 / 1024, so this is one over the gain times the transform length.
    double const a = 0.5 / (w->gain() * 512.0);
    // The width of a bin in Hz times the window's noise bandwidth in bins. With dt = 10 / 65536 s
    // a bin is 6553.6 / 1024 = 6.4 Hz wide.
    double const enbw = 0.5 / 512.0 / (10 * kTimeBase) * w->nenbw();
    // Power is divided by the bandwidth and amplitude by its square root, so that squaring an
    // amplitude density gives the power density.
    auto const density = static_cast<float>(c.power ? enbw : std::sqrt(enbw));
    for (std::size_t k = 0; k < 512; ++k) {
      float const r = (k == 0 ? 1.0f : 2.0f) * std::abs(fft.output()[k]);
      auto v = static_cast<float>(static_cast<double>(r) * a);
      // The order matters for a bitwise match: square first, then divide by the density, with each
      // step rounded to float.
      if (c.power) v = v * v;
      if (c.density) v = v / density;
      // Comparing bit patterns allows no rounding difference and tells +0 from -0, which a float
      // comparison would not.
      ASSERT_EQ(std::bit_cast<std::uint32_t>(record.floatData[k]), std::bit_cast<std::uint32_t>(v)) << "bin " << k;
    }
  }
}

TEST(ScopeSpectra, AveragedSpectraAreMarked) {
  ProcessorParts parts;
  parts.settings.mode = 3;
  detail::ScopeAssembler assembler(detail::makeScopeProcessor(parts.settings, parts.target, parts.names, parts.tracker));
  // A period of 64 samples in a transform of 1024 lands exactly on bin 1024 / 64 = 16. The cast
  // truncates, so a sample is off by less than one count, hence the tolerance of 1 / 32768.
  auto value = [](std::uint32_t, std::uint32_t i) { return static_cast<int>(16000.0 * std::sin(2 * std::numbers::pi * i / 64.0)); };
  for (std::uint32_t segment = 0; segment < 2; ++segment) {
    ASSERT_TRUE(assembler.appendScopeBlock(segmentBlock(1, 1024, segment, 2, value)));
  }
  auto const& record = lastRecord(*parts.target);
  EXPECT_EQ(record.channelmath[0], 3);
  // Two segments of 512 bins in one record.
  EXPECT_EQ(record.totalsamples, 1024u);
  // A rectangular window on a sine at an exact bin gives its amplitude, in both segments.
  EXPECT_NEAR(record.floatData[16], 16000.0f / 32768.0f, 1.0f / 32768.0f);
  // Segments lie one after the other in floatData, so the second one's bin 16 is at 528.
  EXPECT_NEAR(record.floatData[512 + 16], 16000.0f / 32768.0f, 1.0f / 32768.0f);
  EXPECT_TRUE(isFinished(*parts.target->getLastDataChunk().header));
}

// For a complex vector, values holds real and imaginary parts in turn, and an odd value at the end
// is dropped. The header gets a spacing of 4 ticks and a first stamp of 100000, from which the
// stamp test computes its result.
RhvScopeVectorData rhvVector(std::vector<double> const& values, std::uint32_t segments, bool complex) {
  RhvScopeVectorData data;
  if (complex) {
    std::vector<std::complex<double>> iq;
    for (std::size_t i = 0; i + 1 < values.size(); i += 2) iq.emplace_back(values[i], values[i + 1]);
    data.setVectorData(iq);
  } else {
    data.setVectorData(values);
  }
  // extraHeader gives a const view; the cast lets the helper fill in the fields on its own
  // non-const local.
  auto& header = const_cast<RhvScopeVectorExtraHeader&>(data.extraHeader());
  header.segments = segments;
  header.dt = 4;
  header.sampleTimestamp = 100000;
  header.inputSelect = 3;
  return data;
}

// Expected shape of the record for one input vector. totalsamples counts per channel over all
// segments, so it equals segments * gridCols; mathChannel is the channel slot whose enable, math
// and input fields are checked.
struct RhvCase {
  char const* name;
  std::int32_t mode;
  bool complex;
  std::uint32_t segments;
  std::size_t samples;  // real or complex samples in all
  std::uint64_t totalsamples;
  std::uint32_t gridCols;
  std::uint32_t channels;
  std::size_t mathChannel;
  std::uint8_t math;
};

TEST(ScopeRhv, RecordShapes) {
  // A real spectrum of 4000 / 4 = 1000 samples per segment uses 512 and keeps 256 bins, 1024 in
  // all. A complex one keeps all 1024 bins per segment, as its two halves differ. 1001 samples in
  // 2 segments give 500 each, and one is left out.
  std::vector<RhvCase> const cases{
      {"real time", 1, false, 4, 4000, 4000, 1000, 1, 0, 0},
      {"real fft", 3, false, 4, 4000, 1024, 256, 1, 2, 2},
      {"complex time", 1, true, 2, 2048, 2048, 1024, 2, 1, 0},
      {"complex fft", 3, true, 2, 2048, 2048, 1024, 1, 2, 6},
      {"last sample left over", 1, false, 2, 1001, 1000, 500, 1, 0, 0},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessorParts parts;
    parts.settings.mode = c.mode;
    detail::RhvDataProcessor processor(parts.target, parts.settings, parts.tracker, parts.names);
    // A complex sample takes two doubles.
    std::vector<double> values(c.samples * (c.complex ? 2 : 1), 0.25);
    ASSERT_TRUE(processor.process(rhvVector(values, c.segments, c.complex), kTimeBase));
    auto const& record = lastRecord(*parts.target);
    auto const& header = *parts.target->getLastDataChunk().header;
    EXPECT_EQ(record.totalsamples, c.totalsamples);
    EXPECT_EQ(header.gridRows, c.segments);
    EXPECT_EQ(header.gridCols, c.gridCols);
    EXPECT_TRUE(isFinished(header));
    EXPECT_EQ(record.enabledchannels, c.channels);
    EXPECT_EQ(record.channelenable[c.mathChannel], 1);
    EXPECT_EQ(record.channelmath[c.mathChannel], c.math);
    EXPECT_EQ(record.channelinput[c.mathChannel], 3);
    // Complex time data is stored as two channels, so 2048 samples make 4096 floats.
    EXPECT_EQ(record.floatData.size(), c.totalsamples * c.channels);
    EXPECT_EQ(processor.numRecords(), 1u);
    EXPECT_EQ(processor.progress(), 1.0);
  }
}

TEST(ScopeRhv, TimeRecordStampsAndComplexSpectrumCentre) {
  ProcessorParts parts;
  parts.settings.mode = 1;
  detail::RhvDataProcessor processor(parts.target, parts.settings, parts.tracker, parts.names);
  ASSERT_TRUE(processor.process(rhvVector(std::vector<double>(4000, 1.0), 4, false), kTimeBase));
  // The stamp is the end of the record, 116000: one interval after the last sample, which is at
  // 100000 + 3999 * 4 = 115996.
  EXPECT_EQ(lastRecord(*parts.target).timestamp, 100000u + 4000u * 4u);

  // A constant complex signal is all at 0 Hz: element N/2 of every segment.
  ProcessorParts fft;
  fft.settings.mode = 3;
  detail::RhvDataProcessor spectra(fft.target, fft.settings, fft.tracker, fft.names);
  std::vector<double> iq;
  for (int i = 0; i < 2048; ++i) {
    iq.push_back(0.5);
    iq.push_back(-0.25);
  }
  ASSERT_TRUE(spectra.process(rhvVector(iq, 2, true), kTimeBase));
  auto const& record = lastRecord(*fft.target);
  for (std::size_t segment = 0; segment < 2; ++segment) {
    auto const* bins = record.floatData.data() + segment * 1024;
    // The magnitude is about 0.559, without the doubling of real spectra, because negative
    // frequencies have bins of their own here.
    EXPECT_NEAR(bins[512], std::abs(std::complex<double>(0.5, -0.25)), 1e-6);
    EXPECT_NEAR(bins[511], 0.0, 1e-6);
    EXPECT_NEAR(bins[0], 0.0, 1e-6);
  }
}

TEST(ScopeRhv, RefusedVectorsStoreNothing) {
  ProcessorParts parts;
  parts.settings.mode = 1;
  detail::RhvDataProcessor processor(parts.target, parts.settings, parts.tracker, parts.names);
  auto floats = rhvVector(std::vector<double>(8, 1.0), 1, false);
  // The payload still holds doubles; the label alone is changed, so the refusal has to come from
  // the element type.
  floats.elementType = QXVET_UINT32;
  try {
    processor.process(floats, kTimeBase);
    // Reached only if process returns instead of throwing; the same holds for the second vector.
    ADD_FAILURE() << "no exception";
  } catch (Exception const& e) {
    EXPECT_STREQ(e.what(), "Unsupported data element type in RhvDataProcessor.");
  }
  try {
    // Zero segments leave no samples per segment to compute, and the error must name the node's
    // path.
    processor.process(rhvVector(std::vector<double>(8, 1.0), 0, false), kTimeBase);
    ADD_FAILURE() << "no exception";
  } catch (Exception const& e) {
    EXPECT_NE(std::string(e.what()).find("/dev1/scopes/0/wave"), std::string::npos) << e.what();
  }
  EXPECT_EQ(parts.target->size(), 0u);
  EXPECT_EQ(processor.progress(), 0.0);
}

// A record whose sample interval is 0 is still stored, but not in silence: the first such record of a path is
// warned of, naming the path; the records after it are not.
TEST(ScopeRhv, ARecordWithoutSampleIntervalIsWarnedOfOnce) {
  ProcessorParts parts;
  parts.settings.mode = 3;
  detail::RhvDataProcessor processor(parts.target, parts.settings, parts.tracker, parts.names);
  auto timed = rhvVector(std::vector<double>(64, 1.0), 1, false);
  auto untimed = timed;
  // Set on the copy, as timed must keep its 4 ticks to show that an ordinary record brings no
  // warning.
  const_cast<RhvScopeVectorExtraHeader&>(untimed.extraHeader()).dt = 0;
  LogCapture log;
  auto warnings = [&] {
    std::size_t n = 0;
    for (auto const& m : log.messages()) n += m.find("sample interval of 0") != std::string::npos;
    return n;
  };
  ASSERT_TRUE(processor.process(timed, kTimeBase));
  EXPECT_EQ(warnings(), 0u);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(processor.process(untimed, kTimeBase));
  ASSERT_EQ(warnings(), 1u);
  for (auto const& m : log.messages()) {
    if (m.find("sample interval of 0") != std::string::npos) {
      EXPECT_NE(m.find("/dev1/scopes/0/wave"), std::string::npos) << m;
    }
  }
  EXPECT_EQ(lastRecord(*parts.target).dt, 0.0);
  // One timed record and three untimed ones: the warning does not keep a record from being
  // counted.
  EXPECT_EQ(processor.numRecords(), 4u);
}

// The two processors share no settings, target, tracker or names, yet their records are numbered
// from one sequence: first, second, first gives n0, n0 + 1, n0 + 2.
TEST(ScopeRhv, RecordsShareOneShotCounter) {
  ProcessorParts a;
  ProcessorParts b;
  detail::RhvDataProcessor first(a.target, a.settings, a.tracker, a.names);
  detail::RhvDataProcessor second(b.target, b.settings, b.tracker, b.names);
  auto const vector = rhvVector(std::vector<double>(4, 1.0), 1, false);
  first.process(vector, kTimeBase);
  second.process(vector, kTimeBase);
  first.process(vector, kTimeBase);
  // Read from the oldest chunk rather than assumed, since earlier tests in the same process may
  // have moved the counter on.
  auto const n0 = a.target->begin()->get()->data.back().sequencenumber;
  EXPECT_EQ(lastRecord(*b.target).sequencenumber, n0 + 1);
  EXPECT_EQ(lastRecord(*a.target).sequencenumber, n0 + 2);
}

}  // namespace
}  // namespace tolva::testing

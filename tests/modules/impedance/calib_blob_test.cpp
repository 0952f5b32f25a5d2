// The blob of a compensation set: its layout, the round trip, the shorter layouts a reader takes, and the
// refusal of blobs whose sizes, addresses or counts do not fit.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <string>
#include <vector>

#include "base/errors/exception.h"
#include "modules/impedance/calib_fixtures.h"
#include "modules/impedance/calib_traces.h"

namespace tolva {
namespace {

using C = std::complex<double>;
using Blob = std::vector<unsigned char>;

// Copies the bytes out, since a field need not be aligned for its type: a test below reads 32-bit
// values at 158 and 162. Nothing checks the range, so offset + sizeof(T) must lie within the blob.
template <class T>
T at(Blob const& blob, size_t offset) {
  T value;
  std::memcpy(&value, blob.data() + offset, sizeof(T));
  return value;
}
// Overwrites in place and never grows the blob. T comes from the argument, so its width decides
// how many bytes change: a size_t of 8 bytes put at 0 would also overwrite the version at 4, hence
// the casts to 32 bits at the calls.
template <class T>
void put(Blob& blob, size_t offset, T value) {
  std::memcpy(blob.data() + offset, &value, sizeof(T));
}

Blob blobOf(CalibTraces const& set) {
  Blob blob;
  set.calibTracesToBlob(blob);
  return blob;
}

// Returns the message of the refusal, or an empty string when the blob was read. An exception of
// another type passes through and fails the test.
std::string refusal(Blob const& blob) {
  CalibTraces set;
  try {
    set.parseCalibTraceBlob(blob);
  } catch (Exception const& e) {
    return e.what();
  }
  return "";
}

// Two traces, no delays, one voltage range, two current ranges, three points.
CalibTraces twoTraces() {
  CalibTraces set;
  set.header.mode = ImpedanceCalibMode::sol;
  // Fills both limit tables with 8 entries of 16 bytes; the offsets used by the tests count on
  // that.
  set.writeDefaultFreqLimitsMinimumCurrentRange();
  for (int t = 0; t < 2; ++t) {
    // The data arrays are indexed below without being resized, so the 3 given here must match the
    // loop over the points.
    CalibTraces::CalibTrace trace("", 3);
    trace.voltageRanges = {3.0f};
    trace.currentRanges = {0.01f, 0.001f};
    for (int p = 0; p < 3; ++p) {
      trace.frequency[p] = 1000.0 * (p + 1);
      // Real part is the trace and imaginary part the point; the next line swaps them, so a mix-up
      // between the two groups shows wherever trace and point differ.
      trace.shortData[p] = trace.openData[p] = trace.loadData[p] = C(t, p);
      trace.commonModeData[p] = trace.short2PtData[p] = trace.load2PtData[p] = C(p, t);
    }
    set.traces.push_back(trace);
  }
  return set;
}

TEST(CalibBlob, TheLayoutPlacesHeaderAndTraceBlocks) {
  auto const blob = blobOf(twoTraces());
  // Must hold before the reads below, which do not check their offsets.
  ASSERT_EQ(blob.size(), 1416u);
  EXPECT_EQ(at<std::uint32_t>(blob, 0), 1416u);
  EXPECT_EQ(at<std::uint32_t>(blob, 4), 1u);
  EXPECT_EQ(at<std::uint32_t>(blob, 8), 432u);
  EXPECT_EQ(at<std::uint32_t>(blob, 12), 7u);
  EXPECT_EQ(at<std::uint32_t>(blob, 16), 2u);
  EXPECT_EQ(at<std::uint32_t>(blob, 168), 8u);  // P4 behind no delays
  EXPECT_EQ(at<double>(blob, 176 + 2 * 16 + 8), 1000.0);  // 4-terminal entry 2: (1e-5 A, 1000 Hz)
  // The header block starts at 8 and is 432 long, so the first trace starts at 440. Its first two
  // values are addresses counted from the start of the blob: the end of the trace, then the end of
  // its condition part. From 608 come the point count, the record size and 3 records of 104 bytes:
  // 616 + 312 = 928, where the second trace starts.
  EXPECT_EQ(at<std::uint32_t>(blob, 440), 928u);
  EXPECT_EQ(at<std::uint32_t>(blob, 444), 608u);
  EXPECT_EQ(at<std::uint32_t>(blob, 608), 3u);
  EXPECT_EQ(at<std::uint32_t>(blob, 612), 104u);
  EXPECT_EQ(at<double>(blob, 616 + 104), 2000.0);  // the second record's frequency
  EXPECT_EQ(at<std::uint32_t>(blob, 928), 1416u);
  EXPECT_TRUE(blobOf(CalibTraces{}).empty());
}

TEST(CalibBlob, AWrittenSetReadsBackWithEveryField) {
  auto const set = testing::fullSet();
  CalibTraces back;
  back.parseCalibTraceBlob(blobOf(set));
  EXPECT_EQ(back.header.mode, set.header.mode);
  // The device name keeps only its first 8 characters in the blob.
  EXPECT_EQ(back.header.device, set.header.device.substr(0, 8));
  EXPECT_EQ(back.header.time, set.header.time);
  EXPECT_EQ(back.header.comment, set.header.comment);
  EXPECT_EQ(back.header.lastInternalCalib, set.header.lastInternalCalib);
  EXPECT_EQ(back.header.stop, set.header.stop);
  EXPECT_EQ(back.header.points, set.header.points);
  EXPECT_EQ(back.header.compDelay, set.header.compDelay);
  EXPECT_EQ(back.header.freqLimit4T, set.header.freqLimit4T);
  EXPECT_EQ(back.header.freqLimit2T, set.header.freqLimit2T);
  ASSERT_EQ(back.traces.size(), set.traces.size());
  for (size_t t = 0; t < set.traces.size(); ++t) {
    auto const& a = set.traces[t];
    auto const& b = back.traces[t];
    EXPECT_EQ(b.flags, a.flags);
    EXPECT_EQ(b.outputChannel, a.outputChannel);
    EXPECT_EQ(b.currentRanges, a.currentRanges);
    EXPECT_EQ(b.extCurrentGain, a.extCurrentGain);
    EXPECT_EQ(b.currentOffset, a.currentOffset);
    EXPECT_EQ(b.open2TRC, a.open2TRC);
    EXPECT_EQ(b.frequency, a.frequency);
    EXPECT_EQ(b.shortData, a.shortData);
    EXPECT_EQ(b.commonModeData, a.commonModeData);
    EXPECT_EQ(b.load2PtData, a.load2PtData);
    EXPECT_TRUE(b.label.empty());
  }
}

TEST(CalibBlob, TextsAreCutToTheirFields) {
  auto set = twoTraces();
  set.header.comment = std::string(30, 'c');
  auto blob = blobOf(set);
  // The comment field is the 32 bytes from 72 on; a text of 30 leaves the last two as zeros.
  EXPECT_EQ(at<std::uint8_t>(blob, 72 + 30), 0);
  EXPECT_EQ(at<std::uint8_t>(blob, 72 + 31), 0);
  set.header.comment = std::string(32, 'a') + std::string(8, 'b');
  blob = blobOf(set);
  // A text of 32 or more fills the field to its last byte, with no zero behind it, so the reader
  // has to stop at the field's end.
  EXPECT_EQ(at<std::uint8_t>(blob, 72 + 31), 'a');
  CalibTraces back;
  back.parseCalibTraceBlob(blob);
  EXPECT_EQ(back.header.comment, std::string(32, 'a'));
}

TEST(CalibBlob, ShorterLayoutsReadWithDefaults) {
  // A header block of 150 bytes: no sweep, delays or limits; the trace block follows at 158.
  auto set = twoTraces();
  set.traces.resize(1);
  auto const full = blobOf(set);
  Blob shortHeader(full.begin(), full.begin() + 158);
  shortHeader.insert(shortHeader.end(), full.begin() + 440, full.end());
  put(shortHeader, 0, static_cast<std::uint32_t>(shortHeader.size()));
  put(shortHeader, 8, std::uint32_t{150});
  auto const shift = static_cast<std::uint32_t>(440 - 158);
  // Trace addresses count from the start of the blob, so moving the block from 440 to 158 lowers
  // both by 282: the trace end from 928 to 646, the condition end from 608 to 326.
  put(shortHeader, 158, at<std::uint32_t>(shortHeader, 158) - shift);
  put(shortHeader, 162, at<std::uint32_t>(shortHeader, 162) - shift);
  CalibTraces a;
  a.parseCalibTraceBlob(shortHeader);
  EXPECT_EQ(a.header.start, 1000.0);
  EXPECT_EQ(a.header.freqLimit2T.size(), 8u);
  ASSERT_EQ(a.traces.size(), 1u);

  // A condition part ending at R + 80 and records of 72 bytes: 2-terminal pairs from the 4-terminal ones,
  // 2-terminal data padded with NaN.
  set.traces[0].loadRC = {47, 1e-12};
  // Differs from the 4-terminal pair, so the comparison below shows which of the two was read.
  set.traces[0].load2TRC = {1, 1};
  auto blob = blobOf(set);
  // Here R = 480: 20 bytes at the start of the trace, one voltage range of 4, 8 bytes, and two
  // current ranges of 4 each. The full condition part ends at R + 128 = 608, so its records start
  // at R + 136.
  size_t const r = 440 + 20 + 4 + 8 + 8;
  Blob compact(blob.begin(), blob.begin() + static_cast<long>(r + 80));
  compact.resize(r + 80 + 8);
  put(compact, r + 80, std::uint32_t{3});
  put(compact, r + 84, std::uint32_t{72});
  // Takes the first 72 bytes of each 104-byte record: the frequency and four complex values, 8 + 4
  // * 16. The two complex values left out are the 2-terminal ones.
  for (int p = 0; p < 3; ++p) {
    compact.insert(compact.end(), blob.begin() + static_cast<long>(r + 136 + 104 * p),
                   blob.begin() + static_cast<long>(r + 136 + 104 * p + 72));
  }
  // The blob is now 568 + 3 * 72 = 784 bytes long. Its only trace ends there too, so the total
  // size and the trace end are the same number.
  put(compact, 0, static_cast<std::uint32_t>(compact.size()));
  put(compact, 440, static_cast<std::uint32_t>(compact.size()));
  put(compact, 444, static_cast<std::uint32_t>(r + 80));
  CalibTraces b;
  b.parseCalibTraceBlob(compact);
  ASSERT_EQ(b.traces.size(), 1u);
  EXPECT_EQ(b.traces[0].load2TRC, (CalibTraces::Pair{47, 1e-12}));
  EXPECT_EQ(b.traces[0].loadData, set.traces[0].loadData);
  ASSERT_EQ(b.traces[0].short2PtData.size(), 3u);
  EXPECT_TRUE(std::isnan(b.traces[0].short2PtData[0].real()));
}

TEST(CalibBlob, AnInternalCompensationBelowTheMicroampRangeReadsItsTwoTerminalShortAs800) {
  for (float const range : {1e-6f, 1e-5f}) {
    auto set = twoTraces();
    set.header.mode = ImpedanceCalibMode::internal;
    set.traces[0].currentRanges = {range};
    CalibTraces back;
    back.parseCalibTraceBlob(blobOf(set));
    ASSERT_EQ(back.traces.size(), 2u);
    // The range 1e-6 itself gets the fixed 800, while 1e-5 keeps the stored value, which is (1, 0)
    // for point 1 of trace 0.
    auto const expected = range < 1.1e-6f ? C(800, 0) : set.traces[0].short2PtData[1];
    EXPECT_EQ(back.traces[0].short2PtData[1], expected) << range;
  }
}

TEST(CalibBlob, BlobsThatDoNotFitAreRefused) {
  auto const good = blobOf(twoTraces());
  EXPECT_EQ(refusal(Blob(good.begin(), good.begin() + 7)), "Calibration blob is missing size and version.");
  auto longer = good;
  longer.push_back(0);
  EXPECT_EQ(refusal(longer), "Illegal length of calibration blob.");
  auto truncated = Blob(good.begin(), good.end() - 10);
  // The stated size is made to match again, so the refusal comes from the second trace, whose end
  // at 1416 lies beyond the 1406 bytes left.
  put(truncated, 0, static_cast<std::uint32_t>(truncated.size()));
  EXPECT_EQ(refusal(truncated), "Illegal length of calibration blob.");
  auto v2 = good;
  put(v2, 4, std::uint32_t{2});
  EXPECT_EQ(refusal(v2), "Calibration format is not yet supported by current software.");
  auto v0 = good;
  // Version 0 is read like version 1; only the newer one is refused.
  put(v0, 4, std::uint32_t{0});
  EXPECT_EQ(refusal(v0), "");
  Blob tiny(100, 0);
  // Size and length agree and the version is 0, so reading gets as far as the header length, which
  // is 0.
  put(tiny, 0, std::uint32_t{100});
  EXPECT_EQ(refusal(tiny), "Calibration format does not contain a header.");

  struct Case {
    size_t offset;
    std::uint32_t value;
    char const* message;
  };
  // Each row changes one 32-bit field of a good blob. Some large counts give a byte size of
  // exactly 2^32, such as 2^28 limits of 16 bytes or 2^30 voltage ranges of 4: in 32-bit
  // arithmetic that would wrap to 0 and seem to fit. Four points end at 616 + 4 * 104 = 1032,
  // inside the blob but not at the trace end of 928, hence the other message.
  Case const cases[] = {
      {16, 5, "Illegal length of calibration blob."},              // more traces than there are
      {160, 1u << 30, "Illegal length of calibration blob."},      // delays past the end
      {168, 1u << 28, "Illegal length of calibration blob."},      // a limit table past the end
      {8, 1u << 31, "Illegal length of calibration blob."},        // the first trace past the end
      {440, 0, "Calibration format does not contain block length."},
      {440, 5000, "Illegal length of calibration blob."},          // a trace end past the end
      {444, 5000, "Illegal length of calibration blob."},          // a condition end past the end
      {444, 500, "Illegal trace condition end address."},          // inside the condition part
      {456, 1u << 30, "Illegal length of calibration blob."},      // voltage ranges past the end
      {608, 1u << 30, "Illegal length of calibration blob."},      // points past the end
      {608, 4, "Illegal trace end address."},                      // one point more than the block holds
      {612, 16, "Illegal length of calibration blob."},            // a record too small for its values
  };
  for (auto const& c : cases) {
    // A fresh copy for each row, so that no earlier change causes the refusal.
    auto blob = good;
    put(blob, c.offset, c.value);
    EXPECT_EQ(refusal(blob), c.message) << c.offset << " " << c.value;
  }
}

}  // namespace
}  // namespace tolva

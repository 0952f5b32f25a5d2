// The wave kinds of module event records: fixed headers and per-point
// records from the waves' named signals.

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <vector>

#include "capi/module_fixture.h"
#include "nodes/samples/core_pwa_wave.h"
#include "nodes/samples/core_result_waves.h"
#include "nodes/samples/core_scope_wave.h"
#include "nodes/samples/core_sweeper_wave.h"
#include "support/log_capture.h"

namespace tolva::testing {
namespace {

using ModuleWaves = ModuleOnSim;

// Reads the results, which hold the one node `node`, and fills a record
// from its first chunk.
class OneWave {
 public:
  OneWave(QXConnectionProxy* conn, QXModuleHandle handle) : conn_(conn), handle_(handle) {}
  // Each call reads the whole tree again, so one object can serve several fixtures in a row. The
  // read and the node step are expected to succeed even for waves that get refused; just the
  // result of the chunk conversion is returned, for the test to judge.
  QXResult_enum fill() {
    EXPECT_EQ(qxAPIModRead(conn_, handle_, ""), QX_SUCCESS);
    char path[64];
    std::uint32_t type = 0;
    std::uint64_t chunks = 0;
    EXPECT_EQ(qxAPIModNextNode(conn_, handle_, path, sizeof path, &type, &chunks), QX_SUCCESS);
    // The local hides the member of the same name, hence `this->`.
    this->type = type;
    return qxAPIModGetChunk(conn_, handle_, 0, &event);
  }
  // Stays null until a fill succeeds. Later fills pass the same pointer back in, so a test takes
  // it again from here after each one.
  QXModuleEvent* event = nullptr;
  std::uint32_t type = 0;

 private:
  QXConnectionProxy* conn_;
  QXModuleHandle handle_;
};

// Checks a 32-byte header followed by 48 bytes per point: grid, bandwidth, count, value, stddev
// and pwr, eight bytes each. Point 2 therefore starts at 32 + 2 * 48 = 128.
TEST_F(ModuleWaves, SweeperDoublePointsAndMissingSignals) {
  QXModuleHandle const h = create();
  CoreSweeperWave wave;
  wave.resize(3);
  wave.updateTimestamp(1234);
  wave.insertData("grid", std::vector<double>{10, 20, 30});
  wave.insertData("bandwidth", std::vector<double>{1.5, 2.5, 3.5});
  // An integer signal among doubles: the record keeps it as a 64-bit integer, so it is read back
  // as one and not as a double.
  wave.insertData("count", std::vector<unsigned long>{7, 8, 9});
  wave.insertData("value", std::vector<double>{0.1, 0.2, 0.3});
  wave.insertData("pwr", std::vector<double>{4, 5});  // shorter than the wave
  results->set(treeOf({{"/stub/w", nodeOf<CoreSweeperWave>(true, {{wave}})}}));
  // Must exist before the fill, because the notice about the missing signal is logged while the
  // record is built.
  LogCapture log;
  OneWave one(conn, h);
  ASSERT_EQ(one.fill(), QX_SUCCESS) << lastError(conn);
  QXModuleEvent const* e = one.event;
  EXPECT_EQ(e->valueType, 64u);
  EXPECT_EQ(one.type, 64u);
  EXPECT_EQ(e->count, 1u);
  EXPECT_EQ(at<std::uint64_t>(e, 0), 1234u);
  EXPECT_EQ(at<std::uint64_t>(e, 8), 3u);
  EXPECT_EQ(at<std::uint8_t>(e, 17), 0u);
  EXPECT_EQ(at<double>(e, 32), 10.0);  // grid of point 0
  EXPECT_EQ(at<double>(e, 40), 1.5);   // its bandwidth
  EXPECT_EQ(at<std::uint64_t>(e, 48), 7u);
  EXPECT_EQ(at<double>(e, 56), 0.1);
  EXPECT_TRUE(std::isnan(at<double>(e, 64)));  // no "stddev"
  EXPECT_EQ(at<double>(e, 72), 4.0);
  EXPECT_EQ(at<double>(e, 32 + 2 * 48), 30.0);
  EXPECT_EQ(at<std::uint64_t>(e, 48 + 2 * 48), 9u);
  // `pwr` has two values for three points, so the last point, at offset 168, gets NaN instead of a
  // read past the end.
  EXPECT_TRUE(std::isnan(at<double>(e, 72 + 2 * 48)));
  int missing = 0;
  // Three points lack the signal, yet the notice is expected once per wave, not once per point.
  for (auto const& m : log.messages()) missing += m == "Signal 'stddev' not found." ? 1 : 0;
  EXPECT_EQ(missing, 1);
}

// An impedance point takes 288 bytes: 35 eight-byte fields make 280, then come the 32-bit flags
// and four zero bytes.
TEST_F(ModuleWaves, SweeperImpedancePointsEndInTheirFlags) {
  QXModuleHandle const h = create();
  CoreSweeperWave wave(CoreSweeperWave::ImpedanceResult, 2, 5, 1, 2);
  // The first value has a bit set above the low 32. The record keeps the low half, 7, and the four
  // bytes after it must stay 0, which shows that the upper half does not spill over.
  wave.insertData("flags", std::vector<unsigned long>{0x100000007ul, 9});
  wave.insertData("realz", std::vector<double>{-1, -2});
  results->set(treeOf({{"/stub/w", nodeOf<CoreSweeperWave>(true, {{wave}})}}));
  OneWave one(conn, h);
  ASSERT_EQ(one.fill(), QX_SUCCESS) << lastError(conn);
  QXModuleEvent const* e = one.event;
  EXPECT_EQ(at<std::uint8_t>(e, 16), 5u);
  EXPECT_EQ(at<std::uint8_t>(e, 17), 2u);
  EXPECT_EQ(at<std::uint8_t>(e, 18), 1u);
  EXPECT_EQ(at<std::uint8_t>(e, 19), 2u);
  EXPECT_EQ(at<double>(e, 32 + 64), -1.0);  // realz after the eight condition fields
  EXPECT_EQ(at<std::uint32_t>(e, 32 + 280), 7u);
  EXPECT_EQ(at<std::uint32_t>(e, 32 + 284), 0u);
  EXPECT_EQ(at<double>(e, 32 + 288 + 64), -2.0);
  EXPECT_EQ(at<std::uint32_t>(e, 32 + 288 + 280), 9u);
}

TEST_F(ModuleWaves, SweeperRefusesDemodulatorRecordsItCannotLayOut) {
  QXModuleHandle const h = create();
  results->set(treeOf({{"/stub/w", nodeOf<CoreSweeperWave>(true, {{CoreSweeperWave(CoreSweeperWave::RhvDemodResult, 2, 0, 0,
                                                                             0)}})}}));
  OneWave one(conn, h);
  EXPECT_EQ(one.fill(), QX_ERROR_GENERAL);
  EXPECT_EQ(lastError(conn), "Unsupported conversion of RHV demodulator data.");
  EXPECT_EQ(one.event, nullptr);
  // Not one wave in the chunk.
  results->set(treeOf({{"/stub/w", nodeOf<CoreSweeperWave>(true, {{CoreSweeperWave(), CoreSweeperWave()}})}}));
  // A chunk has to hold exactly one wave. Two give a different error code from the unsupported
  // kind above, and again no event is handed out.
  EXPECT_EQ(one.fill(), QX_ERROR_COMMAND);
  EXPECT_EQ(one.event, nullptr);
}

// Spectrum points start after an 88-byte header and take 40 bytes each, with the grid first and
// `r` at 32. Point 9 is thus at 88 + 360 = 448 and its `r` at 480.
TEST_F(ModuleWaves, SpectrumAndAdvisorWaves) {
  QXModuleHandle const h = create();
  CoreSpectrumWave spectrum(CoreSpectrumWave::SPECTRUM_DEMOD, 10);
  spectrum.timestamp = 55;
  spectrum.window = 3;
  spectrum.center = 1e6;
  spectrum.overlap = 0.5;
  for (std::size_t i = 0; i < 10; ++i) {
    spectrum.doubleSignal("grid")[i] = static_cast<double>(i);
    spectrum.doubleSignal("r")[i] = -static_cast<double>(i);
  }
  results->set(treeOf({{"/stub/w", nodeOf<CoreSpectrumWave>(true, {{spectrum}})}}));
  OneWave one(conn, h);
  ASSERT_EQ(one.fill(), QX_SUCCESS) << lastError(conn);
  QXModuleEvent const* e = one.event;
  EXPECT_EQ(e->valueType, 65u);
  EXPECT_EQ(at<std::uint64_t>(e, 0), 55u);
  EXPECT_EQ(at<std::uint64_t>(e, 8), 10u);
  EXPECT_EQ(at<std::uint8_t>(e, 17), 1u);
  EXPECT_EQ(at<std::uint8_t>(e, 19), 3u);
  EXPECT_EQ(at<double>(e, 48), 1e6);
  EXPECT_EQ(at<double>(e, 80), 0.5);
  EXPECT_EQ(at<double>(e, 88 + 40 * 9), 9.0);
  EXPECT_EQ(at<double>(e, 88 + 40 * 9 + 32), -9.0);
  EXPECT_TRUE(std::isnan(at<double>(e, 88 + 8)));  // "filter" is NaN

  // The three vectors come out interleaved, 24 bytes per point after a 32-byte header: point 1 is
  // 2, 4, 6 from offset 56. The point count of 2 follows from their length.
  CoreAdvisorWave advisor(CoreAdvisorWave::ADVISOR_TIME_RESPONSE, 4, {1, 2}, {3, 4}, {5, 6});
  results->set(treeOf({{"/stub/w", nodeOf<CoreAdvisorWave>(true, {{advisor}})}}));
  ASSERT_EQ(one.fill(), QX_SUCCESS);
  e = one.event;
  EXPECT_EQ(e->valueType, 66u);
  EXPECT_EQ(at<std::uint64_t>(e, 8), 2u);
  EXPECT_EQ(at<std::uint8_t>(e, 16), 4u);
  EXPECT_EQ(at<std::uint8_t>(e, 17), 1u);
  EXPECT_EQ(at<double>(e, 32 + 24), 2.0);
  EXPECT_EQ(at<double>(e, 32 + 24 + 8), 4.0);
  EXPECT_EQ(at<double>(e, 32 + 24 + 16), 6.0);
}

TEST_F(ModuleWaves, ScopeWaveFixedPartAndSamples) {
  QXModuleHandle const h = create();
  CoreScopeWave wave;
  wave.timestamp = 11;
  wave.dt = 0.25;
  wave.channelenable = {1, 0, 1, 0};
  wave.channelscaling = {1, 2, 3, 4};
  wave.channeloffset = {0, 0, 7, 0};
  wave.totalsamples = 100;
  wave.samplecount = 100;
  wave.totalsegments = 3;
  wave.sampleformat = 0;
  // Two enabled channels of 100 samples give 200 values, from -100 to 99. At two bytes each, the
  // last one lies at 376 + 398 = 774.
  for (int i = 0; i < 200; ++i) wave.int16Data.push_back(static_cast<std::int16_t>(i - 100));
  results->set(treeOf({{"/stub/s", nodeOf<CoreScopeWave>(true, {{wave}})}}));
  OneWave one(conn, h);
  ASSERT_EQ(one.fill(), QX_SUCCESS) << lastError(conn);
  QXModuleEvent const* e = one.event;
  EXPECT_EQ(e->valueType, 36u);
  EXPECT_EQ(e->allocatedSize, 2048u);  // 472 + 376 + 800
  QXScopeWaveEx const& record = *e->value.scopeWaveEx;
  EXPECT_EQ(record.timestamp, 11u);
  EXPECT_EQ(record.dt, 0.25);
  EXPECT_EQ(record.channelenable[2], 1u);
  EXPECT_EQ(record.channelscaling[3], 4.0f);
  EXPECT_EQ(record.channeloffset[2], 7.0);
  EXPECT_EQ(record.totalsamples, 100u);
  EXPECT_EQ(record.totalsegments, 3u);
  EXPECT_EQ(at<std::int16_t>(e, 376), -100);
  EXPECT_EQ(at<std::int16_t>(e, 376 + 2 * 199), 99);

  // A wave holding more samples than its header counts keeps them all.
  wave.totalsamples = 10;
  // The last sample must still be there although the header now says 10: the length of the data
  // decides how much is copied, not `totalsamples`.
  results->set(treeOf({{"/stub/s", nodeOf<CoreScopeWave>(true, {{wave}})}}));
  ASSERT_EQ(one.fill(), QX_SUCCESS);
  EXPECT_EQ(at<std::int16_t>(one.event, 376 + 2 * 199), 99);

  // Format 0 went through as 16-bit samples above; 3 is refused with the command error.
  wave.sampleformat = 3;
  results->set(treeOf({{"/stub/s", nodeOf<CoreScopeWave>(true, {{wave}})}}));
  EXPECT_EQ(one.fill(), QX_ERROR_COMMAND);
}

TEST_F(ModuleWaves, PwaWaveBins) {
  QXModuleHandle const h = create();
  CorePwaWave wave;
  wave.timestamp = 3;
  wave.sampleCount = 999;
  wave.harmonic = 2;
  wave.frequency = 1e3;
  wave.commensurable = 1;
  // Each field gets its own multiple of the index, so a swapped field or a wrong stride shows. Bin
  // 63 starts at 48 + 32 * 63 = 2064 and holds y = 189 and a count of 64.
  for (int i = 0; i < 64; ++i) {
    CorePwaSample bin;
    bin.binPhase = i;
    bin.x = 2 * i;
    bin.y = 3 * i;
    bin.countBin = static_cast<std::uint32_t>(i + 1);
    wave.bins.push_back(bin);
  }
  results->set(treeOf({{"/stub/p", nodeOf<CorePwaWave>(true, {{wave}})}}));
  OneWave one(conn, h);
  ASSERT_EQ(one.fill(), QX_SUCCESS) << lastError(conn);
  QXModuleEvent const* e = one.event;
  EXPECT_EQ(e->valueType, 8u);
  // The sum is 2568, and the allocation is the next power of two.
  EXPECT_EQ(e->allocatedSize, 4096u);  // 472 + 48 + 2048
  QXPWAWave const& record = *e->value.pwaWave;
  // The sample count is passed on as set, not summed from the bins, whose counts add up to 2080.
  // The bin count was never set on the wave and comes from the number of bins.
  EXPECT_EQ(record.sampleCount, 999u);
  EXPECT_EQ(record.harmonic, 2u);
  EXPECT_EQ(record.binCount, 64u);
  EXPECT_EQ(record.frequency, 1e3);
  EXPECT_EQ(record.commensurable, 1u);
  EXPECT_EQ(at<std::uint32_t>(e, 28), 64u);
  EXPECT_EQ(at<double>(e, 48 + 32 * 63 + 16), 189.0);
  EXPECT_EQ(at<std::uint32_t>(e, 48 + 32 * 63 + 24), 64u);
}

}  // namespace
}  // namespace tolva::testing

/*
 * Checks the spectrum calculation at two levels. RawFFT is called directly with short inputs whose
 * bins, scale factor and nenbw are known beforehand. FFTCalc runs as a worker: a trigger record
 * goes into the processing queue, the worker fills in the results of the requests stored in its
 * node records, and the same record comes out of the ready queue. The tests therefore keep
 * references into a record across the handover and read them once it is back. What a failing
 * request throws is looked for in the exception carrier the worker was made with.
 */
#include <algorithm>
#include <cmath>
#include <complex>
#include <exception>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/threading/exception_carrier.h"
#include "modules/daq/fft_calc.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace tolva::detail {
namespace {

using Bins = std::vector<std::complex<double>>;

// numpy.fft.rfft(kX) and numpy.fft.fft(kX + 1j * kY), numpy 1.24.
std::vector<double> const kX = {0.5, -1.25, 3.0, 2.0, -0.75, 0.125, 4.5, -2.0};
std::vector<double> const kY = {1.0, 0.0, -3.5, 2.25, 0.5, -1.25, 3.0, 2.0};
// Real input of 8 points gives 8 / 2 + 1 = 5 bins, as the rest would be complex conjugates of
// these. Bin 0 is the plain sum of kX, 6.125, so the bins carry no scaling.
Bins const kRealBins = {{6.125, 0.0},
                        {-2.5506989488776934, -0.35615530061468736},
                        {-7.75, 1.125},
                        {5.050698948877693, -3.356155300614687},
                        {8.375, 0.0}};
// Complex input has no such symmetry, so all 8 bins are kept, in numpy's order with frequency 0
// first and the negative frequencies in the upper half.
Bins const kComplexBins = {{6.125, 4.0},
                           {-7.990038777097872, 0.8509514805718601},
                           {-13.25, 3.125},
                           {12.611359120657514, -3.563262081801235},
                           {8.375, -2.0},
                           {-2.5099612229021284, 3.14904851942814},
                           {-2.25, 0.875},
                           {2.8886408793424856, 1.563262081801235}};

void expectBins(Bins const& actual, Bins const& expected) {
  // A failed assertion leaves just this helper, which keeps the loop from indexing past a short
  // result; the calling test goes on.
  ASSERT_EQ(actual.size(), expected.size());
  for (std::size_t k = 0; k < expected.size(); ++k) {
    EXPECT_NEAR(actual[k].real(), expected[k].real(), 1e-12) << k;
    EXPECT_NEAR(actual[k].imag(), expected[k].imag(), 1e-12) << k;
  }
}

TEST(RawFFT, RealAndComplexInputMatchNumpy) {
  RawFFT raw;
  Bins result;
  double factor = 0, nenbw = 0;
  raw.doFFT(8, kX, kY, false, false, FftWindowType::rectangular, result, factor, nenbw);
  expectBins(result, kRealBins);
  // The factor is handed back beside the bins and not multiplied in: the bins above already match
  // numpy's unscaled ones.
  EXPECT_DOUBLE_EQ(factor, 1.0 / 8);
  EXPECT_EQ(nenbw, 1.0);
  // The same vector is used again, so it has to grow from 5 bins to 8.
  raw.doFFT(8, kX, kY, true, false, FftWindowType::rectangular, result, factor, nenbw);
  expectBins(result, kComplexBins);

  raw.doFFT(8, kX, kY, false, false, FftWindowType::hann, result, factor, nenbw);
  // A Hann window averages 0.5, which the factor makes up for: 1 / 0.5 / 8 = 0.25.
  EXPECT_DOUBLE_EQ(factor, 1.0 / 0.5 / 8);
  EXPECT_EQ(nenbw, 1.5);
}

TEST(RawFFT, PhaseIsUnwrappedAndDetrended) {
  // A linear phase ramp that wraps from about +3.1 to -3.1.
  std::vector<double> phase;
  // With i = 5 the value is 3.1; with i = 6 it would be 3.2, which remainder turns into 3.2 - 2
  // pi, about -3.08.
  for (int i = 0; i < 16; ++i) phase.push_back(std::remainder(2.6 + 0.1 * i, 2 * M_PI));
  // Without a wrap in the input the test would pass even if nothing were unwrapped.
  ASSERT_LT(*std::min_element(phase.begin(), phase.end()), -3.0);
  RawFFT raw;
  Bins result;
  double factor = 0, nenbw = 0;
  raw.doFFT(16, phase, phase, false, true, FftWindowType::hann, result, factor, nenbw);
  ASSERT_EQ(result.size(), 9u);
  // Once unwrapped, the ramp is a straight line, and taking that line away leaves zeros up to
  // rounding, whatever the window.
  for (auto const& bin : result) EXPECT_LT(std::abs(bin), 1e-12);

  // One point: the line through it has slope 0, so the bin is 0 and not NaN.
  raw.doFFT(1, {2.5}, {0.0}, false, true, FftWindowType::rectangular, result, factor, nenbw);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(result[0], std::complex<double>(0.0, 0.0));

  // No points: no bins and no division by the length.
  raw.doFFT(0, {}, {}, false, false, FftWindowType::hann, result, factor, nenbw);
  EXPECT_TRUE(result.empty());
  EXPECT_EQ(factor, 1.0);
}

// A trigger with one node of `columns` columns and two signal rows.
std::shared_ptr<TriggerMetaData> makeTrigger(std::uint64_t columns) {
  auto trigger = std::make_shared<TriggerMetaData>(TriggerTime{1, 0}, 1, 0.0);
  auto& node = trigger->getByPath("/dev1/demods/0/sample", 2, columns);
  for (auto& row : node.getResampledBuffer()) {
    // A new node record holds NaN in every column, so the rows are filled before they go to the
    // worker.
    for (std::uint64_t i = 0; i < columns; ++i) row[i] = std::cos(0.1 * double(i));
  }
  return trigger;
}

// Starts a worker for each test and stops it afterwards. The worker is declared after the carrier
// and the queues it is made from, so it is destroyed before them.
class FFTCalcTest : public ::testing::Test {
 protected:
  void SetUp() override {
    worker_ = FFTCalc::makeShared(carrier_, queues_);
    worker_->start();
  }
  void TearDown() override { worker_->stop(); }

  // Hands one trigger to the worker and blocks until it shows up on the ready queue, so a test
  // does not touch the record while the worker may be writing to it. If the wait runs out, the
  // test is marked failed and the result is null.
  std::shared_ptr<TriggerMetaData> compute(std::shared_ptr<TriggerMetaData> const& trigger) {
    queues_.processing->push(trigger, 100);
    std::shared_ptr<TriggerMetaData> done;
    EXPECT_TRUE(tolva::testing::waitUntil("the computed trigger", [&] { return (done = queues_.ready->pop()) != nullptr; }));
    return done;
  }

  threading::ExceptionCarrier carrier_{10};
  MetaDataQueuePair queues_;
  std::shared_ptr<FFTCalc> worker_;
};

TEST_F(FFTCalcTest, SizesOfGridsAndPreviews) {
  auto trigger = makeTrigger(1000);
  auto& node = *trigger->getNodesMap().begin()->second;
  node.addFFTReq("x", 1e-6, 1, 0, 0, SpectrumSource::real, FftWindowType::hann, NAN, 0, 0);
  node.addFFTReq("xiy", 1e-6, 1, 0, 1, SpectrumSource::complex, FftWindowType::hann, NAN, 0, 0);
  auto done = compute(trigger);
  ASSERT_EQ(done, trigger);
  auto const& x = node.getFFTReqs().at("x");
  // 512 is the largest power of two within the 1000 columns, and real input then gives 512 / 2 + 1
  // = 257 bins.
  EXPECT_EQ(x.getFFTSize(), 512u);
  EXPECT_EQ(x.getResultSize(), 257u);
  EXPECT_EQ(x.getFFTResult().size(), 257u);
  EXPECT_DOUBLE_EQ(x.getFFTFactor(), 1.0 / 0.5 / 512);
  auto const& xiy = node.getFFTReqs().at("xiy");
  // The two sizes differ for complex input: 512 bins are stored, and the reported result size is
  // one less.
  EXPECT_EQ(xiy.getResultSize(), 511u);
  EXPECT_EQ(xiy.getFFTResult().size(), 512u);

  // A preview is transformed over the columns filled so far: 300 of 1024 give a length of 256 and
  // a subsampling of 1024 / 256 = 4. Fills of 0 and 1 both give length 1, and 5000 is held to the
  // 1024 columns.
  for (auto [filled, fftSize, subSampling] : {std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>{300, 256, 4},
                                             {0, 1, 1024}, {1, 1, 1024}, {5000, 1024, 1}}) {
    auto preview = makeTrigger(1024);
    auto& previewNode = *preview->getNodesMap().begin()->second;
    previewNode.setPreview(true);
    previewNode.setPreviewLength(filled);
    previewNode.addFFTReq("r", 1e-6, 1, 1, 0, SpectrumSource::real, FftWindowType::hann, NAN, 0, 0);
    compute(preview);
    auto const& r = previewNode.getFFTReqs().at("r");
    EXPECT_EQ(r.getFFTSize(), fftSize) << filled;
    EXPECT_EQ(r.getSubSampling(), subSampling) << filled;
    // The reported size is that of the full row, 1024 / 2 + 1, however little is filled. The bins
    // held follow the shorter length: 129 for 256, and 1 for 1.
    EXPECT_EQ(r.getResultSize(), 513u) << filled;
    EXPECT_EQ(r.getFFTResult().size(), fftSize / 2 + 1) << filled;
  }
}

TEST_F(FFTCalcTest, RequestOutOfBoundsIsSkippedAndTheTriggerStillArrives) {
  tolva::testing::LogCapture log;
  auto trigger = makeTrigger(64);
  auto& node = *trigger->getNodesMap().begin()->second;
  // The record has rows 0 and 1, so source index 2 is the first one out of bounds.
  node.addFFTReq("bad", 1e-6, 1, 2, 0, SpectrumSource::real, FftWindowType::hann, NAN, 0, 0);
  node.addFFTReq("good", 1e-6, 1, 0, 0, SpectrumSource::real, FftWindowType::hann, NAN, 0, 0);
  ASSERT_EQ(compute(trigger), trigger);
  EXPECT_TRUE(node.getFFTReqs().at("bad").getFFTResult().empty());
  EXPECT_EQ(node.getFFTReqs().at("good").getFFTResult().size(), 33u);
  auto const messages = log.messages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "Source signal index out of bounds. Skipped FFT calculation."),
            1);
}

TEST_F(FFTCalcTest, ARequestThatFailsIsReportedAndTheWorkerGoesOn) {
  auto trigger = makeTrigger(64);
  auto& node = *trigger->getNodesMap().begin()->second;
  // The value 7 is not a window the calculation knows, so this request throws while the one below
  // must still be computed.
  node.addFFTReq("bad", 1e-6, 1, 0, 0, SpectrumSource::real, static_cast<FftWindowType>(7), NAN, 0, 0);
  node.addFFTReq("good", 1e-6, 1, 0, 0, SpectrumSource::real, FftWindowType::hann, NAN, 0, 0);
  ASSERT_EQ(compute(trigger), trigger);
  EXPECT_TRUE(node.getFFTReqs().at("bad").getFFTResult().empty());
  EXPECT_EQ(node.getFFTReqs().at("good").getFFTResult().size(), 33u);
  // Taking the exception also removes it, so the second popException below shows that a single one
  // was reported.
  auto const error = carrier_.popException();
  ASSERT_NE(error, nullptr);
  try {
    std::rethrow_exception(error);
  } catch (std::exception const& e) {
    EXPECT_EQ(std::string(e.what()), "Unknown FFT window function.");
  }
  EXPECT_EQ(carrier_.popException(), nullptr);

  // The next trigger is computed as ever.
  auto next = makeTrigger(64);
  auto& nextNode = *next->getNodesMap().begin()->second;
  nextNode.addFFTReq("x", 1e-6, 1, 0, 0, SpectrumSource::real, FftWindowType::hann, NAN, 0, 0);
  ASSERT_EQ(compute(next), next);
  EXPECT_EQ(nextNode.getFFTReqs().at("x").getFFTResult().size(), 33u);
  EXPECT_TRUE(worker_->isRunning());
}

// Does without the fixture, whose SetUp would start the worker before triggers could pile up in
// the queue.
TEST(FFTCalcLifecycle, StopWithTriggersQueuedEndsTheWorker) {
  threading::ExceptionCarrier carrier(10);
  MetaDataQueuePair queues;
  auto worker = FFTCalc::makeShared(carrier, queues);
  auto trigger = makeTrigger(8);
  queues.processing->push(trigger, 100);
  queues.processing->push(trigger, 100);
  worker->requestStop();  // before it ever ran: the queued triggers are released
  // Each queued entry held a share of the trigger; a count of 1 means both are gone and the test's
  // own is left.
  EXPECT_EQ(trigger.use_count(), 1);
  worker->stop();
  EXPECT_FALSE(worker->isRunning());
  EXPECT_EQ(queues.ready->pop(), nullptr);

  // A running worker blocked in pop ends with stop.
  MetaDataQueuePair second;
  auto running = FFTCalc::makeShared(carrier, second);
  running->start();
  // Nothing is queued, so stop has to wake a waiting worker; otherwise the test would hang here.
  running->stop();
  EXPECT_FALSE(running->isRunning());
  EXPECT_EQ(carrier.popException(), nullptr);
}

}  // namespace
}  // namespace tolva::detail

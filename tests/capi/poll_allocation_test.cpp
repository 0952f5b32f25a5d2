// A steady poll loop through the C interface allocates nothing per poll on the
// thread that polls, over every road to the simulated data server. The
// benchmark's allocation hook counts; a thread counts only while it asks to.

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>

#include "../../bench/capi/alloc_hook.h"
#include "sim_fixture.h"
#include "support/wait_until.h"

namespace {

// Counts the allocations of this thread while it lives.
class ThreadAllocations {
 public:
  ThreadAllocations() : start_(tolva::bench::allocationsOnThisThread()) { tolva::bench::countThisThread(true); }
  ~ThreadAllocations() { tolva::bench::countThisThread(false); }
  ThreadAllocations(ThreadAllocations const&) = delete;
  ThreadAllocations& operator=(ThreadAllocations const&) = delete;
  std::uint64_t count() const { return tolva::bench::allocationsOnThisThread() - start_; }

 private:
  std::uint64_t start_;
};

}  // namespace

namespace tolva::testing {
namespace {

// The samples of a demodulator record: its header (as many 32-bit words as
// the low half of extraHeaderInfo says), then 16 bytes per sample.
std::uint64_t demodRecordSamples(QXVectorData const& frame) {
  std::uint64_t const bytes = std::uint64_t{frame.blockElements} * 8;
  std::uint64_t const header = 4 * std::uint64_t{frame.extraHeaderInfo & 0xffffu};
  return bytes > header ? (bytes - header) / 16 : 0;
}

class SteadyPoll : public CapiOnSim {
 protected:
  static constexpr int kStreams = 4;
  static constexpr std::uint64_t kSamplesPerRound = 2000;
  static constexpr int kRounds = 40;

  void SetUp() override {
    ASSERT_EQ(connect(), QX_SUCCESS) << lastError(conn);
    ASSERT_NE(event, nullptr);
    for (int d = 0; d < kStreams; ++d) {
      std::string const demod = "/dev1234/demods/" + std::to_string(d) + "/";
      ASSERT_EQ(qxAPISetValueI(conn, (demod + "enable").c_str(), 1), QX_SUCCESS) << lastError(conn);
      ASSERT_EQ(qxAPISubscribe(conn, (demod + "sample").c_str()), QX_SUCCESS) << lastError(conn);
    }
    QXDoubleData clockbase = 0, rate = 0;
    ASSERT_EQ(qxAPIGetValueD(conn, "/dev1234/clockbase", &clockbase), QX_SUCCESS);
    ASSERT_EQ(qxAPIGetValueD(conn, "/dev1234/demods/0/rate", &rate), QX_SUCCESS);
    ticksPerRound = static_cast<std::uint64_t>(std::llround(kSamplesPerRound * clockbase / rate));
  }

  // Every eighth round is a burst of 16 rounds' samples at once: more than
  // the receives in flight hold, and many blocks split over receives.
  static std::uint64_t roundSize(int round) { return round % 8 == 7 ? 16 : 1; }

  // Releases `rounds` rounds of samples on every stream and polls until all
  // of them are in (or the deadline passed, or a poll failed); the samples
  // that arrived. (No helper that builds texts: nothing is allocated here.)
  std::uint64_t pollRound(std::uint64_t rounds) {
    server.advance(ticksPerRound * rounds);
    std::uint64_t got = 0;
    auto const deadline = std::chrono::steady_clock::now() + kPatience;
    while (got < kStreams * kSamplesPerRound * rounds && std::chrono::steady_clock::now() < deadline) {
      ++polls;
      if (qxAPIPollDataEx(conn, event, 2000) != QX_SUCCESS) break;
      if (event->valueType == QXVT_DEMOD_SAMPLE) {
        got += event->count;
      } else if (event->valueType == QXVT_RHV_DEMODULATOR_VECTOR_DATA) {
        got += demodRecordSamples(*event->value.vectorData);
      }
    }
    return got;
  }

  QXEvent* event = qxAPIAllocateEventEx();
  std::uint64_t ticksPerRound = 0;
  std::uint64_t polls = 0;

  ~SteadyPoll() override { qxAPIDeallocateEventEx(event); }
};

INSTANTIATE_TEST_SUITE_P(Roads, SteadyPoll, ::testing::Values(Road::binmsg, Road::capnp, Road::http), roadName);

TEST_P(SteadyPoll, APollAllocatesNothingOnThePollingThread) {
  // The first rounds, a burst among them, size the record and the queues.
  for (int round = 0; round < 8; ++round) {
    ASSERT_EQ(pollRound(roundSize(round)), kStreams * kSamplesPerRound * roundSize(round)) << round;
  }

  polls = 0;
  std::uint64_t samples = 0;
  std::uint64_t wanted = 0;
  std::uint64_t allocations = 0;
  {
    ThreadAllocations polling;
    for (int round = 0; round < kRounds; ++round) {
      samples += pollRound(roundSize(round));
      wanted += kStreams * kSamplesPerRound * roundSize(round);
    }
    allocations = polling.count();
  }
  EXPECT_EQ(samples, wanted);
  // Over the binary message listener the polling thread also receives: its
  // receive buffers and the room for blocks split over receives are made
  // with the connection. Through the broker the loop thread receives; the
  // poll only hands over.
  EXPECT_EQ(allocations, 0u) << "in " << polls << " polls";
}

}  // namespace
}  // namespace tolva::testing

// A steady poll loop through the C interface allocates nothing per poll on the
// thread that polls, over every road to the simulated data server. The
// counting replaces the program's operator new; a thread counts only while it
// asks to.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "sim_fixture.h"

namespace capi_allocation_count {

thread_local bool counting = false;
thread_local std::uint64_t allocations = 0;

void* allocate(std::size_t size, std::size_t alignment) noexcept {
  if (counting) ++allocations;
  if (size == 0) size = 1;
  if (alignment <= alignof(std::max_align_t)) return std::malloc(size);
  return std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
}

void* allocateOrThrow(std::size_t size, std::size_t alignment) {
  void* p = allocate(size, alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// Counts the allocations of this thread while it lives.
class ThreadAllocations {
 public:
  ThreadAllocations() : start_(allocations) { counting = true; }
  ~ThreadAllocations() { counting = false; }
  ThreadAllocations(ThreadAllocations const&) = delete;
  ThreadAllocations& operator=(ThreadAllocations const&) = delete;
  std::uint64_t count() const { return allocations - start_; }

 private:
  std::uint64_t start_;
};

}  // namespace capi_allocation_count

constexpr std::size_t capiPlainAlignment = alignof(std::max_align_t);

void* operator new(std::size_t size) { return capi_allocation_count::allocateOrThrow(size, capiPlainAlignment); }
void* operator new[](std::size_t size) { return capi_allocation_count::allocateOrThrow(size, capiPlainAlignment); }
void* operator new(std::size_t size, std::nothrow_t const&) noexcept {
  return capi_allocation_count::allocate(size, capiPlainAlignment);
}
void* operator new[](std::size_t size, std::nothrow_t const&) noexcept {
  return capi_allocation_count::allocate(size, capiPlainAlignment);
}
void* operator new(std::size_t size, std::align_val_t a) {
  return capi_allocation_count::allocateOrThrow(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a) {
  return capi_allocation_count::allocateOrThrow(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, std::align_val_t a, std::nothrow_t const&) noexcept {
  return capi_allocation_count::allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, std::nothrow_t const&) noexcept {
  return capi_allocation_count::allocate(size, static_cast<std::size_t>(a));
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::nothrow_t const&) noexcept { std::free(p); }
void operator delete[](void* p, std::nothrow_t const&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, std::nothrow_t const&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, std::nothrow_t const&) noexcept { std::free(p); }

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

  // Releases one round of samples on every stream and polls until all of
  // them are in (or a poll waits in vain); the samples that arrived.
  std::uint64_t pollRound() {
    server.advance(ticksPerRound);
    std::uint64_t got = 0;
    while (got < kStreams * kSamplesPerRound) {
      ++polls;
      if (qxAPIPollDataEx(conn, event, 2000) != QX_SUCCESS || event->valueType == QXVT_NONE) break;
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
  // The first rounds size the record, queues and buffers.
  for (int round = 0; round < 10; ++round) ASSERT_EQ(pollRound(), kStreams * kSamplesPerRound) << round;

  polls = 0;
  std::uint64_t samples = 0;
  std::uint64_t allocations = 0;
  {
    capi_allocation_count::ThreadAllocations polling;
    for (int round = 0; round < kRounds; ++round) samples += pollRound();
    allocations = polling.count();
  }
  EXPECT_EQ(samples, kRounds * kStreams * kSamplesPerRound);
  if (GetParam() == Road::binmsg) {
    // The polling thread also receives here. A receive buffer, or a slot for
    // a block that TCP split over two receives, is made only when more of them
    // wait at once than ever before: that depends on how the stream was cut,
    // not on the number of polls (a poll that allocated would give one each).
    EXPECT_LE(allocations * 8, polls) << allocations << " allocations in " << polls << " polls";
  } else {
    // Through the broker the loop thread receives; the poll only hands over.
    EXPECT_EQ(allocations, 0u) << "in " << polls << " polls";
  }
}

}  // namespace
}  // namespace tolva::testing

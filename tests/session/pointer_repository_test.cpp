/*
 * Exercises a repository that hands out memory blocks and keeps track of them until they are given
 * back. Allocated blocks are followed through reallocation to release, from one thread and from
 * two at once, with the tracked count as the final check. Pointers it does not hold are refused
 * with an exception, and blocks still held at destruction are freed and logged.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "base/errors/exception.h"
#include "session/pointer_repository.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

TEST(PointerRepository, TracksWhatItHandsOutAndRefusesTheRest) {
  PointerRepository repository;
  void* block = repository.allocate(1024);
  std::memset(block, 0xab, 1024);
  EXPECT_TRUE(repository.contains(block));
  // The block may move, so only the returned pointer is used from here on. The size of 1 below
  // shows that the new entry replaced the old one.
  void* moved = repository.reallocate(block, 4096);
  EXPECT_TRUE(repository.contains(moved));
  EXPECT_EQ(repository.size(), 1U);
  repository.deallocate(moved);
  EXPECT_FALSE(repository.contains(moved));
  // A block already freed, null, and an address that was never allocated are all refused; unlike
  // `free`, null is no silent no-op.
  for (void* bad : {moved, static_cast<void*>(nullptr), static_cast<void*>(&repository)}) {
    try {
      repository.deallocate(bad);
      FAIL() << "freed untracked memory";
    } catch (Exception const& e) {
      EXPECT_STREQ(e.what(), "Attempt to free untracked memory.");
    }
  }
  EXPECT_THROW(repository.reallocate(nullptr, 16), Exception);
  EXPECT_EQ(repository.size(), 0U);
}

// Two C callers on one module fill and free their records at the same time:
// neither loses a block nor frees the other's.
TEST(PointerRepository, TwoThreadsAllocatingAndFreeingAtOnce) {
  PointerRepository repository;
  auto work = [&repository] {
    std::vector<void*> mine;
    for (int i = 0; i < 2000; ++i) {
      // Sizes run from 16 to 79. Odd steps free the block just made, so 1000 blocks are left for
      // the final loop.
      mine.push_back(repository.allocate(16 + i % 64));
      if (i % 3 == 0) mine.back() = repository.reallocate(mine.back(), 128);
      if (i % 2 == 1) {
        repository.deallocate(mine.back());
        mine.pop_back();
      }
    }
    for (void* block : mine) EXPECT_TRUE(repository.contains(block));
    for (void* block : mine) repository.deallocate(block);
  };
  std::thread other(work);
  // The calling thread is the second worker; the join must come before the count is read.
  work();
  other.join();
  EXPECT_EQ(repository.size(), 0U);
}

TEST(PointerRepository, FreesLeftoversWithAnInfoLine) {
  // The capture has to exist before the inner scope ends, since the line is logged by the
  // repository's destructor.
  testing::LogCapture log;
  {
    PointerRepository repository;
    repository.allocate(16);
    repository.allocate(32);
  }
  bool found = false;
  for (auto const& r : log.records()) {
    found = found || (r.severity == logging::Severity::info &&
                      r.message == "Memory leak detected: 2 pointers are still in repository on lifecycle end. "
                                   "They will be forcibly freed.");
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace tolva

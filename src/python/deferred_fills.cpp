#include "python/deferred_fills.h"

#include <pybind11/pybind11.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "python/interpreter_lock.h"

namespace tolva::pydetail {

namespace {

// Chunks from this many samples on are filled later, in pieces of at most
// kPieceSamples, by at most kMaxThreads threads (the caller's among them).
// Copying is bound by memory, which a few threads already saturate.
constexpr std::size_t kDeferredSamples = std::size_t{1} << 12;
constexpr std::size_t kPieceSamples = std::size_t{1} << 18;
constexpr unsigned kMaxThreads = 4;
// Less than this in all is filled by the calling thread alone.
constexpr std::size_t kThreadedSamples = std::size_t{1} << 20;

thread_local DeferredFills* current = nullptr;

}  // namespace

DeferredFills::DeferredFills() noexcept : outer_(current) { current = this; }

DeferredFills::~DeferredFills() { current = outer_; }

DeferredFills* DeferredFills::takerOf(std::size_t samples) noexcept {
  return samples < kDeferredSamples ? nullptr : current;
}

void DeferredFills::add(std::size_t samples, Fill fill) {
  for (std::size_t begin = 0; begin < samples; begin += kPieceSamples) {
    work_.push_back(Work{fill, begin, std::min(samples, begin + kPieceSamples)});
  }
  samples_ += samples;
}

void DeferredFills::run() {
  if (work_.empty()) return;
  std::vector<Work> work = std::move(work_);
  work_.clear();
  unsigned const hardware = std::max(1u, std::thread::hardware_concurrency());
  unsigned const threads = samples_ < kThreadedSamples ? 1u : std::min(kMaxThreads, hardware);
  samples_ = 0;
  std::atomic<std::size_t> next{0};
  auto drain = [&] {
    for (std::size_t i = next++; i < work.size(); i = next++) work[i].fill(work[i].begin, work[i].end);
  };
  // The lock is taken back by withoutInterpreterLock, not by a destructor: a daemon thread that fills while
  // the interpreter ends is stopped there (a destructor would end the process instead).
  withoutInterpreterLock([&] {
    std::vector<std::jthread> helpers;
    for (unsigned t = 1; t < threads; ++t) {
      try {
        helpers.emplace_back(drain);
      } catch (std::system_error const&) {
        // No thread to be had: the caller's own does the rest.
        break;
      }
    }
    drain();
  });
}

}  // namespace tolva::pydetail

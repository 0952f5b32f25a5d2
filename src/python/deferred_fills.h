#pragma once

#include <cstddef>
#include <functional>
#include <utility>
#include <vector>

namespace tolva::pydetail {

// The filling of a poll's large arrays, done once all of them are made: on
// several threads and without the interpreter lock, since it only copies
// samples the arrays do not share with anything yet.
//
// While a DeferredFills lives on a thread, `defer` there hands it the fills of
// large chunks; elsewhere, and for small chunks, a fill runs at once. The
// arrays must not reach Python before run() returns; a DeferredFills that ends
// without run() drops its fills (the conversion failed and its arrays go).
class DeferredFills {
 public:
  // Fills the samples [begin, end) of one chunk.
  using Fill = std::function<void(std::size_t begin, std::size_t end)>;

  DeferredFills() noexcept;
  ~DeferredFills();
  DeferredFills(DeferredFills const&) = delete;
  DeferredFills& operator=(DeferredFills const&) = delete;

  // Runs every deferred fill; the interpreter lock is let go meanwhile, so the
  // calling thread must hold it.
  void run();

  // Fills `samples` samples with `fill`: now, or later by the DeferredFills
  // of this thread when the chunk is large.
  template <class F>
  static void defer(std::size_t samples, F&& fill) {
    if (DeferredFills* const taker = takerOf(samples)) {
      taker->add(samples, Fill(std::forward<F>(fill)));
    } else {
      fill(std::size_t{0}, samples);
    }
  }

 private:
  // The DeferredFills of this thread when a chunk of `samples` is left to it.
  static DeferredFills* takerOf(std::size_t samples) noexcept;
  void add(std::size_t samples, Fill fill);

  struct Work {
    Fill fill;
    std::size_t begin;
    std::size_t end;
  };
  std::vector<Work> work_;
  std::size_t samples_ = 0;
  DeferredFills* outer_;
};

}  // namespace tolva::pydetail

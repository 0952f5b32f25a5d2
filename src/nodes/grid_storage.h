#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <vector>

namespace tolva {

// Storage of the grids a node makes, kept for reuse once a grid is let go (by whatever thread drops its last
// pointer), so that a producer of many same-sized grids, whose readers take and drop them as fast as they come,
// does not take fresh memory from the system for every grid (fresh memory is cleared page by page as it is
// first written). Holds at most its bound; beyond that a grid's storage is freed as usual. The bound starts at
// the bytes it was made with; a producer that makes its grids in rounds (a module's recording periods) may
// fit it to what its last rounds took (fitBoundToUse), so that the storage of one round's grids, given back,
// serves the next round whole instead of being freed and taken fresh again.
// Made by QxNode::makeGridStorage for the node's sample type; a node uses it after QxNode::useGridStorage.
class GridStorage {
 public:
  explicit GridStorage(std::size_t maxBytes) : maxBytes_(maxBytes) {}
  virtual ~GridStorage() = default;
  GridStorage(GridStorage const&) = delete;
  GridStorage& operator=(GridStorage const&) = delete;

  std::size_t maxBytes() const {
    std::lock_guard lock(mutex_);
    return maxBytes_;
  }
  // The bytes held for reuse now.
  std::size_t heldBytes() const {
    std::lock_guard lock(mutex_);
    return heldBytes_;
  }
  // Ends a round: the bound becomes the most bytes the grids of one of the last kRounds rounds took (reused
  // or fresh), at least `floor`; storage held beyond a lower bound is freed now. Rounds of one producer vary
  // (a recording period in which the module catches up cuts more): the largest of a few keeps the storage of
  // the next one at hand.
  virtual void fitBoundToUse(std::size_t floor) = 0;

  static constexpr std::size_t kRounds = 4;

 protected:
  // The bound after a round that took `takenBytes_`; called with the lock held.
  void endRound(std::size_t floor) {
    std::copy_backward(roundBytes_.begin(), roundBytes_.end() - 1, roundBytes_.end());
    roundBytes_.front() = takenBytes_;
    takenBytes_ = 0;
    maxBytes_ = std::max(floor, *std::max_element(roundBytes_.begin(), roundBytes_.end()));
  }

  mutable std::mutex mutex_;
  std::size_t maxBytes_;
  std::size_t heldBytes_ = 0;
  std::size_t takenBytes_ = 0;  // since the last round's end
  std::array<std::size_t, kRounds> roundBytes_{};  // what the last rounds took, newest first
};

template <class T>
class GridStorageOf final : public GridStorage {
 public:
  using GridStorage::GridStorage;

  // An empty vector with room for `n` elements: storage given back before when one fits (room for n and not
  // more than twice that), fresh otherwise. Kept storage that does not fit is freed.
  std::vector<T> take(std::size_t n) {
    std::vector<T> taken;
    std::vector<std::vector<T>> unfit;
    {
      std::lock_guard lock(mutex_);
      while (!kept_.empty()) {
        std::vector<T> candidate = std::move(kept_.back());
        kept_.pop_back();
        heldBytes_ -= candidate.capacity() * sizeof(T);
        if (candidate.capacity() >= n && candidate.capacity() / 2 <= n) {
          taken = std::move(candidate);
          break;
        }
        unfit.push_back(std::move(candidate));
      }
    }
    taken.reserve(n);
    std::lock_guard lock(mutex_);
    takenBytes_ += taken.capacity() * sizeof(T);
    return taken;
  }

  void fitBoundToUse(std::size_t floor) override {
    std::vector<std::vector<T>> unfit;  // freed once the lock is released
    std::lock_guard lock(mutex_);
    endRound(floor);
    while (heldBytes_ > maxBytes_ && !kept_.empty()) {
      heldBytes_ -= kept_.back().capacity() * sizeof(T);
      unfit.push_back(std::move(kept_.back()));
      kept_.pop_back();
    }
  }

  // Keeps the storage of `values` (emptied) while the bytes held stay within the bound; frees it otherwise (and
  // when keeping it fails: a grid being let go never throws).
  void give(std::vector<T>&& values) noexcept {
    std::vector<T> held = std::move(values);
    held.clear();
    std::size_t const bytes = held.capacity() * sizeof(T);
    if (bytes == 0) return;
    try {
      std::lock_guard lock(mutex_);  // released before `held`, if it stays here, is freed
      if (bytes > maxBytes_ - heldBytes_) return;
      kept_.push_back(std::move(held));
      heldBytes_ += bytes;
    } catch (...) {
    }
  }

 private:
  std::vector<std::vector<T>> kept_;
};

}  // namespace tolva

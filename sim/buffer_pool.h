#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace tolva::sim {

// A block of memory from a BufferPool. What it held before is neither kept
// nor cleared: it is written before it is read.
struct PooledBuffer {
  std::unique_ptr<std::uint8_t[]> bytes;
  std::size_t capacity = 0;
  std::uint8_t* data() { return bytes.get(); }
  std::uint8_t const* data() const { return bytes.get(); }
};

// Blocks that go back to the pool once their last holder lets go of them, so
// that memory of several MiB written many times a second is written again
// where it was instead of being taken afresh from the system, page fault by
// page fault. Blocks may be taken and let go on any thread.
class BufferPool : public std::enable_shared_from_this<BufferPool> {
 public:
  // Keeps up to `keptBytes` of blocks no one holds.
  static std::shared_ptr<BufferPool> create(std::size_t keptBytes) {
    return std::shared_ptr<BufferPool>(new BufferPool(keptBytes));
  }

  // A block of at least `bytes` bytes: the smallest kept one that is large
  // enough, or a new one.
  std::shared_ptr<PooledBuffer> take(std::size_t bytes) {
    std::unique_ptr<PooledBuffer> block;
    {
      std::lock_guard lock(mutex_);
      std::size_t best = kept_.size();
      for (std::size_t i = 0; i < kept_.size(); ++i) {
        if (kept_[i]->capacity >= bytes && (best == kept_.size() || kept_[i]->capacity < kept_[best]->capacity)) {
          best = i;
        }
      }
      if (best < kept_.size()) {
        block = std::move(kept_[best]);
        kept_[best] = std::move(kept_.back());
        kept_.pop_back();
        keptBytes_ -= block->capacity;
      }
    }
    if (!block) {
      block = std::make_unique<PooledBuffer>();
      block->capacity = sizeClass(bytes);
      block->bytes = std::make_unique_for_overwrite<std::uint8_t[]>(block->capacity);
    }
    std::weak_ptr<BufferPool> pool = weak_from_this();
    return std::shared_ptr<PooledBuffer>(block.release(), [pool](PooledBuffer* released) {
      std::unique_ptr<PooledBuffer> owned(released);
      if (auto const alive = pool.lock()) alive->keep(std::move(owned));
    });
  }

 private:
  static constexpr std::size_t smallest = std::size_t{64} << 10;

  // Rounded up to one of four sizes to each doubling, so that requests of
  // about the same size share blocks, and a block is at most a quarter
  // larger than asked for.
  static std::size_t sizeClass(std::size_t bytes) {
    bytes = std::max(bytes, smallest);
    auto const step = std::bit_floor(bytes) / 4;
    return (bytes + step - 1) / step * step;
  }

  explicit BufferPool(std::size_t keptBytes) : maxKeptBytes_(keptBytes) {}

  void keep(std::unique_ptr<PooledBuffer> block) {
    std::lock_guard lock(mutex_);
    if (keptBytes_ + block->capacity > maxKeptBytes_) return;
    keptBytes_ += block->capacity;
    kept_.push_back(std::move(block));
  }

  std::mutex mutex_;
  std::size_t const maxKeptBytes_;
  std::size_t keptBytes_ = 0;
  std::vector<std::unique_ptr<PooledBuffer>> kept_;
};

}  // namespace tolva::sim

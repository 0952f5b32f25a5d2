#include "files/mat/mat_arena.h"

#include <atomic>
#include <cstddef>
#include <new>

namespace tolva {

namespace {

constexpr std::size_t kBlockBytes = std::size_t{64} << 10;
// Each allocation is preceded by the block it lies in (null: the heap), so
// that it can be given back without knowing where it came from.
constexpr std::size_t kHeader = alignof(std::max_align_t);
// Larger allocations go to the heap, so that a block is never mostly unused.
constexpr std::size_t kLargest = kBlockBytes / 8;

thread_local MATElementArena* activeArena = nullptr;

}  // namespace

struct MATElementArena::Block {
  // The allocations that live in the block, plus one while the arena still
  // places elements in it.
  std::atomic<std::size_t> references{1};
};

namespace {

constexpr std::size_t kFirst = (sizeof(std::atomic<std::size_t>) + kHeader - 1) / kHeader * kHeader;

}  // namespace

MATElementArena::MATElementArena() : outer_(activeArena) { activeArena = this; }

MATElementArena::~MATElementArena() {
  activeArena = outer_;
  if (block_ != nullptr) release(block_);
}

void MATElementArena::release(Block* block) noexcept {
  if (block->references.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block->~Block();
    ::operator delete(block);
  }
}

void* MATElementArena::allocate(std::size_t bytes) {
  std::size_t const size = (bytes + kHeader - 1) / kHeader * kHeader + kHeader;
  MATElementArena* const arena = activeArena;
  if (arena == nullptr || bytes > kLargest) {
    auto* const memory = static_cast<unsigned char*>(::operator new(size));
    *reinterpret_cast<Block**>(memory) = nullptr;
    return memory + kHeader;
  }
  if (arena->block_ == nullptr || arena->used_ + size > kBlockBytes) {
    auto* const block = new (::operator new(kBlockBytes)) Block;
    if (arena->block_ != nullptr) release(arena->block_);
    arena->block_ = block;
    arena->used_ = kFirst;
  }
  auto* const memory = reinterpret_cast<unsigned char*>(arena->block_) + arena->used_;
  arena->used_ += size;
  arena->block_->references.fetch_add(1, std::memory_order_relaxed);
  *reinterpret_cast<Block**>(memory) = arena->block_;
  return memory + kHeader;
}

void MATElementArena::deallocate(void* memory) noexcept {
  auto* const start = static_cast<unsigned char*>(memory) - kHeader;
  Block* const block = *reinterpret_cast<Block**>(start);
  if (block == nullptr) {
    ::operator delete(start);
    return;
  }
  release(block);
}

}  // namespace tolva

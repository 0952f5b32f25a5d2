#include "wavl/common/compile_blocks.h"

#include <atomic>
#include <cstddef>
#include <new>

#include "base/utils/never_destroyed.h"

#if defined(__SANITIZE_ADDRESS__)
#define TOLVA_COMPILE_BLOCKS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TOLVA_COMPILE_BLOCKS_ASAN 1
#endif
#endif
#ifdef TOLVA_COMPILE_BLOCKS_ASAN
#include <sanitizer/asan_interface.h>
#endif

namespace tolva::detail {

namespace {

constexpr std::size_t kBlockBytes = std::size_t{256} << 10;
constexpr std::size_t kAlign = alignof(std::max_align_t);
// Each piece starts with the address of its block.
constexpr std::size_t kPrefix = kAlign;

struct Block {
  // The pieces in the block, and one more while its thread fills it.
  std::atomic<std::size_t> holds{1};
  alignas(std::max_align_t) std::byte bytes[kBlockBytes];
};

void release(Block* block) noexcept {
  if (block->holds.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
#ifdef TOLVA_COMPILE_BLOCKS_ASAN
  ASAN_UNPOISON_MEMORY_REGION(block->bytes, kBlockBytes);
#endif
  delete block;
}

struct Current {
  Block* block = nullptr;
  std::size_t used = 0;
  ~Current() {
    if (block) release(block);
  }
};

// The block of each kind that a thread fills.
TOLVA_PER_THREAD_BEGIN
thread_local Current current[CompileBlocks::kinds];
TOLVA_PER_THREAD_END

}  // namespace

void* CompileBlocks::allocate(Kind kind, std::size_t bytes) {
  std::size_t const piece = kPrefix + (bytes + kAlign - 1) / kAlign * kAlign;
  if (piece > kBlockBytes - kPrefix) throw std::bad_alloc();
  Current& filling = current[kind];
  if (!filling.block || filling.used + piece > kBlockBytes) {
    auto* fresh = new Block;
    if (filling.block) release(filling.block);
    filling.block = fresh;
    filling.used = 0;
  }
  std::byte* const at = filling.block->bytes + filling.used;
  filling.used += piece;
  filling.block->holds.fetch_add(1, std::memory_order_relaxed);
  *reinterpret_cast<Block**>(at) = filling.block;
  return at + kPrefix;
}

void CompileBlocks::deallocate(void* piece, [[maybe_unused]] std::size_t bytes) noexcept {
  Block* const block = *reinterpret_cast<Block**>(static_cast<std::byte*>(piece) - kPrefix);
#ifdef TOLVA_COMPILE_BLOCKS_ASAN
  ASAN_POISON_MEMORY_REGION(piece, bytes);
#endif
  release(block);
}

}  // namespace tolva::detail

#pragma once

#include <cstddef>
#include <memory>
#include <new>
#include <type_traits>
#include <vector>

namespace tolva {

// Blocks a container gave back, kept to be handed out again: a queue that
// grows at one end and shrinks at the other stops allocating once it has
// reached its working size. At most `maxBlocks` are kept; the rest go back to
// the heap. Not thread-safe: one container's allocator is used by one thread
// at a time.
class BlockCache {
 public:
  static constexpr std::size_t maxBlocks = 64;

  BlockCache() { blocks_.reserve(maxBlocks); }
  ~BlockCache() {
    for (auto const& block : blocks_) ::operator delete(block.pointer);
  }
  BlockCache(BlockCache const&) = delete;
  BlockCache& operator=(BlockCache const&) = delete;

  // A kept block of exactly `bytes`, else a new one.
  void* take(std::size_t bytes) {
    for (std::size_t i = blocks_.size(); i-- > 0;) {
      if (blocks_[i].bytes == bytes) {
        void* const pointer = blocks_[i].pointer;
        blocks_[i] = blocks_.back();
        blocks_.pop_back();
        return pointer;
      }
    }
    return ::operator new(bytes);
  }

  void give(void* pointer, std::size_t bytes) noexcept {
    if (blocks_.size() < maxBlocks) {
      blocks_.push_back(Block{pointer, bytes});  // never grows: reserved
    } else {
      ::operator delete(pointer);
    }
  }

  std::size_t kept() const noexcept { return blocks_.size(); }

 private:
  struct Block {
    void* pointer;
    std::size_t bytes;
  };
  std::vector<Block> blocks_;
};

// An allocator over one BlockCache, shared by its copies and rebound copies
// (a deque's block map and its blocks). Moving copies, so that a moved-from
// container still has a cache.
template <class T>
class RecyclingAllocator {
  static_assert(alignof(T) <= __STDCPP_DEFAULT_NEW_ALIGNMENT__);

 public:
  using value_type = T;
  using propagate_on_container_copy_assignment = std::true_type;
  using propagate_on_container_move_assignment = std::true_type;
  using propagate_on_container_swap = std::true_type;

  RecyclingAllocator() : cache_(std::make_shared<BlockCache>()) {}
  RecyclingAllocator(RecyclingAllocator const&) noexcept = default;
  RecyclingAllocator& operator=(RecyclingAllocator const&) noexcept = default;
  template <class U>
  RecyclingAllocator(RecyclingAllocator<U> const& other) noexcept : cache_(other.cache_) {}

  T* allocate(std::size_t n) {
    if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(cache_->take(n * sizeof(T)));
  }
  void deallocate(T* pointer, std::size_t n) noexcept { cache_->give(pointer, n * sizeof(T)); }

  BlockCache const& cache() const noexcept { return *cache_; }

  template <class U>
  bool operator==(RecyclingAllocator<U> const& other) const noexcept {
    return cache_ == other.cache_;
  }

 private:
  template <class U>
  friend class RecyclingAllocator;
  std::shared_ptr<BlockCache> cache_;
};

}  // namespace tolva

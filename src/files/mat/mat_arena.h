#pragma once

#include <cstddef>
#include <memory>
#include <type_traits>
#include <utility>

namespace tolva {

// While one lives on a thread (the conversion of one node tree), the elements
// made through makeElement are placed one after the other in blocks of 64 KiB
// instead of each in a heap allocation of its own: a tree of many small
// records is tens of thousands of elements, made, walked a few times while
// the file is written, and freed together. A block goes back to the heap when
// the arena has moved on and the last element in it is gone, on whatever
// thread that happens. Outside an arena, elements are heap allocations.
class MATElementArena {
 public:
  MATElementArena();
  ~MATElementArena();
  MATElementArena(MATElementArena const&) = delete;
  MATElementArena& operator=(MATElementArena const&) = delete;

  // Room for `bytes` (aligned as any scalar) in the arena serving this
  // thread, or on the heap.
  static void* allocate(std::size_t bytes);
  // Gives back what allocate gave, from any thread.
  static void deallocate(void* memory) noexcept;

 private:
  struct Block;
  static void release(Block* block) noexcept;

  Block* block_ = nullptr;
  std::size_t used_ = 0;
  MATElementArena* outer_;
};

template <class T>
struct MATElementAllocator {
  using value_type = T;

  MATElementAllocator() = default;
  template <class U>
  MATElementAllocator(MATElementAllocator<U> const&) noexcept {}

  T* allocate(std::size_t n) {
    static_assert(alignof(T) <= alignof(std::max_align_t), "MAT elements are placed at the alignment of any scalar");
    return static_cast<T*>(MATElementArena::allocate(n * sizeof(T)));
  }
  void deallocate(T* memory, std::size_t) noexcept { MATElementArena::deallocate(memory); }

  template <class U>
  bool operator==(MATElementAllocator<U> const&) const noexcept {
    return true;
  }
};

// make_shared for MAT elements and what they share: from the arena serving
// this thread, if any.
template <class T, class... Args>
std::shared_ptr<T> makeElement(Args&&... args) {
  return std::allocate_shared<T>(MATElementAllocator<std::remove_const_t<T>>(), std::forward<Args>(args)...);
}

}  // namespace tolva

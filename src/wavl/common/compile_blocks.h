#pragma once

#include <cstddef>

namespace tolva::detail {

// Memory for the many small objects a compilation makes and drops together
// (syntax tree nodes, placeholder nodes): each thread fills blocks of 256 kB
// of its own, one after the other, so that objects made one after the other
// lie side by side and a walk over a large tree reads few pages. Every piece
// starts with the address of its block; a block goes back to the heap once it
// is full (or its thread has ended) and the last piece in it is released, on
// any thread. A piece is never handed out twice; under the address sanitizer
// a released one is marked unusable, so that an object used after its release
// is reported as with memory of its own.
class CompileBlocks {
 public:
  static void* allocate(std::size_t bytes);
  static void deallocate(void* piece, std::size_t bytes) noexcept;
};

// An allocator over CompileBlocks, for std::allocate_shared and the control
// blocks of shared pointers.
template <class T>
struct CompileBlockAllocator {
  using value_type = T;
  CompileBlockAllocator() = default;
  template <class U>
  CompileBlockAllocator(CompileBlockAllocator<U> const&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(CompileBlocks::allocate(n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { CompileBlocks::deallocate(p, n * sizeof(T)); }
  template <class U>
  bool operator==(CompileBlockAllocator<U> const&) const noexcept {
    return true;
  }
};

}  // namespace tolva::detail

#pragma once

#include <cstddef>

namespace tolva::detail {

// Memory for the many small objects a compilation makes and drops together
// (syntax tree nodes, scopes, placeholder nodes): each thread fills blocks of
// 256 kB of its own, one after the other, so that objects made one after the
// other lie side by side and a walk over a large tree reads few pages. Every piece
// starts with the address of its block; a block goes back to the heap once it
// is full (or its thread has ended) and the last piece in it is released, on
// any thread. A piece is never handed out twice; under the address sanitizer
// a released one is marked unusable, so that an object used after its release
// is reported as with memory of its own.
//
// Each kind of object has blocks of its own, so that a walk over objects of
// one kind does not read those of the others made at the same time.
class CompileBlocks {
 public:
  enum Kind : unsigned { placeholderNodes, syntaxTree, scopes, kinds };

  static void* allocate(Kind kind, std::size_t bytes);
  static void deallocate(void* piece, std::size_t bytes) noexcept;
};

// An allocator over the CompileBlocks of one kind, for std::allocate_shared
// and the counts of shared pointers.
template <class T, CompileBlocks::Kind kind>
struct CompileBlockAllocator {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = CompileBlockAllocator<U, kind>;
  };
  CompileBlockAllocator() = default;
  template <class U>
  CompileBlockAllocator(CompileBlockAllocator<U, kind> const&) noexcept {}
  T* allocate(std::size_t n) { return static_cast<T*>(CompileBlocks::allocate(kind, n * sizeof(T))); }
  void deallocate(T* p, std::size_t n) noexcept { CompileBlocks::deallocate(p, n * sizeof(T)); }
  template <class U>
  bool operator==(CompileBlockAllocator<U, kind> const&) const noexcept {
    return true;
  }
};

}  // namespace tolva::detail

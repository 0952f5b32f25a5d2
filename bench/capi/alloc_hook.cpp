/*
 * Replaces the global allocation operators and aligned_alloc with versions that count a request
 * and then pass it to the C library. Each request adds to a process-wide atomic, and also to a
 * thread-local total if its thread has switched counting on. The totals only grow, so a caller
 * reads one before and after the measured work and takes the difference.
 */
#include "alloc_hook.h"

#include <dlfcn.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Relaxed order is enough: the number is only a tally, and no other data is published through it.
std::atomic<std::uint64_t> processAllocations{0};
thread_local bool counting = false;
thread_local std::uint64_t threadAllocations = 0;

// Runs inside operator new, so it must not allocate itself, or it would call itself without end.
void count() noexcept {
  processAllocations.fetch_add(1, std::memory_order_relaxed);
  if (counting) ++threadAllocations;
}

// The C library's aligned_alloc (or a sanitizer's), behind the one below.
void* nextAlignedAlloc(std::size_t alignment, std::size_t size) noexcept {
  using Function = void* (*)(std::size_t, std::size_t);
  // RTLD_NEXT finds the definition after this program's own. Calling aligned_alloc by name would
  // come straight back to the replacement below.
  static Function const next = reinterpret_cast<Function>(dlsym(RTLD_NEXT, "aligned_alloc"));
  return next(alignment, size);
}

void* allocate(std::size_t size, std::size_t alignment) {
  count();
  // operator new must return a non-null pointer even for zero bytes, while malloc(0) may return
  // null, which allocateOrThrow would take for exhaustion.
  if (size == 0) size = 1;
  // Larger alignments round the size up to a multiple, as aligned_alloc traditionally requires:
  // 100 bytes at 64 become 128. Going to the next definition directly keeps the request from being
  // counted twice.
  void* p = alignment <= alignof(std::max_align_t)
                ? std::malloc(size)
                : nextAlignedAlloc(alignment, (size + alignment - 1) / alignment * alignment);
  return p;
}

void* allocateOrThrow(std::size_t size, std::size_t alignment) {
  void* p = allocate(size, alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

namespace tolva::bench {

std::uint64_t allocationsInProcess() noexcept { return processAllocations.load(std::memory_order_relaxed); }
std::uint64_t allocationsOnThisThread() noexcept { return threadAllocations; }
// Switching does not reset the thread's total.
void countThisThread(bool on) noexcept { counting = on; }

}  // namespace tolva::bench

// The I/O library takes the memory of its handlers from here, not from
// operator new.
extern "C" void* aligned_alloc(std::size_t alignment, std::size_t size) noexcept {
  count();
  return nextAlignedAlloc(alignment, size);
}

constexpr std::size_t plain = alignof(std::max_align_t);

void* operator new(std::size_t size) { return allocateOrThrow(size, plain); }
void* operator new[](std::size_t size) { return allocateOrThrow(size, plain); }
// The nothrow forms hand a null result to the caller instead of raising bad_alloc.
void* operator new(std::size_t size, std::nothrow_t const&) noexcept { return allocate(size, plain); }
void* operator new[](std::size_t size, std::nothrow_t const&) noexcept { return allocate(size, plain); }
void* operator new(std::size_t size, std::align_val_t a) { return allocateOrThrow(size, static_cast<std::size_t>(a)); }
void* operator new[](std::size_t size, std::align_val_t a) {
  return allocateOrThrow(size, static_cast<std::size_t>(a));
}
void* operator new(std::size_t size, std::align_val_t a, std::nothrow_t const&) noexcept {
  return allocate(size, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t size, std::align_val_t a, std::nothrow_t const&) noexcept {
  return allocate(size, static_cast<std::size_t>(a));
}

// All forms of delete can end in free, because both malloc and aligned_alloc return memory that
// free accepts. Releases are not counted.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::nothrow_t const&) noexcept { std::free(p); }
void operator delete[](void* p, std::nothrow_t const&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, std::nothrow_t const&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, std::nothrow_t const&) noexcept { std::free(p); }

#include "connection/heap_count.h"

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

namespace {

// Every block carries a header with its size and whether it is counted, so
// that a block counted here is uncounted wherever it is freed.
struct alignas(16) Header {
  std::size_t size;
  bool counted;
};
static_assert(sizeof(Header) == 16);

std::atomic<std::int64_t> live{0};
thread_local bool counting = false;

// What the allocator takes for a block: a header word, rounded up to 16 bytes.
std::int64_t allocatorBytes(std::size_t size) {
  std::size_t const bytes = (size + 8 + 15) / 16 * 16;
  return static_cast<std::int64_t>(bytes < 32 ? 32 : bytes);
}

void* allocate(std::size_t size) noexcept {
  auto* header = static_cast<Header*>(std::malloc(size + sizeof(Header)));
  if (header == nullptr) return nullptr;
  header->size = size;
  header->counted = counting;
  if (header->counted) live.fetch_add(allocatorBytes(size), std::memory_order_relaxed);
  return header + 1;
}

void deallocate(void* memory) noexcept {
  if (memory == nullptr) return;
  auto* header = static_cast<Header*>(memory) - 1;
  if (header->counted) live.fetch_sub(allocatorBytes(header->size), std::memory_order_relaxed);
  std::free(header);
}

void* allocateOrThrow(std::size_t size) {
  if (void* memory = allocate(size)) return memory;
  throw std::bad_alloc();
}

}  // namespace

// Replaced for the whole test program; only what a HeapCount sees is counted.
void* operator new(std::size_t size) { return allocateOrThrow(size); }
void* operator new[](std::size_t size) { return allocateOrThrow(size); }
void* operator new(std::size_t size, std::nothrow_t const&) noexcept { return allocate(size); }
void* operator new[](std::size_t size, std::nothrow_t const&) noexcept { return allocate(size); }
void operator delete(void* memory) noexcept { deallocate(memory); }
void operator delete[](void* memory) noexcept { deallocate(memory); }
void operator delete(void* memory, std::size_t) noexcept { deallocate(memory); }
void operator delete[](void* memory, std::size_t) noexcept { deallocate(memory); }
void operator delete(void* memory, std::nothrow_t const&) noexcept { deallocate(memory); }
void operator delete[](void* memory, std::nothrow_t const&) noexcept { deallocate(memory); }

namespace tolva::testing {

HeapCount::HeapCount() {
  live.store(0, std::memory_order_relaxed);
  counting = true;
}

HeapCount::~HeapCount() { counting = false; }

std::int64_t HeapCount::liveBytes() const noexcept { return live.load(std::memory_order_relaxed); }

}  // namespace tolva::testing

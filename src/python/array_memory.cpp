#include "python/array_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "nodes/detail/block_sizes.h"
#include "base/utils/huge_pages.h"

namespace tolva::pydetail {

namespace {

constexpr std::size_t kBlockGranule = std::size_t{2} << 20;
// Arrays below kMappedArrayBytes take blocks of the heap, in sizes of whole
// pages.
constexpr std::size_t kMappedArrayBytes = std::size_t{1} << 20;
constexpr std::size_t kSmallGranule = 4096;
// A kept block serves an array of at least half its size, not a smaller one.
constexpr std::size_t kLargestWaste = 2;
// The handler came with this feature version of numpy's C interface.
constexpr unsigned kHandlerFeatureVersion = 0xf;
// Polls whose totals decide what is kept.
constexpr std::size_t kRememberedScopes = 4;

thread_local ArrayMemoryScope* currentScope = nullptr;

std::size_t roundUp(std::size_t bytes, std::size_t granule) { return (bytes + granule - 1) / granule * granule; }

bool isSmall(std::size_t capacity) { return capacity < kMappedArrayBytes; }

// A block of `bytes` (a multiple of the granule) aligned to the granule, so
// that huge pages can back all of it; nullptr when the kernel has none.
void* mapBlock(std::size_t bytes) {
  std::size_t const mapped = bytes + kBlockGranule;
  void* const region = mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) return nullptr;
  auto const start = reinterpret_cast<std::uintptr_t>(region);
  auto const aligned = (start + kBlockGranule - 1) / kBlockGranule * kBlockGranule;
  if (aligned > start) munmap(region, aligned - start);
  std::size_t const tail = start + mapped - (aligned + bytes);
  if (tail > 0) munmap(reinterpret_cast<void*>(aligned + bytes), tail);
  auto* const block = reinterpret_cast<void*>(aligned);
  detail::adviseHugePages(block, bytes);
  return block;
}

class Pool {
 public:
  // A block for `bytes`, and whether it is fresh (zeroed by the kernel).
  //
  // An idle block of about the size serves as it is. Otherwise a new range
  // takes over the pages of idle blocks, largest first: they move without a
  // copy or a fault (mremap), so a poll larger than the last still runs on
  // the memory the last one left, and only what idle blocks cannot cover is
  // new. Blocks and their pieces are whole granules, so huge pages move whole.
  std::pair<void*, bool> take(std::size_t bytes) {
    // give() tells heap blocks by their size: one rounded up to a whole
    // kMappedArrayBytes would pass for a mapped one.
    if (isSmall(bytes)) {
      return takeSmall(std::min(roundUp(detail::blockSizeClass(bytes), kSmallGranule), kMappedArrayBytes - 1));
    }
    std::size_t const capacity = roundUp(bytes, kBlockGranule);
    if (capacity < bytes) return {nullptr, false};
    std::lock_guard lock(mutex_);
    if (void* const kept = takeIdle(idle_, capacity)) return {kept, false};
    void* const block = mapBlock(capacity);
    if (block == nullptr) return {nullptr, false};
    std::size_t filled = 0;
    while (filled < capacity && !idle_.empty()) {
      auto const largest = std::prev(idle_.end());
      auto const [size, piece] = *largest;
      std::size_t const moved = std::min(size, capacity - filled);
      if (mremap(piece, moved, moved, MREMAP_MAYMOVE | MREMAP_FIXED, static_cast<char*>(block) + filled) ==
          MAP_FAILED) {
        break;
      }
      idle_.erase(largest);
      idleBytes_ -= moved;
      if (moved < size) idle_.emplace(size - moved, static_cast<char*>(piece) + moved);
      filled += moved;
    }
    return {hold(block, capacity), filled == 0};
  }

  // The capacity of a held block, 0 when `block` is not one.
  std::size_t capacityOf(void* block) {
    std::lock_guard lock(mutex_);
    auto found = held_.find(block);
    return found == held_.end() ? 0 : found->second;
  }

  // Gives a block back; false when `block` is not one of the held blocks.
  bool give(void* block) {
    std::vector<std::pair<void*, std::size_t>> released;
    {
      std::lock_guard lock(mutex_);
      auto found = held_.find(block);
      if (found == held_.end()) return false;
      if (isSmall(found->second)) {
        smallIdle_.emplace(found->second, block);
      } else {
        idle_.emplace(found->second, block);
      }
      idleBytes_ += found->second;
      held_.erase(found);
      trim(released);
    }
    unmap(released);
    return true;
  }

  void endScope(std::size_t bytes) {
    std::vector<std::pair<void*, std::size_t>> released;
    {
      std::lock_guard lock(mutex_);
      recent_[next_++ % recent_.size()] = bytes;
      trim(released);
    }
    unmap(released);
  }

  ArrayMemoryState state() {
    std::lock_guard lock(mutex_);
    return {held_.size(), idle_.size() + smallIdle_.size(), idleBytes_, limit()};
  }

 private:
  // A heap block of `capacity` bytes or a little more: an idle one of about
  // the size (at most twice), else a granule of an idle mapped block, else a
  // new one.
  std::pair<void*, bool> takeSmall(std::size_t capacity) {
    {
      std::lock_guard lock(mutex_);
      if (void* const kept = takeIdle(smallIdle_, capacity)) return {kept, false};
      // Else, for a block of a quarter granule or more, one granule of an
      // idle mapped block: its pages are there already, where a new heap
      // block would be written page fault by page fault (each of them far
      // dearer than a huge page's), and it wastes at most three quarters.
      if (capacity >= kBlockGranule / 4 && !idle_.empty()) {
        auto const smallest = idle_.begin();
        auto const [size, block] = *smallest;
        idle_.erase(smallest);
        idleBytes_ -= kBlockGranule;
        if (size > kBlockGranule) idle_.emplace(size - kBlockGranule, static_cast<char*>(block) + kBlockGranule);
        return {hold(block, kBlockGranule), false};
      }
    }
    void* const block = std::malloc(capacity);
    if (block == nullptr) return {nullptr, false};
    std::lock_guard lock(mutex_);
    return {hold(block, capacity), false};
  }

  // Holds and returns the smallest block of `idle` that takes `capacity`
  // without being over twice as large; nullptr when there is none. The lock
  // is held.
  void* takeIdle(std::multimap<std::size_t, void*>& idle, std::size_t capacity) {
    auto const found = idle.lower_bound(capacity);
    if (found == idle.end() || found->first / kLargestWaste > capacity) return nullptr;
    auto const [size, block] = *found;
    idle.erase(found);
    idleBytes_ -= size;
    return hold(block, size);
  }

  std::size_t limit() const { return *std::max_element(recent_.begin(), recent_.end()); }

  void* hold(void* block, std::size_t size) {
    held_.emplace(block, size);
    if (currentScope != nullptr) currentScope->count(size);
    return block;
  }

  // The largest idle blocks go first until what is idle fits the limit.
  void trim(std::vector<std::pair<void*, std::size_t>>& released) {
    std::size_t const keep = limit();
    while (idleBytes_ > keep && !idle_.empty()) {
      auto const last = std::prev(idle_.end());
      released.emplace_back(last->second, last->first);
      idleBytes_ -= last->first;
      idle_.erase(last);
    }
    while (idleBytes_ > keep && !smallIdle_.empty()) {
      auto const last = std::prev(smallIdle_.end());
      released.emplace_back(last->second, last->first);
      idleBytes_ -= last->first;
      smallIdle_.erase(last);
    }
  }

  static void unmap(std::vector<std::pair<void*, std::size_t>> const& blocks) {
    for (auto const& [block, bytes] : blocks) {
      if (isSmall(bytes)) {
        std::free(block);
      } else {
        munmap(block, bytes);
      }
    }
  }

  std::mutex mutex_;
  std::unordered_map<void*, std::size_t> held_;
  std::multimap<std::size_t, void*> idle_;
  // Idle heap blocks by their size.
  std::multimap<std::size_t, void*> smallIdle_;
  std::size_t idleBytes_ = 0;
  std::array<std::size_t, kRememberedScopes> recent_{};
  std::size_t next_ = 0;
};

// Never destroyed: arrays made with it may outlive every other object here.
Pool& pool() {
  static auto* const instance = new Pool;
  return *instance;
}

void* allocate(void*, std::size_t bytes) {
  if (bytes < kKeptArrayBytes) return std::malloc(bytes);
  return pool().take(bytes).first;
}

void* allocateZeroed(void*, std::size_t count, std::size_t size) {
  std::size_t bytes = 0;
  if (__builtin_mul_overflow(count, size, &bytes)) return nullptr;
  if (bytes < kKeptArrayBytes) return std::calloc(count, size);
  auto const [block, fresh] = pool().take(bytes);
  if (block != nullptr && !fresh) std::memset(block, 0, bytes);
  return block;
}

void release(void*, void* data, std::size_t) {
  if (data == nullptr) return;
  if (!pool().give(data)) std::free(data);
}

void* reallocate(void* context, void* data, std::size_t bytes) {
  if (data == nullptr) return allocate(context, bytes);
  std::size_t const capacity = pool().capacityOf(data);
  if (capacity == 0) return std::realloc(data, bytes);
  if (bytes <= capacity) return data;
  void* const moved = allocate(context, bytes);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, data, capacity);
  release(context, data, capacity);
  return moved;
}

PyDataMem_Handler handler = {"tolva_recycled", 1, {nullptr, allocate, allocateZeroed, reallocate, release}};

// The handler as numpy takes it, or nullptr where numpy has no handlers.
PyObject* handlerCapsule() {
  static PyObject* const capsule = []() -> PyObject* {
    if (PyArray_GetNDArrayCFeatureVersion() < kHandlerFeatureVersion) return nullptr;
    PyObject* made = PyCapsule_New(&handler, "mem_handler", nullptr);
    if (made == nullptr) PyErr_Clear();
    return made;
  }();
  return capsule;
}

}  // namespace

PyObject* newRecycledArray(int rank, npy_intp const* dims, int typenum) {
  PyObject* const capsule = handlerCapsule();
  std::size_t bytes = 0;
  bool large = false;
  if (capsule != nullptr) {
    PyArray_Descr* const descr = PyArray_DescrFromType(typenum);
    if (descr == nullptr) return nullptr;
    bytes = static_cast<std::size_t>(descr->elsize);
    Py_DECREF(descr);
    large = true;
    for (int i = 0; i < rank && large; ++i) {
      large = dims[i] >= 0 && !__builtin_mul_overflow(bytes, static_cast<std::size_t>(dims[i]), &bytes);
    }
    large = large && bytes >= kKeptArrayBytes;
  }
  if (!large) {
    PyObject* const plain =
        PyArray_New(&PyArray_Type, rank, const_cast<npy_intp*>(dims), typenum, nullptr, nullptr, 0, 0, nullptr);
    if (plain != nullptr) {
      auto* const typed = reinterpret_cast<PyArrayObject*>(plain);
      detail::adviseHugePages(PyArray_DATA(typed), static_cast<std::size_t>(PyArray_NBYTES(typed)));
    }
    return plain;
  }
  PyObject* const previous = PyDataMem_SetHandler(capsule);
  if (previous == nullptr) return nullptr;
  PyObject* const array =
      PyArray_New(&PyArray_Type, rank, const_cast<npy_intp*>(dims), typenum, nullptr, nullptr, 0, 0, nullptr);
  // The handler goes back whatever the outcome, with the array's error kept.
  PyObject *type = nullptr, *value = nullptr, *trace = nullptr;
  PyErr_Fetch(&type, &value, &trace);
  PyObject* const ours = PyDataMem_SetHandler(previous);
  Py_DECREF(previous);
  Py_XDECREF(ours);
  if (ours == nullptr) {
    // Nothing else to do: the context keeps our handler, which serves any array.
    PyErr_Clear();
  }
  PyErr_Restore(type, value, trace);
  return array;
}

ArrayMemoryScope::ArrayMemoryScope() noexcept : outer_(currentScope) { currentScope = this; }

ArrayMemoryScope::~ArrayMemoryScope() {
  currentScope = outer_;
  pool().endScope(bytes_);
}

ArrayMemoryState arrayMemoryState() { return pool().state(); }

}  // namespace tolva::pydetail

#include "python/array_memory.h"

#include <sys/mman.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <vector>

#include "python/numpy_api.h"

namespace tolva::pydetail {

namespace {

// numpy 1.22 brought memory handlers (its feature version 0xf).
constexpr unsigned kHandlerFeatureVersion = 0xf;
// Each block starts with its header; the data after it keeps malloc's alignment.
constexpr std::size_t kHeaderBytes = 64;
constexpr std::size_t kGranule = std::size_t{1} << 20;

struct BlockHeader {
  std::size_t capacity;  // data bytes after the header
  bool mapped;           // mapped on its own (else from malloc)
};
static_assert(sizeof(BlockHeader) <= kHeaderBytes);

using Clock = std::chrono::steady_clock;

struct KeptBlock {
  BlockHeader* block;
  Clock::time_point since;
};

class BlockCache {
 public:
  void* allocate(std::size_t size) {
    if (size < kMinKeptBlock) {
      return fromMalloc(size);
    }
    {
      std::lock_guard lock(mutex_);
      dropStale(Clock::now());
      // The smallest kept block that fits without wasting more than half.
      std::size_t best = kept_.size();
      for (std::size_t i = 0; i < kept_.size(); ++i) {
        std::size_t const capacity = kept_[i].block->capacity;
        if (capacity >= size && capacity / 2 <= size &&
            (best == kept_.size() || capacity < kept_[best].block->capacity)) {
          best = i;
        }
      }
      if (best != kept_.size()) {
        BlockHeader* block = kept_[best].block;
        keptBytes_ -= block->capacity;
        kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(best));
        return dataOf(block);
      }
    }
    return mapped(size);
  }

  void release(void* data) {
    if (data == nullptr) return;
    BlockHeader* block = headerOf(data);
    if (!block->mapped) {
      std::free(block);
      return;
    }
    std::vector<BlockHeader*> gone;
    {
      std::lock_guard lock(mutex_);
      auto const now = Clock::now();
      kept_.push_back({block, now});
      keptBytes_ += block->capacity;
      // The oldest go first when the kept bytes are over the bound.
      while (keptBytes_ > kMaxKeptBytes && !kept_.empty()) {
        gone.push_back(kept_.front().block);
        keptBytes_ -= kept_.front().block->capacity;
        kept_.erase(kept_.begin());
      }
      dropStale(now, &gone);
    }
    for (BlockHeader* old : gone) unmap(old);
  }

  static BlockHeader* headerOf(void* data) {
    return reinterpret_cast<BlockHeader*>(static_cast<std::uint8_t*>(data) - kHeaderBytes);
  }

 private:
  static void* dataOf(BlockHeader* block) { return reinterpret_cast<std::uint8_t*>(block) + kHeaderBytes; }

  static void* fromMalloc(std::size_t size) {
    auto* block = static_cast<BlockHeader*>(std::malloc(kHeaderBytes + (size == 0 ? 1 : size)));
    if (block == nullptr) return nullptr;
    block->capacity = size;
    block->mapped = false;
    return dataOf(block);
  }

  // A block of its own, rounded up to whole granules so that a kept block
  // fits arrays of about the same size. (Huge pages are not asked for: on a
  // machine short of free memory, making one stalls the fault far longer.)
  static void* mapped(std::size_t size) {
    if (size > SIZE_MAX - kHeaderBytes - kGranule) return nullptr;
    std::size_t const bytes = (kHeaderBytes + size + kGranule - 1) / kGranule * kGranule;
    void* memory = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (memory == MAP_FAILED) return nullptr;
    auto* block = static_cast<BlockHeader*>(memory);
    block->capacity = bytes - kHeaderBytes;
    block->mapped = true;
    return dataOf(block);
  }

  static void unmap(BlockHeader* block) { ::munmap(block, kHeaderBytes + block->capacity); }

  // Blocks kept unused for too long; unmapped here unless `gone` collects them.
  void dropStale(Clock::time_point now, std::vector<BlockHeader*>* gone = nullptr) {
    auto const limit = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(kMaxKeptSeconds));
    while (!kept_.empty() && now - kept_.front().since > limit) {
      BlockHeader* block = kept_.front().block;
      keptBytes_ -= block->capacity;
      kept_.erase(kept_.begin());
      if (gone != nullptr) {
        gone->push_back(block);
      } else {
        unmap(block);
      }
    }
  }

  std::mutex mutex_;
  std::vector<KeptBlock> kept_;  // oldest first
  std::size_t keptBytes_ = 0;
};

BlockCache& cache() {
  // Never destroyed: arrays may be freed while the interpreter shuts down.
  static auto* instance = new BlockCache;
  return *instance;
}

void* handlerMalloc(void*, std::size_t size) { return cache().allocate(size); }

void* handlerCalloc(void*, std::size_t count, std::size_t size) {
  if (size != 0 && count > SIZE_MAX / size) return nullptr;
  void* data = cache().allocate(count * size);
  if (data != nullptr) std::memset(data, 0, count * size);
  return data;
}

void* handlerRealloc(void*, void* data, std::size_t size) {
  if (data == nullptr) return cache().allocate(size);
  std::size_t const old = BlockCache::headerOf(data)->capacity;
  if (size <= old && (old < kMinKeptBlock || old / 2 <= size)) return data;
  void* moved = cache().allocate(size);
  if (moved == nullptr) return nullptr;
  std::memcpy(moved, data, old < size ? old : size);
  cache().release(data);
  return moved;
}

void handlerFree(void*, void* data, std::size_t) { cache().release(data); }

PyDataMem_Handler pollHandler = {
    "tolva_poll_memory",
    1,
    {nullptr, handlerMalloc, handlerCalloc, handlerRealloc, handlerFree},
};

// The handler's capsule, made once and kept for the life of the process: every
// array made through it holds a reference.
PyObject* handlerCapsule() {
  static PyObject* capsule = PyCapsule_New(&pollHandler, "mem_handler", nullptr);
  return capsule;
}

}  // namespace

ScopedPollArrayMemory::ScopedPollArrayMemory() {
  importNumpyArray();
  if (PyArray_GetNDArrayCFeatureVersion() < kHandlerFeatureVersion) return;
  PyObject* capsule = handlerCapsule();
  if (capsule == nullptr) {
    PyErr_Clear();
    return;
  }
  previous_ = PyDataMem_SetHandler(capsule);
  if (previous_ == nullptr) PyErr_Clear();
}

ScopedPollArrayMemory::~ScopedPollArrayMemory() {
  if (previous_ == nullptr) return;
  // Keeps an exception that is on its way out.
  PyObject *type, *value, *traceback;
  PyErr_Fetch(&type, &value, &traceback);
  PyObject* ours = PyDataMem_SetHandler(previous_);
  if (ours == nullptr) {
    PyErr_Clear();
  } else {
    Py_DECREF(ours);
  }
  Py_DECREF(previous_);
  PyErr_Restore(type, value, traceback);
}

}  // namespace tolva::pydetail

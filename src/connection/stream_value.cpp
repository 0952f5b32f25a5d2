#include "connection/stream_value.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <boost/throw_exception.hpp>
#include <capnp/any.h>
#include <capnp/schema.h>

#include "base/errors/exception.h"

namespace tolva {

StreamValue::Size calculatePayloadSize(tolva_capnp::Value::Reader value) {
  using V = tolva_capnp::Value;
  switch (value.which()) {
    case V::INT64:
    case V::DOUBLE:
    case V::COMPLEX:
    case V::STRING:
    case V::CNT_SAMPLE:
    case V::TRIGGER_SAMPLE:
    case V::STREAMING_ERROR:
      return StreamValue::Size(1);
    case V::VECTOR_DATA:
      return StreamValue::Size(value.getVectorData().getData().size());
    case V::VECTOR_CNT_SAMPLES:
      return StreamValue::Size(value.getVectorCntSamples().size());
    case V::VECTOR_TRIGGER_SAMPLES:
      return StreamValue::Size(value.getVectorTriggerSamples().size());
    default:
      BOOST_THROW_EXCEPTION(Exception("Value::Reader contains an unknown union alternative"));
  }
}

StreamValue::Size StreamValue::payloadSize() const {
  if (!payloadSize_) {
    payloadSize_ = calculatePayloadSize(value().getValue());
  }
  return *payloadSize_;
}

bool StreamValue::consumed() const noexcept {
  auto const annotated = value();
  if (!annotated.hasValue()) {
    return true;
  }
  try {
    return offset_.get() >= payloadSize().get();
  } catch (...) {
    return true;
  }
}

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

// `bytes` (whole huge pages) aligned to a huge page and advised onto huge
// pages, or nullptr when the kernel gives no mapping.
void* mapHugePages(std::size_t bytes) noexcept {
  std::size_t const mapped = bytes + kHugePage;
  void* const region = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (region == MAP_FAILED) return nullptr;
  auto const start = reinterpret_cast<std::uintptr_t>(region);
  auto const aligned = (start + kHugePage - 1) / kHugePage * kHugePage;
  if (aligned > start) ::munmap(region, aligned - start);
  std::size_t const tail = start + mapped - (aligned + bytes);
  if (tail > 0) ::munmap(reinterpret_cast<void*>(aligned + bytes), tail);
#ifdef MADV_HUGEPAGE
  // Only a hint: where the kernel declines, the pages stay small.
  static_cast<void>(::madvise(reinterpret_cast<void*>(aligned), bytes, MADV_HUGEPAGE));
#endif
  return reinterpret_cast<void*>(aligned);
}

// The pointer slot of a struct's field.
template <class Struct>
unsigned pointerSlot(char const* field) {
  return capnp::Schema::from<Struct>().getFieldByName(field).getProto().getSlot().getOffset();
}

// Whether every pointer of `object` after `slot` is null.
bool nothingAfter(capnp::AnyStruct::Reader object, unsigned slot) {
  auto const pointers = object.getPointerSection();
  for (unsigned i = slot + 1; i < pointers.size(); ++i) {
    if (!pointers[i].isNull()) return false;
  }
  return true;
}

// Where a vector's data lies in the flat copy of its value, in words from
// the start, and how many whole words of it there are; none when the value
// holds no vector or where that is not known beforehand.
//
// The copy places what a pointer leads to after the object holding the
// pointer, depth first and in the order of the pointers, each object right
// after the one before; so data that no other pointer follows on its way
// from the root (none after it in the vector, the value or the annotated
// value) is the last thing placed and ends where the copy ends.
struct TrailingData {
  std::size_t start = 0;
  std::size_t words = 0;
};

TrailingData trailingData(tolva_capnp::AnnotatedValue::Reader value, std::size_t copyWords) {
  static unsigned const valueSlot = pointerSlot<tolva_capnp::AnnotatedValue>("value");
  static unsigned const vectorSlot = pointerSlot<tolva_capnp::Value>("vectorData");
  static unsigned const dataSlot = pointerSlot<tolva_capnp::VectorData>("data");
  if (!value.hasValue()) return {};
  auto const inner = value.getValue();
  if (!inner.hasVectorData()) return {};
  auto const vector = inner.getVectorData();
  if (!vector.hasData()) return {};
  std::size_t const bytes = vector.getData().size();
  std::size_t const listWords = (bytes + sizeof(capnp::word) - 1) / sizeof(capnp::word);
  if (listWords > copyWords || !nothingAfter(value, valueSlot) || !nothingAfter(inner, vectorSlot) ||
      !nothingAfter(vector, dataSlot)) {
    return {};
  }
  return {copyWords - listWords, bytes / sizeof(capnp::word)};
}

// Below this, clearing the whole copy costs less than finding the data.
constexpr std::size_t kUnclearedDataWords = 64;

}  // namespace

// The blocks kept for an arena's next pieces, the lazily freed ones among them
// counted apart, and the bytes of every block alive. Pieces may outlive their
// arena, and die on any thread: whatever goes last frees them.
struct StreamValueArena::Recycled {
  Recycled(std::size_t blockBytes, bool mapped, std::size_t kept, std::size_t lazy)
      : blockBytes(blockBytes),
        blockCost(mapped ? blockBytes : StreamValueStorage::heapBlockBytes(blockBytes)),
        mapped(mapped),
        maxKept(kept),
        maxLazy(lazy) {
    spare.reserve(kept + lazy);
  }
  Recycled(Recycled const&) = delete;
  Recycled& operator=(Recycled const&) = delete;
  ~Recycled() {
    for (auto const& kept : spare) free(kept.memory);
  }

  struct Kept {
    void* memory;
    bool lazy;
  };

  void* allocate() const noexcept {
    if (mapped) return mapHugePages(blockBytes);
    return ::operator new(blockBytes, std::nothrow);
  }

  void free(void* memory) const noexcept {
    if (mapped) {
      ::munmap(memory, blockBytes);
    } else {
      ::operator delete(memory);
    }
  }

  void* take() {
    std::lock_guard lock(mutex);
    if (spare.empty()) return nullptr;
    auto const kept = spare.back();
    spare.pop_back();
    if (kept.lazy) --lazy;
    keptBytes.store(spare.size() * blockCost, std::memory_order_relaxed);
    return kept.memory;
  }

  // A block whose pieces have all gone.
  void give(void* memory) noexcept {
    bool room = false;
    {
      std::lock_guard lock(mutex);
      if (spare.size() - lazy < maxKept) {
        spare.push_back({memory, false});
        keptBytes.store(spare.size() * blockCost, std::memory_order_relaxed);
        return;
      }
      room = lazy < maxLazy;
    }
    // Advised before anyone can take it: advised later, it could lose what a
    // new value wrote.
#ifdef MADV_FREE
    if (room && ::madvise(memory, blockBytes, MADV_FREE) == 0) {
      std::lock_guard lock(mutex);
      if (lazy < maxLazy) {
        spare.push_back({memory, true});
        ++lazy;
        keptBytes.store(spare.size() * blockCost, std::memory_order_relaxed);
        return;
      }
    }
#else
    static_cast<void>(room);
#endif
    free(memory);
  }

  std::uint64_t releaseKept() noexcept {
    std::vector<Kept> released;
    {
      std::lock_guard lock(mutex);
      released.swap(spare);
      spare.reserve(maxKept + maxLazy);
      lazy = 0;
      keptBytes.store(0, std::memory_order_relaxed);
    }
    for (auto const& kept : released) free(kept.memory);
    return released.size() * blockCost;
  }

  std::size_t const blockBytes;
  // What a block takes from the system.
  std::size_t const blockCost;
  bool const mapped;
  std::size_t const maxKept;
  std::size_t const maxLazy;
  std::mutex mutex;
  std::size_t lazy = 0;
  std::vector<Kept> spare;
  // Read without the lock by the arena's queue.
  std::atomic<std::uint64_t> keptBytes{0};
  std::atomic<std::uint64_t> aliveBytes{0};
};

struct StreamValueStorage::Pages {
  Pages(void* memory, std::shared_ptr<StreamValueArena::Recycled> recycled)
      : memory(memory), recycled(std::move(recycled)) {
    this->recycled->aliveBytes.fetch_add(this->recycled->blockCost + recordBytes(), std::memory_order_relaxed);
  }
  Pages(Pages const&) = delete;
  Pages& operator=(Pages const&) = delete;
  ~Pages() {
    recycled->aliveBytes.fetch_sub(recycled->blockCost + recordBytes(), std::memory_order_relaxed);
    recycled->give(memory);
  }

  // This record of a block, made with its counts (make_shared).
  static std::size_t recordBytes() noexcept { return heapBlockBytes(sizeof(Pages) + 2 * sizeof(void*)); }

  void* memory;
  std::shared_ptr<StreamValueArena::Recycled> recycled;
};

StreamValueArena::StreamValueArena()
    : StreamValueArena(kPagesBytes, kSmallestPieceBytes, kLargestPieceBytes, true) {}

StreamValueArena::StreamValueArena(std::size_t blockBytes, std::size_t smallest, std::size_t largest, bool mapped)
    : blockBytes_(blockBytes),
      smallestPieceBytes_(smallest),
      largestPieceBytes_(std::min(largest, blockBytes)),
      recycled_(std::make_shared<Recycled>(blockBytes, mapped, mapped ? kKeptPages : 1, mapped ? kLazyPages : 0)) {}

StreamValueArena StreamValueArena::slabs(std::size_t blockBytes, std::size_t largestPieceBytes) {
  return StreamValueArena(blockBytes, 0, largestPieceBytes, false);
}

StreamValueArena::~StreamValueArena() = default;

std::uint64_t StreamValueArena::heldBytes() const noexcept {
  if (!recycled_) return 0;
  // The arena's own records: the shared list of kept blocks and its room.
  std::uint64_t const records =
      StreamValueStorage::heapBlockBytes(sizeof(Recycled) + 2 * sizeof(void*)) +
      StreamValueStorage::heapBlockBytes((recycled_->maxKept + recycled_->maxLazy) * sizeof(Recycled::Kept));
  return records + recycled_->aliveBytes.load(std::memory_order_relaxed) +
         recycled_->keptBytes.load(std::memory_order_relaxed);
}

std::uint64_t StreamValueArena::releaseKept() noexcept { return recycled_ ? recycled_->releaseKept() : 0; }

StreamValueStorage StreamValueArena::take(std::size_t words) {
  std::size_t const bytes = words * sizeof(capnp::word);
  if (!takes(words)) {
    return StreamValueStorage(words);
  }
  if (!current_ || used_ + bytes > blockBytes_) {
    // The block being cut goes once its pieces have gone.
    current_.reset();
    void* memory = recycled_->take();
    if (memory == nullptr) {
      memory = recycled_->allocate();
      if (memory == nullptr) return StreamValueStorage(words);
      ++mappingsMade_;
    }
    current_ = std::make_shared<StreamValueStorage::Pages>(memory, recycled_);
    used_ = 0;
  }
  StreamValueStorage piece;
  piece.words_ = reinterpret_cast<capnp::word*>(static_cast<char*>(current_->memory) + used_);
  piece.size_ = words;
  piece.pages_ = current_;
  used_ += bytes;
  return piece;
}

StreamValueStorage::StreamValueStorage(std::size_t words) {
  if (words >= kMappedStorageBytes / sizeof(capnp::word) && words <= SIZE_MAX / sizeof(capnp::word) - kHugePage) {
    std::size_t const bytes = (words * sizeof(capnp::word) + kHugePage - 1) / kHugePage * kHugePage;
    if (void* const block = mapHugePages(bytes)) {
      words_ = static_cast<capnp::word*>(block);
      size_ = bytes / sizeof(capnp::word);
      mapped_ = true;
      return;
    }
  }
  words_ = new capnp::word[words];
  size_ = words;
}

StreamValueStorage::StreamValueStorage(StreamValueStorage&& other) noexcept
    : words_(std::exchange(other.words_, nullptr)),
      size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, false)),
      pages_(std::move(other.pages_)) {}

StreamValueStorage& StreamValueStorage::operator=(StreamValueStorage&& other) noexcept {
  if (this != &other) {
    release();
    words_ = std::exchange(other.words_, nullptr);
    size_ = std::exchange(other.size_, 0);
    mapped_ = std::exchange(other.mapped_, false);
    pages_ = std::move(other.pages_);
  }
  return *this;
}

StreamValueStorage::~StreamValueStorage() { release(); }

std::size_t StreamValueStorage::heapBlockBytes(std::size_t bytes) noexcept {
  // The allocator's header word, rounded up to its 16-byte granule.
  return std::max<std::size_t>(32, (bytes + 8 + 15) / 16 * 16);
}

std::size_t StreamValueStorage::occupiedBytes() const noexcept {
  std::size_t const bytes = size_ * sizeof(capnp::word);
  if (pages_ || mapped_ || words_ == nullptr) return bytes;
  return heapBlockBytes(bytes);
}

void StreamValueStorage::release() noexcept {
  if (pages_) {
    pages_.reset();
  } else if (mapped_) {
    ::munmap(words_, size_ * sizeof(capnp::word));
  } else {
    delete[] words_;
  }
  words_ = nullptr;
  size_ = 0;
  mapped_ = false;
}

OwnedStreamValue::OwnedStreamValue(tolva_capnp::AnnotatedValue::Reader value)
    : OwnedStreamValue(value, StreamValueStorage()) {}

OwnedStreamValue::OwnedStreamValue(tolva_capnp::AnnotatedValue::Reader value, StreamValueStorage storage)
    : OwnedStreamValue(value, std::move(storage), copyWords(value)) {}

OwnedStreamValue::OwnedStreamValue(tolva_capnp::AnnotatedValue::Reader value, StreamValueStorage storage,
                                   std::size_t words)
    : storage_(std::move(storage)) {
  if (storage_.size() < words) {
    storage_ = StreamValueStorage(words);
  }
  // The copy writes only what the value holds, and takes a pointer it is
  // about to set for one to let go if it is not null: every word must be zero
  // already, whatever the memory held before, but for the whole words of
  // vector data, which the copy overwrites entirely.
  capnp::word* const copy = storage_.data();
  auto const data = trailingData(value, words);
  if (data.words >= kUnclearedDataWords) {
    std::memset(copy, 0, data.start * sizeof(capnp::word));
    std::memset(copy + data.start + data.words, 0, (words - data.start - data.words) * sizeof(capnp::word));
    capnp::copyToUnchecked(value, kj::arrayPtr(copy, words));
    value_ = capnp::readMessageUnchecked<tolva_capnp::AnnotatedValue>(copy);
    if (value_.getValue().getVectorData().getData().begin() == reinterpret_cast<kj::byte const*>(copy + data.start)) {
      return;
    }
  }
  std::memset(copy, 0, words * sizeof(capnp::word));
  capnp::copyToUnchecked(value, kj::arrayPtr(copy, words));
  value_ = capnp::readMessageUnchecked<tolva_capnp::AnnotatedValue>(copy);
}

std::size_t OwnedStreamValue::copyWords(tolva_capnp::AnnotatedValue::Reader value) {
  return value.totalSize().wordCount + 1;
}

StreamValueStorage OwnedStreamValue::releaseStorage() noexcept {
  value_ = {};
  return std::move(storage_);
}

}  // namespace tolva

#include "connection/stream_value.h"

#include <sys/mman.h>

#include <mutex>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include <boost/throw_exception.hpp>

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

}  // namespace

// The mappings kept for an arena's next pages, the lazily freed ones among
// them counted apart. Pieces may outlive their arena, and die on any thread:
// whatever goes last unmaps them.
struct StreamValueArena::Recycled {
  Recycled() = default;
  Recycled(Recycled const&) = delete;
  Recycled& operator=(Recycled const&) = delete;
  ~Recycled() {
    for (auto const& kept : spare) ::munmap(kept.memory, kPagesBytes);
  }

  struct Kept {
    void* memory;
    bool lazy;
  };

  void* take() {
    std::lock_guard lock(mutex);
    if (spare.empty()) return nullptr;
    auto const kept = spare.back();
    spare.pop_back();
    if (kept.lazy) --lazy;
    return kept.memory;
  }

  void give(void* memory) noexcept {
    bool room = false;
    {
      std::lock_guard lock(mutex);
      if (spare.size() - lazy < kKeptPages) {
        spare.push_back({memory, false});
        return;
      }
      room = lazy < kLazyPages;
    }
    // Advised before anyone can take it: advised later, it could lose what a
    // new value wrote.
#ifdef MADV_FREE
    if (room && ::madvise(memory, kPagesBytes, MADV_FREE) == 0) {
      std::lock_guard lock(mutex);
      if (lazy < kLazyPages) {
        spare.push_back({memory, true});
        ++lazy;
        return;
      }
    }
#else
    static_cast<void>(room);
#endif
    ::munmap(memory, kPagesBytes);
  }

  std::mutex mutex;
  std::size_t lazy = 0;
  std::vector<Kept> spare = [] {
    std::vector<Kept> reserved;
    reserved.reserve(kKeptPages + kLazyPages);
    return reserved;
  }();
};

struct StreamValueStorage::Pages {
  Pages(void* memory, std::shared_ptr<StreamValueArena::Recycled> recycled)
      : memory(memory), recycled(std::move(recycled)) {}
  Pages(Pages const&) = delete;
  Pages& operator=(Pages const&) = delete;
  ~Pages() { recycled->give(memory); }

  void* memory;
  std::shared_ptr<StreamValueArena::Recycled> recycled;
};

StreamValueArena::StreamValueArena() : recycled_(std::make_shared<Recycled>()) {}

StreamValueStorage StreamValueArena::take(std::size_t words) {
  std::size_t const bytes = words * sizeof(capnp::word);
  if (words > kLargestPieceBytes / sizeof(capnp::word) || bytes < kSmallestPieceBytes) {
    return StreamValueStorage(words);
  }
  if (!current_ || used_ + bytes > kPagesBytes) {
    void* memory = recycled_->take();
    if (memory == nullptr) {
      memory = mapHugePages(kPagesBytes);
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
    : storage_(std::move(storage)) {
  auto const words = copyWords(value);
  if (storage_.size() < words) {
    storage_ = StreamValueStorage(words);
  }
  // The copy writes only what the value holds: the padding of blobs and the
  // terminators of texts must be zero already, whatever the memory held before.
  std::memset(storage_.data(), 0, words * sizeof(capnp::word));
  capnp::copyToUnchecked(value, kj::arrayPtr(storage_.data(), words));
  value_ = capnp::readMessageUnchecked<tolva_capnp::AnnotatedValue>(storage_.data());
}

std::size_t OwnedStreamValue::copyWords(tolva_capnp::AnnotatedValue::Reader value) {
  return value.totalSize().wordCount + 1;
}

StreamValueStorage OwnedStreamValue::releaseStorage() noexcept {
  value_ = {};
  return std::move(storage_);
}

}  // namespace tolva

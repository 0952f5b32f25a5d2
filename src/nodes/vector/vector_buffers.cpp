#include "nodes/vector/vector_buffers.h"

#include <algorithm>
#include <array>
#include <map>
#include <mutex>
#include <utility>

#include "nodes/detail/block_sizes.h"

namespace tolva {

namespace {

using Buffer = std::vector<std::uint8_t>;

// Polls whose totals decide what is kept.
constexpr std::size_t kRememberedScopes = 4;

thread_local VectorBufferScope* currentScope = nullptr;

class BufferPool {
 public:
  Buffer take(std::size_t bytes) {
    Buffer buffer;
    if (bytes < kKeptVectorBufferBytes) {
      buffer.reserve(bytes);
      return buffer;
    }
    std::size_t const capacity = detail::blockSizeClass(bytes);
    if (currentScope != nullptr) currentScope->count(capacity);
    {
      std::lock_guard lock(mutex_);
      auto found = idle_.lower_bound(capacity);
      if (found != idle_.end() && found->first / 2 <= bytes) {
        buffer = std::move(found->second.buffer);
        idleBytes_ -= found->first;
        byAge_.erase(found->second.age);
        idle_.erase(found);
        return buffer;
      }
    }
    buffer.reserve(capacity);
    return buffer;
  }

  void give(Buffer buffer) {
    std::size_t const capacity = buffer.capacity();
    if (capacity < kKeptVectorBufferBytes) return;
    buffer.clear();
    std::vector<Buffer> released;
    std::lock_guard lock(mutex_);
    auto const kept = idle_.emplace(capacity, Idle{std::move(buffer), age_});
    byAge_.emplace(age_++, kept);
    idleBytes_ += capacity;
    trim(released);
    // The freed buffers go with `released`, after the lock.
  }

  void endScope(std::size_t bytes) {
    std::vector<Buffer> released;
    std::lock_guard lock(mutex_);
    recent_[next_++ % recent_.size()] = bytes;
    trim(released);
  }

  VectorBufferState state() {
    std::lock_guard lock(mutex_);
    return {idle_.size(), idleBytes_, limit()};
  }

 private:
  std::size_t limit() const { return *std::max_element(recent_.begin(), recent_.end()); }

  // The buffers kept longest go first until what is idle fits the limit: the
  // largest of the last polls, or what the poll under way has taken so far
  // when that is more (its records die before it ends, and a poll larger than
  // the last ones keeps what it took for the next). A buffer that a poll left
  // idle fits the sizes of its transfers less well than those its records
  // have just given back.
  void trim(std::vector<Buffer>& released) {
    std::size_t const keep = std::max(limit(), currentScope != nullptr ? currentScope->bytes() : 0);
    while (idleBytes_ > keep && !idle_.empty()) {
      auto const oldest = byAge_.begin()->second;
      idleBytes_ -= oldest->first;
      released.push_back(std::move(oldest->second.buffer));
      idle_.erase(oldest);
      byAge_.erase(byAge_.begin());
    }
  }

  struct Idle {
    Buffer buffer;
    std::uint64_t age;
  };
  using IdleBySize = std::multimap<std::size_t, Idle>;

  std::mutex mutex_;
  IdleBySize idle_;
  // The same buffers, in the order they were given back.
  std::map<std::uint64_t, IdleBySize::iterator> byAge_;
  std::uint64_t age_ = 0;
  std::size_t idleBytes_ = 0;
  std::array<std::size_t, kRememberedScopes> recent_{};
  std::size_t next_ = 0;
};

// Never destroyed: records may outlive every other object here.
BufferPool& pool() {
  static auto* const instance = new BufferPool;
  return *instance;
}

}  // namespace

Buffer takeVectorBuffer(std::size_t bytes) { return pool().take(bytes); }

std::shared_ptr<Buffer> shareVectorBuffer(Buffer buffer) {
  return std::shared_ptr<Buffer>(new Buffer(std::move(buffer)), [](Buffer* shared) noexcept {
    try {
      pool().give(std::move(*shared));
    } catch (...) {
      // Not kept, only freed.
    }
    delete shared;
  });
}

VectorBufferScope::VectorBufferScope() noexcept : outer_(currentScope) { currentScope = this; }

VectorBufferScope::~VectorBufferScope() {
  currentScope = outer_;
  pool().endScope(bytes_);
}

VectorBufferState vectorBufferState() { return pool().state(); }

}  // namespace tolva

#include "kernel/bounded_message_stream.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include <kj/debug.h>

#include "base/logging/log_record.h"
#include "nodes/detail/block_sizes.h"

namespace tolva {

// The blocks of messages whose readers have gone, for the segments of the
// next ones. Readers may go on any thread, and after the stream.
class BoundedMessageStream::SegmentMemory {
 public:
  struct FreeWords {
    void operator()(capnp::word* words) const noexcept { std::free(words); }
  };
  using Words = std::unique_ptr<capnp::word[], FreeWords>;
  // Memory of a segment: `capacity` words, of which a segment may use fewer.
  struct Block {
    Words words;
    std::uint64_t capacity = 0;
  };

  SegmentMemory() { idle_.reserve(maxKeptBlocks + 1); }

  // A kept block with room for `words` and at most twice that, or an empty
  // block.
  Block take(std::uint64_t words) {
    std::lock_guard lock(mutex_);
    auto best = idle_.end();
    for (auto it = idle_.begin(); it != idle_.end(); ++it) {
      if (it->capacity >= words && it->capacity / 2 <= words &&
          (best == idle_.end() || it->capacity < best->capacity)) {
        best = it;
      }
    }
    if (best == idle_.end()) return {};
    Block block = std::move(*best);
    idleWords_ -= block.capacity;
    idle_.erase(best);
    return block;
  }

  // A message's blocks, now held by its reader.
  void hold(std::vector<Block> const& blocks) noexcept {
    std::lock_guard lock(mutex_);
    for (auto const& block : blocks) heldWords_ += block.capacity;
    recent_[(next_ - 1) % recent_.size()] = std::max(recent_[(next_ - 1) % recent_.size()], heldWords_);
  }

  // The blocks of a reader that has gone.
  void give(std::vector<Block>& blocks) noexcept {
    std::lock_guard lock(mutex_);
    for (auto& block : blocks) {
      heldWords_ -= block.capacity;
      if (!block.words || block.capacity * sizeof(capnp::word) < smallestKeptBytes) continue;
      idleWords_ += block.capacity;
      idle_.push_back(std::move(block));
      trim();
    }
  }

  // A message of `words` words is on its way.
  void announce(std::uint64_t words) noexcept {
    std::lock_guard lock(mutex_);
    recent_[next_++ % recent_.size()] = heldWords_ + words;
    trim();
  }

  KeptMemory state() const {
    std::lock_guard lock(mutex_);
    return {idle_.size(), idleWords_ * sizeof(capnp::word), limitWords() * sizeof(capnp::word)};
  }

 private:
  // Twice the most that messages read and not yet let go held while the last
  // messages arrived.
  std::uint64_t limitWords() const noexcept { return 2 * *std::max_element(recent_.begin(), recent_.end()); }

  // The blocks let go longest ago go first, until what is kept is within the
  // bounds.
  void trim() noexcept {
    while (!idle_.empty() && (idleWords_ > limitWords() || idle_.size() > maxKeptBlocks)) {
      idleWords_ -= idle_.front().capacity;
      idle_.erase(idle_.begin());
    }
  }

  mutable std::mutex mutex_;
  // In the order they were let go.
  std::vector<Block> idle_;
  std::uint64_t idleWords_ = 0;
  std::uint64_t heldWords_ = 0;
  std::array<std::uint64_t, rememberedMessages> recent_{};
  std::size_t next_ = 0;
};

namespace {

using capnp::word;

constexpr std::uint64_t wordBytes = sizeof(word);
constexpr std::uint64_t eagerWords = BoundedMessageStream::eagerBytes / wordBytes;

using Words = BoundedMessageStream::SegmentMemory::Words;
using SegmentBlock = BoundedMessageStream::SegmentMemory::Block;

// Uninitialised: the stream's bytes fill it.
Words allocateWords(std::uint64_t count) {
  auto* memory = static_cast<word*>(std::malloc(count * wordBytes));
  if (memory == nullptr) throw std::bad_alloc();
  return Words(memory);
}

// Grows in place where the allocator can (a large block is remapped, not
// copied).
void growWords(Words& words, std::uint64_t count) {
  auto* grown = static_cast<word*>(std::realloc(words.get(), count * wordBytes));
  if (grown == nullptr) throw std::bad_alloc();
  static_cast<void>(words.release());
  words.reset(grown);
}

// The room a new block for a segment of `words` is made with: a little more
// than the segment needs, so that the block serves later segments of about
// its size, but never more than `most`.
std::uint64_t blockWords(std::uint64_t words, std::uint64_t most) {
  std::uint64_t const rounded = (detail::blockSizeClass(words * wordBytes) + wordBytes - 1) / wordBytes;
  return std::min(std::max(rounded, words), most);
}

std::uint32_t littleEndian32(kj::byte const* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

[[noreturn]] void refuse(std::string const& text) {
  TOLVA_LOG(error) << text;
  kj::throwFatalException(kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__, kj::heapString(text.c_str())));
}

// A message whose segments own their memory; it goes back to the stream's
// kept memory with the reader.
class OwnedSegmentsReader final : public capnp::MessageReader {
 public:
  OwnedSegmentsReader(capnp::ReaderOptions options, std::shared_ptr<BoundedMessageStream::SegmentMemory> memory,
                      std::vector<SegmentBlock> blocks, std::vector<kj::ArrayPtr<word const>> segments)
      : MessageReader(options),
        memory_(std::move(memory)),
        blocks_(std::move(blocks)),
        segments_(std::move(segments)) {
    memory_->hold(blocks_);
  }
  OwnedSegmentsReader(OwnedSegmentsReader const&) = delete;
  OwnedSegmentsReader& operator=(OwnedSegmentsReader const&) = delete;
  ~OwnedSegmentsReader() override { memory_->give(blocks_); }

  kj::ArrayPtr<word const> getSegment(unsigned id) override {
    return id < segments_.size() ? segments_[id] : nullptr;
  }

 private:
  std::shared_ptr<BoundedMessageStream::SegmentMemory> memory_;
  std::vector<SegmentBlock> blocks_;
  std::vector<kj::ArrayPtr<word const>> segments_;
};

// One message on its way in: the segment table, then each segment in turn.
class MessageRead {
 public:
  MessageRead(kj::AsyncInputStream& input, capnp::ReaderOptions options, std::uint64_t limitWords,
              std::string const& peer, std::shared_ptr<BoundedMessageStream::SegmentMemory> memory)
      : input_(input), options_(options), limitWords_(limitWords), peer_(peer), memory_(std::move(memory)) {}

  // Nothing at the end of the stream.
  static kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> run(kj::Own<MessageRead> read) {
    auto& self = *read;
    return self.input_.tryRead(self.firstWord_, sizeof self.firstWord_, sizeof self.firstWord_)
        .then([&self](std::size_t got) -> kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> {
          if (got == 0) return kj::Maybe<capnp::MessageReaderAndFds>(nullptr);
          if (got < sizeof self.firstWord_) {
            kj::throwFatalException(KJ_EXCEPTION(DISCONNECTED, "Premature EOF."));
          }
          return self.readTable().then([&self]() { return self.readSegments(); }).then([&self]() {
            return kj::Maybe<capnp::MessageReaderAndFds>(capnp::MessageReaderAndFds{
                kj::heap<OwnedSegmentsReader>(self.options_, std::move(self.memory_), std::move(self.blocks_),
                                              std::move(self.segments_)),
                nullptr});
          });
        })
        .attach(kj::mv(read));
  }

 private:
  kj::Promise<void> readTable() {
    std::uint64_t const count = std::uint64_t{littleEndian32(firstWord_)} + 1;
    if (count > BoundedMessageStream::maxSegments) {
      refuse("Refused a message of " + std::to_string(count) + " segments from " + peer_ +
             ": a message may have at most " + std::to_string(BoundedMessageStream::maxSegments) +
             " segments. The connection is closed.");
    }
    sizes_.push_back(littleEndian32(firstWord_ + 4));
    if (count == 1) {
      checkSize();
      return kj::READY_NOW;
    }
    // The other sizes, padded to a whole word.
    moreSizes_ = kj::heapArray<kj::byte>((count & ~std::uint64_t{1}) * 4);
    return input_.read(moreSizes_.begin(), moreSizes_.size()).then([this, count]() {
      for (std::uint64_t i = 1; i < count; ++i) sizes_.push_back(littleEndian32(moreSizes_.begin() + (i - 1) * 4));
      checkSize();
    });
  }

  void checkSize() const {
    std::uint64_t total = 0;
    for (auto const size : sizes_) total += size;
    if (total > limitWords_) {
      refuse("Refused a message of " + std::to_string(total * wordBytes) + " bytes from " + peer_ +
             ": a message may hold at most " + std::to_string(limitWords_ * wordBytes) +
             " bytes. The connection is closed.");
    }
    memory_->announce(total);
  }

  // The segment at `next_`, then the ones after it. A kept block that fits
  // takes the whole segment; new memory is taken for at most the eager share,
  // and doubles as it fills (up to a little more than the segment needs).
  kj::Promise<void> readSegments() {
    while (next_ < sizes_.size() && sizes_[next_] == 0) {
      segments_.emplace_back(nullptr);
      ++next_;
    }
    if (next_ == sizes_.size()) return kj::READY_NOW;
    auto const size = sizes_[next_];
    if (filled_ == 0) {
      blocks_.push_back(size * wordBytes < BoundedMessageStream::smallestKeptBytes ? SegmentBlock{} : memory_->take(size));
      if (!blocks_.back().words) {
        blocks_.back().capacity = blockWords(size, eagerWords);
        blocks_.back().words = allocateWords(blocks_.back().capacity);
      }
    } else {
      blocks_.back().capacity = blockWords(size, 2 * blocks_.back().capacity);
      growWords(blocks_.back().words, blocks_.back().capacity);
    }
    auto const until = std::min(size, blocks_.back().capacity);
    auto* start = blocks_.back().words.get() + filled_;
    return input_.read(start, (until - filled_) * wordBytes).then([this, size, until]() {
      filled_ = until;
      if (filled_ == size) {
        segments_.emplace_back(blocks_.back().words.get(), size);
        ++next_;
        filled_ = 0;
      }
      return readSegments();
    });
  }

  kj::AsyncInputStream& input_;
  capnp::ReaderOptions options_;
  std::uint64_t limitWords_;
  std::string const& peer_;
  kj::byte firstWord_[8] = {};
  kj::Array<kj::byte> moreSizes_;
  std::vector<std::uint64_t> sizes_;
  std::shared_ptr<BoundedMessageStream::SegmentMemory> memory_;
  std::vector<SegmentBlock> blocks_;
  std::vector<kj::ArrayPtr<word const>> segments_;
  std::size_t next_ = 0;
  std::uint64_t filled_ = 0;
};

}  // namespace

BoundedMessageStream::BoundedMessageStream(kj::AsyncIoStream& stream, std::uint64_t maxWords, std::string peer)
    : stream_(stream),
      writer_(stream),
      maxWords_(maxWords),
      peer_(std::move(peer)),
      memory_(std::make_shared<SegmentMemory>()) {}

kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> BoundedMessageStream::tryReadMessage(
    kj::ArrayPtr<kj::AutoCloseFd>, capnp::ReaderOptions options, kj::ArrayPtr<word>) {
  auto const limit = std::min(maxWords_, options.traversalLimitInWords);
  return MessageRead::run(kj::heap<MessageRead>(stream_, options, limit, peer_, memory_));
}

kj::Promise<void> BoundedMessageStream::writeMessage(kj::ArrayPtr<int const> fds,
                                                     kj::ArrayPtr<kj::ArrayPtr<word const> const> segments) {
  return writer_.writeMessage(fds, segments);
}

kj::Promise<void> BoundedMessageStream::writeMessages(
    kj::ArrayPtr<kj::ArrayPtr<kj::ArrayPtr<word const> const>> messages) {
  return writer_.writeMessages(messages);
}

kj::Maybe<int> BoundedMessageStream::getSendBufferSize() { return writer_.getSendBufferSize(); }

kj::Promise<void> BoundedMessageStream::end() { return writer_.end(); }

BoundedMessageStream::KeptMemory BoundedMessageStream::keptMemory() const { return memory_->state(); }

}  // namespace tolva

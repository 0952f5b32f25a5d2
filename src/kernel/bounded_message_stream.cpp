#include "kernel/bounded_message_stream.h"

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include <kj/debug.h>

#include "base/logging/log_record.h"

namespace tolva {

namespace {

using capnp::word;

constexpr std::uint64_t wordBytes = sizeof(word);
constexpr std::uint64_t eagerWords = BoundedMessageStream::eagerBytes / wordBytes;

struct FreeWords {
  void operator()(word* words) const noexcept { std::free(words); }
};
using Words = std::unique_ptr<word[], FreeWords>;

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

std::uint32_t littleEndian32(kj::byte const* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

[[noreturn]] void refuse(std::string const& text) {
  TOLVA_LOG(error) << text;
  kj::throwFatalException(kj::Exception(kj::Exception::Type::FAILED, __FILE__, __LINE__, kj::heapString(text.c_str())));
}

// A message whose segments own their memory.
class OwnedSegmentsReader final : public capnp::MessageReader {
 public:
  OwnedSegmentsReader(capnp::ReaderOptions options, std::vector<Words> memory,
                      std::vector<kj::ArrayPtr<word const>> segments)
      : MessageReader(options), memory_(std::move(memory)), segments_(std::move(segments)) {}

  kj::ArrayPtr<word const> getSegment(unsigned id) override {
    return id < segments_.size() ? segments_[id] : nullptr;
  }

 private:
  std::vector<Words> memory_;
  std::vector<kj::ArrayPtr<word const>> segments_;
};

// One message on its way in: the segment table, then each segment in turn.
class MessageRead {
 public:
  MessageRead(kj::AsyncInputStream& input, capnp::ReaderOptions options, std::uint64_t limitWords,
              std::string const& peer)
      : input_(input), options_(options), limitWords_(limitWords), peer_(peer) {}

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
                kj::heap<OwnedSegmentsReader>(self.options_, std::move(self.memory_), std::move(self.segments_)),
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
  }

  // The segment at `next_`, then the ones after it. A segment larger than
  // the eager share is read into memory that doubles as it fills.
  kj::Promise<void> readSegments() {
    while (next_ < sizes_.size() && sizes_[next_] == 0) {
      segments_.emplace_back(nullptr);
      ++next_;
    }
    if (next_ == sizes_.size()) return kj::READY_NOW;
    auto const size = sizes_[next_];
    if (capacity_ == 0) {
      capacity_ = std::min(size, eagerWords);
      memory_.push_back(allocateWords(capacity_));
    } else {
      capacity_ = std::min(size, 2 * capacity_);
      growWords(memory_.back(), capacity_);
    }
    auto* start = memory_.back().get() + filled_;
    return input_.read(start, (capacity_ - filled_) * wordBytes).then([this, size]() {
      filled_ = capacity_;
      if (filled_ == size) {
        segments_.emplace_back(memory_.back().get(), size);
        ++next_;
        filled_ = 0;
        capacity_ = 0;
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
  std::vector<Words> memory_;
  std::vector<kj::ArrayPtr<word const>> segments_;
  std::size_t next_ = 0;
  std::uint64_t filled_ = 0;
  std::uint64_t capacity_ = 0;
};

}  // namespace

BoundedMessageStream::BoundedMessageStream(kj::AsyncIoStream& stream, std::uint64_t maxWords, std::string peer)
    : stream_(stream), writer_(stream), maxWords_(maxWords), peer_(std::move(peer)) {}

kj::Promise<kj::Maybe<capnp::MessageReaderAndFds>> BoundedMessageStream::tryReadMessage(
    kj::ArrayPtr<kj::AutoCloseFd>, capnp::ReaderOptions options, kj::ArrayPtr<word>) {
  auto const limit = std::min(maxWords_, options.traversalLimitInWords);
  return MessageRead::run(kj::heap<MessageRead>(stream_, options, limit, peer_));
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

}  // namespace tolva

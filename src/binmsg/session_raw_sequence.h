#pragma once

#include <cstdint>
#include <deque>
#include <iosfwd>
#include <string>

#include "binmsg/block_header.h"
#include "binmsg/recycling_allocator.h"

namespace tolva {

// One received block as queued for the connection. The data stays where it
// arrived (a receive buffer or a temporary buffer); the record only points at
// it, and the buffer is given back once every record in it is released.
class SessionRawSequence {
 public:
  SessionRawSequence(MessageType type, std::uint32_t length, std::uint16_t reference, std::uint8_t const* start,
                     std::string path, std::uint16_t bufferId, std::uint16_t flags, std::uint64_t serial)
      : type_(type),
        length_(length),
        reference_(reference),
        start_(start),
        path_(std::move(path)),
        serial_(serial),
        bufferId_(bufferId),
        flags_(flags) {}

  MessageType type() const noexcept { return type_; }
  // Data bytes, header and path part excluded.
  std::uint32_t length() const noexcept { return length_; }
  std::uint16_t reference() const noexcept { return reference_; }
  // Null when the block carried no data.
  std::uint8_t const* start() const noexcept { return start_; }
  std::uint8_t const* end() const noexcept { return start_ + length_; }
  std::string const& path() const noexcept { return path_; }
  std::uint16_t bufferId() const noexcept { return bufferId_; }
  std::uint64_t serial() const noexcept { return serial_; }

  void markReleased() noexcept { flags_ |= released; }
  bool isReleased() const noexcept { return (flags_ & released) != 0; }
  void markBufferReleased() noexcept { flags_ |= bufferReleased; }
  bool isBufferReleased() const noexcept { return (flags_ & bufferReleased) != 0; }
  void markScopeFrame() noexcept { flags_ |= scopeFrame; }
  bool isScopeFrame() const noexcept { return (flags_ & scopeFrame) != 0; }
  void markInUse() noexcept { flags_ |= inUse; }
  void markNotInUse() noexcept { flags_ &= static_cast<std::uint16_t>(~inUse); }
  bool isInUse() const noexcept { return (flags_ & inUse) != 0; }

 private:
  static constexpr std::uint16_t released = 1;
  static constexpr std::uint16_t bufferReleased = 2;
  static constexpr std::uint16_t scopeFrame = 4;
  static constexpr std::uint16_t inUse = 8;

  MessageType type_;
  std::uint32_t length_;
  std::uint16_t reference_;
  std::uint8_t const* start_;
  std::string path_;
  std::uint64_t serial_;
  std::uint16_t bufferId_;
  std::uint16_t flags_;
};

// The queue of received messages. Records are only appended at the back and
// dropped at the front, and their blocks are reused: a session that keeps up
// allocates nothing per message. References to records stay valid while
// others come and go, as owners hold them.
using SessionRawQueue = std::deque<SessionRawSequence, RecyclingAllocator<SessionRawSequence>>;

// Makes the blocks of `count` records once, and leaves the queue empty: its
// allocator keeps them (up to BlockCache::maxBlocks), so that a queue that
// holds no more records than that allocates nothing as they come and go.
void reserveRecords(SessionRawQueue& queue, std::size_t count);

// Neither released nor held by an owner: free for whoever scans the queue.
inline bool isReadyForUse(SessionRawSequence const& message) noexcept {
  return !message.isReleased() && !message.isInUse();
}

// A scan position in the message queue that survives records leaving the
// queue's front: adjust() re-bases it on the serial of the current front.
class SessionRawSequenceQueueIndex {
 public:
  void adjust(SessionRawQueue const& queue);

  std::size_t operator()() const noexcept { return index_; }
  bool operator<(std::size_t n) const noexcept { return index_ < n; }
  SessionRawSequenceQueueIndex& operator++() noexcept {
    ++index_;
    return *this;
  }
  SessionRawSequenceQueueIndex& operator--() noexcept {
    --index_;
    return *this;
  }
  void print(std::ostream& out) const;

 private:
  bool initialized_ = false;
  std::uint64_t lastKnownSerial_ = 0;
  std::uint64_t index_ = 0;
};

std::ostream& operator<<(std::ostream& out, SessionRawSequenceQueueIndex const& index);

// Logs and throws "Corrupted data detected ..." (Exception, general error):
// a received payload is shorter than what it announces.
[[noreturn]] void reportCorruptedData();

}  // namespace tolva

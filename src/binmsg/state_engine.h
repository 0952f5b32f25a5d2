#pragma once

#include <cstdint>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "binmsg/block_header.h"
#include "binmsg/session_raw_sequence.h"
#include "binmsg/temporary_buffers.h"

namespace tolva::session_protocol {

// Counters of the decoder, with the receive counts the pool hands over.
struct StateEngineStatistics {
  std::uint64_t blocks = 0;
  std::uint64_t bytes = 0;
  std::uint64_t joinedBlocks = 0;
  // Bytes of joined blocks copied from receive buffers, and received
  // straight into their block.
  std::uint64_t joinCopiedBytes = 0;
  std::uint64_t joinReceivedBytes = 0;
  std::uint64_t protocolErrors = 0;
  std::size_t pendingReceives = 0;
  std::size_t processingReceives = 0;
};

// Turns the received byte stream into message records. The state survives
// from one receive to the next, so a block may be split at any byte. Blocks
// that lie whole in one receive are handed out in place; the data of blocks
// that span receives is joined into a temporary buffer: what arrived with the
// header is copied there, and the receives after it can put the rest there
// themselves (receiveTarget), so that a large block is copied once.
class StateEngine {
 public:
  enum class MessageState : std::uint8_t {
    header = 0,
    partialHeader = 1,
    pathLength1 = 2,
    pathLength2 = 3,
    path = 4,
    data = 5,
  };

  // Blocks of up to `joinCapacity` bytes that span receives are joined in
  // storage made with the engine (the kept temporary slots and the one being
  // filled): joinCapacity * (TemporaryBuffers::keptSlots + 1) bytes.
  explicit StateEngine(std::uint16_t firstTemporaryId, std::uint32_t joinCapacity = 0);

  // Decodes the unread bytes of `buffer` (id `bufferId`) into `out`. On return
  // the buffer is emptied, or left as it is when records point into it.
  // A block without path part whose length is below its header throws
  // (corrupted data): the stream can no longer be followed.
  template <class Buffer>
  void process(Buffer& buffer, SessionRawQueue& out, std::uint16_t bufferId) {
    currentBufferId_ = bufferId;
    auto*& position = buffer.readPosition();
    processBytes(position, buffer.dataEnd(), out);
    if (bufferReferenced_) {
      bufferReferenced_ = false;
    } else {
      buffer.empty();
    }
  }

  // Where the next receive should put its bytes: straight into the block
  // being joined while at least directLeast bytes of it are still to come;
  // empty when the next receive goes to a receive buffer. The bytes stay
  // valid until acceptReceived.
  std::span<std::uint8_t> receiveTarget();
  // Takes the `n` bytes a receive put at the start of the last receiveTarget();
  // a block they complete goes to `out`.
  void acceptReceived(std::size_t n, SessionRawQueue& out);
  // Smaller rests are left to the receive buffers: their receive brings the
  // blocks after them along.
  static constexpr std::uint32_t directLeast = 64u << 10;

  void releaseTemporary(std::uint16_t id) { temporaries_.clear(id); }

  StateEngineStatistics getStatistics(int /*protocol*/) const { return statistics_; }
  void updatePending(std::size_t count) { statistics_.pendingReceives = count; }
  void updateProcessing(std::size_t count) { statistics_.processingReceives = count; }

  bool blockHasPath() const noexcept;
  void switchState(MessageState state) noexcept { state_ = state; }
  MessageState state() const noexcept { return state_; }
  TemporaryBuffers const& temporaries() const noexcept { return temporaries_; }

 private:
  using Position = std::uint8_t*;

  void processBytes(Position& position, std::uint8_t const* end, SessionRawQueue& out);
  void decodeBlockHeader(Position& position, std::uint8_t const* end, SessionRawQueue& out);
  void decodePartialBlockHeader(Position& position, std::uint8_t const* end, SessionRawQueue& out);
  void dispatchHeader(SessionRawQueue& out);
  void decodePathLength2(Position& position, SessionRawQueue& out);
  void decodePath(Position& position, SessionRawQueue& out);
  void decodeDataState(Position& position, std::uint8_t const* end, SessionRawQueue& out);
  std::uint32_t blockDataLength() const noexcept;
  void startJoin(std::uint32_t dataLength);
  void finishJoin(std::uint32_t dataLength, SessionRawQueue& out);
  void appendRecord(SessionRawQueue& out, std::uint32_t length, std::uint8_t const* start,
                    std::uint16_t bufferId);

  MessageState state_ = MessageState::header;
  std::uint32_t joinCapacity_;
  std::uint32_t collected_ = 0;
  JoinedBytes assembly_;
  std::vector<std::uint8_t> partialHeader_;
  std::string path_;
  std::uint16_t pathLength_ = 0;
  TemporaryBuffers temporaries_;
  std::uint16_t currentBufferId_ = 0;
  bool bufferReferenced_ = false;
  std::uint64_t nextSerial_ = 0;
  BlockHeader header_;
  StateEngineStatistics statistics_;
};

}  // namespace tolva::session_protocol

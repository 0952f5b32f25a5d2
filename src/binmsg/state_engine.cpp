/*
 * Decodes received bytes into message records with a state machine whose state outlives each call:
 * header, optional path, then data. processBytes picks the step for the current state and
 * appendRecord queues a finished block. Data that lies whole in the given bytes is recorded in
 * place. Otherwise assembly_ gathers it, fed by copies in decodeDataState or by receives into
 * receiveTarget that acceptReceived counts, and finishJoin hands it to a temporary slot. During a
 * join collected_ equals the size of assembly_.
 */
#include "binmsg/state_engine.h"

#include <algorithm>

#include "base/errors/assertion.h"
#include "base/errors/qx_io_exceptions.h"
#include "base/logging/log_record.h"

namespace tolva::session_protocol {

namespace {
constexpr std::uint32_t headerSize = BlockHeader::sizeBytes();
}

// The join storage and the temporary slots get the same capacity because finishJoin swaps them:
// storage that comes back from a kept slot then has the room the next join expects.
StateEngine::StateEngine(std::uint16_t firstTemporaryId, std::uint32_t joinCapacity)
    : joinCapacity_(joinCapacity), temporaries_(firstTemporaryId, joinCapacity) {
  partialHeader_.reserve(headerSize);
  assembly_.reserve(joinCapacity_);
}

bool StateEngine::blockHasPath() const noexcept {
  if (header_.length() == headerSize) {
    return false;
  }
  return messageTypeHasPath(header_.type());
}

// The path steps read a byte without looking at end, so they rely on the loop condition here. A
// step may also consume nothing and only change the state, as decodePath does after the last path
// byte when data follows.
void StateEngine::processBytes(Position& position, std::uint8_t const* end, SessionRawQueue& out) {
  while (position < end) {
    switch (state_) {
      case MessageState::header:
        decodeBlockHeader(position, end, out);
        break;
      case MessageState::partialHeader:
        decodePartialBlockHeader(position, end, out);
        break;
      case MessageState::pathLength1:
        pathLength_ = *position++;
        state_ = MessageState::pathLength2;
        break;
      case MessageState::pathLength2:
        decodePathLength2(position, out);
        break;
      case MessageState::path:
        decodePath(position, out);
        break;
      case MessageState::data:
        decodeDataState(position, end, out);
        break;
    }
  }
}

// length covers the data alone, while the byte statistics add the whole block with header and
// path. Serials rise by one per record, so a scan position can be found again after records have
// left the front of the queue.
void StateEngine::appendRecord(SessionRawQueue& out, std::uint32_t length, std::uint8_t const* start,
                               std::uint16_t bufferId) {
  out.emplace_back(header_.type(), length, header_.reference(), start, path_, bufferId, 0, nextSerial_++);
  ++statistics_.blocks;
  statistics_.bytes += header_.length();
}

void StateEngine::decodeBlockHeader(Position& position, std::uint8_t const* end,
                                    SessionRawQueue& out) {
  collected_ = 0;
  auto const available = static_cast<std::size_t>(end - position);
  if (available < headerSize) {
    partialHeader_.assign(position, position + available);
    position += available;
    state_ = MessageState::partialHeader;
    return;
  }
  header_ = BlockHeader(position);
  position += headerSize;
  path_.clear();
  dispatchHeader(out);
}

void StateEngine::decodePartialBlockHeader(Position& position, std::uint8_t const* end,
                                           SessionRawQueue& out) {
  while (partialHeader_.size() < headerSize && position < end) {
    partialHeader_.push_back(*position++);
  }
  if (partialHeader_.size() < headerSize) {
    return;
  }
  header_ = BlockHeader(partialHeader_.data());
  partialHeader_.clear();
  path_.clear();
  dispatchHeader(out);
}

void StateEngine::dispatchHeader(SessionRawQueue& out) {
  // A bare header is a complete block. Its record has no data but still carries the receive
  // buffer's id, so the buffer counts as referenced and process() must not empty it.
  if (header_.length() == headerSize) {
    appendRecord(out, 0, nullptr, currentBufferId_);
    bufferReferenced_ = true;
    state_ = MessageState::header;
  } else if (blockHasPath()) {
    if (header_.length() < headerSize + 2) {
      ++statistics_.protocolErrors;
      TOLVA_LOG(error) << "Illegal path length detected. Serious protocol error.";
      state_ = MessageState::header;
    } else {
      state_ = MessageState::pathLength1;
    }
  } else if (header_.length() < headerSize) {
    // The length cannot even cover the header: nothing after this point can
    // be framed, so the stream is given up rather than read from a guess.
    ++statistics_.protocolErrors;
    state_ = MessageState::header;
    reportCorruptedData();
  } else {
    state_ = MessageState::data;
  }
}

void StateEngine::decodePathLength2(Position& position, SessionRawQueue& out) {
  // The low byte comes first: 0x05 then 0x01 gives 0x0105, a path of 261 bytes. The length check
  // that follows also keeps the subtraction in blockDataLength from wrapping.
  pathLength_ = static_cast<std::uint16_t>(pathLength_ | (*position++ << 8));
  if (header_.length() < static_cast<std::uint64_t>(pathLength_) + headerSize + 2) {
    ++statistics_.protocolErrors;
    TOLVA_LOG(error) << "Block length too short. Serious protocol error.";
    state_ = MessageState::header;
  } else if (pathLength_ == 0) {
    if (header_.length() == headerSize + 2) {
      appendRecord(out, 0, nullptr, currentBufferId_);
      bufferReferenced_ = true;
      state_ = MessageState::header;
    } else {
      state_ = MessageState::data;
    }
  } else {
    path_.reserve(pathLength_);
    state_ = MessageState::path;
  }
}

void StateEngine::decodePath(Position& position, SessionRawQueue& out) {
  if (pathLength_ == 0) {
    state_ = MessageState::data;
    return;
  }
  path_.push_back(static_cast<char>(*position++));
  --pathLength_;
  // A block that ends with its path is recorded now, since it has no data byte left that would
  // bring the data step about.
  if (pathLength_ == 0 && header_.length() == headerSize + 2 + path_.size()) {
    appendRecord(out, 0, nullptr, currentBufferId_);
    bufferReferenced_ = true;
    state_ = MessageState::header;
  }
}

std::uint32_t StateEngine::blockDataLength() const noexcept {
  std::uint32_t dataLength = header_.length() - headerSize;
  if (blockHasPath()) {
    dataLength -= static_cast<std::uint32_t>(path_.size() + 2);
  }
  return dataLength;
}

void StateEngine::startJoin(std::uint32_t dataLength) {
  // Room for the whole block at once, so that the parts still to come land
  // without moving what is there. The length is the peer's word: beyond
  // mostReservedAhead the room grows as the bytes arrive. Reserved room is
  // never written before bytes arrive, so it costs address space only.
  // Up to the join capacity the room is there already, unless the storage went
  // to a slot beyond the kept ones; then it is made to that size again.
  constexpr std::uint32_t mostReservedAhead = 64u << 20;
  // Cleared before the reserve, so that growing the storage has no old bytes to copy.
  assembly_.clear();
  assembly_.reserve(std::max(joinCapacity_, std::min(dataLength, mostReservedAhead)));
}

void StateEngine::finishJoin(std::uint32_t dataLength, SessionRawQueue& out) {
  // The record points at the slot and not at the receive buffer, so bufferReferenced_ is left
  // alone and a buffer that only fed joins can be emptied.
  auto const id = temporaries_.swapIn(assembly_);
  appendRecord(out, dataLength, temporaries_.data(id), id);
  ++statistics_.joinedBlocks;
  state_ = MessageState::header;
}

void StateEngine::decodeDataState(Position& position, std::uint8_t const* end, SessionRawQueue& out) {
  auto const dataLength = blockDataLength();
  auto const available = static_cast<std::size_t>(end - position);
  // In place only while nothing is gathered: once a join has begun, part of the data lies
  // elsewhere. The header may have come with an earlier receive, as only the data has to be in one
  // piece.
  if (collected_ == 0 && available >= dataLength) {
    appendRecord(out, dataLength, position, currentBufferId_);
    position += dataLength;
    bufferReferenced_ = true;
    state_ = MessageState::header;
    return;
  }
  if (collected_ == 0) {
    startJoin(dataLength);
  }
  // With 100 data bytes, 40 in this receive and 80 in the next, the second call takes 60, finishes
  // the join and leaves 20 for the next header.
  auto const taken = static_cast<std::uint32_t>(std::min<std::size_t>(dataLength - collected_, available));
  assembly_.append(position, taken);
  position += taken;
  collected_ += taken;
  statistics_.joinCopiedBytes += taken;
  if (collected_ == dataLength) {
    finishJoin(dataLength, out);
  }
}

std::span<std::uint8_t> StateEngine::receiveTarget() {
  if (state_ != MessageState::data) {
    return {};
  }
  auto const dataLength = blockDataLength();
  if (dataLength - collected_ < directLeast) {
    return {};
  }
  if (collected_ == 0) {
    startJoin(dataLength);
  } else if (assembly_.capacity() == collected_) {
    // The room is used up, so it doubles, but not past the block: a 200 MiB block that began with
    // 64 MiB goes on to 128 and then to 200.
    assembly_.reserve(std::min<std::size_t>(dataLength, 2 * assembly_.capacity()));
  }
  auto const room = std::min<std::size_t>(dataLength - collected_, assembly_.capacity() - collected_);
  return {assembly_.data() + collected_, room};
}

void StateEngine::acceptReceived(std::size_t n, SessionRawQueue& out) {
  TOLVA_ASSERT(state_ == MessageState::data && collected_ + n <= blockDataLength(),
               "a receive into a block stays within the block");
  assembly_.grow(n);
  collected_ += static_cast<std::uint32_t>(n);
  statistics_.joinReceivedBytes += n;
  auto const dataLength = blockDataLength();
  if (collected_ == dataLength) {
    finishJoin(dataLength, out);
  }
}

}  // namespace tolva::session_protocol

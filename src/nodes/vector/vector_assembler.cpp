/*
 * Puts the frames of a vector transfer back together, filling the extra header first and the
 * payload with what follows. Frames enter through update: block 0 sets up the counters and
 * buffers, and each later block must continue exactly where the last accepted one ended. A
 * rejected frame clears valid_, after which further blocks are refused until a new block 0 is
 * accepted. ready_ signals that a transfer is complete or that the device reported it failed, so
 * readers need valid_ as well to tell the two apart.
 */
#include "nodes/vector/vector_assembler.h"

#include <algorithm>

#include "base/logging/log_record.h"
#include "nodes/vector/element_code.h"
#include "nodes/vector/vector_buffers.h"
#include "nodes/vector/vector_element.h"

namespace tolva {

namespace {
// Widens the byte so that the log stream prints a number instead of a character.
unsigned code(std::uint8_t value) { return value; }
}  // namespace

// Judges a frame against the current state without changing that state. Block 0 is not compared
// with the transfer under way, so it can replace an unfinished one.
bool VectorAssembler::isValid(QXVectorData const& frame) const {
  std::size_t const elementSize = elementSizeOfCode(frame.elementType);
  if (frame.blockNumber == 0) {
    if (frame.flags & QX_VECTOR_TRANSFER_FAILED) {
      TOLVA_LOG(error) << "Vector transfer: transfer from device failed with flags " << code(frame.flags);
      return false;
    }
    if (frame.blockOffset != 0) {
      TOLVA_LOG(error) << "Vector transfer: invalid block offset " << frame.blockOffset << " for the first block";
      return false;
    }
    if (elementSize == 0) {
      TOLVA_LOG(error) << "Vector transfer: invalid vector element type " << code(frame.elementType);
      return false;
    }
  } else {
    if (!valid_) {
      if (data_.empty()) {
        TOLVA_LOG(error) << "Vector transfer: received non-zero block " << frame.blockNumber << " as the first block";
      } else {
        TOLVA_LOG(error) << "Vector transfer: skipped block " << frame.blockNumber << " due to previous errors";
      }
      return false;
    }
    if (frame.sequenceNumber != sequenceNumber_) {
      TOLVA_LOG(error) << "Vector transfer: sequence number has changed during transfer: " << sequenceNumber_ << "->"
                       << frame.sequenceNumber;
      return false;
    }
    // Block 0 was refused unless its element type had a known size, so this match also guarantees
    // a non-zero size for the later blocks.
    if (frame.elementType != elementType_) {
      TOLVA_LOG(error) << "Vector transfer: element type has changed during transfer: " << elementType_ << "->"
                       << code(frame.elementType);
      return false;
    }
    // blockCount_ is the number of accepted blocks and so the next number expected: after blocks 0
    // and 1 it is 2, and block 4 is logged as a loss of 2 - 3. A repeated block fails here too.
    if (frame.blockNumber != blockCount_) {
      TOLVA_LOG(error) << "Vector transfer: lost block(s) " << blockCount_ << " - " << (frame.blockNumber - 1);
      return false;
    }
    // Offsets count elements, not bytes, and include those that went into the extra header.
    if (frame.blockOffset != receivedElements_) {
      TOLVA_LOG(error) << "Vector transfer: block offset inconsistency " << receivedElements_
                       << " != " << frame.blockOffset;
      return false;
    }
    if (frame.totalElements != totalElements_) {
      TOLVA_LOG(error) << "Vector transfer: total elements inconsistency " << totalElements_
                       << " != " << frame.totalElements;
      return false;
    }
  }
  // The frame's element count comes from the peer: its data must lie inside
  // the event that carries it.
  if (static_cast<std::uint64_t>(frame.blockElements) * elementSize > kMaxFrameBytes) {
    TOLVA_LOG(error) << "Vector transfer: block " << frame.blockNumber << " claims " << frame.blockElements
                     << " elements, more than its event holds";
    return false;
  }
  return true;
}

bool VectorAssembler::startTransfer(QXVectorData const& frame) {
  std::size_t const elementSize = elementSizeOfCode(frame.elementType);
  std::uint32_t const headerBytes = getExtraHeaderByteSize(frame.extraHeaderInfo);
  // 128 bits keep the product exact: 2^61 elements of 16 bytes make 2^65, which would wrap to 0 in
  // 64 bits and distort the checks below.
  unsigned __int128 const totalBytes = static_cast<unsigned __int128>(frame.totalElements) * elementSize;
  // Tested before any member changes; it also keeps the subtraction for the payload size from
  // wrapping.
  if (headerBytes > totalBytes) {
    TOLVA_LOG(error) << "Vector transfer: extra header of " << headerBytes << " bytes is longer than the transfer of "
                     << frame.totalElements << " elements";
    return false;
  }
  elementType_ = frame.elementType;
  extraHeaderFlags_ = static_cast<std::uint8_t>(frame.extraHeaderInfo >> 24);
  extraHeaderVersion_ = getExtraHeaderVersion(frame.extraHeaderInfo);
  extraHeaderByteSize_ = headerBytes;
  // Counts down as header bytes arrive, since the header may span several frames.
  extraHeaderPending_ = headerBytes;
  sequenceNumber_ = frame.sequenceNumber;
  blockCount_ = 0;
  receivedElements_ = 0;
  totalElements_ = frame.totalElements;
  data_.clear();
  extraHeader_.clear();
  // The total comes from the peer: reserve no more than a sane amount up front.
  auto const payloadBytes = static_cast<std::uint64_t>(
      std::min<unsigned __int128>(totalBytes - headerBytes, kMaxReserveBytes));
  // data_ was cleared but keeps its capacity, so a buffer that is large enough serves again
  // without a new one being taken.
  if (data_.capacity() < payloadBytes) {
    data_ = takeVectorBuffer(static_cast<std::size_t>(payloadBytes));
  }
  extraHeader_.reserve(headerBytes);
  valid_ = true;
  return true;
}

void VectorAssembler::update(QXVectorData const& frame) {
  if (frame.blockNumber == 0) {
    // Stored before the checks, so a transfer that the device reports as failed still carries its
    // timestamp.
    timestamp_ = frame.timestamp;
  }
  if (!isValid(frame)) {
    if (frame.flags & QX_VECTOR_TRANSFER_FAILED) {
      // Raised with valid_ cleared, so a reader polling isReady learns of the failure. Other
      // rejected frames do not raise it.
      ready_ = true;
    }
    valid_ = false;
    return;
  }
  if (frame.blockNumber == 0 && !startTransfer(frame)) {
    valid_ = false;
    return;
  }
  std::uint64_t const received = receivedElements_ + frame.blockElements;
  // Checked before anything is appended, so the buffers never take in more elements than the
  // transfer announced.
  if (received > totalElements_) {
    TOLVA_LOG(error) << "Vector transfer: received " << received << " elements, > " << totalElements_
                     << " expected total elements";
    valid_ = false;
    return;
  }
  std::size_t const bytes = frame.blockElements * getElementSize(elementType());
  std::uint8_t const* first = frame.data;
  // The header's share of this frame: with 48 bytes pending, a 400-byte frame gives 48 to the
  // header and 352 to the payload; with 64 pending, a 40-byte frame goes wholly to the header and
  // leaves 24.
  std::size_t const toHeader = static_cast<std::size_t>(std::min<std::uint64_t>(extraHeaderPending_, bytes));
  extraHeader_.insert(extraHeader_.end(), first, first + toHeader);
  extraHeaderPending_ -= toHeader;
  data_.insert(data_.end(), first + toHeader, first + bytes);
  ++blockCount_;
  receivedElements_ = received;
  // An announced total of 0 is complete with its first, empty block.
  if (receivedElements_ == totalElements_) {
    ready_ = true;
  }
}

void VectorAssembler::swapVectorDataTo(std::vector<std::uint8_t>& data, std::vector<std::uint8_t>& extraHeader) {
  if (!ready_ || !valid_) {
    return;
  }
  // The caller's old vectors come back in exchange; their contents remain until the next
  // startTransfer clears them.
  data.swap(data_);
  extraHeader.swap(extraHeader_);
  // With valid_ down, a late block of the finished transfer is refused instead of being appended
  // to the exchanged vectors.
  clearFlags();
}

}  // namespace tolva

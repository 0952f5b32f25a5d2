#pragma once

#include <cstdint>
#include <vector>

#include "base/utils/version/sem_ver.h"
#include "tolva/qx_records.h"

namespace tolva {

// Reassembles the frames of one vector transfer into its payload and extra
// header. Frames that do not fit the transfer are logged and dropped.
class VectorAssembler {
 public:
  // The most payload storage reserved up front; larger transfers grow as their
  // frames arrive.
  static constexpr std::uint64_t kMaxReserveBytes = 64ull << 20;
  // The most data one frame can carry inside its event.
  static constexpr std::uint64_t kMaxFrameBytes = QX_EVENT_DATA_SIZE - offsetof(QXVectorData, data);

  bool isValid(QXVectorData const& frame) const;
  void update(QXVectorData const& frame);

  bool isReady() const { return ready_; }
  bool isValid() const { return valid_; }
  QXVectorElementType_enum elementType() const { return static_cast<QXVectorElementType_enum>(elementType_); }
  std::uint64_t timestamp() const { return timestamp_; }
  std::uint8_t extraHeaderFlags() const { return extraHeaderFlags_; }
  SemVer const& extraHeaderVersion() const { return extraHeaderVersion_; }

  // Hands a complete transfer over by exchanging vectors; does nothing unless
  // the transfer is complete and valid.
  void swapVectorDataTo(std::vector<std::uint8_t>& data, std::vector<std::uint8_t>& extraHeader);
  // Returns to idle after a complete or failed transfer was taken over.
  void clearFlags() { ready_ = valid_ = false; }

 private:
  bool startTransfer(QXVectorData const& frame);

  bool ready_ = false;
  bool valid_ = false;
  std::uint32_t elementType_ = 0;
  std::uint32_t blockCount_ = 0;
  std::uint64_t receivedElements_ = 0;
  std::uint64_t totalElements_ = 0;
  std::uint32_t sequenceNumber_ = 0;
  std::uint64_t timestamp_ = 0;
  std::uint8_t extraHeaderFlags_ = 0;
  SemVer extraHeaderVersion_;
  std::uint32_t extraHeaderByteSize_ = 0;
  std::uint64_t extraHeaderPending_ = 0;
  std::vector<std::uint8_t> data_;
  std::vector<std::uint8_t> extraHeader_;
};

}  // namespace tolva

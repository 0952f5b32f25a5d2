#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include <capnp/message.h>
#include <kj/memory.h>

#include "base/utils/typed_value.h"
#include "tolva/io/protocol/capnp/common/value.capnp.h"

namespace tolva {

struct StreamValueSizeTag {};

// One streamed value with how much of it earlier poll events already took. A
// long sample list or vector blob may be spread over several events; the
// offset counts payload units: blob bytes, list elements, or 1 for a scalar.
class StreamValue {
 public:
  using Size = utils::TypedValue<std::uint64_t, StreamValueSizeTag>;

  virtual ~StreamValue() = default;

  tolva_capnp::AnnotatedValue::Reader value() const { return doValue(); }
  Size offset() const noexcept { return offset_; }
  // Unbounded: the event assembly passes at most what remains.
  void consume(Size units) noexcept { offset_ = Size(offset_.get() + units.get()); }
  // A value without a `value` field is consumed from the start; so is one
  // whose size cannot be known, since nothing of it can be delivered.
  bool consumed() const noexcept;
  // Units of the whole value; computed once. Throws for union members that
  // carry no deliverable payload ("Value::Reader contains an unknown union
  // alternative").
  Size payloadSize() const;

 protected:
  StreamValue() = default;
  StreamValue(StreamValue&&) noexcept = default;
  StreamValue& operator=(StreamValue&&) noexcept = default;

 private:
  virtual tolva_capnp::AnnotatedValue::Reader doValue() const = 0;

  Size offset_{0};
  mutable std::optional<Size> payloadSize_;
};

// The payload units of one value, by its union member.
StreamValue::Size calculatePayloadSize(tolva_capnp::Value::Reader value);

// Memory for the flat copy of one value. A queue takes it back from a value it
// has done with and copies a later value into it, so that a steady stream is
// copied into memory already in use instead of into fresh pages.
//
// From kMappedStorageBytes on, the memory is a mapping of its own in whole
// huge pages (where the kernel grants them), and a StreamValueArena cuts
// smaller values of a fast stream out of such pages: a queue that grows while
// its stream waits for a poll then takes fresh memory one 2 MiB page at a time
// instead of one 4 KiB page, each first written through a fault. A mapping may
// hold up to twice the bytes asked for; size() tells all of it.
class StreamValueStorage {
 public:
  static constexpr std::size_t kMappedStorageBytes = std::size_t{1} << 20;

  StreamValueStorage() = default;
  // Throws std::bad_alloc when no memory is left.
  explicit StreamValueStorage(std::size_t words);
  StreamValueStorage(StreamValueStorage&& other) noexcept;
  StreamValueStorage& operator=(StreamValueStorage&& other) noexcept;
  ~StreamValueStorage();

  capnp::word* data() const noexcept { return words_; }
  std::size_t size() const noexcept { return size_; }
  // Whether the memory is a piece of an arena's block, which the arena keeps
  // until every piece has gone (and counts as its own).
  bool isArenaPiece() const noexcept { return static_cast<bool>(pages_); }
  // The memory this storage takes from the system: a heap block with the
  // allocator's header and rounding, a whole mapping, or the bytes of a piece.
  std::size_t occupiedBytes() const noexcept;
  // What the allocator takes for a heap block of `bytes`.
  static std::size_t heapBlockBytes(std::size_t bytes) noexcept;

 private:
  friend class StreamValueArena;
  struct Pages;

  void release() noexcept;

  capnp::word* words_ = nullptr;
  std::size_t size_ = 0;
  bool mapped_ = false;
  std::shared_ptr<Pages> pages_;
};

// Cuts the copies of one stream's values, in the order they arrive, out of
// blocks of one size. A block whose last value has gone serves again when the
// one being cut is full: a fast stream's queue swings between what it gathers
// while a poll turns its samples into arrays and nothing, and memory fresh
// from the system costs a fault and a clearing for every page. A stream's
// values go in the order they came, so at most the block being cut and the one
// being emptied are in use beyond what the values take.
//
// The default arena cuts values of 64 KiB to 4 MiB from mappings of
// kPagesBytes in huge pages. Up to kKeptPages emptied mappings stay as they
// are; up to kLazyPages more are kept too, but given to the kernel to take back
// whenever it needs the memory (MADV_FREE), so that they cost nothing unless
// they serve again; beyond that they go back to the system. A slab arena cuts
// small values from heap blocks instead: each small value then costs a few
// bytes of a block instead of a heap block with its header, and the whole
// block goes back at once.
//
// heldBytes() counts every block that still has a piece, and the blocks kept
// for later: what the arena really takes, wherever its pieces are.
class StreamValueArena {
 public:
  StreamValueArena();
  // Values of up to `largestPieceBytes` cut from heap blocks of `blockBytes`;
  // one emptied block is kept.
  static StreamValueArena slabs(std::size_t blockBytes, std::size_t largestPieceBytes);

  static constexpr std::size_t kPagesBytes = std::size_t{16} << 20;
  static constexpr std::size_t kKeptPages = 2;
  // With the kept ones, more than a queue's cap of values fills.
  static constexpr std::size_t kLazyPages = 22;
  // Values from kSmallestPieceBytes to kLargestPieceBytes are cut from the pages.
  static constexpr std::size_t kSmallestPieceBytes = std::size_t{64} << 10;
  static constexpr std::size_t kLargestPieceBytes = kPagesBytes / 4;

  StreamValueArena(StreamValueArena&&) noexcept = default;
  StreamValueArena& operator=(StreamValueArena&&) noexcept = default;
  ~StreamValueArena();

  // Whether a copy of `words` words is cut from the blocks.
  bool takes(std::size_t words) const noexcept {
    return words * sizeof(capnp::word) >= smallestPieceBytes_ && words * sizeof(capnp::word) <= largestPieceBytes_;
  }
  // Memory for `words` words: a piece of the current block when the size is
  // within the arena's range, a storage of its own otherwise.
  StreamValueStorage take(std::size_t words);
  std::size_t blockBytes() const noexcept { return blockBytes_; }
  // Bytes of the blocks that hold a piece or are kept for later.
  std::uint64_t heldBytes() const noexcept;
  // Lets the blocks kept for later go; returns their bytes.
  std::uint64_t releaseKept() noexcept;
  // Blocks taken from the system so far, for tests.
  std::size_t mappingsMade() const noexcept { return mappingsMade_; }

  struct Recycled;

 private:
  StreamValueArena(std::size_t blockBytes, std::size_t smallest, std::size_t largest, bool mapped);

  std::size_t blockBytes_;
  std::size_t smallestPieceBytes_;
  std::size_t largestPieceBytes_;
  std::shared_ptr<Recycled> recycled_;
  std::shared_ptr<StreamValueStorage::Pages> current_;
  std::size_t used_ = 0;
  std::size_t mappingsMade_ = 0;
};

// A stream value with its own deep copy of the value, one flat message, so it
// outlives the message it arrived in.
class OwnedStreamValue : public StreamValue {
 public:
  explicit OwnedStreamValue(tolva_capnp::AnnotatedValue::Reader value);
  // Copies into `storage` when it has room for the copy, into new memory
  // otherwise.
  OwnedStreamValue(tolva_capnp::AnnotatedValue::Reader value, StreamValueStorage storage);
  // The same, with copyWords(value) known already.
  OwnedStreamValue(tolva_capnp::AnnotatedValue::Reader value, StreamValueStorage storage, std::size_t words);
  OwnedStreamValue(OwnedStreamValue&&) noexcept = default;
  OwnedStreamValue& operator=(OwnedStreamValue&&) noexcept = default;

  // The words the copy needs: the value and its root pointer.
  static std::size_t copyWords(tolva_capnp::AnnotatedValue::Reader value);
  // Words of the memory the copy lives in.
  std::size_t storageWords() const noexcept { return storage_.size(); }
  StreamValueStorage const& storage() const noexcept { return storage_; }
  // Hands the memory on; the value reads as empty from then on.
  StreamValueStorage releaseStorage() noexcept;

 private:
  tolva_capnp::AnnotatedValue::Reader doValue() const override { return value_; }

  StreamValueStorage storage_;
  tolva_capnp::AnnotatedValue::Reader value_;
};

// A stream value read in place; the message behind the reader must outlive it.
class StreamValueView : public StreamValue {
 public:
  explicit StreamValueView(tolva_capnp::AnnotatedValue::Reader value) : value_(value) {}

 private:
  tolva_capnp::AnnotatedValue::Reader doValue() const override { return value_; }

  tolva_capnp::AnnotatedValue::Reader value_;
};

// Where streamed values are handed on. A value's reader may point into a
// message released after push; a sink that keeps it copies it.
template <class T>
class Sink {
 public:
  virtual void push(T value) = 0;
  virtual ~Sink() = default;
};

}  // namespace tolva

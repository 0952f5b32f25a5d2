#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nodes/chunk_header.h"
#include "nodes/chunk_operations.h"
#include "nodes/continuous_time.h"
#include "nodes/poll_flags.h"
#include "nodes/tick_type.h"
#include "tolva/qx_records.h"

namespace tolva {

class CoreNodeVisitor;
class GridStorage;

// The abstract node: the data of one node path, whatever its sample type. It
// keeps what all containers share (path, time base, poll flags, kind flags) and
// declares the operations through which sessions, trees, modules, converters
// and writers handle node data without knowing the sample type.
class QxNode {
 public:
  // 1/210e6 s, the tick of most instruments.
  static constexpr double kDefaultTimeBase = 1.0 / 210e6;

  explicit QxNode(bool timestamped) : timestamped_(timestamped) {}
  QxNode(QxNode const&) = default;
  QxNode& operator=(QxNode const&) = default;
  virtual ~QxNode() = default;

  // Stores the flags and switches hole filling, hole detection and the
  // sample-loss exception, in that order. ALIGN is only stored.
  void setPollFlags(PollFlags flags);
  PollFlags getPollFlags() const noexcept { return pollFlags_; }

  void setTimeBase(double seconds) noexcept { timeBase_ = seconds; }
  double getTimeBase() const noexcept { return timeBase_; }
  void setChunked(bool chunked) noexcept { chunked_ = chunked; }
  bool isChunked() const noexcept { return chunked_; }
  void setEquiSampled(bool equisampled) noexcept { equisampled_ = equisampled; }
  bool isEquiSampled() const noexcept { return equisampled_; }
  bool isTimestamped() const noexcept { return timestamped_; }

  // The node's path is always stored lower-cased.
  void setName(std::string const& path);
  void setName(unsigned char const* path);
  std::string const& getName() const noexcept { return name_; }

  // Refuses an event of another path than the node's own (compared ignoring
  // case); a node without a name accepts any path.
  void checkAppendOrigin(std::string const& path) const;
  void checkAppendOrigin(unsigned char const* path) const;

  virtual void accept(CoreNodeVisitor& visitor) const = 0;
  virtual std::shared_ptr<QxNode> copyEmpty() = 0;
  virtual std::shared_ptr<QxNode> copyLastDataChunk() = 0;
  virtual std::shared_ptr<QxNode> copyDataChunksNewerThan(TickType timestamp) = 0;
  // As copyDataChunksNewerThan, but without copying samples: the chunks the
  // producer has moved on from are shared, and only this node's last chunk,
  // which may still be appended to, is copied. The producer must not change a
  // chunk in place once a newer one follows it.
  virtual std::shared_ptr<QxNode> shareDataChunksNewerThan(TickType timestamp) = 0;
  virtual bool empty() const { return true; }
  virtual bool emptyChunks() const { return true; }
  virtual void push_back(unsigned char value);
  virtual void push_back(double value);
  virtual void push_back(std::int64_t value);
  virtual void push_back(std::uint64_t value);
  virtual void appendData(QXEvent const& event);
  virtual double toDouble() const;
  // The number of chunks, not of samples.
  virtual std::size_t size() const = 0;
  virtual void resize(std::size_t) {}
  virtual void growBy(std::size_t count) = 0;
  virtual bool alignFront(std::uint64_t&) { return true; }
  virtual void throwIfSampleLoss(bool) {}
  virtual void detectHoles(bool) {}
  virtual void fillHoles(bool) {}
  // Samples were lost just before the newest ones: the last chunk's
  // continuity record says so.
  virtual void markDataLoss() {}
  virtual TickType getTimeStampDelta() const = 0;
  virtual std::shared_ptr<ChunkHeader> getChunkHeader(std::size_t index) const = 0;
  virtual std::shared_ptr<ChunkHeader> getLastChunkHeader() const = 0;
  // Refuses an empty pointer: every chunk has a header.
  virtual void setLastChunkHeader(std::shared_ptr<ChunkHeader> const& header) = 0;
  virtual void setLastContinuousTime(ContinuousTime const& continuousTime) = 0;
  virtual void shiftBuffer() = 0;
  // Keeps room for `samples` samples in the chunks of a ring of record samples (reserved, not filled: only
  // what is written takes memory): the chunks it holds get that room now, and a chunk the ring recycles
  // keeps or gets it, however few samples the period before it brought. A ring whose working size is known
  // then never regrows. 0, the default, leaves the room to the data (grown as needed, given back by
  // shiftBuffer's rule). Other nodes ignore it.
  virtual void reserveChunks(std::size_t) {}
  // reserveChunks for the samples `seconds` of the node's stream hold at its sample spacing; nothing for a
  // node without a steady spacing or time base, or a period that is not positive.
  void reserveChunksFor(double seconds);
  // Storage for the grids (makeDataChunkResampled) of a node of this kind, kept for reuse up to `maxBytes` once
  // they are let go; null for kinds that make no grids.
  virtual std::shared_ptr<GridStorage> makeGridStorage(std::size_t /*maxBytes*/) const { return nullptr; }
  // The grids this node makes from now on take their storage from `storage` (made by makeGridStorage of a node
  // of the same kind) and give it back there when they are let go, while it lives: the node does not keep it
  // alive. An empty pointer, the default: plain storage. Other nodes ignore it.
  virtual void useGridStorage(std::weak_ptr<GridStorage> /*storage*/) {}
  virtual void clearLastBuffer() = 0;
  virtual void clearSampleLostDetector() = 0;
  // Where the node's sample stream stands for loss detection, and taking over
  // such a position before appending: nodes without timed sample records have
  // none and ignore one.
  virtual StreamPosition streamPosition() const { return {}; }
  virtual void continueStream(StreamPosition const&) {}
  virtual void split(std::vector<std::shared_ptr<QxNode>>& output, StreamingTransitions const& transitions,
                     std::string const& device) = 0;
  virtual void copyTo(std::shared_ptr<QxNode> target, std::size_t count) const = 0;
  virtual void copySelectedTo(std::shared_ptr<QxNode> target, std::size_t count) const = 0;
  // As copyTo, or copySelectedTo when `selectedOnly`, but without copying
  // samples: the chunks are shared except this node's last, which is copied
  // (see shareDataChunksNewerThan).
  virtual void shareTo(std::shared_ptr<QxNode> target, std::size_t count, bool selectedOnly) const = 0;
  virtual void transfer(std::shared_ptr<QxNode> target, std::size_t count) = 0;
  virtual void transferRecycle(std::shared_ptr<QxNode> target, std::size_t count) = 0;
  virtual void transferAndClear(std::shared_ptr<QxNode> target, std::size_t count) = 0;
  virtual void moveFirstChunkData(std::shared_ptr<QxNode> target) = 0;
  virtual void removeEmptyChunks() = 0;
  virtual void removeUnfinishedChunks() = 0;
  virtual bool removeChunk(TickType createdTimestamp) = 0;
  virtual bool makeDataChunk(QxNode const* source, TickType start, TickType end, TickType trigger, bool widen) = 0;
  virtual bool makeDataChunkResampled(QxNode const* source, ChunkMetaData& metaData, TickType gridStart,
                                      TickType gridSpacing, TickType trigger, std::size_t columns, GridMode mode,
                                      GridOperation operation, bool forceNewChunk, std::size_t row, std::size_t rows,
                                      GridDirection direction) = 0;
  virtual bool appendToDataChunk(QxNode const* source, TickType start, TickType end, TickType trigger,
                                 bool widen) = 0;
  virtual void updateTimeStamp(TickType timestamp) = 0;
  virtual void setNodeLastTimeStamp(TickType timestamp) = 0;
  virtual TickType getLatestTimeStamp() const = 0;
  // The timestamp of the oldest sample the node holds (the first of its first chunk with samples); none for a
  // node without samples or whose samples carry no timestamp.
  virtual std::optional<TickType> getOldestTimeStamp() const { return std::nullopt; }

 protected:
  // Copies the shared settings of `other` except its name and poll flags.
  void takeSettingsFrom(QxNode const& other) noexcept;

 private:
  double timeBase_ = kDefaultTimeBase;
  std::string name_;
  PollFlags pollFlags_ = DEFAULT;
  bool chunked_ = false;
  bool equisampled_ = false;
  bool timestamped_;
};

// The node without data: it stands for "no value" and answers each data
// operation with a neutral result or an exception.
class QxNodeNone : public QxNode {
 public:
  explicit QxNodeNone(bool timestamped) : QxNode(timestamped) {}

  void accept(CoreNodeVisitor& visitor) const override;
  std::shared_ptr<QxNode> copyEmpty() override;
  std::shared_ptr<QxNode> copyLastDataChunk() override;
  std::shared_ptr<QxNode> copyDataChunksNewerThan(TickType) override { return {}; }
  std::shared_ptr<QxNode> shareDataChunksNewerThan(TickType) override { return {}; }
  std::size_t size() const override { return 0; }
  void growBy(std::size_t count) override;
  TickType getTimeStampDelta() const override { return 0; }
  std::shared_ptr<ChunkHeader> getChunkHeader(std::size_t) const override;
  std::shared_ptr<ChunkHeader> getLastChunkHeader() const override;
  void setLastChunkHeader(std::shared_ptr<ChunkHeader> const&) override;
  void setLastContinuousTime(ContinuousTime const&) override;
  void shiftBuffer() override;
  void clearLastBuffer() override;
  void clearSampleLostDetector() override;
  void split(std::vector<std::shared_ptr<QxNode>>&, StreamingTransitions const&, std::string const&) override;
  void copyTo(std::shared_ptr<QxNode>, std::size_t) const override;
  void copySelectedTo(std::shared_ptr<QxNode>, std::size_t) const override;
  void shareTo(std::shared_ptr<QxNode>, std::size_t, bool) const override;
  void transfer(std::shared_ptr<QxNode>, std::size_t) override;
  void transferRecycle(std::shared_ptr<QxNode>, std::size_t) override;
  void transferAndClear(std::shared_ptr<QxNode>, std::size_t) override;
  void moveFirstChunkData(std::shared_ptr<QxNode>) override;
  void removeEmptyChunks() override;
  void removeUnfinishedChunks() override;
  bool removeChunk(TickType) override;
  bool makeDataChunk(QxNode const*, TickType, TickType, TickType, bool) override;
  bool makeDataChunkResampled(QxNode const*, ChunkMetaData&, TickType, TickType, TickType, std::size_t, GridMode,
                              GridOperation, bool, std::size_t, std::size_t, GridDirection) override;
  bool appendToDataChunk(QxNode const*, TickType, TickType, TickType, bool) override;
  void updateTimeStamp(TickType) override {}
  void setNodeLastTimeStamp(TickType) override {}
  TickType getLatestTimeStamp() const override { return 0; }
};

// Throws QXAPIException "Accessing last data chunk on empty data.".
[[noreturn]] void throwLastDataChunkNotFound();

// Throws QXAPIException "Illegal signal index <index>.".
[[noreturn]] void throwExceptionIllegalIndex(std::size_t index);

}  // namespace tolva

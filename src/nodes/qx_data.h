#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nodes/qx_data_chunk.h"
#include "nodes/qx_node.h"
#include "nodes/sample_loss_detector.h"

namespace tolva {

// The node container for one sample type: a sequence of shared chunks (oldest
// first, the back is the last chunk), the last value appended and the node's
// sample-loss detector. Copying a container copies chunk pointers, not samples.
//
// The chunk pointers lie side by side in a deque: a walk over many chunks
// reads consecutive memory instead of one separately allocated node per chunk,
// and a chunk pushed at the back or taken from the front leaves the others'
// pointers where they are (references to them stay valid). Iterators do not
// survive a push or a removal.
//
// The members are defined in qx_data_impl.h and instantiated once per sample
// type in src/nodes/instances/; include the sample type's header beside this one.
template <class T>
class QxData : public QxNode {
 public:
  using Chunk = QxDataChunk<T>;
  using ChunkPtr = std::shared_ptr<Chunk>;
  using ChunkList = std::deque<ChunkPtr>;
  using iterator = typename ChunkList::iterator;
  using const_iterator = typename ChunkList::const_iterator;
  using reverse_iterator = typename ChunkList::reverse_iterator;

  explicit QxData(bool timestamped);
  // One default chunk holding `value`; the last value stays default.
  QxData(bool timestamped, T const& value);
  // One chunk, a deep copy of `chunk`; the last value stays default.
  QxData(bool timestamped, Chunk const& chunk);
  // Shares the chunks of `other`.
  QxData(QxData const& other);
  QxData& operator=(QxData const&) = delete;
  ~QxData() override;

  void accept(CoreNodeVisitor& visitor) const override;
  std::shared_ptr<QxNode> copyEmpty() override;
  std::shared_ptr<QxNode> copyLastDataChunk() override;
  std::shared_ptr<QxNode> copyDataChunksNewerThan(TickType timestamp) override;
  std::shared_ptr<QxNode> shareDataChunksNewerThan(TickType timestamp) override;
  bool empty() const override;
  bool emptyChunks() const override;
  void appendData(QXEvent const& event) override;
  double toDouble() const override;
  std::size_t size() const override;
  void resize(std::size_t count) override;
  void growBy(std::size_t count) override;
  bool alignFront(std::uint64_t& timestamp) override;
  void throwIfSampleLoss(bool on) override;
  void detectHoles(bool on) override;
  void fillHoles(bool on) override;
  TickType getTimeStampDelta() const override;
  std::shared_ptr<ChunkHeader> getChunkHeader(std::size_t index) const override;
  std::shared_ptr<ChunkHeader> getLastChunkHeader() const override;
  void setLastChunkHeader(std::shared_ptr<ChunkHeader> const& header) override;
  void setLastContinuousTime(ContinuousTime const& continuousTime) override;
  void markDataLoss() override;
  void shiftBuffer() override;
  void reserveChunks(std::size_t samples) override;
  std::shared_ptr<GridStorage> makeGridStorage(std::size_t maxBytes) const override;
  void useGridStorage(std::weak_ptr<GridStorage> storage) override;
  void clearLastBuffer() override;
  void clearSampleLostDetector() override;
  // The detector's last timestamp, or the newest appended sample's, and the
  // spacing state of the chunk that holds it.
  StreamPosition streamPosition() const override;
  // Seeds the detector and the last chunk's spacing state.
  void continueStream(StreamPosition const& position) override;
  void split(std::vector<std::shared_ptr<QxNode>>& output, StreamingTransitions const& transitions,
             std::string const& device) override;
  void copyTo(std::shared_ptr<QxNode> target, std::size_t count) const override;
  void copySelectedTo(std::shared_ptr<QxNode> target, std::size_t count) const override;
  void shareTo(std::shared_ptr<QxNode> target, std::size_t count, bool selectedOnly) const override;
  void transfer(std::shared_ptr<QxNode> target, std::size_t count) override;
  void transferRecycle(std::shared_ptr<QxNode> target, std::size_t count) override;
  void transferAndClear(std::shared_ptr<QxNode> target, std::size_t count) override;
  void moveFirstChunkData(std::shared_ptr<QxNode> target) override;
  void removeEmptyChunks() override;
  void removeUnfinishedChunks() override;
  bool removeChunk(TickType createdTimestamp) override;
  bool makeDataChunk(QxNode const* source, TickType start, TickType end, TickType trigger, bool widen) override;
  bool makeDataChunkResampled(QxNode const* source, ChunkMetaData& metaData, TickType gridStart, TickType gridSpacing,
                              TickType trigger, std::size_t columns, GridMode mode, GridOperation operation,
                              bool forceNewChunk, std::size_t row, std::size_t rows,
                              GridDirection direction) override;
  bool appendToDataChunk(QxNode const* source, TickType start, TickType end, TickType trigger, bool widen) override;
  void updateTimeStamp(TickType timestamp) override;
  void setNodeLastTimeStamp(TickType timestamp) override;
  TickType getLatestTimeStamp() const override;
  std::optional<TickType> getOldestTimeStamp() const override;

  void pushBackChunk(Chunk const& chunk);
  void pushBackChunk(ChunkPtr chunk);
  // Appends to the last chunk, which must exist.
  void pushBackChunk(T const& value);

  void appendDataEquisampled(QXEvent const& event);
  void appendDataNonEquisampled(QXEvent const& event);
  // Appends samples converted elsewhere to the last chunk.
  void appendNodeData(std::vector<T>& samples);
  // The device timestamp of record `index` of an event of this node's kind.
  TickType getTimeStamp(QXEvent const& event, std::size_t index) const;

  Chunk& getLastDataChunk();
  Chunk const& getLastDataChunk() const;
  ChunkPtr& getLastDataChunkPtr();
  ChunkPtr back() const;
  Chunk const& getPreviousDataChunk() const;

  iterator begin() { return chunks_.begin(); }
  iterator end() { return chunks_.end(); }
  const_iterator begin() const { return chunks_.begin(); }
  const_iterator end() const { return chunks_.end(); }
  reverse_iterator rbegin() { return chunks_.rbegin(); }
  reverse_iterator rend() { return chunks_.rend(); }

  // Removes all chunks; the last value, the name and the detector stay.
  void clear() { chunks_.clear(); }
  bool dataLoss() const;
  // The newest sample, or the last value when the last chunk is empty or absent.
  T const& getLast() const;
  T const& lastValue() const { return last_; }
  // Replaces the last value without touching any chunk; containers that
  // append their own way keep it current with this.
  void setLastValue(T const& value) { last_ = value; }
  bool hasNans() const;
  void postprocess();

  bool findChunkByCreatedTS(TickType createdTimestamp, iterator& position);
  std::unique_ptr<QxData<T>> transferAllDataChunks();

  // A new single-chunk node beside this one, appended to `output`.
  ChunkPtr makeNodeAddEmptyChunk(ContinuousTime const& continuity, std::vector<std::shared_ptr<QxNode>>& output);
  void makeNodeAddChunk(typename std::vector<T>::const_iterator first, typename std::vector<T>::const_iterator last,
                        ContinuousTime const& continuity, std::vector<std::shared_ptr<QxNode>>& output);

 private:
  // Feeds vector frames to the assembler inside the last value.
  template <class U>
  friend void appendVectorData(QxData<U>& node, QXEvent const& event);

  void appendPlain(QXEvent const& event);
  // A new, empty grid chunk with room for `cells`: its storage from the grid storage in use, if any.
  ChunkPtr makeGridChunk(std::size_t cells);
  // Room in `chunk`, the last chunk, for `count` more samples. A chunk that starts filling takes room at once
  // for as many samples as the chunk before it holds: a ring that turns with steady data then grows each chunk
  // once, instead of doubling it up from nothing with every chunk it recycles (each doubling copies the
  // samples into fresh memory, which the system clears page by page).
  void reserveInLast(Chunk& chunk, std::size_t count);
  // Appends `count` records from record `first` on, each after the missing
  // timestamps below it; `missing` must be ascending.
  void doAppendDataEquisampled(QXEvent const& event, std::size_t first, std::vector<TickType> const& missing,
                               std::size_t count, Chunk& chunk);
  ContinuousTime settingsTemplate() const;
  std::shared_ptr<QxData<T>> sameTypeTarget(std::shared_ptr<QxNode> const& target) const;
  // The target of a whole-node copy of `count` chunks (all of this node's, or
  // the call is refused), taking over the chunked and equidistant flags.
  std::shared_ptr<QxData<T>> copyTarget(std::shared_ptr<QxNode> const& target, std::size_t count) const;
  QxData<T> const& sameTypeSource(QxNode const* source) const;
  void splitNonTimestampNode(std::vector<std::shared_ptr<QxNode>>& output, StreamingTransitions const& transitions);
  void takeChunkOff(std::shared_ptr<QxData<T>> const& target, std::size_t count, std::size_t& moved);

  T last_{};
  ChunkList chunks_;
  std::size_t chunkRoom_ = 0;  // samples reserveChunks keeps room for in each chunk
  // The sample counts of the chunks shiftBuffer turned last (recentFillsNext_ counts the turns): a turned
  // chunk keeps room for the most of them. A ring whose periods bring more than reserveChunks foresaw (a
  // consumer catching up brings a burst) then reuses the memory its chunks grew to, instead of giving it back
  // and having the next burst fault it in again while it appends.
  std::array<std::size_t, 8> recentFills_{};
  std::size_t recentFillsNext_ = 0;
  std::weak_ptr<GridStorage> gridStorage_;  // where new grids take their storage from (useGridStorage)
  detail::SampleLossDetector sampleLossDetector_;
  // The missing timestamps of the run being appended, kept between events for its storage only.
  std::vector<TickType> missingScratch_;
};

}  // namespace tolva

#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "nodes/chunk_header.h"
#include "nodes/core_node_tree.h"
#include "nodes/core_node_visitor.h"
#include "nodes/qx_data_chunk.h"
#include "session/api_session.h"
#include "session/pointer_repository.h"
#include "tolva/qxapi.h"

namespace tolva {

// Where a record's data area starts: right behind its fixed part.
inline constexpr std::size_t moduleEventDataOffset = sizeof(QXModuleEvent);

// The capacity of a record whose data needs `dataSize` bytes: the smallest
// power of two that holds the fixed part and the data and is at least 1024.
// A size no block can have throws std::bad_alloc.
std::uint64_t moduleEventCapacity(std::uint64_t dataSize);

// Fills the caller's record from chunk `index` of the module's current node.
void lookupToModuleEvent(ApiSession& session, QXModuleHandle module, std::uint64_t index, QXModuleEvent*& record);
// Frees a record of the module; any other pointer throws tolva::Exception
// "Attempt to free untracked memory.".
void moduleEventDeallocate(ApiSession& session, QXModuleHandle module, QXModuleEvent* record);

// Copies one chunk of a snapshot node into a QXModuleEvent of the module's
// repository, in the C record layout of the node's kind. The record is
// complete when the constructor returns. Failures leave the caller's record
// and pointer as they were, except where a scope wave's samples are refused
// after its fixed part was written. Nodes of raw vector data and of errors
// leave the record untouched.
class CoreNodeToQXModuleEventVisitor : public SampleValueVisitor {
 public:
  CoreNodeToQXModuleEventVisitor(CoreNodeTree::const_iterator position, std::uint64_t index, QXModuleEvent*& record,
                                 PointerRepository* repository);

  void visit(QxNodeNone const& node) override;
  void visit(QxData<CoreString> const& node) override;
  void visit(QxData<std::string> const& node) override;
  void visit(QxData<CoreInteger> const& node) override;
  void visit(QxData<std::uint64_t> const& node) override;
  void visit(QxData<CoreDemodSample> const& node) override;
  void visit(QxData<CoreAuxInSample> const& node) override;
  void visit(QxData<CoreDioSample> const& node) override;
  void visit(QxData<CoreDouble> const& node) override;
  void visit(QxData<CoreComplex> const& node) override;
  void visit(QxData<CorePwaWave> const& node) override;
  void visit(QxData<CoreScopeWave> const& node) override;
  void visit(QxData<CoreTreeChange> const& node) override;
  void visit(QxData<CoreSweeperWave> const& node) override;
  void visit(QxData<CoreSpectrumWave> const& node) override;
  void visit(QxData<CoreAdvisorWave> const& node) override;
  void visit(QxData<CoreAsyncReply> const& node) override;
  void visit(QxData<CoreImpedanceSample> const& node) override;
  void visit(QxData<CoreCounterSample> const& node) override;
  void visit(QxData<CoreTriggerSample> const& node) override;
  // Raw vector data have no record layout.
  void visit(QxData<CoreVectorData> const&) override {}

  // Makes the caller's record ready for `size` data bytes: a new block for a
  // null pointer, a larger one for a record too small (the old one is freed
  // once the new one exists), the record itself otherwise. Resets its fixed
  // part, writes the node path and the chunk header (cleared for a null
  // header) and returns the start of the data area. A record the repository
  // does not hold throws std::bad_alloc.
  unsigned char* updateEventSize(std::uint64_t size, std::shared_ptr<ChunkHeader> const& header);

 private:
  // The chunk at the index; an index past the chunks, a node without chunks
  // or more samples than a count holds throw ApiCommandException.
  template <class T>
  QxDataChunk<T> const& chunkAt(QxData<T> const& node) const;
  // The chunk that holds the one value of a single-value kind.
  template <class T>
  QxDataChunk<T> const& singleValueChunk(QxData<T> const& node) const;
  // One record of `Record` per sample, each made by `write(record, sample)`.
  template <class Record, class T, class Write>
  void writeRecords(QxData<T> const& node, QXValueType_enum type, Write write);
  // Samples whose bytes are their record's.
  template <class Record, class T>
  void copyAsStored(QxData<T> const& node, QXValueType_enum type);
  void writeByteArray(std::string const& text, bool keepNul, bool timestamped, std::uint64_t timestamp,
                      std::shared_ptr<ChunkHeader> const& header);
  void writeEmpty(std::shared_ptr<ChunkHeader> const& header);
  void setType(QXValueType_enum type, std::uint32_t count);

  CoreNodeTree::const_iterator position_;
  std::uint64_t index_;
  QXModuleEvent*& record_;
  PointerRepository* repository_;
};

}  // namespace tolva

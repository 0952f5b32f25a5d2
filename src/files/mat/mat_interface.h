#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "files/mat/mat_elements.h"
#include "nodes/core_node_tree.h"
#include "nodes/core_node_visitor.h"
#include "nodes/mattree.h"
#include "nodes/qx_data_chunk.h"
#include "nodes/vector/vector_element.h"

namespace tolva {

struct ChunkHeader;
struct ContinuousTime;

// Paths nested deeper than this are refused: the element tree of a MAT file
// is written and read recursively.
inline constexpr std::size_t kMATMaxPathDepth = 200;
// An index in a path makes a struct array of index + 1 elements; larger ones
// are refused before anything is allocated for them.
inline constexpr std::uint64_t kMATMaxPathIndex = 1000000;

// Turns one piece of node data into one MAT element, created without a name:
// the struct field that receives it names it. Every constructor leaves the
// finished element in `element`; copies share it.
//
// The sample columns of streamed samples (doubles, integers, complex values,
// demodulator, auxiliary input, DIO, impedance, counter and trigger samples,
// plain integers) are drawn from the chunks only when the element is written:
// the element shares the node's chunks (a chunk given by reference is copied
// first), and one that has lost samples by then is refused.
class MATInterface {
 public:
  // 1 x 1 scalars.
  explicit MATInterface(double value);
  explicit MATInterface(std::uint64_t value);
  explicit MATInterface(std::uint32_t value);
  explicit MATInterface(std::uint8_t value);
  explicit MATInterface(bool value);
  explicit MATInterface(std::string const& text);

  // The record of a chunk header (25 fields) and of a chunk's continuity
  // state (6 fields; logs a warning for data loss and for invalid timestamps).
  explicit MATInterface(ChunkHeader const& header);
  explicit MATInterface(ContinuousTime const& continuousTime);

  // The record of one chunk; `timestamped` is the node's flag (only scope
  // waves depend on it). A chunk without header is written with an all-zero one.
  MATInterface(QxDataChunk<CoreDouble> const& chunk, bool timestamped);
  MATInterface(QxDataChunk<CoreInteger> const& chunk, bool timestamped);
  MATInterface(QxDataChunk<CoreComplex> const& chunk, bool timestamped);
  MATInterface(QxDataChunk<CoreDemodSample> const& chunk, bool timestamped);
  MATInterface(QxDataChunk<CoreAuxInSample> const& chunk, bool timestamped);
  MATInterface(QxDataChunk<CoreDioSample> const& chunk, bool timestamped);
  MATInterface(QxDataChunk<CoreString> const& chunk, bool timestamped);
  MATInterface(QxDataChunk<std::string> const& chunk, bool timestamped);
  MATInterface(QxDataChunk<std::uint64_t> const& chunk, bool timestamped);
  MATInterface(QxDataChunk<CorePwaWave> const& chunk, bool timestamped);
  MATInterface(QxDataChunk<CoreScopeWave> const& chunk, bool timestamped);
  MATInterface(QxDataChunk<CoreTreeChange> const& chunk, bool timestamped);
  MATInterface(QxDataChunk<CoreSweeperWave> const& chunk, bool timestamped);
  MATInterface(QxDataChunk<CoreSpectrumWave> const& chunk, bool timestamped);
  MATInterface(QxDataChunk<CoreAdvisorWave> const& chunk, bool timestamped);
  MATInterface(QxDataChunk<CoreAsyncReply> const& chunk, bool timestamped);
  MATInterface(QxDataChunk<CoreVectorData> const& chunk, bool timestamped);
  MATInterface(QxDataChunk<CoreImpedanceSample> const& chunk, bool timestamped);
  MATInterface(QxDataChunk<CoreCounterSample> const& chunk, bool timestamped);
  MATInterface(QxDataChunk<CoreTriggerSample> const& chunk, bool timestamped);

  // A node: [] without chunks; a cell of one record per chunk when chunked
  // (0 x 0 for a single empty chunk); otherwise one record of all chunks'
  // samples in order, under the newest chunk's header. With `useLastValue`,
  // a node whose chunks hold nothing gives the record of its last value.
  explicit MATInterface(QxNodeNone const& node);
  template <class T>
  MATInterface(QxData<T> const& node, bool useLastValue);

  // The whole tree: one struct whose nested fields follow the node paths.
  explicit MATInterface(CoreNodeTree const& tree);

  // The element of a path-tree node and everything below it.
  static MATBase::Ptr_t mxTreeConversion(SharedMatTree& node);

  // Turns the raw bytes of one vector into an element of the vector's type.
  struct VectorToMatlabDispatcher {
    using ReturnType = void;
    MATBase::Ptr_t* destination;
    std::vector<std::uint8_t> const* source;

    void apply(VectorTypeTag<unsigned char>) const;
    void apply(VectorTypeTag<char>) const;
    template <class T>
    void apply(VectorTypeTag<T>) const;
    void apply(VectorTypeTag<std::complex<float>>) const { applyComplex<float>(); }
    void apply(VectorTypeTag<std::complex<double>>) const { applyComplex<double>(); }
    template <class T>
    void applyComplex() const;
    void invalid(QXVectorElementType_enum) const;
  };

  MATBase::Ptr_t element;

 private:
  MATInterface() = default;
};

// Builds the element of every node it visits; node kinds without a MAT form
// leave `element` empty.
class MATVisitor : public SampleValueVisitor {
 public:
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
  void visit(QxData<CoreVectorData> const& node) override;
  void visit(QxData<CoreImpedanceSample> const& node) override;
  void visit(QxData<CoreCounterSample> const& node) override;
  void visit(QxData<CoreTriggerSample> const& node) override;

  MATBase::Ptr_t element;
};

// Saves node trees as numbered MAT files: <directory>/<B>_<ddd>/<B>_<ddddd>.mat,
// B the base name, ddd the directory counter, ddddd the file counter.
// A save converts and sizes the whole tree before it creates anything, and
// replaces an existing file only once the new one is complete; a failed save
// changes no counter. Saves on one writer from several threads run one after
// the other.
class MATInterfaceWrapper {
 public:
  MATInterfaceWrapper(std::string directory, std::string baseName, std::uint64_t directoryCounter,
                      std::uint64_t fileCounter);

  // Writes one file and returns the number of files written (1).
  std::size_t save(CoreNodeTree const& tree);
  // A new directory counter restarts the file counter and bytesWritten at 0.
  void updateDirectoryCounter(std::uint64_t counter);

  // Bytes written since construction or since the directory counter last
  // changed, as they stood at the end of the last save.
  std::uint64_t bytesSaved() const;
  std::uint64_t bytesWritten() const;
  std::uint64_t directoryCounter() const;
  std::uint64_t fileCounter() const;

 private:
  mutable std::mutex mutex_;
  std::string directory_;
  std::string baseName_;
  std::uint64_t directoryCounter_;
  std::uint64_t fileCounter_;
  std::uint64_t bytesWritten_ = 0;
  std::uint64_t bytesSaved_ = 0;
};

}  // namespace tolva

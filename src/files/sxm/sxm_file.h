#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "files/common/node_file_set.h"
#include "files/common/save_file_base.h"
#include "files/common/save_file_template.h"
#include "nodes/chunk_header.h"
#include "nodes/chunk_operations.h"
#include "nodes/core_node_tree.h"
#include "nodes/core_node_visitor.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"
#include "nodes/samples/core_scope_wave.h"

namespace tolva::detail {

// The text header of scan-image files: 59 header lines and the DATA_INFO row.
extern char const* const kSxmTemplate;

// The scan-image writer of one node: one file per grid chunk, made of the text
// header, the marker 0x1A 0x04 and a forward and a backward image per channel
// of big-endian single-precision values.
//
// Every image holds exactly the pixel count the header announces (columns
// times rows, half the rows for a bidirectional grid): missing values are NaN,
// values beyond the grid are dropped with a warning.
class SxmFile : public SaveFileBase {
 public:
  using Image = std::vector<std::uint32_t>;

  SxmFile(std::string nodePath, std::string directory, std::string name);

  std::string writeFileHeaderCommons(std::shared_ptr<ChunkHeader> const& header);
  std::string makeDataInfoRows(std::uint64_t channel,
                               std::vector<std::pair<std::string, std::string>> const& rows) const;
  template <class T>
  void writeFileHeader(std::shared_ptr<ChunkHeader> const& header);

  template <class T>
  void write(T const& sample);
  template <class T>
  void writeBidirectional(T const& sample, unsigned direction);
  void writeBidirectional(QxDataChunk<CoreScopeWave> const& chunk, std::uint64_t columns);
  template <class T>
  void resetImages();
  void clearImages();
  // Brings every image to `pixels` values (NaN fill, surplus dropped).
  void fitImages(std::uint64_t pixels);
  void reverseBackwardImages(std::uint64_t columns, std::uint64_t rows);
  void MarkStartOfBinaryData();
  void saveImages();

  SaveFileTemplate fileTemplate;
  std::vector<Image> images;
  std::uint64_t channelIndex = 0;
};

// Writes the grid chunks of one demodulator, double, scope or impedance node.
class WriteNodeToSxm : public PartialNodeVisitor {
 public:
  WriteNodeToSxm(std::string directory, std::shared_ptr<SxmFile> file);

  void write(QxNode const& node);
  void visit(QxData<CoreDemodSample> const& data) override;
  void visit(QxData<CoreDouble> const& data) override;
  void visit(QxData<CoreScopeWave> const& data) override;
  void visit(QxData<CoreImpedanceSample> const& data) override;

  template <class T>
  void writeChunks(QxData<T> const& data);

 private:
  std::string directory_;
  std::shared_ptr<SxmFile> file_;
};

// Saves node trees as scan-image files; each node's files are numbered from
// `firstFileNumber` on. A tree with data but no grid of the node kinds above
// throws: there is nothing to write.
class SxmInterface {
 public:
  SxmInterface(std::string directory, std::string name, std::uint64_t directoryCounter,
               std::uint64_t firstFileNumber);

  // Returns the largest chunk count of the tree's nodes, skipped chunks
  // included, so that a following save numbers its files after them.
  std::uint64_t save(CoreNodeTree const& tree);
  std::uint64_t getBytesSaved() const;

 private:
  std::string directory_;
  std::string name_;
  std::uint64_t directoryCounter_;
  std::uint64_t firstFileNumber_;
  NodeFileSet<SxmFile> files_;
};

}  // namespace tolva::detail

#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "files/common/node_file_set.h"
#include "files/common/save_file_base.h"
#include "files/common/save_file_template.h"
#include "nodes/chunk_header.h"
#include "nodes/core_node_tree.h"
#include "nodes/core_node_visitor.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"
#include "nodes/samples/core_sweeper_wave.h"

namespace tolva {

// The built-in layout of impedance text files: 24 header lines and one row
// line, each ended by CR LF. It becomes the user-editable template file
// "savefile_template.txt" in the per-user settings folder.
extern char const* const kZViewTemplate;

// The impedance text file writer of one node: numbered tab-separated files
// made from the template. Impedance samples share one header per file (a file
// ends with the first line that takes it beyond 200 MiB); every sweep wave
// brings a header block of its own.
class ZViewFile : public SaveFileBase {
 public:
  ZViewFile(std::string nodePath, std::string directory, std::string name);

  // The header template with the file name, the date and time of the chunk
  // header's system time (seconds since 1970, shown in local time) and its
  // grid and spectrum settings filled in.
  std::string writeFileHeaderCommons(std::shared_ptr<ChunkHeader> const& header);
  void writeFileHeader(std::shared_ptr<ChunkHeader> const& header, std::uint64_t numPoints);
  void write(CoreSweeperWave const& wave);
  void write(CoreImpedanceSample const& sample);
  template <class T>
  void writeData(std::shared_ptr<ChunkHeader> const& header, T const& value);
  void incrementStreamOnLimit();

  std::uint64_t pointCount = 0;
  std::uint64_t firstTimestamp = 0;
  double timeBase = 0.0;
  std::uint64_t rowLimit = ~std::uint64_t{0};
  std::uint64_t byteLimit = 0xC800000;
  SaveFileTemplate fileTemplate;

 private:
  void writeLine(std::string const& line);
};

// Hands the chunks of one impedance or impedance sweep node to its file
// writer; other node kinds and demodulator or double sweeps give no file.
class WriteNodeToZView : public PartialNodeVisitor {
 public:
  WriteNodeToZView(std::string directory, std::shared_ptr<ZViewFile> file);

  void write(QxNode const& node);
  void visit(QxData<CoreSweeperWave> const& data) override;
  void visit(QxData<CoreImpedanceSample> const& data) override;

 private:
  template <class T>
  void writeChunks(QxData<T> const& data);

  std::string directory_;
  std::shared_ptr<ZViewFile> file_;
};

// Saves node trees as impedance text files, one writer per node path for the
// interface's whole life. A tree with data but nothing of the kinds above
// throws: there is nothing to write.
class ZViewInterface {
 public:
  ZViewInterface(std::string directory, std::string name, std::uint64_t directoryCounter, bool overwrite);

  // Returns the largest chunk count of the tree's nodes, 0 for an empty tree.
  std::uint64_t save(CoreNodeTree const& tree);
  std::uint64_t getBytesSaved() const;

 private:
  std::string directory_;
  std::string name_;
  std::uint64_t directoryCounter_;
  bool overwrite_;
  NodeFileSet<ZViewFile> files_;
};

}  // namespace tolva

#pragma once

#include <memory>
#include <string>

#include "files/csv/csv_file.h"
#include "nodes/core_node_visitor.h"
#include "nodes/qx_data.h"
#include "nodes/qx_node.h"

namespace tolva {

// Carries the chunks of one node, oldest first, into the node's CSV writer:
// the values of every chunk, its size, its line in the header file when the
// node is chunked, and at the end the node's structure entry. An empty chunk
// of a setting-like node (texts, integers, doubles, complex values) gives the
// node's last value once per data file; other empty chunks give nothing.
class CSVNodeVisitor : public SampleValueVisitor {
 public:
  CSVNodeVisitor(std::string saveDirectory, std::shared_ptr<CSVFile> file);

  // Writes the node; its header file and data file are closed on every way out.
  void write(QxNode const& node);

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
  // A node without samples has no CSV form.
  void visit(QxNodeNone const&) override {}

  template <class T>
  void writeChunks(QxData<T> const& node, bool writeLastValueIfEmpty);

 private:
  std::string saveDirectory_;
  std::shared_ptr<CSVFile> file_;
};

}  // namespace tolva

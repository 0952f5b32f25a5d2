/*
 * Turns one node into CSV output through the CSVFile it was built with. write points the file at
 * the save directory and lets the node call back the visit overload for its value type, which
 * hands on to writeChunks. There the chunks pass in order, values first, then sizes and the header
 * line. What has to last from one call to the next, such as the chunk count, is kept in the
 * CSVFile.
 */
#include "files/csv/csv_node_visitor.h"

#include "base/utils/scope_exit.h"

namespace tolva {

CSVNodeVisitor::CSVNodeVisitor(std::string saveDirectory, std::shared_ptr<CSVFile> file)
    : saveDirectory_(std::move(saveDirectory)), file_(std::move(file)) {}

void CSVNodeVisitor::write(QxNode const& node) {
  file_->directory = saveDirectory_;
  // On an error the files are closed all the same; a second failure while
  // closing is logged, the first one is what the caller sees.
  ScopeExit guard([file = file_] {
    file->closeHeader();
    file->close();
  });
  node.accept(*this);
  // Closing here, outside the guard, lets a failure to finish the files reach the caller. The
  // guard still runs afterwards, so both calls must tolerate files that are already closed.
  file_->closeHeader();
  file_->close();
}

template <class T>
void CSVNodeVisitor::writeChunks(QxData<T> const& node, bool writeLastValueIfEmpty) {
  CSVFile& file = *file_;
  bool const timestamped = node.isTimestamped();
  file.createSubDirectory();
  for (auto const& chunk : node) {
    if (!chunk->data.empty()) {
      file.openData();
      for (T const& value : chunk->data) {
        file.writeData(value, timestamped);
        file.endValue();
      }
      file.addChunkSize(chunk->data.size());
      if (node.isChunked()) {
        file.openHeader();
        file.addChunkInfo(chunk->data.size(), chunk->continuousTime,
                          chunk->header ? std::make_shared<ChunkHeader>(*chunk->header) : nullptr);
      }
      // Raised only after addChunkInfo, which prints the count as the chunk number: with 4 chunks
      // counted so far the new line says 4, then the count becomes 5.
      ++file.chunkCount;
    } else if (writeLastValueIfEmpty && !file.headerWritten) {
      // headerWritten lets this value out once, so several empty chunks in a row give one line. It
      // counts as a chunk of size 1 but gets no header line, even in a chunked node.
      file.openData();
      file.writeData(node.lastValue(), timestamped);
      file.endValue();
      file.headerWritten = true;
      file.addChunkSize(1);
      ++file.chunkCount;
    }
  }
  // Must follow the loop, because the structure entry takes in the chunk count and sizes gathered
  // there.
  file.writeStructure<T>(timestamped);
}

void CSVNodeVisitor::visit(QxData<CoreString> const& node) { writeChunks(node, true); }
void CSVNodeVisitor::visit(QxData<std::string> const& node) { writeChunks(node, true); }
void CSVNodeVisitor::visit(QxData<CoreInteger> const& node) { writeChunks(node, true); }
void CSVNodeVisitor::visit(QxData<std::uint64_t> const& node) { writeChunks(node, true); }
void CSVNodeVisitor::visit(QxData<CoreDouble> const& node) { writeChunks(node, true); }
void CSVNodeVisitor::visit(QxData<CoreComplex> const& node) { writeChunks(node, true); }
void CSVNodeVisitor::visit(QxData<CoreDemodSample> const& node) { writeChunks(node, false); }
void CSVNodeVisitor::visit(QxData<CoreAuxInSample> const& node) { writeChunks(node, false); }
void CSVNodeVisitor::visit(QxData<CoreDioSample> const& node) { writeChunks(node, false); }
void CSVNodeVisitor::visit(QxData<CoreTreeChange> const& node) { writeChunks(node, false); }
void CSVNodeVisitor::visit(QxData<CoreAsyncReply> const& node) { writeChunks(node, false); }
void CSVNodeVisitor::visit(QxData<CoreImpedanceSample> const& node) { writeChunks(node, false); }
void CSVNodeVisitor::visit(QxData<CoreCounterSample> const& node) { writeChunks(node, false); }
void CSVNodeVisitor::visit(QxData<CoreTriggerSample> const& node) { writeChunks(node, false); }
void CSVNodeVisitor::visit(QxData<CorePwaWave> const& node) { writeChunks(node, false); }
void CSVNodeVisitor::visit(QxData<CoreScopeWave> const& node) { writeChunks(node, false); }
void CSVNodeVisitor::visit(QxData<CoreSweeperWave> const& node) { writeChunks(node, false); }
void CSVNodeVisitor::visit(QxData<CoreSpectrumWave> const& node) { writeChunks(node, false); }
void CSVNodeVisitor::visit(QxData<CoreAdvisorWave> const& node) { writeChunks(node, false); }
void CSVNodeVisitor::visit(QxData<CoreVectorData> const& node) { writeChunks(node, false); }

}  // namespace tolva

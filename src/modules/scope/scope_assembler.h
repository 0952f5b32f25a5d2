#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "modules/scope/rhv_processor.h"
#include "modules/scope/scope_processor.h"
#include "session/node_data.h"
#include "tolva/qx_api_version.h"

namespace tolva::detail {

// Publishes every assembled segment as a record of its own, opened when its
// first block arrives.
class PassThroughScopeProcessor : public ScopeProcessor {
 public:
  using ScopeProcessor::ScopeProcessor;

  void reset() override {}
  ChunkPtr makeAssemblingChunk(CoreScopeWave const& block) override;
  void partiallyProcess(ChunkPtr const& chunk) override;
  void process(ChunkPtr const& chunk) override;
};

// The processor of the settings' mode: 0 pass-through, 1 moving average, 3 FFT.
std::shared_ptr<ScopeProcessor> makeScopeProcessor(ScopeSettings& settings,
                                                   std::shared_ptr<QxData<CoreScopeWave>> target,
                                                   std::shared_ptr<ChunkNameGenerator> names,
                                                   std::shared_ptr<TimeTracker> timeTracker);

// Joins the blocks of one scope segment into one non-interleaved wave and
// hands the complete segment to the processor. Every write stays within the
// wave sized by the block that opened the segment.
class ScopeAssembler {
 public:
  explicit ScopeAssembler(std::shared_ptr<ScopeProcessor> processor) : processor_(std::move(processor)) {}

  // True when a block with the end marker closed a segment (processed or ignored).
  bool appendScopeBlock(CoreScopeWave const& block);
  double progress() const { return processor_->progress(); }
  std::uint64_t numRecords() const { return processor_->numRecords(); }
  ScopeProcessor& processor() { return *processor_; }

 private:
  bool openSegment(CoreScopeWave const& block);
  void copyBlock(CoreScopeWave const& block, CoreScopeWave& wave);

  std::shared_ptr<ScopeProcessor> processor_;
  std::shared_ptr<QxDataChunk<CoreScopeWave>> chunk_;
  std::int64_t lastBlockNumber_ = 0;
  std::uint64_t assembledSamples_ = 0;
  std::optional<CoreScopeWave> lastHeader_;
};

// Turns the scope wave events of one path into blocks for its assembler.
class GeneralEventProcessor {
 public:
  GeneralEventProcessor(std::shared_ptr<QxData<CoreScopeWave>> target, ScopeSettings& settings,
                        std::map<std::string, std::uint64_t>& deviceTimestamps, QXAPIVersion_enum apiLevel,
                        std::shared_ptr<TimeTracker> timeTracker, std::shared_ptr<ChunkNameGenerator> names);

  bool process(QXEvent const& event, double timeBase);
  CoreScopeWave getScopeBlock(QXEvent const& event, double timeBase, std::string const& path);
  ScopeAssembler& assembler();
  double progress() const { return assembler_ ? assembler_->progress() : 0.0; }
  std::uint64_t numRecords() const { return assembler_ ? assembler_->numRecords() : 0; }

 private:
  CoreScopeWave getScopeBlock(ScopeWave const& wave, std::string const& path);

  std::shared_ptr<QxData<CoreScopeWave>> target_;
  std::optional<ScopeAssembler> assembler_;
  ScopeSettings& settings_;
  std::map<std::string, std::uint64_t>& deviceTimestamps_;
  std::shared_ptr<TimeTracker> timeTracker_;
  std::shared_ptr<ChunkNameGenerator> chunkNameGenerator_;
  QXAPIVersion_enum apiLevel_;
};

// Dispatches what the scope module polls for one path: device time of legacy
// connections, scope wave events and RHV scope vectors.
class NodeDataProcessor final : public NodeDataVisitor {
 public:
  NodeDataProcessor(std::shared_ptr<QxData<CoreScopeWave>> target, ScopeSettings& settings,
                    std::map<std::string, std::uint64_t>& deviceTimestamps, QXAPIVersion_enum apiLevel,
                    std::shared_ptr<TimeTracker> timeTracker, std::shared_ptr<ChunkNameGenerator> names,
                    double timeBase);

  bool process(NodeData& data);
  void visit(QXEvent const& event) override;
  void visit(std::vector<RhvScopeVectorData>& records) override;
  double progress() const;
  std::uint64_t numRecords() const;

 private:
  void handleIntegerEvent(QXEvent const& event);
  void handleLegacyScopeWaveEvent(QXEvent const& event);

  std::variant<std::monostate, std::unique_ptr<GeneralEventProcessor>, std::unique_ptr<RhvDataProcessor>> processor_;
  std::shared_ptr<QxData<CoreScopeWave>> target_;
  ScopeSettings& settings_;
  std::map<std::string, std::uint64_t>& deviceTimestamps_;
  QXAPIVersion_enum apiLevel_;
  std::shared_ptr<TimeTracker> timeTracker_;
  std::shared_ptr<ChunkNameGenerator> chunkNameGenerator_;
  double timeBase_;
  bool processed_ = false;
};

}  // namespace tolva::detail

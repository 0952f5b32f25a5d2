#include "modules/sweeper/sweeper_data_saver.h"

#include <cmath>
#include <limits>
#include <memory>

#include <boost/throw_exception.hpp>
#include <fmt/format.h>

#include "base/errors/exception.h"
#include "device/device_type_lookup.h"
#include "modules/framework/chunk_name_generator.h"
#include "modules/framework/module_save.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"
#include "nodes/samples/core_sweeper_wave.h"

namespace tolva::detail {

namespace {
QxData<CoreSweeperWave>& sweepWaveNode(std::shared_ptr<QxNode> const& node) {
  auto* waves = dynamic_cast<QxData<CoreSweeperWave>*>(node.get());
  if (waves == nullptr) BOOST_THROW_EXCEPTION(Exception("A sweep result node holds no sweep waves."));
  return *waves;
}
}  // namespace

SweeperDataSaver::SweeperDataSaver(ChunkNameGenerator& chunkNames) : chunkNames(chunkNames) {}

QxData<CoreSweeperWave>& SweeperDataSaver::getNode(std::string const& path, double timeBase) {
  auto found = tree.find(path);
  if (found == tree.end() || !found->second) {
    auto node = std::make_shared<QxData<CoreSweeperWave>>(true);
    node->resize(std::max<std::size_t>(getChunkCount(tree), 1));
    node->setChunked(true);
    node->setTimeBase(timeBase);
    tree[path] = node;
    return *node;
  }
  auto& node = sweepWaveNode(found->second);
  if (node.size() == 0) node.growBy(1);
  return node;
}

void SweeperDataSaver::append(std::string const& path, NodeStatistics const& statistics,
                              StatisticsMetaData const& meta) {
  if (meta.gridIndex >= meta.gridSize) {
    BOOST_THROW_EXCEPTION(QXAPIException(
        fmt::format("Sweep point {} of '{}' lies outside its grid of {} points.", meta.gridIndex, path, meta.gridSize)));
  }
  auto& node = getNode(path, meta.timeBase);
  auto& chunk = node.getLastDataChunk();
  if (!chunk.data.empty() && chunk.data.back().size() <= meta.gridIndex) {
    BOOST_THROW_EXCEPTION(QXAPIException(fmt::format("Sweep point {} of '{}' lies outside its recording of {} points.",
                                                     meta.gridIndex, path, chunk.data.back().size())));
  }
  if (!chunk.header || !isValid(*chunk.header)) {
    chunk.header = std::make_shared<ChunkHeader>(meta.nextTimestamp, chunkNames.get(meta.nextTimestamp));
    chunk.header->bandwidth = kNaN;
  }
  if (!chunk.data.empty()) {
    setTimestamp(chunk.data.back(), meta.nextTimestamp);
    chunk.header->changedTimestamp = meta.nextTimestamp;
    chunk.continuousTime.lastTimestamp = meta.nextTimestamp;
  } else {
    auto const flags = static_cast<unsigned char>((meta.sincFilter ? 2 : 0) + (meta.phaseUnwrap ? 1 : 0));
    chunk.data.push_back(makeCoreSweeperWave(statistics, meta.gridSize, flags, static_cast<unsigned char>(meta.scan),
                                             static_cast<unsigned char>(meta.bandwidthControl),
                                             meta.extraValue.has_value()));
  }
  chunk.header->bandwidth = meta.control() == BandwidthControl::Auto ? kNaN : meta.bandwidth;
  CoreSweeperWaveParameters parameters;
  parameters.bandwidth = meta.bandwidth;
  parameters.tc = meta.tc.value_or(kNaN);
  parameters.tcmeas = meta.tcMeas.value_or(kNaN);
  parameters.settling = meta.settling.value_or(kNaN);
  parameters.settimestamp = meta.setTimestamp.value_or(0);
  parameters.nexttimestamp = meta.nextTimestamp;
  parameters.centerfrequency = meta.extraValue.value_or(kNaN);
  auto& wave = chunk.data.back();
  wave.assignNodeStatistics(meta.lastTimestamp, meta.gridValue, statistics, parameters, meta.gridIndex);
  if (meta.demodOrImpedance && meta.phaseUnwrap && wave.hasDoubleSignal("phase")) wave.phaseUnwrap("phase");
}

bool SweeperDataSaver::containsEmptyNodes() const {
  for (auto const& [path, node] : tree) {
    if (node && node->size() == 0) return true;
  }
  return false;
}

bool SweeperDataSaver::containsOnlyValidNodes() const {
  if (tree.empty()) return false;
  for (auto const& [path, node] : tree) {
    if (!node || node->size() == 0) return false;
    auto const header = node->getLastChunkHeader();
    if (!header || !isValid(*header)) return false;
  }
  return true;
}

void SweeperDataSaver::updateTimestamp(std::string const& path, std::uint64_t timestamp) {
  auto found = tree.find(path);
  if (found == tree.end() || !found->second || found->second->size() == 0) return;
  found->second->updateTimeStamp(timestamp);
}

void SweeperDataSaver::markFinished() {
  for (auto const& [path, node] : tree) {
    if (!node || node->size() == 0) continue;
    auto const header = node->getLastChunkHeader();
    if (header) setFlags(*header, CHUNK_FINISHED, true);
  }
}

void SweeperDataSaver::clearLastUnfinishedRecordingData() {
  for (auto const& [path, node] : tree) {
    if (!node || node->size() == 0) continue;
    auto const header = node->getLastChunkHeader();
    if (!header || !isFinished(*header)) node->clearLastBuffer();
  }
}

void SweeperDataSaver::keepOnlyLastRecordings(std::uint64_t count) {
  if (getChunkCount(tree) < count) return;
  for (auto const& [path, node] : tree) {
    if (node) node->resize(count);
  }
}

void SweeperDataSaver::startNewRecording() { appendChunks(tree); }

void SweeperDataSaver::save(ModuleSave& saver, LazyDeviceType const& type) const { saver.handleSaving(tree, type); }

void SweeperDataSaver::saveOnRead(ModuleSave& saver, LazyDeviceType const& type) const {
  saver.handleSaveOnRead(tree, type);
}

void SweeperDataSaver::moveDataTo(CoreNodeTree& target, bool keepLastRecording) {
  CoreNodeTree kept;
  for (auto const& [path, node] : tree) {
    if (!node) continue;
    target[path] = node;
    if (keepLastRecording) kept[path] = node->copyLastDataChunk();
  }
  tree.swap(kept);
}

}  // namespace tolva::detail

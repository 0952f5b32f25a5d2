/*
 * Builds node trees in memory with predictable contents and saves them as HDF5 files, so that a
 * test can work out the expected values by hand. The sample builders derive their data from an
 * index, a timestamp or a base value, nodeOf wraps such samples in chunks, and saveTree writes a
 * tree of these nodes. The functions share no state.
 */
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "device/device_type.h"
#include "files/hdf5/hdf5_interface.h"
#include "nodes/core_node_tree.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"
#include "nodes/samples/core_scope_wave.h"
#include "nodes/samples/core_sweeper_wave.h"
#include "nodes/vector/core_vector_data.h"

// Nodes and saves shared by the unit suite and the program that writes the
// files for the h5py checks.
namespace tolva::testing {

// A node of T with one chunk per entry; chunked nodes get the creation
// timestamps 1000, 2000, ... unless `created` names them.
template <class T>
std::shared_ptr<QxData<T>> nodeOf(std::vector<std::vector<T>> const& chunks, bool chunked,
                                  std::vector<std::uint64_t> created = {}, std::uint32_t gridRows = 0) {
  auto node = std::make_shared<QxData<T>>(true);
  node->setChunked(chunked);
  node->setTimeBase(1.0 / 60e6);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    QxDataChunk<T> chunk;
    chunk.data = chunks[i];
    // The fallback works per index, so a short `created` covers only the leading chunks: {500}
    // with two chunks gives 500 and 2000. Unchunked nodes are stamped in the same way.
    chunk.header->createdTimestamp = i < created.size() ? created[i] : 1000 * (i + 1);
    chunk.header->gridRows = gridRows;
    chunk.header->name = "chunk" + std::to_string(i);
    node->pushBackChunk(chunk);
  }
  return node;
}

// Timestamp and value both rise by one per sample: doubles(6, 100, 0.5) has timestamp 104 and
// value 4.5 at index 4.
inline std::vector<CoreDouble> doubles(std::size_t n, std::uint64_t firstTimestamp = 0, double offset = 0.0) {
  std::vector<CoreDouble> samples;
  for (std::size_t i = 0; i < n; ++i) samples.emplace_back(firstTimestamp + i, offset + static_cast<double>(i));
  return samples;
}

// A base of 2 gives x 2, y 2.5, phase -2, auxin0 20 and auxin1 200, so swapped fields show up; a
// base of 0 would make x, phase and both auxin values equal.
inline CoreDemodSample demod(std::uint64_t ts, double base) {
  CoreDemodSample s;
  s.timestamp = ts;
  s.x = base;
  s.y = base + 0.5;
  s.frequency = 1e6 + base;
  s.phase = -base;
  s.dio = 0xF0000000u + static_cast<std::uint32_t>(ts);
  s.trigger = static_cast<std::uint32_t>(ts) * 2;
  s.auxin0 = base * 10;
  s.auxin1 = base * 100;
  return s;
}

inline CoreScopeWave scopeWave(std::uint64_t ts, int format, std::size_t samples) {
  CoreScopeWave w;
  w.timestamp = ts;
  w.firstsampletimestamp = ts + 1;
  w.triggertimestamp = ts + 2;
  w.dt = 1e-9;
  w.enabledchannels = 1;
  w.channelenable = {1, 0, 0, 0};
  w.channelinput = {0, 1, 2, 3};
  w.channelbwlimit = {1, 1, 0, 0};
  w.channelmath = {0, 0, 0, 2};
  w.channelscaling = {0.5f, 1.0f, 1.5f, 2.0f};
  w.channeloffset = {0.1, 0.2, 0.3, 0.4};
  w.sequencenumber = 7;
  w.totalsamples = samples;
  w.sampleformat = static_cast<std::uint8_t>(format);
  w.samplecount = static_cast<std::uint32_t>(samples);
  w.centerfrequency = 0.0;
  for (std::size_t i = 0; i < samples; ++i) {
    // Format 0, 1 or 2 picks the one vector that is filled; any other value leaves all three
    // empty. Index 1 holds -97, 69995 or -0.75: the second does not fit 16 bits, and the quarter
    // steps are exact in float, so tests may compare them with ==.
    if (format == 0) w.int16Data.push_back(static_cast<std::int16_t>(i * 3 - 100));
    if (format == 1) w.int32Data.push_back(static_cast<std::int32_t>(i * 70000) - 5);
    if (format == 2) w.floatData.push_back(static_cast<float>(i) * 0.25f - 1.0f);
  }
  return w;
}

// A double-type sweep result with "grid", "bandwidth" and "count" of three points.
inline CoreSweeperWave sweepResult(std::uint64_t ts) {
  CoreSweeperWave w(CoreSweeperWave::DoubleResult, 3, 8, 10, 11);
  w.insertData("grid", std::vector<double>{1.0, 2.0, 3.0});
  w.insertData("bandwidth", std::vector<double>{10.0, 20.0, 30.0});
  w.insertData("value", std::vector<double>{0.1, 0.2, 0.3});
  w.insertData("stddev", std::vector<double>{0.0, 0.0, 0.0});
  w.insertData("pwr", std::vector<double>{0.01, 0.04, 0.09});
  w.insertData("count", std::vector<unsigned long>{5, 6, 7});
  w.updateTimestamp(ts);
  return w;
}

// Returns the result of save, which the interface tests expect to be the number of chunk groups
// written. Name "s" with counter 0 gives s_000/s_00000.h5 under `directory`.
inline std::uint64_t saveTree(CoreNodeTree const& tree, std::string const& directory, std::string const& name,
                              std::uint64_t counter = 0, std::string const& module = "sweeper",
                              FileFormatProperties::FileStructure structure = FileFormatProperties::SingleFile,
                              std::uint64_t offset = 0, bool autosave = false) {
  // The constructor takes offset and autosave before the structure, while this function takes them
  // after it.
  HDF5Interface hdf5(directory, name, counter, module, DeviceType("RHVLI", ""), offset, autosave, structure);
  return hdf5.save(tree);
}

}  // namespace tolva::testing

#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "mat/matio_support.h"
#include "nodes/core_node_tree.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"

// A tree of every sample-stream node kind whose MAT record is made of sample
// columns, with the layouts that matter to how they are written: chunks merged
// into one record, a grid, all-zero columns, columns longer than a write
// block, chunked nodes, a last value standing for empty chunks, and records at
// the top level and deep down that share one header value.
// tests/mat/data/stream_tree.mat holds the bytes the writer made of it before
// columns were drawn while the file is written.
namespace tolva::testing {

// Values that reach every corner of a double: signs, zeros, the extremes, non-finite ones.
inline double edgeValue(std::size_t i) {
  static double const values[] = {0.0,
                                  -0.0,
                                  1.0 / 3.0,
                                  -1e-300,
                                  std::numeric_limits<double>::denorm_min(),
                                  std::numeric_limits<double>::max(),
                                  std::numeric_limits<double>::lowest(),
                                  std::numeric_limits<double>::infinity(),
                                  -std::numeric_limits<double>::infinity(),
                                  std::numeric_limits<double>::quiet_NaN()};
  return i % 7 == 3 ? values[(i / 7) % std::size(values)] : 0.001 * static_cast<double>(i) - 2.5;
}

inline std::vector<CoreDemodSample> demodSamples(std::size_t first, std::size_t count) {
  std::vector<CoreDemodSample> samples(count);
  for (std::size_t k = 0; k < count; ++k) {
    std::size_t const i = first + k;
    auto& s = samples[k];
    s.timestamp = 1000 + 7 * i;
    s.x = edgeValue(i);
    s.y = -edgeValue(i + 1);
    s.frequency = 1e6 + static_cast<double>(i);
    s.phase = 0.0;
    s.dio = static_cast<std::uint32_t>(i * 2654435761u);
    s.trigger = static_cast<std::uint32_t>(i % 3);
    s.auxin0 = 0.5;
    s.auxin1 = static_cast<double>(i % 5);
  }
  return samples;
}

inline std::vector<CoreDouble> doubleSamples(std::size_t first, std::size_t count) {
  std::vector<CoreDouble> samples;
  for (std::size_t i = first; i < first + count; ++i) samples.emplace_back(i, edgeValue(i));
  return samples;
}

inline CoreNodeTree streamTree() {
  CoreNodeTree tree;

  // Three chunks merged into one record, longer than a write block, with loss flags.
  auto demod = makeNode<CoreDemodSample>({demodSamples(0, 3000), demodSamples(3000, 9000), demodSamples(12000, 10)});
  auto chunk = demod->begin();
  (*chunk)->continuousTime.dataLoss = true;
  ++chunk;
  (*chunk)->continuousTime.rateChange = true;
  demod->back()->header->name = "newest";
  demod->back()->header->createdTimestamp = 77;
  demod->back()->continuousTime.trigger = 5;
  tree.insert("/dev1/demods/0/sample", demod);

  // Top level, with a header of its own; deep down, records that share the zero header.
  auto top = makeNode<CoreDouble>({doubleSamples(0, 5)});
  top->back()->header->name = "top";
  tree.insert("/top", top);
  tree.insert("/shallow", makeNode<CoreDouble>({doubleSamples(5, 3)}));
  for (int i = 0; i < 4; ++i) {
    tree.insert("/dev1/settings/" + std::to_string(i) + "/value", makeNode<CoreDouble>({doubleSamples(i, 1)}));
  }
  auto named = makeNode<CoreDouble>({doubleSamples(9, 2)});
  named->back()->header->name = "named";
  tree.insert("/dev1/settings/9/value", named);

  // A 3 x 4 grid, an all-zero column, a last value for an empty chunk.
  auto grid = makeNode<CoreDouble>({doubleSamples(0, 12)});
  grid->back()->header->gridRows = 3;
  grid->back()->header->gridCols = 4;
  tree.insert("/dev1/grid", grid);
  std::vector<CoreDouble> zeros;
  for (std::size_t i = 0; i < 20000; ++i) zeros.emplace_back(i, i % 2 == 0 ? 0.0 : -0.0);
  tree.insert("/dev1/zeros", makeNode<CoreDouble>({zeros}));
  auto last = makeNode<CoreDouble>({{}});
  last->setLastValue(CoreDouble(42, 4.25));
  tree.insert("/dev1/last", last);

  // Chunked: one record per chunk.
  tree.insert("/dev1/chunked", makeNode<CoreDouble>({doubleSamples(0, 2), {}, doubleSamples(2, 3)}, true));

  std::vector<CoreComplex> complex;
  std::vector<CoreInteger> integers;
  std::vector<CoreAuxInSample> aux(9000);
  std::vector<CoreDioSample> dio(6);
  std::vector<CoreCounterSample> counter(7);
  std::vector<CoreTriggerSample> trigger(8);
  std::vector<CoreImpedanceSample> impedance(9);
  std::vector<std::uint64_t> plain;
  for (std::size_t i = 0; i < 9000; ++i) {
    if (i < 10) {
      complex.emplace_back(i, std::complex<double>(edgeValue(i), -edgeValue(i + 3)));
      integers.emplace_back(i, static_cast<std::int64_t>(i) * -123456789012345);
      plain.push_back(~std::uint64_t{0} - i);
    }
    aux[i].timestamp = i;
    aux[i].ch0 = edgeValue(i);
    aux[i].ch1 = 0.0;
    if (i < dio.size()) {
      dio[i].timestamp = i;
      dio[i].bits = static_cast<std::uint32_t>(0xF0 + i);
    }
    if (i < counter.size()) {
      counter[i].timestamp = i;
      counter[i].counter = -static_cast<std::int32_t>(i);
      counter[i].trigger = static_cast<std::uint32_t>(i * 3);
    }
    if (i < trigger.size()) {
      trigger[i].timestamp = i;
      trigger[i].sampletick = 10 * i;
      trigger[i].trigger = 1;
      trigger[i].missedtriggers = static_cast<std::uint32_t>(i);
      trigger[i].awgtrigger = 2;
      trigger[i].dio = 3;
      trigger[i].sequenceindex = static_cast<std::uint32_t>(i + 4);
    }
    if (i < impedance.size()) {
      auto& z = impedance[i];
      z.timestamp = i;
      z.realz = edgeValue(i);
      z.imagz = 0.25 * static_cast<double>(i);
      z.frequency = 1e3;
      z.phase = 0.0;
      z.flags = static_cast<std::uint32_t>(i);
      z.trigger = 0;
      z.param0 = 1.5;
      z.param1 = -1.5;
      z.drive = 0.0;
      z.bias = edgeValue(i + 4);
    }
  }
  tree.insert("/dev1/complex", makeNode<CoreComplex>({complex}));
  tree.insert("/dev1/integer", makeNode<CoreInteger>({integers}));
  tree.insert("/dev1/aux", makeNode<CoreAuxInSample>({aux}));
  tree.insert("/dev1/dio", makeNode<CoreDioSample>({dio}));
  tree.insert("/dev1/counter", makeNode<CoreCounterSample>({counter, {}}));
  tree.insert("/dev1/trigger", makeNode<CoreTriggerSample>({trigger}));
  tree.insert("/dev1/impedance", makeNode<CoreImpedanceSample>({impedance}));
  tree.insert("/dev1/plain", makeNode<std::uint64_t>({plain, {1, 2}}));
  return tree;
}

}  // namespace tolva::testing

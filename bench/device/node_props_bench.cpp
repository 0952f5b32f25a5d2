// Node-property lookups sit on the path of every vector set and every module
// parameter listing: after the first resolution of a path, a lookup should cost
// little more than one locked map search. The plain unordered_map lookup over
// the same paths is the floor to compare with.
#include <benchmark/benchmark.h>

#include <string>
#include <unordered_map>
#include <vector>

#include "device/node_props/node_props_documents.h"

namespace {

constexpr int kPaths = 1000;
constexpr int kLookups = 1000000;

std::vector<std::string> makePaths() {
  const char* leaves[] = {"rate", "timeconstant", "order", "enable", "adcselect"};
  std::vector<std::string> paths;
  for (int i = 0; i < kPaths; ++i) {
    paths.push_back("/dev" + std::to_string(1000 + i / 40) + "/demods/" + std::to_string(i / 5 % 8) + "/" +
                    leaves[i % 5]);
  }
  return paths;
}

void nodePropsCachedLookups(benchmark::State& state) {
  const auto paths = makePaths();
  const auto& props = tolva::sessionNodeProps();
  for (const auto& path : paths) props.getNodePropsItem(path);  // warm the cache
  for (auto _ : state) {
    for (int i = 0; i < kLookups; ++i) {
      benchmark::DoNotOptimize(&props.getNodePropsItem(paths[i % kPaths]));
    }
  }
  state.SetItemsProcessed(state.iterations() * kLookups);
}
BENCHMARK(nodePropsCachedLookups)->Unit(benchmark::kMillisecond);

void unorderedMapLookups(benchmark::State& state) {
  const auto paths = makePaths();
  std::unordered_map<std::string, int> map;
  for (int i = 0; i < kPaths; ++i) map.emplace(paths[i], i);
  for (auto _ : state) {
    for (int i = 0; i < kLookups; ++i) {
      benchmark::DoNotOptimize(map.find(paths[i % kPaths]));
    }
  }
  state.SetItemsProcessed(state.iterations() * kLookups);
}
BENCHMARK(unorderedMapLookups)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

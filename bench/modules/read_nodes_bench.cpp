// A module's read of 283 changed double parameters (as many as the module
// parameter document describes), beside building the same 283 nodes into a
// tree by hand, in the same run. Both make fresh nodes and a fresh tree each
// iteration, as every read does; the ratio read / by hand is what the
// parameter bookkeeping costs (goal: at most 2).
#include <benchmark/benchmark.h>

#include "goals.h"

#include <memory>
#include <string>
#include <vector>

#include "modules/params_module.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"

namespace {

using namespace tolva;

constexpr int kParams = 283;

using bench::ParamsModule;

bench::ParamsSetup& setup() {
  static bench::ParamsSetup instance(kParams);
  return instance;
}

void BM_ReadNodes(benchmark::State& state) {
  auto& module = *setup().module;
  for (auto _ : state) {
    state.PauseTiming();
    for (auto const& param : module.held) param->forceRefresh();
    state.ResumeTiming();
    CoreNodeTree tree;
    module.readNodes(tree);
    benchmark::DoNotOptimize(tree);
    if (tree.size() != kParams) state.SkipWithError("not every parameter was read");
  }
  state.SetItemsProcessed(state.iterations() * kParams);
  state.SetLabel("fresh nodes and tree");
}

void BM_TreeByHand(benchmark::State& state) {
  std::vector<std::string> paths;
  for (int i = 0; i < kParams; ++i) paths.push_back("/" + ParamsModule::paramName(i));
  std::uint64_t stamp = 0;
  for (auto _ : state) {
    ++stamp;
    CoreNodeTree tree;
    for (int i = 0; i < kParams; ++i) {
      auto node = std::make_shared<QxData<CoreDouble>>(false, CoreDouble(0.5 * i));
      node->updateTimeStamp(stamp);
      tree[paths[i]] = std::move(node);
    }
    benchmark::DoNotOptimize(tree);
  }
  state.SetItemsProcessed(state.iterations() * kParams);
  state.SetLabel("fresh nodes and tree (reference)");
}

BENCHMARK(BM_ReadNodes);
BENCHMARK(BM_TreeByHand);

// CPU time of the benchmark's thread: neither side waits.
void goals(bench::Runs const& runs) {
  bench::timeRatioGoal(runs, "readNodes of 283 parameters / the same tree by hand", "BM_ReadNodes", "BM_TreeByHand",
                       "<=", 2, bench::Measure::cpu, "by hand");
}

}  // namespace

TOLVA_BENCH_MAIN_WITH_GOALS(goals)

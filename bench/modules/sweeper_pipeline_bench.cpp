// The lock-in sweep's data pipeline: 10,000 events of 1,000 demodulator samples each pushed through the
// synchronisation stage, the path dispatcher and the demodulator processing stage, beside the same samples fed
// straight to DemodStatistics::addSample, in the same run over the same warm event. The ratio pipeline / direct
// is what the pipeline (a record per event, the timestamp check, the path lookup, the settling check) costs on
// top of the accumulation (goal: at most 1.1), read from BM_PipelineBesideAddSample: one pass of each in every
// iteration, in turns first, the medians of their thread CPU times. The thresholds are out of reach, so no
// statistics are copied out.
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "connection/additional_session_config.h"
#include "goals.h"
#include "pair_clocks.h"
#include "modules/sweeper/node_data_dispatcher.h"
#include "modules/sweeper/node_data_processor.h"
#include "modules/sweeper/node_data_sync.h"
#include "modules/sweeper/sweeper_parameters.h"
#include "session/client_session.h"
#include "sim/sim_server.h"

namespace {

using namespace tolva;

constexpr std::uint32_t kSamples = 1000;
constexpr int kEvents = 10000;
constexpr char const* kPath = "/dev2345/demods/0/sample";

std::unique_ptr<QXEvent> const& warmEvent() {
  static std::unique_ptr<QXEvent> const event = [] {
    auto e = std::make_unique<QXEvent>();
    e->valueType = QXVT_DEMOD_SAMPLE;
    e->count = kSamples;
    std::strcpy(e->path, kPath);
    auto* samples = reinterpret_cast<QXDemodSample*>(e->data);
    for (std::uint32_t i = 0; i < kSamples; ++i) {
      double const angle = 1e-3 * i;
      samples[i] = QXDemodSample{1000 + i * 64ull, 1e-3 * std::cos(angle), 1e-3 * std::sin(angle), 1e5, angle, 0,
                                 0, 0.0, 0.0};
    }
    e->value.untyped = e->data;
    return e;
  }();
  return event;
}

sim::SimOptions lockinOnly() {
  sim::SimOptions options;
  options.devices.push_back(sim::parseDeviceSpec("dev2345:RHVLI"));
  return options;
}

// Builds the pipeline of one lock-in sweep over qxsim's lock-in, its statistics thresholds out of reach, and
// calls `body(nextPoint, pass)`: nextPoint() starts a grid point (fresh statistics and a threshold read), pass()
// pushes the warm event kEvents times through the pipeline.
template <class Body>
void withPipeline(Body&& body) {
  sim::SimServer server(lockinOnly());
  auto const ports = server.start();
  ClientSession session("127.0.0.1", ports.binmsg, QX_API_VERSION_6, AdditionalSessionConfig{});
  session.connect();
  detail::ConstSweeperParameters config(session);
  detail::SweeperParameters parameters;
  config.subscribedPaths = {NodePath(kPath)};
  config.averagingSamples = std::numeric_limits<std::uint64_t>::max();
  parameters.setSettlingTime(0.0);
  parameters.setMeasurementDelay(0.0);
  parameters.setDemodulatorsProperties({});

  data_stream::SourceDefinition<detail::NodeDataRecord> head;
  auto synchronised = detail::syncFilter(head.source(), config, parameters, session);
  NodeDataPathDispatcher dispatcher([](detail::NodeDataRecord) {});
  auto processed = detail::transform(dispatcher.dispatch(NodePath(kPath)), NodePath(kPath), config, parameters);
  std::uint64_t pushed = 0;
  auto end = processed.connect([&pushed](detail::PathStatistics) { ++pushed; });
  auto pipeline = synchronised.connect(std::move(dispatcher));

  auto const& event = *warmEvent();
  std::uint64_t point = 0;
  body([&] { parameters.setGridPointIndex(point++); },
       [&] {
         for (int i = 0; i < kEvents; ++i) head.push(std::make_unique<detail::QxEventHolder>(kPath, event));
         benchmark::DoNotOptimize(pushed);
       });
}

// The reference: the same samples fed straight to a fresh DemodStatistics.
void addSamples() {
  auto const* samples = reinterpret_cast<QXDemodSample const*>(warmEvent()->data);
  detail::DemodStatistics statistics(false);
  for (int i = 0; i < kEvents; ++i) {
    for (std::uint32_t j = 0; j < kSamples; ++j) statistics.addSample(samples[j]);
  }
  benchmark::DoNotOptimize(statistics.size());
}

void BM_PipelineSyncDispatchProcess(benchmark::State& state) {
  withPipeline([&](auto const& nextPoint, auto const& pass) {
    for (auto _ : state) {
      state.PauseTiming();
      nextPoint();
      state.ResumeTiming();
      pass();
    }
  });
  state.SetItemsProcessed(state.iterations() * kEvents * kSamples);
  state.SetLabel("syncFilter -> NodeDataPathDispatcher -> transform");
}

void BM_DemodStatisticsDirect(benchmark::State& state) {
  for (auto _ : state) addSamples();
  state.SetItemsProcessed(state.iterations() * kEvents * kSamples);
  state.SetLabel("DemodStatistics::addSample (reference)");
}

// A pipeline pass and a direct pass in each iteration, in turns first, each timed on its own (CPU time of
// this thread, which does all the work of both); the medians of both sides (ms) and their ratio.
void BM_PipelineBesideAddSample(benchmark::State& state) {
  std::vector<double> times[2];
  withPipeline([&](auto const& nextPoint, auto const& pass) {
    bool pipelineFirst = true;
    for (auto _ : state) {
      nextPoint();
      for (int turn = 0; turn < 2; ++turn) {
        bool const isPipeline = (turn == 0) == pipelineFirst;
        double const start = bench::threadCpuSeconds();
        if (isPipeline) {
          pass();
        } else {
          addSamples();
        }
        times[isPipeline ? 1 : 0].push_back(bench::threadCpuSeconds() - start);
      }
      pipelineFirst = !pipelineFirst;
    }
  });
  bench::setPairCounters(state, "pipeline", times[1], "direct", times[0]);
  state.SetLabel("pairs in turns; medians of thread CPU time");
}

BENCHMARK(BM_PipelineSyncDispatchProcess)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DemodStatisticsDirect)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PipelineBesideAddSample)->Unit(benchmark::kMillisecond)->Iterations(30);

void goals(bench::Runs const& runs) {
  std::string const pair = "BM_PipelineBesideAddSample";
  double const pipeline = 1e-3 * runs.counter(pair, "pipeline_ms");
  double const direct = 1e-3 * runs.counter(pair, "direct_ms");
  double const samples = static_cast<double>(kEvents) * kSamples;
  bench::goal("lock-in sweep pipeline: pipeline / addSample (pairs in turns)", runs.counter(pair, "ratio"), "<=", 1.1,
              bench::si(samples / pipeline, "samples/s") + " beside " + bench::si(samples / direct, "samples/s") + " addSample");
}

}  // namespace

TOLVA_BENCH_MAIN_WITH_GOALS(goals)

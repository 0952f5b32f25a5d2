// The recorder module recording four demodulators at the instrument's full rate (14.0625 MSa/s each) into a
// continuous grid of 512 columns (no trigger: one frame every 512 columns), beside ApiSession::poll of the same
// four streams, in the same run. The simulated server runs in-process and its clock moves by hand (see
// module_stream_bench.h); the module's timestamp is the newest device time it has cut frames up to, once per
// recording period of 0.2 s (the shortest that leaves room for a frame: 0.1 s of it is the ring's margin); the
// frames are read every 50 ms. Runs of 0.5 s and 2 s of device time. Samples per second are reported for each;
// the ratio module / poll (of the same length) is what recording into grids costs beside polling (goal: at least
// 0.5).
#include "module_stream_bench.h"
#include "modules/recorder/recorder_module.h"

namespace {

using namespace tolva;
using namespace tolva::bench;

void BM_RecorderModuleRecording(benchmark::State& state) {
  auto& s = setup();
  auto module = RecorderModule::makeShared(s.carrier, s.session, 0.0, PollFlags{1}, "/tmp", "");
  CoreModule& api = *module;
  auto const otherThreads = threadIds();
  module->start();
  api.set("device", "dev1234");
  api.set("buffersize", 0.2);
  api.set("0/type", std::int64_t{0});
  api.set("0/grid/mode", std::int64_t{1});
  api.set("0/grid/cols", std::int64_t{512});
  api.set("0/duration", 512 / s.rate);
  api.set("0/delay", 0.0);
  api.set("endless", std::int64_t{1});
  for (int d = 0; d < kDemods; ++d) api.subscribe(stream(d));
  api.execute();
  std::uint64_t samples = 0;
  double const processBefore = cpuSeconds(RUSAGE_SELF);
  // The frames are read as they come (every 50 ms), as a consumer would: the history holds them until then.
  auto lastRead = std::chrono::steady_clock::now();
  for (auto _ : state) {
    samples += drive(s, state, [&] {
      if (auto const now = std::chrono::steady_clock::now(); now - lastRead > std::chrono::milliseconds(50)) {
        CoreNodeTree frames;
        api.readNodes(frames);
        lastRead = now;
      }
      std::uint64_t reached = 0;
      api.timestamp(reached);
      return reached;
    });
  }
  state.counters["samples_per_s"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
  // The CPU time and page faults of the module's threads for the run: its own cost, beside the wall time.
  auto const cost = newThreadsCost(otherThreads);
  state.counters["module_cpu_s"] = cost.cpuSeconds;
  state.counters["module_faults"] = cost.pageFaults;
  state.counters["process_cpu_s"] = cpuSeconds(RUSAGE_SELF) - processBefore;
  state.SetLabel("recorder module, 4 x full rate, continuous grid of 512 columns");
  api.finish();
  module->stop();
  for (int d = 0; d < kDemods; ++d) s.session.unsubscribe(NodePath(stream(d)));
}

BENCHMARK(BM_RecorderModuleRecording)->Apply(runLengths)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApiSessionPoll)->Apply(runLengths)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // The module runs first: without this it would pay the server's first steps, the reference would not.
  tolva::bench::warmUpServer(tolva::bench::setup(), tolva::bench::kSteps);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

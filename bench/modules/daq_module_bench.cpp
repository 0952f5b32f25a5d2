// The data acquisition module recording four demodulators at the instrument's full rate (14.0625 MSa/s each)
// in continuous acquisition with 1024 columns, beside ApiSession::poll of the same four streams, in the same
// run. The simulated server runs in-process and its clock moves by hand, 10 ms at a time, while the server
// holds at most 60 ms of data the consumer has not taken, then until the consumer has everything (the module:
// its timestamp, the newest sample it has cut into grids): 0.5 s of device time (28 million samples), and 2 s
// (112 million) for the steady state. Samples per second are reported for each; the ratio module / poll (of
// the same length) is what recording into grids costs beside polling (goal: at least 0.5).
#include "module_stream_bench.h"
#include "modules/daq/data_acquisition_module.h"

namespace {

using namespace tolva;
using namespace tolva::bench;

void BM_DaqModuleRecording(benchmark::State& state) {
  auto& s = setup();
  auto module = DataAcquisitionModule::makeShared(s.carrier, s.session, "/tmp", "");
  CoreModule& api = *module;
  auto const otherThreads = threadIds();
  module->start();
  // What a user sets to record these streams continuously into grids of 1024 columns:
  // the instrument, whose time base places the grids;
  api.set("device", "dev1234");
  // continuous acquisition (no trigger: grids are cut back to back);
  api.set("type", std::int64_t{0});
  api.set("grid/cols", std::int64_t{1024});
  // until stopped, not for a count of grids;
  api.set("endless", std::int64_t{1});
  // a few recent grids kept for a reader (nothing reads during the run; the default, 100000, would hold
  // every grid of the run in memory);
  api.set("historylength", std::int64_t{10});
  // a live display's refresh (the module's buffer period stays at its least, 0.1 s, for any rate from 10 Hz);
  api.set("refreshrate", 20.0);
  // one sample a column, so that consecutive grids hold consecutive samples, none skipped or interpolated.
  api.set("duration", 1024 / s.rate);
  for (int d = 0; d < kDemods; ++d) api.subscribe(stream(d) + ".x");
  api.execute();
  std::uint64_t samples = 0;
  double const processBefore = cpuSeconds(RUSAGE_SELF);
  for (auto _ : state) {
    samples += drive(s, state, [&] {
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
  state.SetLabel("data acquisition module, 4 x full rate, 1024 columns");
  api.finish();
  module->stop();
  for (int d = 0; d < kDemods; ++d) s.session.unsubscribe(NodePath(stream(d)));
}

BENCHMARK(BM_DaqModuleRecording)->Apply(runLengths)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ApiSessionPoll)->Apply(runLengths)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

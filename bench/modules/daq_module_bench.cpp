// The data acquisition module recording four demodulators at the instrument's full rate (14.0625 MSa/s each),
// beside ApiSession::poll of the same four streams on the same front, in the same run (see module_stream_bench.h
// for the simulated server, its clock, the warm-up before every case and the figures each prints). Two kinds of
// acquisition on each front: continuous, with rows of 1024 columns of one sample each, cut back to back; and
// an edge trigger on the first demodulator's x (level 0, rising, no hold-off: a trigger a millisecond), with
// rows of 100 columns; 1000 rows a grid. Goals, per case (see moduleGoals): the module's own threads'
// CPU a sample at most 1.5 times the floor F timed in the same run (BM_Floor, with a ring of the module's size)
// and, on the binary message front, at most 1.5 (continuous) or 1.1 (triggered) times the poll's; and it records
// at least 0.9 of what the poll delivers on the same front.
// Keeping up (see keepingUpCase): the continuous case again with N demodulators at their highest rate, N the
// most that F and the loopback ceiling of the front allow (the row says N and what bounds it); it records at
// least 0.9 of what they make.
#include "module_stream_bench.h"
#include "modules/daq/data_acquisition_module.h"

namespace {

using namespace tolva;
using namespace tolva::bench;

// The module recording the first `demods` demodulators on the front, continuously or on the edge trigger.
void recordDaq(benchmark::State& state, std::int64_t front, bool triggered, int demods) {
  auto& s = setup();
  auto& session = s.session(front);
  auto module = DataAcquisitionModule::makeShared(s.carrier, session, "/tmp", "");
  CoreModule& api = *module;
  auto const otherThreads = threadIds();
  module->start();
  // What a user sets to record these streams into grids:
  // the instrument, whose time base places the grids;
  api.set("device", "dev1234");
  std::int64_t const columns = triggered ? 100 : 1024;
  if (triggered) {
    // a rising edge of the first demodulator's x through 0, every one taken;
    setEdgeTrigger(api, "");
  } else {
    // continuous acquisition (no trigger: grids are cut back to back);
    api.set("type", std::int64_t{0});
  }
  api.set("grid/cols", columns);
  // until stopped, not for a count of grids;
  api.set("endless", std::int64_t{1});
  // a few recent grids kept for a reader (nothing reads during the run; the default, 100000, would hold
  // every grid of the run in memory), each of many rows: a buffer period cuts at most rows x historylength
  // rows and drops the older ones due, and this many leaves room for every row a period brings (with one
  // row a grid and 10 grids, a run cut 370 of its 13,326 continuous rows and 395 of its 999 triggers, the
  // rest dropped, so that the case timed a module that made 3 % or 40 % of its rows);
  api.set("grid/rows", std::int64_t{1000});
  api.set("historylength", std::int64_t{3});
  // a live display's refresh (the module's buffer period stays at its least, 0.1 s, for any rate from 10 Hz);
  api.set("refreshrate", 20.0);
  // one sample a column, so that the grids hold consecutive samples, none skipped or interpolated.
  api.set("duration", static_cast<double>(columns) / s.rate);
  for (int d = 0; d < demods; ++d) api.subscribe(stream(d) + ".x");
  api.execute();
  auto const run = runModule(
      state, s, otherThreads,
      [&] {
        std::uint64_t reached = 0;
        api.timestamp(reached);
        return reached;
      },
      demods);
  endModuleCase(state, s, session, api, *module, run,
                "data acquisition module, " + std::to_string(demods) + " x full rate, " +
                    (triggered ? "edge trigger, 100 columns, " : "continuous, 1024 columns, ") + frontName(front),
                demods);
}

void BM_DaqModuleRecording(benchmark::State& state) {
  recordDaq(state, state.range(0), state.range(1) == kTriggered, kDemods);
}

// Continuous, with as many demodulators as F and the loopback ceiling allow (see keepingUpCase).
void BM_DaqModuleKeepingUp(benchmark::State& state) {
  keepingUpCase(state, 300, [&](int demods) { recordDaq(state, state.range(0), false, demods); });
}

// Each front's reference runs just before its module cases.
TOLVA_MODULE_STREAM_CASES(BM_DaqModuleRecording, BM_DaqModuleKeepingUp, kBinmsg, 300);
TOLVA_MODULE_STREAM_CASES(BM_DaqModuleRecording, BM_DaqModuleKeepingUp, kOrchestrator, 300);

void goals(bench::Runs const& runs) {
  moduleGoals(runs, "data acquisition", "BM_DaqModuleRecording");
  keepingUpGoals(runs, "data acquisition", "BM_DaqModuleKeepingUp");
  endSetup();
}

}  // namespace

TOLVA_BENCH_MAIN_WITH_GOALS(goals)

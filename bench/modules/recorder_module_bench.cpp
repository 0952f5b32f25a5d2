// The recorder module recording four demodulators at the instrument's full rate (14.0625 MSa/s each), beside
// ApiSession::poll of the same four streams on the same front, in the same run (see module_stream_bench.h for
// the simulated server, its clock, the warm-up before every case and the figures each prints). Two kinds of
// recording: a continuous grid of 512 columns (no trigger: one frame every 512 columns); and an edge trigger
// on the first demodulator's x (level 0, rising, no hold-off: a trigger a millisecond), with frames of 100
// columns. The module's timestamp is the newest device time it has cut frames up to, once per recording
// period of 0.2 s (the shortest that leaves room for a frame: 0.1 s of it is the ring's margin); the frames
// are read every 50 ms. Goals, per case (see moduleGoals): the module's own threads'
// CPU a sample at most 1.5 times the floor F timed in the same run (BM_Floor, with a ring of the module's size)
// and, on the binary message front, at most 1.5 (continuous) or 1.1 (triggered) times the poll's; and it records
// at least 0.9 of what the poll delivers on the same front.
// Keeping up (see keepingUpCase): the continuous case again with N demodulators at their highest rate, N the
// most that F and the loopback ceiling of the front allow (the row says N and what bounds it); it records at
// least 0.9 of what they make.
// Only the binary message front is measured: through the orchestrator the demodulators arrive as demodulator
// vector records (value type 72), which the recorder keeps as they come, one record a sample of its node, and
// does not take apart into demodulator samples (the data acquisition module does). Its continuous grid then
// puts a whole record (10 ms of a stream) into each column, 512 copies of record headers a grid and 27,000
// grids a second of device time, which no thread keeps up with (the module stops with "Too many pending frame
// events during continuous grid transfer." once more frames wait than four recording periods bring); and its
// triggers have no kind for these records (it stops with "Unknown event type."). Those cases are not
// registered: they would time no recording of samples.
#include "module_stream_bench.h"
#include "modules/recorder/recorder_module.h"

namespace {

using namespace tolva;
using namespace tolva::bench;

// The module recording the first `demods` demodulators on the front, a continuous grid or on the edge trigger.
void recordWithRecorder(benchmark::State& state, std::int64_t front, bool triggered, int demods) {
  auto& s = setup();
  auto& session = s.session(front);
  auto module = RecorderModule::makeShared(s.carrier, session, 0.0, PollFlags{1}, "/tmp", "");
  CoreModule& api = *module;
  auto const otherThreads = threadIds();
  module->start();
  std::int64_t const columns = triggered ? 100 : 512;
  api.set("device", "dev1234");
  api.set("buffersize", 0.2);
  if (triggered) {
    setEdgeTrigger(api, "0/");
  } else {
    api.set("0/type", std::int64_t{0});
  }
  api.set("0/grid/mode", std::int64_t{1});
  api.set("0/grid/cols", columns);
  api.set("0/duration", static_cast<double>(columns) / s.rate);
  api.set("0/delay", 0.0);
  api.set("endless", std::int64_t{1});
  for (int d = 0; d < demods; ++d) api.subscribe(stream(d));
  api.execute();
  // The frames are read as they come (every 50 ms), as a consumer would: the history holds them until then.
  auto lastRead = std::chrono::steady_clock::now();
  // A read the module does not serve in time ends the case with its message (the reached time then stands).
  std::string readError;
  auto const run = runModule(
      state, s, otherThreads,
      [&] {
        if (auto const now = std::chrono::steady_clock::now();
            readError.empty() && now - lastRead > std::chrono::milliseconds(50)) {
          try {
            CoreNodeTree frames;
            api.readNodes(frames);
          } catch (std::exception const& e) {
            readError = e.what();
          }
          lastRead = now;
        }
        std::uint64_t reached = 0;
        api.timestamp(reached);
        return reached;
      },
      demods);
  if (!readError.empty() && !state.error_occurred()) state.SkipWithError(("reading the frames: " + readError).c_str());
  endModuleCase(state, s, session, api, *module, run,
                "recorder module, " + std::to_string(demods) + " x full rate, " +
                    (triggered ? "edge trigger, 100 columns, " : "continuous grid of 512 columns, ") + frontName(front),
                demods);
}

void BM_RecorderModuleRecording(benchmark::State& state) {
  recordWithRecorder(state, state.range(0), state.range(1) == kTriggered, kDemods);
}

// A continuous grid, with as many demodulators as F and the loopback ceiling allow (see keepingUpCase).
void BM_RecorderModuleKeepingUp(benchmark::State& state) {
  keepingUpCase(state, 400, [&](int demods) { recordWithRecorder(state, state.range(0), false, demods); });
}

// The reference runs just before the module's cases; the binary message front only (above).
TOLVA_MODULE_STREAM_CASES(BM_RecorderModuleRecording, BM_RecorderModuleKeepingUp, kBinmsg, 400);

void goals(bench::Runs const& runs) {
  moduleGoals(runs, "recorder", "BM_RecorderModuleRecording");
  keepingUpGoals(runs, "recorder", "BM_RecorderModuleKeepingUp");
  endSetup();
}

}  // namespace

TOLVA_BENCH_MAIN_WITH_GOALS(goals)

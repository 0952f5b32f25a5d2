// A parameter read through the sweeper module, beside the same read on the engine it passes to, in the same
// run: 1,000,000 getDouble("sweep/start") each. The facade adds its own lock and one forwarded call; the
// ratio facade / engine is what the facade costs (goal: at most 1.3). The simulated server runs in-process;
// no read reaches it.
#include <benchmark/benchmark.h>

#include <memory>

#include "base/threading/exception_carrier.h"
#include "goals.h"
#include "connection/additional_session_config.h"
#include "modules/sweeper/general_sweeper.h"
#include "modules/sweeper/sweeper.h"
#include "session/client_session.h"
#include "sim/sim_server.h"

namespace {

using namespace tolva;

constexpr int kReads = 1000000;

struct Setup {
  Setup() : ports(server.start()) {
    session.connect();
    engineSession.connect();
    facade->start();
    facade->set("device", "dev1234");
    engine->start();
    engine->set("device", "dev1234");
    // Both have applied their device before the timing starts.
    facade->getString("device");
    engine->getString("device");
  }
  ~Setup() {
    facade->stop();
    engine->stop();
  }

  sim::SimServer server;
  sim::SimPorts ports;
  // A session serves one thread at a time: each module has its own, as the library gives every module.
  ClientSession session{"127.0.0.1", ports.binmsg, QX_API_VERSION_6, AdditionalSessionConfig{}};
  ClientSession engineSession{"127.0.0.1", ports.binmsg, QX_API_VERSION_6, AdditionalSessionConfig{}};
  threading::ExceptionCarrier carrier{4};
  std::shared_ptr<Sweeper> facade = Sweeper::makeShared(carrier, session, "/tmp", "");
  std::shared_ptr<detail::GeneralSweeper> engine =
      detail::GeneralSweeper::makeShared("sweep", carrier, engineSession, "/tmp", "");
};

Setup& setup() {
  static Setup instance;
  return instance;
}

void BM_FacadeGetDouble(benchmark::State& state) {
  CoreModule& module = *setup().facade;
  for (auto _ : state) benchmark::DoNotOptimize(module.getDouble("sweep/start"));
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("through the facade");
}

void BM_EngineGetDouble(benchmark::State& state) {
  CoreModule& module = *setup().engine;
  for (auto _ : state) benchmark::DoNotOptimize(module.getDouble("sweep/start"));
  state.SetItemsProcessed(state.iterations());
  state.SetLabel("on the engine (reference)");
}

BENCHMARK(BM_FacadeGetDouble)->Iterations(kReads);
BENCHMARK(BM_EngineGetDouble)->Iterations(kReads);

void goals(bench::Runs const& runs) {
  bench::timeRatioGoal(runs, "sweeper parameter read: facade / engine", "BM_FacadeGetDouble", "BM_EngineGetDouble",
                       "<=", 1.3, bench::Measure::wall, "a read on the engine");
}

}  // namespace

TOLVA_BENCH_MAIN_WITH_GOALS(goals)

// A VTR synchronisation of three instruments of the simulated server, from the
// start request to monitoring, beside the same number of plain requests
// (syncSetInt and getInt by turns) issued directly on the same session, in the
// same run. The module's thread is never started: the benchmark's thread runs
// its rounds, and every sleep returns at once. Goal: synchronisation / plain
// at most 1.2, from pairs timed by turns (a synchronisation, then the plain
// requests; the median of the pairs' ratios), so that a change of the
// machine's load between two windows of a second does not become the ratio.
#include <benchmark/benchmark.h>

#include "goals.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>
#include <string>
#include <thread>

#include "base/threading/exception_carrier.h"
#include "connection/additional_session_config.h"
#include "modules/mds/mds_module.h"
#include "session/client_session.h"
#include "sim/mds_firmware.h"
#include "sim/sim_server.h"

namespace {

using namespace tolva;

class BenchSyncModule : public MultiDeviceSyncModule {
 public:
  using MultiDeviceSyncModule::MultiDeviceSyncModule;
  // Lets the rounds run without the execute handshake of a module thread.
  void unfinish() { finished = false; }
};

struct SyncBenchSetup {
  SyncBenchSetup() {
    sim::SimOptions options;
    for (char const* serial : {"dev1234", "dev1235", "dev1236"}) {
      sim::DeviceSpec spec;
      spec.serial = serial;
      options.devices.push_back(spec);
    }
    server = std::make_unique<sim::SimServer>(options);
    auto const ports = server->start();
    firmware = std::make_unique<sim::MdsFirmware>(server->store(),
                                                  std::vector<std::string>{"dev1234", "dev1235", "dev1236"});
    firmware->setReadsUntilReady(1);
    session = std::make_unique<ClientSession>("127.0.0.1", ports.binmsg, QX_API_VERSION_6, AdditionalSessionConfig{});
    session->connect();
    module = std::make_shared<BenchSyncModule>(carrier, *session, "", "");
    module->setSleepFunction([](std::chrono::milliseconds) {});
    module->set("group", std::int64_t{1});
    module->set("devices", std::string("dev1234,dev1235,dev1236"));
    module->handleExternalRequests();
    module->unfinish();
  }
  ~SyncBenchSetup() {
    module.reset();
    session.reset();
    firmware.reset();
    server.reset();
  }

  // One synchronisation from the start request to monitoring, then the stop
  // (not part of the synchronisation's work, but of the loop: it is cheap).
  bool synchronise() {
    module->set("start", std::int64_t{1});
    for (int round = 0; round < 1000 && module->state() != 3; ++round) module->run();
    bool const done = module->state() == 3;
    module->set("start", std::int64_t{0});
    module->run();
    return done;
  }

  threading::ExceptionCarrier carrier{4};
  std::unique_ptr<sim::SimServer> server;
  std::unique_ptr<sim::MdsFirmware> firmware;
  std::unique_ptr<ClientSession> session;
  std::shared_ptr<BenchSyncModule> module;
  std::size_t requestsPerSync = 0;
};

SyncBenchSetup& syncSetup() {
  static SyncBenchSetup instance;
  if (instance.requestsPerSync == 0) {
    instance.server->clearWireLog();
    instance.synchronise();
    instance.requestsPerSync = instance.server->wireLog().size();
  }
  return instance;
}

void BM_VtrSynchronisation(benchmark::State& state) {
  auto& s = syncSetup();
  for (auto _ : state) {
    if (!s.synchronise()) state.SkipWithError("the synchronisation did not reach monitoring");
  }
  state.counters["requests"] = static_cast<double>(s.requestsPerSync);
}

void plainRoundTrips(SyncBenchSetup& s) {
  NodePath const path("/dev1234/raw/mds/index");
  for (std::size_t i = 0; i < s.requestsPerSync; ++i) {
    if (i % 2 == 0) {
      s.session->syncSetInt(path, static_cast<std::int64_t>(i));
    } else {
      benchmark::DoNotOptimize(s.session->getInt(path));
    }
  }
}

void BM_PlainRoundTrips(benchmark::State& state) {
  auto& s = syncSetup();
  for (auto _ : state) plainRoundTrips(s);
  state.counters["requests"] = static_cast<double>(s.requestsPerSync);
}

// A synchronisation and the same number of plain requests by turns, 100 pairs;
// the median of the pairs' ratios is the goal's figure.
void BM_SynchronisationBesidePlainByTurns(benchmark::State& state) {
  auto& s = syncSetup();
  using Clock = std::chrono::steady_clock;
  std::vector<double> ratios;
  for (auto _ : state) {
    for (int pair = 0; pair < 100; ++pair) {
      auto const t0 = Clock::now();
      if (!s.synchronise()) state.SkipWithError("the synchronisation did not reach monitoring");
      auto const t1 = Clock::now();
      plainRoundTrips(s);
      auto const t2 = Clock::now();
      ratios.push_back(std::chrono::duration<double>(t1 - t0).count() /
                       std::chrono::duration<double>(t2 - t1).count());
    }
  }
  std::sort(ratios.begin(), ratios.end());
  state.counters["median_ratio"] = ratios.empty() ? 0.0 : ratios[ratios.size() / 2];
}

BENCHMARK(BM_PlainRoundTrips)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_VtrSynchronisation)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_SynchronisationBesidePlainByTurns)->Unit(benchmark::kMillisecond)->Iterations(1);

// Wall time: both sides wait on the server's replies.
void goals(bench::Runs const& runs) {
  if (!runs.has("BM_SynchronisationBesidePlainByTurns")) return;  // filtered out
  double const sync = runs.seconds("BM_VtrSynchronisation");
  double const plain = runs.seconds("BM_PlainRoundTrips");
  bench::goal("VTR synchronisation of three instruments / the same plain round trips (by turns)",
              runs.counter("BM_SynchronisationBesidePlainByTurns", "median_ratio"), "<=", 1.2,
              bench::si(sync, "s") + " beside " + bench::si(plain, "s") + " plain (" +
                  std::to_string(static_cast<long>(runs.counter("BM_PlainRoundTrips", "requests"))) + " requests)");
}

}  // namespace

TOLVA_BENCH_MAIN_WITH_GOALS(goals)

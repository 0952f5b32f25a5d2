// Cost of a sweep point: a frequency sweep of N points (N = 100 and 1000) with short settling through the
// sweeper module, from its subscription and execute until it reports finished, beside the same N points written
// by hand with a session of its own (subscribe; set the oscillator, wait until the demodulator shows the new
// frequency, let it settle, average the samples the sweep averaged), in the same run. The simulated server runs
// in-process; a thread of the benchmark moves its clock with the wall clock in steps of 0.5 ms, as an
// instrument streams on whether or not its client keeps up, so that what a point waits for beyond its device
// time shows as wall time. Each repetition runs the sweep and the hand-written loop one after the other, in
// turns which one comes first, after a warm-up of both; each starts with its subscription, without a backlog
// of samples, and the hand-written loop takes the grid, settling times and sample counts the sweep recorded.
// The demodulator streams 2,000 samples a second, one a clock step, with a time constant of 100 us; a point
// settles for about a millisecond and averages 4 samples, so that the point's last sample is always the last
// of what a poll brings (a sweep that waits for the next poll to record it loses a step a point). Goal: the sweep takes at most 1.1 times the hand-written loop's time
// (the median of the repetitions' ratios).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/threading/exception_carrier.h"
#include "goals.h"
#include "connection/additional_session_config.h"
#include "modules/sweeper/sweeper.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_sweeper_wave.h"
#include "session/client_session.h"
#include "sim/sim_server.h"

namespace {

using namespace tolva;
using Clock = std::chrono::steady_clock;

constexpr char const* kDevice = "dev1234";
constexpr char const* kSample = "/dev1234/demods/0/sample";
constexpr char const* kFrequency = "/dev1234/oscs/0/freq";
constexpr double kDemodRate = 2e3;
constexpr double kTimeConstant = 1e-4;
constexpr auto kStep = std::chrono::microseconds(500);
constexpr double kStart = 90e3;
constexpr double kStop = 110e3;

sim::SimOptions simOptions() {
  sim::SimOptions options;
  options.devices.push_back(sim::parseDeviceSpec("dev1234:VTRLI"));
  sim::ResponseOptions response;
  response.seed = 0;
  options.responseModels.emplace_back(kDevice, response);
  return options;
}

// What the sweep recorded for each point, in the order of its grid.
struct Plan {
  std::vector<double> grid;
  std::vector<double> settling;  // s
  std::vector<std::uint64_t> counts;
};

struct Setup {
  Setup() : ports(server.start()) {
    setup.connect();
    sweepSession.connect();
    handSession.connect();
    setup.setDouble(NodePath("/dev1234/demods/0/rate"), kDemodRate);
    setup.setDouble(NodePath("/dev1234/demods/0/timeconstant"), kTimeConstant);
    setup.setDouble(NodePath(kFrequency), kStart);
    timebase = setup.getTimeBase(kSample);
    clockThread = std::thread([this] { moveClock(); });
    sweeper->set("device", std::string(kDevice));
    sweeper->set("gridnode", std::string("oscs/0/freq"));
    sweeper->set("start", kStart);
    sweeper->set("stop", kStop);
    sweeper->set("bandwidthcontrol", std::int64_t{0});
    sweeper->set("settling/time", 0.0);
    sweeper->set("settling/inaccuracy", 0.01);
    sweeper->set("averaging/sample", std::int64_t{4});
    sweeper->set("averaging/time", 0.0);
    sweeper->set("averaging/tc", 0.0);
  }
  ~Setup() {
    running = false;
    clockThread.join();
  }

  // The device time follows the wall clock, one step at a time; a late step catches up at once.
  void moveClock() {
    auto const ticksPerStep =
        static_cast<std::uint64_t>(std::llround(std::chrono::duration<double>(kStep).count() / timebase));
    auto next = Clock::now();
    while (running) {
      next += kStep;
      std::this_thread::sleep_until(next);
      auto const late = Clock::now() - next;
      std::uint64_t steps = 1;
      if (late > kStep) {
        steps += static_cast<std::uint64_t>(late / kStep);
        next += (steps - 1) * kStep;
      }
      server.advance(steps * ticksPerStep);
    }
  }

  sim::SimServer server{simOptions()};
  sim::SimPorts ports;
  ClientSession setup{"127.0.0.1", ports.binmsg, QX_API_VERSION_6, AdditionalSessionConfig{}};
  ClientSession sweepSession{"127.0.0.1", ports.binmsg, QX_API_VERSION_6, AdditionalSessionConfig{}};
  ClientSession handSession{"127.0.0.1", ports.binmsg, QX_API_VERSION_6, AdditionalSessionConfig{}};
  threading::ExceptionCarrier carrier{4};
  std::shared_ptr<Sweeper> sweeper = Sweeper::makeShared(carrier, sweepSession, "/tmp", "");
  double timebase = 0;
  std::atomic<bool> running{true};
  std::thread clockThread;
};

Setup& setup() {
  static Setup instance;
  return instance;
}

// The sweep: subscribe, execute, wait until finished, read what it recorded, unsubscribe. Returns the wall
// seconds from the subscription to finished; `plan` gets the points. Like the hand-written loop, it starts
// without a backlog of samples: a module left subscribed while the other consumer runs first takes in the
// seconds of samples its server held for it.
double sweep(Setup& s, std::int64_t points, Plan& plan) {
  auto& module = *s.sweeper;
  module.set("samplecount", points);
  auto const begin = Clock::now();
  module.subscribe(kSample);
  module.execute();
  while (!module.finished()) std::this_thread::sleep_for(std::chrono::microseconds(100));
  double const seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  CoreNodeTree result;
  module.readNodes(result);
  module.unsubscribe(kSample);
  auto const found = result.find(kSample);
  if (found == result.end()) throw std::runtime_error("the sweep recorded nothing");
  auto const& node = dynamic_cast<QxData<CoreSweeperWave> const&>(*found->second);
  CoreSweeperWave const* last = nullptr;
  for (auto const& chunk : node) {
    for (auto const& wave : chunk->data) last = &wave;
  }
  if (last == nullptr) throw std::runtime_error("the sweep recorded no wave");
  plan.grid = last->doubleSignal("grid");
  plan.settling = last->doubleSignal("settling");
  plan.counts = last->uint64Signal("count");
  if (plan.grid.size() != static_cast<std::size_t>(points) || plan.settling.size() != plan.grid.size() ||
      plan.counts.size() != plan.grid.size()) {
    throw std::runtime_error("the sweep recorded " + std::to_string(plan.grid.size()) + " of " +
                             std::to_string(points) + " points");
  }
  return seconds;
}

// The same points by hand: subscribe, then for each point set the frequency, wait for it in the samples, let it
// settle, average the samples after the settling as the sweep does. Returns the wall seconds from the
// subscription to the last point's average; `checksum` gets the sum of the averages (kept from the optimiser).
double handLoop(Setup& s, Plan const& plan, double& checksum) {
  auto& session = s.handSession;
  auto event = std::make_unique<QXEvent>();
  // The oscillator's resolution, as the sweep compares the demodulator's frequency with what it set.
  double const tolerance = 2.0 / s.timebase / 281474976710656.0;
  auto const begin = Clock::now();
  session.subscribe(NodePath(kSample));
  checksum = 0;
  for (std::size_t i = 0; i < plan.grid.size(); ++i) {
    double const f = plan.grid[i];
    session.asyncSetDouble(NodePath(kFrequency), f);
    auto const settleTicks = static_cast<std::uint64_t>(std::ceil(plan.settling[i] / s.timebase));
    std::uint64_t validFrom = 0;
    bool changed = false;
    std::uint64_t taken = 0;
    double x = 0;
    double y = 0;
    while (taken < plan.counts[i]) {
      session.pollData(*event, std::chrono::milliseconds(500));
      if (event->valueType != QXVT_DEMOD_SAMPLE || event->count == 0) continue;
      auto const* samples = event->value.demodSample;
      for (std::uint32_t k = 0; k < event->count && taken < plan.counts[i]; ++k) {
        if (!changed) {
          if (std::abs(samples[k].frequency - f) >= tolerance) continue;
          changed = true;
          validFrom = samples[k].timestamp + settleTicks;
        }
        if (samples[k].timestamp <= validFrom) continue;
        x += samples[k].x;
        y += samples[k].y;
        ++taken;
      }
    }
    checksum += (x + y) / static_cast<double>(taken);
  }
  double const seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  session.unsubscribe(NodePath(kSample));
  return seconds;
}

// One repetition: the sweep and the hand-written loop, in turns which comes first. Manual time: the sweep's;
// counters: the hand-written loop's seconds, the ratio, and both per point.
void BM_SweepBesideHandLoop(benchmark::State& state) {
  auto& s = setup();
  auto const points = state.range(0);
  static bool warm = false;
  // The points of each length, from an untimed sweep; every sweep of the same settings records the same.
  static std::map<std::int64_t, Plan> plans;
  double checksum = 0;
  if (!warm) {
    Plan first;
    sweep(s, 100, first);
    handLoop(s, first, checksum);
    warm = true;
  }
  if (!plans.contains(points)) sweep(s, points, plans[points]);
  Plan const& plan = plans.at(points);
  double sweepSeconds = 0;
  double handSeconds = 0;
  // Which comes first alternates over the iterations of all repetitions.
  static int turn = 0;
  for (auto _ : state) {
    Plan recorded;
    double thisSweep = 0;
    if (turn++ % 2 == 0) {
      thisSweep = sweep(s, points, recorded);
      handSeconds += handLoop(s, plan, checksum);
    } else {
      handSeconds += handLoop(s, plan, checksum);
      thisSweep = sweep(s, points, recorded);
    }
    sweepSeconds += thisSweep;
    state.SetIterationTime(thisSweep);
    benchmark::DoNotOptimize(checksum);
  }
  auto const n = static_cast<double>(state.iterations());
  state.counters["hand_s"] = handSeconds / n;
  state.counters["ratio"] = sweepSeconds / handSeconds;
  state.counters["sweep_ms_pt"] = 1e3 * sweepSeconds / n / static_cast<double>(points);
  state.counters["hand_ms_pt"] = 1e3 * handSeconds / n / static_cast<double>(points);
  state.SetLabel("sweep from execute to finished; hand_s: set + settle + poll by hand");
}

BENCHMARK(BM_SweepBesideHandLoop)
    ->Arg(100)
    ->Iterations(2)
    ->Repetitions(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SweepBesideHandLoop)
    ->Arg(1000)
    ->Iterations(1)
    ->Repetitions(4)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void goals(bench::Runs const& runs) {
  for (int n : {100, 1000}) {
    auto const name = "BM_SweepBesideHandLoop/" + std::to_string(n);
    double const ratio = runs.counter(name, "ratio");
    double const sweepPoint = runs.counter(name, "sweep_ms_pt");
    double const handPoint = runs.counter(name, "hand_ms_pt");
    bench::goal("sweeper, " + std::to_string(n) + " points, short settling: sweep / hand-written loop", ratio, "<=",
                1.1, bench::si(sweepPoint * 1e-3, "s") + " a point beside " + bench::si(handPoint * 1e-3, "s") + " by hand (medians)");
  }
}

}  // namespace

TOLVA_BENCH_MAIN_WITH_GOALS(goals)

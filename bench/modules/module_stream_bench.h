#pragma once

// What the module benchmarks that record four full-rate demodulators share: the in-process simulated server
// with its clock moved by hand, 10 ms at a time, while the server holds at most 60 ms of data the consumer has
// not taken from its connection yet (as an instrument streams on while its server buffers for a slow client),
// then until the consumer has everything (a module: its timestamp covers the end). The clock is not held to the
// consumer's timestamp while it runs: a module moves its timestamp only when a buffer period of wall time ends
// and its ring has turned, so the device time it reports trails what it has taken by that ring's depth, however
// fast it records; tying the clock to it would measure that structure, not what recording costs. Each runs
// twice: 50 steps (0.5 s of device time, 28 million samples) and 200 steps (2 s, 112 million). In the short
// run a module's recording rings grow from empty to their working size, a cost paid once per acquisition that
// the reference, whose storage is one poll's, does not have; the long run is nearer the steady state of a
// continuous acquisition. The reference consumer is ApiSession::poll of the same four streams, for the same
// lengths, in the same run.
// The module benchmarks also report the CPU seconds and page faults of the module's own threads, which the
// load of a shared machine disturbs far less than the wall time. Every benchmark reports the CPU seconds of
// the whole process for its run (process_cpu_s: server, consumer and connection together; beside the wall
// time it shows how far they ran side by side), how long the clock stood waiting for the consumer (wait_s)
// and how long the consumer took after the last step (tail_s); the reference also its polling thread's CPU
// seconds (poll_cpu_s).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include <sys/resource.h>
#include <unistd.h>

#include "base/paths/node_path.h"
#include "base/threading/exception_carrier.h"
#include "connection/additional_session_config.h"
#include "session/api_session.h"
#include "session/client_session.h"
#include "sim/sim_server.h"
#include "tolva/qx_records.h"

namespace tolva::bench {

inline constexpr int kDemods = 4;
inline constexpr double kStepSeconds = 0.01;
inline constexpr int kSteps = 50;
inline constexpr int kLongSteps = 200;
inline constexpr int kAhead = 6;  // steps of data the server may hold for the consumer before the clock waits
inline constexpr double kMaxDemodRate = 14.06e6;

inline sim::SimOptions simOptions() {
  sim::SimOptions options;
  // Everything one step makes stays queued until the consumer takes it.
  options.streamQueueBytes = std::size_t{2} << 30;
  return options;
}

inline std::string stream(int demod) { return "/dev1234/demods/" + std::to_string(demod) + "/sample"; }

struct Setup {
  Setup() : ports(server.start()) {
    session.connect();
    for (int d = 0; d < kDemods; ++d) {
      server.store().write("/dev1234/demods/" + std::to_string(d) + "/enable", std::int64_t{1});
      server.store().write("/dev1234/demods/" + std::to_string(d) + "/rate", kMaxDemodRate);
    }
    timebase = session.getTimeBase(stream(0));
    step = static_cast<std::uint64_t>(std::llround(kStepSeconds / timebase));
    rate = session.getDouble("/dev1234/demods/0/rate");
  }

  sim::SimServer server{simOptions()};
  sim::SimPorts ports;
  ClientSession session{"127.0.0.1", ports.binmsg, QX_API_VERSION_6, AdditionalSessionConfig{}};
  threading::ExceptionCarrier carrier{4};
  double timebase = 0;
  double rate = 0;
  std::uint64_t step = 0;
  // The bytes of one step of the four streams on the wire.
  std::size_t stepBytes() const {
    return static_cast<std::size_t>(static_cast<double>(step) * timebase * rate) * kDemods * sizeof(QXDemodSample);
  }
};

inline Setup& setup() {
  static Setup instance;
  return instance;
}

// Moves the clock `steps` steps (the benchmark's argument), each once the server holds at most kAhead steps of
// data the consumer has not taken, then waits until `reached()` (the consumer's newest device time) has
// everything; returns the samples made. `reached()` is called all along: the reference polls in it.
// A consumer that takes nothing new for kStall ends the run: the benchmark then reports it instead of waiting.
inline constexpr auto kStall = std::chrono::seconds(20);

template <class Reached>
std::uint64_t drive(Setup& s, benchmark::State& state, Reached&& reached) {
  std::uint64_t end = s.server.core().instruments().now("dev1234");
  std::uint64_t const start = end;
  std::size_t const aheadBytes = kAhead * s.stepBytes();
  std::uint64_t last = 0;
  std::size_t lastQueued = 0;
  auto progress = std::chrono::steady_clock::now();
  // Waits while `lag(newest time, bytes queued)` holds; false when the consumer stalled (neither its newest
  // time nor what it has left to take moved).
  auto waitWhile = [&](auto&& lag) {
    for (;;) {
      // A consumer that has nothing yet stands at the start.
      std::uint64_t const now = std::max(reached(), start);
      std::size_t const queued = s.server.queuedStreamBytes();
      if (!lag(now, queued)) return true;
      if (now != last || queued != lastQueued) {
        last = now;
        lastQueued = queued;
        progress = std::chrono::steady_clock::now();
      } else if (std::chrono::steady_clock::now() - progress > kStall) {
        state.SkipWithError(("the consumer stalled at " + std::to_string(last - std::min(last, start)) +
                             " ticks of " + std::to_string(end - start))
                                .c_str());
        return false;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
  };
  using Span = std::chrono::duration<double>;
  Span waited{0};
  for (std::int64_t k = 0; k < state.range(0); ++k) {
    auto const before = std::chrono::steady_clock::now();
    if (!waitWhile([&](std::uint64_t, std::size_t queued) { return queued > aheadBytes; })) return 0;
    waited += std::chrono::steady_clock::now() - before;
    s.server.advance(s.step);
    end += s.step;
  }
  // A module's timestamp stands where it has cut its frames or grids: the last ones of the run are within
  // 10 ms of the end.
  auto const slack = static_cast<std::uint64_t>(0.01 / s.timebase);
  auto const clockStopped = std::chrono::steady_clock::now();
  if (!waitWhile([&](std::uint64_t now, std::size_t) { return now + slack < end; })) return 0;
  // How long the clock stood still while the server held kAhead steps for the consumer, and how long it
  // took after the last step.
  state.counters["wait_s"] = waited.count();
  state.counters["tail_s"] = Span(std::chrono::steady_clock::now() - clockStopped).count();
  return static_cast<std::uint64_t>(static_cast<double>(end - start) * s.timebase * s.rate) * kDemods;
}

// The process's threads (Linux: /proc/self/task), to tell a module's threads from the others: those
// that were not there before it started.
inline std::set<std::string> threadIds() {
  std::set<std::string> ids;
  for (auto const& entry : std::filesystem::directory_iterator("/proc/self/task")) {
    ids.insert(entry.path().filename().string());
  }
  return ids;
}

// CPU seconds (user and system) and page faults of the threads of the process that are not in `before`, so
// far: what the module's own work costs, whatever the load of the machine does to the wall time.
struct ThreadCost {
  double cpuSeconds = 0;
  double pageFaults = 0;
};

inline ThreadCost newThreadsCost(std::set<std::string> const& before) {
  double ticks = 0;
  double faults = 0;
  for (auto const& id : threadIds()) {
    if (before.contains(id)) continue;
    std::ifstream stat("/proc/self/task/" + id + "/stat");
    std::string line;
    std::getline(stat, line);
    // Fields after the command name in parentheses: state is field 3, minor and major faults 10 and 12,
    // utime 14, stime 15.
    auto const close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(line.substr(close + 2));
    std::string field;
    for (int k = 3; k <= 15 && fields >> field; ++k) {
      if (k == 14 || k == 15) ticks += std::stod(field);
      if (k == 10 || k == 12) faults += std::stod(field);
    }
  }
  return {ticks / static_cast<double>(::sysconf(_SC_CLK_TCK)), faults};
}

// CPU seconds (user and system) used so far by the whole process (RUSAGE_SELF: the simulated server, the
// consumer and the connection's threads together) or by the calling thread (RUSAGE_THREAD). The server and
// the consumer share the work of one run; the process's total beside the wall time shows how far they ran
// side by side.
inline double cpuSeconds(int who) {
  rusage usage{};
  ::getrusage(who, &usage);
  auto const seconds = [](timeval const& t) {
    return static_cast<double>(t.tv_sec) + 1e-6 * static_cast<double>(t.tv_usec);
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The simulated server's first steps are slow: the memory it makes the records of a step in and queues them
// in is fresh (its first 20 steps took 100-370 ms each on a loaded machine, the later ones 5-10 ms), and a
// benchmark that ran first would pay that, not the consumer's work. Before the benchmarks the clock moves
// `steps` steps with a throw-away consumer polling the same four streams, so that every benchmark meets the
// server as it runs after its first steps.
inline void warmUpServer(Setup& s, int steps) {
  ApiSession api;
  api.init("127.0.0.1", s.ports.binmsg, QX_API_VERSION_6, AdditionalSessionConfig{}, "");
  for (int d = 0; d < kDemods; ++d) api.subscribe(stream(d));
  std::size_t const aheadBytes = kAhead * s.stepBytes();
  auto const take = [&] { api.keepPollStorage(api.poll(Seconds(0.001), std::chrono::milliseconds(10), 0)); };
  for (int k = 0; k < steps; ++k) {
    while (s.server.queuedStreamBytes() > aheadBytes) take();
    s.server.advance(s.step);
  }
  while (s.server.queuedStreamBytes() > 0) take();
  for (int d = 0; d < kDemods; ++d) api.unsubscribe(stream(d));
}

// The reference: ApiSession::poll of the same four streams.
inline void BM_ApiSessionPoll(benchmark::State& state) {
  auto& s = setup();
  ApiSession api;
  api.init("127.0.0.1", s.ports.binmsg, QX_API_VERSION_6, AdditionalSessionConfig{}, "");
  for (int d = 0; d < kDemods; ++d) api.subscribe(stream(d));
  std::map<std::string, std::uint64_t> newest;
  std::uint64_t samples = 0;
  double const processBefore = cpuSeconds(RUSAGE_SELF);
  double const threadBefore = cpuSeconds(RUSAGE_THREAD);
  for (auto _ : state) {
    samples += drive(s, state, [&] {
      auto tree = api.poll(Seconds(0.001), std::chrono::milliseconds(10), 0);
      for (auto const& [path, node] : tree) {
        if (node && !node->empty()) newest[path] = std::max(newest[path], node->getLatestTimeStamp());
      }
      api.keepPollStorage(std::move(tree));
      std::uint64_t reached = std::numeric_limits<std::uint64_t>::max();
      for (int d = 0; d < kDemods; ++d) reached = std::min(reached, newest[stream(d)]);
      return reached;
    });
  }
  state.counters["samples_per_s"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
  // The polling thread's CPU time (the benchmark's own thread, which also moves the clock) and the process's.
  state.counters["poll_cpu_s"] = cpuSeconds(RUSAGE_THREAD) - threadBefore;
  state.counters["process_cpu_s"] = cpuSeconds(RUSAGE_SELF) - processBefore;
  state.SetLabel("ApiSession::poll of the same streams (reference)");
  for (int d = 0; d < kDemods; ++d) api.unsubscribe(stream(d));
}

// The two lengths of every benchmark of these streams.
inline void runLengths(benchmark::internal::Benchmark* b) { b->Arg(kSteps)->Arg(kLongSteps); }

}  // namespace tolva::bench

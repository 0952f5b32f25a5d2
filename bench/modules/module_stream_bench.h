#pragma once

// What the module benchmarks that record four full-rate demodulators share: the in-process simulated server
// with its clock moved by hand, 10 ms at a time, while the server holds at most 60 ms of data the consumer has
// not taken from its connection yet (as an instrument streams on while its server buffers for a slow client),
// then until the consumer has everything (a module: its timestamp covers the end). The clock is not held to the
// consumer's timestamp while it runs: a module moves its timestamp only when a buffer period of wall time ends
// and its ring has turned, so the device time it reports trails what it has taken by that ring's depth, however
// fast it records; tying the clock to it would measure that structure, not what recording costs.
// Keeping up is a sustained property, so every case, the reference included, runs two windows one after the
// other with the same consumer: a warm-up of kWarmUpSteps steps (1.2 s of device time, 67 million samples),
// then, once the consumer has everything of it, the measured window of kSteps steps (1 s, 56 million samples).
// The warm-up takes what a consumer pays once: the server's first steps (the memory it makes and queues the
// records of a step in is fresh), the connection's and the nodes' storage growing, and a module's recording
// ring and grids reaching their working size. Its ring turns within it (the data acquisition module's holds
// three buffer periods of 0.1 s, the recorder's twice its 0.2 s), and so does its first triggered grid of 1000
// rows (one trigger a millisecond); from then on the ring recycles its chunks. Where the first write to memory
// is slow (0.26 GB/s on one virtual machine, beside 17-24 GB/s for memory written before), that first touch is
// half or more of a module's CPU time in the warm-up. After it, few faults remain: the modules' grids take the
// memory of the grids let go before (the recorder's continuous case took from none to 108,000 in a measured
// window while its grid storage kept less than a recording period cuts, which moved its CPU a sample by half;
// under a hundred since the storage keeps what its last periods took). The warm-up's figures are
// printed beside the measured window's (warm_*), so that nothing is hidden; the rates, the times and the goals
// are the measured window's (its wall time is the benchmark's time). rss_gb is the process's resident memory
// at the end of a case's window (the rings, grids, the server's queue and what the allocator kept of the cases
// before): 1.4-1.8 GB on the binary message front, 4.2-4.4 GB on the orchestrator's on one machine.
// A program's cases run within two minutes.
// Every case runs on each front the session speaks: the binary message listener and the orchestrator (through
// the broker, where the kernel sends the samples as demodulator vector records).
// The reference consumer is ApiSession::poll of the same four streams, on the same front, in the same run, on
// a thread of its own beside the one that moves the clock (as a module's threads are); the floor F of a sample
// (BM_Floor) is timed in the same run too.
// The first demodulator's x turns at 1 kHz (the beat every stream carries, made faster), so that an edge
// trigger on it at level 0 fires once a millisecond.
// Every case prints, per second of the window's wall time: the samples the server produced
// (samples_made_per_s), those the consumer took (the poll: delivered_per_s, up to the newest timestamp of each
// stream; a module: recorded_per_s, up to the timestamp it reports, the newest device time it has cut grids or
// frames up to).
// The module benchmarks also report the CPU seconds and page faults of the module's own threads, which the
// load of a shared machine disturbs far less than the wall time, and that CPU time per sample
// (cpu_ns_per_sample); the reference its polling thread's CPU seconds (poll_cpu_s, a thread beside the one that
// moves the clock) and that time per sample (poll_cpu_ns_per_sample).
// Every benchmark reports the CPU seconds of the whole process for the window (process_cpu_s: server, consumer
// and connection together; beside the wall time it shows how far they ran side by side), how long the clock
// stood waiting for the consumer (wait_s: near 0 when the server, not the consumer, set the pace) and how long
// the consumer took after the last step (tail_s).
// To profile a module's measured window alone, start the program under `perf record -D -1 --control
// fifo:CTL` with TOLVA_PERF_CTL=CTL: the window's start enables perf's counting and its end disables it.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <fstream>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include "../goals.h"
#include "../pair_clocks.h"
#include "base/paths/node_path.h"
#include "base/threading/exception_carrier.h"
#include "connection/additional_session_config.h"
#include "session/api_session.h"
#include "session/client_session.h"
#include "session/core_module.h"
#include "sim/sim_server.h"
#include "tolva/qx_records.h"

namespace tolva::bench {

inline constexpr int kDemods = 4;
inline constexpr double kStepSeconds = 0.01;
inline constexpr int kSteps = 100;
inline constexpr int kWarmUpSteps = 120;
inline constexpr int kAhead = 6;  // steps of data the server may hold for the consumer before the clock waits
inline constexpr double kMaxDemodRate = 14.06e6;

// The fronts a case runs on (the benchmarks' first argument).
inline constexpr int kBinmsg = 0;
inline constexpr int kOrchestrator = 1;
inline char const* frontName(std::int64_t front) { return front == kBinmsg ? "binmsg" : "orchestrator"; }

inline sim::SimOptions simOptions() {
  sim::SimOptions options;
  // Everything one step makes stays queued until the consumer takes it.
  options.streamQueueBytes = std::size_t{2} << 30;
  options.orchestrator.front = sim::Front::capnp;
  // The road of the kernel's demodulator records, as measured before the lookup named binary message
  // kernels for lock-ins.
  options.devices = {sim::parseDeviceSpec("dev1234:VTRLI:capnp")};
  return options;
}

inline std::string stream(int demod) { return "/dev1234/demods/" + std::to_string(demod) + "/sample"; }

struct Setup {
  Setup() : ports(server.start()) {
    binmsgSession.connect();
    orchestratorSession.connect();
    for (int d = 0; d < kDemods; ++d) {
      server.store().write("/dev1234/demods/" + std::to_string(d) + "/enable", std::int64_t{1});
      server.store().write("/dev1234/demods/" + std::to_string(d) + "/rate", kMaxDemodRate);
    }
    sim::DemodSignal edges;
    edges.freq = 1000.0;
    server.setDemodSignal(stream(0), edges);
    timebase = binmsgSession.getTimeBase(stream(0));
    step = static_cast<std::uint64_t>(std::llround(kStepSeconds / timebase));
    rate = binmsgSession.getDouble("/dev1234/demods/0/rate");
  }

  ClientSession& session(std::int64_t front) { return front == kBinmsg ? binmsgSession : orchestratorSession; }
  std::uint16_t port(std::int64_t front) const { return front == kBinmsg ? ports.binmsg : ports.orchestrator; }

  sim::SimServer server{simOptions()};
  sim::SimPorts ports;
  ClientSession binmsgSession{"127.0.0.1", ports.binmsg, QX_API_VERSION_6, AdditionalSessionConfig{}};
  ClientSession orchestratorSession{"127.0.0.1", ports.orchestrator, QX_API_VERSION_6, AdditionalSessionConfig{}};
  threading::ExceptionCarrier carrier{4};
  double timebase = 0;
  double rate = 0;
  std::uint64_t step = 0;
  // The bytes of one step of `demods` streams on the wire.
  std::size_t stepBytes(int demods) const {
    return static_cast<std::size_t>(static_cast<double>(step) * timebase * rate) * static_cast<std::size_t>(demods) *
           sizeof(QXDemodSample);
  }
};

// The setup of the program's cases, made by the first of them. endSetup() ends it (its sessions, then its
// server) once the cases have run, while the statics that the sessions' connections use in ending (made after
// the setup, so destroyed before it at exit) still live.
inline std::optional<Setup>& setupHolder() {
  static std::optional<Setup> instance;
  return instance;
}

inline Setup& setup() {
  auto& instance = setupHolder();
  if (!instance) instance.emplace();
  return *instance;
}

inline void endSetup() { setupHolder().reset(); }

// Moves the clock `steps` steps, each once the server holds at most kAhead steps of
// data the consumer has not taken, then waits until `reached()` (the consumer's newest device time) has
// everything; returns the samples made. `reached()` is called all along: the consumer's newest timestamp.
// A consumer that takes nothing new for kStall ends the run: the benchmark then reports it instead of waiting.
inline constexpr auto kStall = std::chrono::seconds(10);

// One window of a run: the samples the server made in it and those the consumer took (up to the newest device
// time it reached), its wall seconds, how long the clock stood waiting for the consumer and how long the
// consumer took after the last step.
struct Driven {
  std::uint64_t made = 0;
  std::uint64_t taken = 0;
  double seconds = 0;
  double waitSeconds = 0;
  double tailSeconds = 0;
};

template <class Reached>
Driven drive(Setup& s, benchmark::State& state, int steps, Reached&& reached, int demods = kDemods) {
  using Span = std::chrono::duration<double>;
  auto const began = std::chrono::steady_clock::now();
  std::uint64_t end = s.server.core().instruments().now("dev1234");
  std::uint64_t const start = end;
  std::size_t const aheadBytes = kAhead * s.stepBytes(demods);
  std::uint64_t last = 0;
  std::uint64_t newest = start;
  std::size_t lastQueued = 0;
  auto progress = std::chrono::steady_clock::now();
  // Waits while `lag(newest time, bytes queued)` holds; false when the consumer stalled (neither its newest
  // time nor what it has left to take moved).
  auto waitWhile = [&](auto&& lag) {
    for (;;) {
      // A consumer that has nothing yet stands at the start.
      std::uint64_t const now = std::max(reached(), start);
      newest = std::max(newest, now);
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
  Span waited{0};
  for (int k = 0; k < steps; ++k) {
    auto const before = std::chrono::steady_clock::now();
    if (!waitWhile([&](std::uint64_t, std::size_t queued) { return queued > aheadBytes; })) return {};
    waited += std::chrono::steady_clock::now() - before;
    s.server.advance(s.step);
    end += s.step;
  }
  // A module's timestamp stands where it has cut its frames or grids: the last ones of the run are within
  // 10 ms of the end.
  auto const slack = static_cast<std::uint64_t>(0.01 / s.timebase);
  auto const clockStopped = std::chrono::steady_clock::now();
  if (!waitWhile([&](std::uint64_t now, std::size_t) { return now + slack < end; })) return {};
  auto const ended = std::chrono::steady_clock::now();
  auto const samples = [&](std::uint64_t ticks) {
    return static_cast<std::uint64_t>(static_cast<double>(ticks) * s.timebase * s.rate) *
           static_cast<std::uint64_t>(demods);
  };
  return {samples(end - start), samples(std::min(end, newest) - start), Span(ended - began).count(), waited.count(),
          Span(ended - clockStopped).count()};
}

// The rates of the measured window, what the server made and what the consumer took (`taken`: "delivered" or
// "recorded"), per second of its wall time (the benchmark's time), and the clock's waits; the warm-up's rate
// of what the consumer took and its wall time beside them.
inline void reportRates(benchmark::State& state, Driven const& warm, Driven const& driven, char const* taken) {
  state.SetIterationTime(std::max(driven.seconds, 1e-9));
  state.counters["samples_made_per_s"] =
      benchmark::Counter(static_cast<double>(driven.made), benchmark::Counter::kIsRate);
  state.counters[std::string(taken) + "_per_s"] =
      benchmark::Counter(static_cast<double>(driven.taken), benchmark::Counter::kIsRate);
  state.counters["wait_s"] = driven.waitSeconds;
  state.counters["tail_s"] = driven.tailSeconds;
  state.counters["warm_s"] = warm.seconds;
  state.counters[std::string("warm_") + taken + "_per_s"] =
      warm.seconds > 0 ? static_cast<double>(warm.taken) / warm.seconds : NAN;
}

// The process's resident memory now (Linux: /proc/self/statm), in GB.
inline double residentGigabytes() {
  std::ifstream statm("/proc/self/statm");
  double pages = 0;
  double resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<double>(::sysconf(_SC_PAGESIZE)) * 1e-9;
}

// Nanoseconds of CPU a sample taken (NaN when none was).
inline double nsPerSample(double cpuSeconds, std::uint64_t taken) {
  return taken > 0 ? 1e9 * cpuSeconds / static_cast<double>(taken) : NAN;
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

// The reference: ApiSession::poll of the same four streams on the same front, warmed up as a module is. It
// polls on a thread of its own, as a module records beside the clock, and its newest timestamp reaches the
// clock's thread through an atomic: on the thread that moves the clock, the poll would wait whenever the clock
// does, which held it back by 14-16 % and made every recorded / poll ratio look better than it is.
inline void BM_ApiSessionPoll(benchmark::State& state) {
  auto& s = setup();
  auto const front = state.range(0);
  ApiSession api;
  api.init("127.0.0.1", s.port(front), QX_API_VERSION_6, AdditionalSessionConfig{}, "");
  for (int d = 0; d < kDemods; ++d) api.subscribe(stream(d));
  std::map<std::string, std::uint64_t> newest;
  auto const poll = [&] {
    auto tree = api.poll(Seconds(0.001), std::chrono::milliseconds(10), 0);
    for (auto const& [path, node] : tree) {
      if (node && !node->empty()) newest[path] = std::max(newest[path], node->getLatestTimeStamp());
    }
    api.keepPollStorage(std::move(tree));
    std::uint64_t reached = std::numeric_limits<std::uint64_t>::max();
    for (int d = 0; d < kDemods; ++d) reached = std::min(reached, newest[stream(d)]);
    return reached;
  };
  std::atomic<std::uint64_t> reachedTime{0};
  std::atomic<bool> stop{false};
  std::exception_ptr failure;
  std::thread poller([&] {
    try {
      while (!stop.load(std::memory_order_relaxed)) reachedTime.store(poll(), std::memory_order_release);
    } catch (...) {
      failure = std::current_exception();
    }
  });
  clockid_t pollClock{};
  ::pthread_getcpuclockid(poller.native_handle(), &pollClock);
  auto const reached = [&] { return reachedTime.load(std::memory_order_acquire); };
  Driven warm;
  Driven driven;
  double threadWarm = 0;
  double thread = 0;
  double process = 0;
  for (auto _ : state) {
    double const threadBefore = clockSeconds(pollClock);
    warm = drive(s, state, kWarmUpSteps, reached);
    if (state.error_occurred()) break;
    double const processBefore = cpuSeconds(RUSAGE_SELF);
    double const threadBetween = clockSeconds(pollClock);
    driven = drive(s, state, kSteps, reached);
    thread = clockSeconds(pollClock) - threadBetween;
    process = cpuSeconds(RUSAGE_SELF) - processBefore;
    threadWarm = threadBetween - threadBefore;
  }
  stop = true;
  poller.join();
  if (failure) {
    try {
      std::rethrow_exception(failure);
    } catch (std::exception const& e) {
      if (!state.error_occurred()) state.SkipWithError((std::string("the poll threw: ") + e.what()).c_str());
    }
  }
  reportRates(state, warm, driven, "delivered");
  // The polling thread's CPU time and the process's.
  state.counters["poll_cpu_s"] = thread;
  state.counters["poll_cpu_ns_per_sample"] = nsPerSample(thread, driven.taken);
  state.counters["warm_poll_cpu_ns_per_sample"] = nsPerSample(threadWarm, warm.taken);
  state.counters["process_cpu_s"] = process;
  state.counters["rss_gb"] = residentGigabytes();
  state.SetLabel(std::string("ApiSession::poll of the same streams on its own thread (reference), ") +
                 frontName(front));
  for (int d = 0; d < kDemods; ++d) api.unsubscribe(stream(d));
}

// Sends `total` bytes over a loopback connection from a sender thread (64 KiB writes) and receives them on the
// calling thread into rotating receive buffers of 1 MiB, written before the timing, as a module's are after its
// warm-up; `consume(data, bytes)` takes each receive's whole records of `wire` bytes (the bytes of a record the
// receive cut begin the next buffer). The receiving thread's and the sending thread's CPU seconds and the wall
// seconds of the transfer; nothing when no loopback connection could be made or the transfer ended early.
struct LoopbackTimes {
  double cpuSeconds = 0;
  double senderCpuSeconds = 0;
  double wallSeconds = 0;
};

template <class Consume>
std::optional<LoopbackTimes> loopbackReceive(std::uint64_t total, std::size_t wire, Consume&& consume) {
  constexpr std::size_t kReceiveBuffers = 26;
  constexpr std::size_t kReceiveBytes = std::size_t{1} << 20;
  std::vector<std::vector<std::uint8_t>> buffers(kReceiveBuffers, std::vector<std::uint8_t>(kReceiveBytes + wire));
  int const listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::listen(listener, 1) != 0 || ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    if (listener >= 0) ::close(listener);
    return std::nullopt;
  }
  int const bufferBytes = 1 << 20;  // as the session sets its socket's buffers
  double senderCpu = 0;
  std::thread sender([&] {
    int const out = ::socket(AF_INET, SOCK_STREAM, 0);
    ::setsockopt(out, SOL_SOCKET, SO_SNDBUF, &bufferBytes, sizeof bufferBytes);
    if (::connect(out, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
      std::vector<std::uint8_t> chunk(64 * 1024, 0x3f);
      double const before = threadCpuSeconds();
      for (std::uint64_t sent = 0; sent < total;) {
        auto const n = ::send(out, chunk.data(), std::min<std::uint64_t>(chunk.size(), total - sent), 0);
        if (n <= 0) break;
        sent += static_cast<std::uint64_t>(n);
      }
      senderCpu = threadCpuSeconds() - before;
    }
    ::close(out);
  });
  int const in = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  ::setsockopt(in, SOL_SOCKET, SO_RCVBUF, &bufferBytes, sizeof bufferBytes);
  std::uint64_t received = 0;
  double const wallBefore = wallSeconds();
  double const cpuBefore = threadCpuSeconds();
  std::size_t carry = 0;  // bytes of a record the last receive cut
  for (std::size_t b = 0; received < total; b = (b + 1) % kReceiveBuffers) {
    auto& buffer = buffers[b];
    auto const n = ::recv(in, buffer.data() + carry, kReceiveBytes, 0);
    if (n <= 0) break;
    received += static_cast<std::uint64_t>(n);
    std::size_t const bytes = carry + static_cast<std::size_t>(n);
    std::size_t const whole = bytes - bytes % wire;
    consume(buffer.data(), whole);
    carry = bytes - whole;
    if (carry > 0) std::memcpy(buffers[(b + 1) % kReceiveBuffers].data(), buffer.data() + whole, carry);
  }
  double const cpu = threadCpuSeconds() - cpuBefore;
  double const wall = wallSeconds() - wallBefore;
  ::close(in);
  sender.join();
  if (received < total) return std::nullopt;
  return LoopbackTimes{cpu, senderCpu, wall};
}

// What the floor of a front and mode came to in this run: F, the CPU of the receiving thread a sample, and
// the loopback ceiling, the samples a second the bare loopback transfer of the same wire bytes (no ring behind
// it) carries with a core for each side: the samples over the CPU seconds of the busier of its sending and
// receiving threads, the most one connection can carry. (Its wall time, which the load of a shared machine
// sets, is no ceiling: 12.7 MSa/s of 64-byte samples in one run beside a poll that took 22.8 MSa/s.)
struct FloorFigures {
  double nsPerSample = 0;
  double loopbackSamplesPerSecond = 0;
  double cpuSeconds = 0;
  double wallSeconds = 0;
};

// The floor F of a sample: what any consumer of these streams spends on it at least, on the calling thread:
// the loopback receive of the measured window's wire bytes (64 a sample on the binary message front; 16 on the
// orchestrator's, whose demodulator records carry x and y, their headers not counted), one write of the 64-byte
// sample into a ring of the module's size (`ringMs` of the four streams), and, for continuous grids
// (`readBack`), one read of it back half a ring behind the writes (a grid is cut from samples a buffer period
// old, no longer in the caches). The ring is written before the timing, as a module's is after its warm-up.
// Then the loopback ceiling: the same bytes again, received and dropped. Nothing when a transfer failed.
inline std::optional<FloorFigures> timeFloor(Setup& s, std::int64_t front, bool readBack, std::int64_t ringMs) {
  auto const perStep = static_cast<std::size_t>(s.timebase * s.rate * static_cast<double>(s.step)) * kDemods;
  std::uint64_t const samples = static_cast<std::uint64_t>(kSteps) * perStep;
  std::size_t const wire = front == kBinmsg ? sizeof(QXDemodSample) : 2 * sizeof(double);
  std::uint64_t const total = samples * wire;
  auto const ringSamples =
      static_cast<std::size_t>(static_cast<double>(ringMs) * 1e-3 * s.rate) * static_cast<std::size_t>(kDemods);
  std::vector<QXDemodSample> ring(ringSamples);  // value-initialised: every page written
  double checksum = 0;
  std::size_t next = 0;  // the ring's next sample
  std::uint64_t written = 0;
  auto const floor = loopbackReceive(total, wire, [&](std::uint8_t const* data, std::size_t bytes) {
    for (std::size_t offset = 0; offset < bytes; offset += wire) {
      auto& sample = ring[next];
      if (front == kBinmsg) {
        std::memcpy(&sample, data + offset, sizeof sample);
      } else {
        sample.timestamp = written;
        std::memcpy(&sample.x, data + offset, sizeof(double));
        std::memcpy(&sample.y, data + offset + sizeof(double), sizeof(double));
      }
      if (readBack) checksum += ring[(next + ringSamples / 2) % ringSamples].x;
      next = next + 1 == ringSamples ? 0 : next + 1;
      ++written;
    }
  });
  benchmark::DoNotOptimize(checksum);
  if (!floor) return std::nullopt;
  std::size_t sink = 0;
  auto const bare = loopbackReceive(
      total, wire, [&](std::uint8_t const* data, std::size_t bytes) { sink += bytes > 0 ? data[0] : 0; });
  benchmark::DoNotOptimize(sink);
  if (!bare) return std::nullopt;
  double const busier = std::max(bare->cpuSeconds, bare->senderCpuSeconds);
  return FloorFigures{nsPerSample(floor->cpuSeconds, samples), static_cast<double>(samples) / std::max(busier, 1e-9),
                      floor->cpuSeconds, floor->wallSeconds};
}

// The floors timed so far in this run, by front and continuous (true) or triggered.
inline std::map<std::pair<std::int64_t, bool>, FloorFigures>& timedFloors() {
  static std::map<std::pair<std::int64_t, bool>, FloorFigures> floors;
  return floors;
}

// BM_Floor (arguments: front, mode, the ring's milliseconds): the floor of timeFloor, timed in the same run as
// the modules. Reported: the receiving thread's CPU time a sample (floor_ns_per_sample) and the loopback
// ceiling (loopback_samples_per_s).
inline void BM_Floor(benchmark::State& state) {
  auto& s = setup();
  auto const front = state.range(0);
  bool const readBack = state.range(1) == 0;  // continuous
  std::optional<FloorFigures> figures;
  for (auto _ : state) {
    figures = timeFloor(s, front, readBack, state.range(2));
    state.SetIterationTime(figures ? std::max(figures->wallSeconds, 1e-9) : 1e-9);
  }
  if (!figures) {
    state.SkipWithError("the loopback transfer failed or ended early");
    return;
  }
  timedFloors()[{front, readBack}] = *figures;
  state.counters["floor_ns_per_sample"] = figures->nsPerSample;
  state.counters["floor_cpu_s"] = figures->cpuSeconds;
  state.counters["loopback_samples_per_s"] = figures->loopbackSamplesPerSecond;
  state.SetLabel(std::string("floor: loopback receive, ring write") + (readBack ? " and read back, " : ", ") +
                 frontName(front));
}

// What a module's thread threw during a case (its threads hand their exceptions to the setup's carrier): the
// reason a consumer stalled, stated beside the benchmark's error. Empty when it threw nothing.
inline std::string moduleFailure(Setup& s) {
  std::string text;
  while (auto const thrown = s.carrier.popException()) {
    try {
      std::rethrow_exception(thrown);
    } catch (std::exception const& e) {
      text += (text.empty() ? "" : "; ") + std::string(e.what());
    } catch (...) {
      text += (text.empty() ? "" : "; ") + std::string("an exception of an unknown type");
    }
  }
  return text;
}

inline void reportModuleFailure(benchmark::State& state, Setup& s) {
  auto const failure = moduleFailure(s);
  if (failure.empty()) return;
  std::fprintf(stderr, "the module's thread threw: %s\n", failure.c_str());
  if (!state.error_occurred()) state.SkipWithError(("the module's thread threw: " + failure).c_str());
}

// Ends a module's acquisition and stops its thread; a module that does not finish in time (its thread busy
// with a pass longer than the wait) fails the case with the message instead of ending the program.
template <class Module>
void finishModule(benchmark::State& state, CoreModule& api, Module& module) {
  try {
    api.finish();
  } catch (std::exception const& e) {
    if (!state.error_occurred()) state.SkipWithError((std::string("finishing: ") + e.what()).c_str());
  }
  module.stop();
}

// The trigger of the triggered cases: a rising edge of the first demodulator's x through 0, every one taken.
// `prefix` comes before each parameter's name ("" for the data acquisition module, "0/" for the recorder's
// first trigger).
inline void setEdgeTrigger(CoreModule& api, std::string const& prefix) {
  api.set(prefix + "type", std::int64_t{1});
  api.set(prefix + "triggernode", stream(0) + ".x");
  api.set(prefix + "edge", std::int64_t{1});
  api.set(prefix + "level", 0.0);
  api.set(prefix + "holdoff/time", 0.0);
  api.set(prefix + "holdoff/count", std::int64_t{0});
}

// A module's run: the warm-up, then the measured window, both with `reached` (the module's timestamp), and
// the CPU time and page faults of the module's threads (those not in `otherThreads`) in each.
struct ModuleRun {
  Driven warm;
  Driven driven;
  ThreadCost warmCost;
  ThreadCost cost;
  double processCpuSeconds = 0;
};

// Tells the `perf record` whose control FIFO TOLVA_PERF_CTL names to count ("enable") or not ("disable").
inline void perfControl(char const* command) {
  static int const fd = [] {
    char const* path = std::getenv("TOLVA_PERF_CTL");
    return path != nullptr ? ::open(path, O_WRONLY) : -1;
  }();
  if (fd >= 0 && ::write(fd, command, std::strlen(command)) < 0) std::perror("TOLVA_PERF_CTL");
}

template <class Reached>
ModuleRun runModule(benchmark::State& state, Setup& s, std::set<std::string> const& otherThreads, Reached&& reached,
                    int demods = kDemods) {
  ModuleRun run;
  for (auto _ : state) {
    ThreadCost const before = newThreadsCost(otherThreads);
    run.warm = drive(s, state, kWarmUpSteps, reached, demods);
    if (state.error_occurred()) break;
    ThreadCost const between = newThreadsCost(otherThreads);
    double const processBefore = cpuSeconds(RUSAGE_SELF);
    perfControl("enable");
    run.driven = drive(s, state, kSteps, reached, demods);
    perfControl("disable");
    ThreadCost const after = newThreadsCost(otherThreads);
    run.processCpuSeconds = cpuSeconds(RUSAGE_SELF) - processBefore;
    run.warmCost = {between.cpuSeconds - before.cpuSeconds, between.pageFaults - before.pageFaults};
    run.cost = {after.cpuSeconds - between.cpuSeconds, after.pageFaults - between.pageFaults};
  }
  return run;
}

// The end of a module's case: its rates and costs in both windows, what its thread threw, the label; then the
// module finished and stopped and the module's `demods` streams unsubscribed.
template <class Module>
void endModuleCase(benchmark::State& state, Setup& s, ClientSession& session, CoreModule& api, Module& module,
                   ModuleRun const& run, std::string const& label, int demods = kDemods) {
  reportRates(state, run.warm, run.driven, "recorded");
  state.counters["module_cpu_s"] = run.cost.cpuSeconds;
  state.counters["module_faults"] = run.cost.pageFaults;
  state.counters["cpu_ns_per_sample"] = nsPerSample(run.cost.cpuSeconds, run.driven.taken);
  state.counters["warm_faults"] = run.warmCost.pageFaults;
  state.counters["warm_cpu_ns_per_sample"] = nsPerSample(run.warmCost.cpuSeconds, run.warm.taken);
  state.counters["process_cpu_s"] = run.processCpuSeconds;
  state.counters["rss_gb"] = residentGigabytes();
  reportModuleFailure(state, s);
  state.SetLabel(label);
  finishModule(state, api, module);
  for (int d = 0; d < demods; ++d) session.unsubscribe(NodePath(stream(d)));
}

// The cases of a module (arguments: front, then continuous (0) or triggered (1) acquisition).
inline constexpr int kContinuous = 0;
inline constexpr int kTriggered = 1;

// Keeping up: how many demodulators at their highest rate a module records on one front, continuously. N is
// the most that F of the front's continuous floor (timed in this run; timed here when BM_Floor was filtered
// out) allows on one thread (a thread that spends F on each sample takes 1 / F samples a second) and the
// loopback ceiling of the same wire bytes allows, and at most the demodulators the device has.
struct KeepingUpPlan {
  int demods = 0;
  int byFloor = 0;
  int byLoopback = 0;
  int onDevice = 0;
  FloorFigures floor;
};

inline int deviceDemods(Setup& s) {
  int count = 0;
  while (s.server.store().contains("/dev1234/demods/" + std::to_string(count) + "/rate")) ++count;
  return count;
}

inline std::optional<KeepingUpPlan> planKeepingUp(Setup& s, std::int64_t front, std::int64_t ringMs) {
  auto found = timedFloors().find({front, true});
  if (found == timedFloors().end()) {
    auto const figures = timeFloor(s, front, true, ringMs);
    if (!figures) return std::nullopt;
    found = timedFloors().emplace(std::pair{front, true}, *figures).first;
  }
  KeepingUpPlan plan;
  plan.floor = found->second;
  auto const most = [&](double samplesPerSecond) {
    return std::isfinite(samplesPerSecond) ? static_cast<int>(std::floor(samplesPerSecond / s.rate)) : 0;
  };
  plan.byFloor = most(1e9 / plan.floor.nsPerSample);
  plan.byLoopback = most(plan.floor.loopbackSamplesPerSecond);
  plan.onDevice = deviceDemods(s);
  plan.demods = std::min({plan.byFloor, plan.byLoopback, plan.onDevice});
  return plan;
}

// A module's keeping-up case (argument: front): `record(demods)` runs the module's continuous case on the
// front with that many demodulators, each at the highest rate (those beyond the four of the other cases are
// enabled for it, and disabled after). Reported beside the module's figures: N (demods) and what bounds it.
template <class Record>
void keepingUpCase(benchmark::State& state, std::int64_t ringMs, Record&& record) {
  auto& s = setup();
  auto const front = state.range(0);
  auto const plan = planKeepingUp(s, front, ringMs);
  if (!plan) {
    state.SkipWithError("the floor's loopback transfer failed or ended early");
    return;
  }
  if (plan->demods < 1) {
    state.SkipWithError(("F " + si(plan->floor.nsPerSample * 1e-9, "s") + " and the loopback ceiling " +
                         si(plan->floor.loopbackSamplesPerSecond, "Sa/s") +
                         " allow no demodulator at its highest rate on one thread")
                            .c_str());
    return;
  }
  auto const setStreams = [&](std::int64_t enable) {
    for (int d = kDemods; d < plan->demods; ++d) {
      s.server.store().write("/dev1234/demods/" + std::to_string(d) + "/enable", enable);
      if (enable != 0) s.server.store().write("/dev1234/demods/" + std::to_string(d) + "/rate", kMaxDemodRate);
    }
  };
  setStreams(1);
  record(plan->demods);
  setStreams(0);
  state.counters["demods"] = plan->demods;
  state.counters["demods_by_floor"] = plan->byFloor;
  state.counters["demods_by_loopback"] = plan->byLoopback;
  state.counters["floor_ns_per_sample"] = plan->floor.nsPerSample;
  state.counters["loopback_samples_per_s"] = plan->floor.loopbackSamplesPerSecond;
  state.counters["demod_rate"] = s.rate;
  state.counters["device_demods"] = plan->onDevice;
}

}  // namespace tolva::bench

// The cases of one front: the floor of each mode with the module's ring (`ringMs` of the four streams), the
// reference, then the module's (`function`) continuous and triggered, and its keeping-up case (`keepingUp`).
// For a file that uses the namespace tolva::bench (the names stay those the goals look for).
#define TOLVA_MODULE_STREAM_CASES(function, keepingUp, front, ringMs)                                      \
  BENCHMARK(BM_Floor)                                                                                      \
      ->Args({front, kContinuous, ringMs})                                                                 \
      ->Args({front, kTriggered, ringMs})                                                                  \
      ->Iterations(1)                                                                                      \
      ->UseManualTime()                                                                                    \
      ->Unit(benchmark::kMillisecond);                                                                     \
  BENCHMARK(BM_ApiSessionPoll)->Arg(front)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond); \
  BENCHMARK(function)                                                                                      \
      ->Args({front, kContinuous})                                                                         \
      ->Args({front, kTriggered})                                                                          \
      ->Iterations(1)                                                                                      \
      ->UseManualTime()                                                                                    \
      ->Unit(benchmark::kMillisecond);                                                                     \
  BENCHMARK(keepingUp)->Arg(front)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)

namespace tolva::bench {

// The goals of a module's cases (benchmark `name`, arguments front and mode), in the measured window, each a
// ratio to what the same run measured: the CPU of the module's own threads a sample at most 1.5 times the
// floor F of the same front and mode (BM_Floor); on the binary message front also at most 1.5 times the
// session poll's CPU a sample (continuous) and 1.1 times (triggered); and at least 0.9 of the rate the poll
// delivered on the same front.
inline void moduleGoals(Runs const& runs, std::string const& module, std::string const& name) {
  for (int front : {kBinmsg, kOrchestrator}) {
    std::string const reference = "BM_ApiSessionPoll/" + std::to_string(front);
    for (int mode : {kContinuous, kTriggered}) {
      std::string const subject = name + "/" + std::to_string(front) + "/" + std::to_string(mode);
      std::string const floor = "BM_Floor/" + std::to_string(front) + "/" + std::to_string(mode);
      // A case left out (--benchmark_filter) states nothing; one that failed is a MISSED row of its own.
      if (!runs.has(subject) || !runs.has(reference)) continue;
      std::string const what =
          module + ", " + (mode == kContinuous ? "continuous" : "edge trigger") + ", " + frontName(front);
      double const recorded = runs.counter(subject, "recorded_per_s");
      double const delivered = runs.counter(reference, "delivered_per_s");
      double const made = runs.counter(subject, "samples_made_per_s");
      goal(what + ": recorded / poll", recorded / delivered, ">=", 0.9,
           si(recorded, "Sa/s") + " recorded beside " + si(delivered, "Sa/s") + " poll (" + si(made, "Sa/s") +
               " made)");
      double const ns = runs.counter(subject, "cpu_ns_per_sample");
      std::string const own = si(ns * 1e-9, "s") + " a sample (" + si(runs.counter(subject, "module_cpu_s"), "s") +
                              " for " + si(recorded * runs.seconds(subject), "Sa") + "; warm-up " +
                              si(runs.counter(subject, "warm_cpu_ns_per_sample") * 1e-9, "s") + ")";
      if (runs.has(floor)) {
        double const f = runs.counter(floor, "floor_ns_per_sample");
        goal(what + ": own threads' CPU a sample / floor F", ns / f, "<=", 1.5,
             own + " beside F " + si(f * 1e-9, "s") + " (loopback receive, ring write" +
                 (mode == kContinuous ? " and read back)" : ")"));
      }
      if (front == kBinmsg) {
        double const poll = runs.counter(reference, "poll_cpu_ns_per_sample");
        goal(what + ": own threads' CPU a sample / poll's", ns / poll, "<=", mode == kContinuous ? 1.5 : 1.1,
             own + " beside " + si(poll * 1e-9, "s") + " the poll's thread");
      }
    }
  }
}

// The goal of a module's keeping-up cases (benchmark `name`, argument front): what it recorded a second of
// wall time at least 0.9 of what its N demodulators make a second at their highest rate. The row says N and
// what bounds it.
inline void keepingUpGoals(Runs const& runs, std::string const& module, std::string const& name) {
  for (int front : {kBinmsg, kOrchestrator}) {
    std::string const subject = name + "/" + std::to_string(front);
    if (!runs.has(subject)) continue;
    auto const count = [&](char const* key) { return static_cast<int>(runs.counter(subject, key)); };
    int const demods = count("demods");
    double const rate = runs.counter(subject, "demod_rate");
    double const made = demods * rate;
    double const recorded = runs.counter(subject, "recorded_per_s");
    goal(module + ", keeping up, continuous, " + frontName(front) +
             ": recorded / made with N = " + std::to_string(demods) + " demodulators at " + si(rate, "Sa/s"),
         recorded / made, ">=", 0.9,
         si(recorded, "Sa/s") + " recorded of " + si(made, "Sa/s") + " made (server " +
             si(runs.counter(subject, "samples_made_per_s"), "Sa/s") + " of wall time); N: F " +
             si(runs.counter(subject, "floor_ns_per_sample") * 1e-9, "s") + " allows " +
             std::to_string(count("demods_by_floor")) + " on one thread, the loopback ceiling " +
             si(runs.counter(subject, "loopback_samples_per_s"), "Sa/s") + " " +
             std::to_string(count("demods_by_loopback")) + ", the device has " +
             std::to_string(count("device_demods")));
  }
}

}  // namespace tolva::bench

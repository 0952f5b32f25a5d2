// qxAPIPollDataEx in a loop with one reused record, over the demodulator
// streams of 8 paths that the simulated server (in-process, 127.0.0.1)
// produces at the instrument's highest demodulator rate, over each front in
// turn: the binary message listener, then the orchestrator's Cap'n Proto and
// HTTP fronts through the broker. Each iteration releases 16,384 samples per
// path of simulated time and polls until they are all in (or a poll waits in
// vain). Beside it, a plain loopback TCP read (recv into a 4 MiB buffer) of
// the same number of bytes as the polls delivered, in the same run; the
// summary gives both rates and their ratio.
//
// Over the binary message listener the samples arrive as demodulator sample
// records (value type 3, 64 bytes each). Through the broker a kernel sends
// them as demodulator vector frames (value type 72); there a sample is counted
// per 16 bytes (one x, y pair) of the frames' elements after the record's
// header, and the MB/s figures are the frames' bytes.
//
// The allocation hook counts every heap allocation; "allocs/poll" are those
// made on the polling thread inside qxAPIPollDataEx (goal: none), and
// "process allocs/poll" those of every thread during the polls (the
// connection's I/O threads and the in-process server's included). The record and the TCP buffer are warm:
// each is written once before timing starts.
//
// The time of an iteration includes the in-process server making and encoding
// the samples (it does so when its clock is advanced, on its own thread, and
// the poll waits for it). "poll samples/s" leaves that out: it counts only the
// time from the advanced clock to the last sample polled, in which the server
// sends what it made and the client receives and decodes it. The summary
// compares both with the loopback read. The allocations of the polling
// thread are each front's goal line; the rates have no goal.
#include <benchmark/benchmark.h>

#include "goals.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <semaphore>
#include <string>
#include <thread>
#include <vector>

#include "alloc_hook.h"
#include "sim/sim_server.h"
#include "tolva/qxapi.h"

namespace {

using namespace tolva;

constexpr int kPaths = 8;
constexpr std::uint64_t kSamplesPerPath = 16384;
constexpr std::size_t kTcpBuffer = 4 << 20;

enum Road { roadBinmsg = 0, roadCapnp = 1, roadHttp = 2 };
char const* const roadNames[] = {"binmsg", "capnp", "http"};

std::map<int, std::uint64_t> pollBytesPerIteration;

std::string demodPath(int d, char const* leaf) { return "/dev1234/demods/" + std::to_string(d) + "/" + leaf; }

void check(QXResult_enum code, QXConnectionProxy* conn, char const* what) {
  if (code == QX_SUCCESS) return;
  char text[1024] = "";
  if (conn != nullptr) qxAPIGetLastError(conn, text, sizeof text);
  std::fprintf(stderr, "%s failed (0x%x): %s\n", what, static_cast<unsigned>(code), text);
  std::abort();
}

// The payload bytes of an event as the caller receives them.
std::uint64_t payloadBytes(QXEvent const& event) {
  switch (event.valueType) {
    case QXVT_DEMOD_SAMPLE:
      return std::uint64_t{event.count} * sizeof(QXDemodSample);
    case QXVT_RHV_DEMODULATOR_VECTOR_DATA: {
      // One frame per event; its elements follow the fixed part.
      auto const* frame = event.value.vectorData;
      return offsetof(QXVectorData, data) + std::uint64_t{frame->blockElements} * 8;
    }
    default:
      return 0;
  }
}

void BM_PollDataEx(benchmark::State& state) {
  auto const road = static_cast<Road>(state.range(0));
  sim::SimOptions options;
  if (road == roadCapnp) options.orchestrator.front = sim::Front::capnp;
  if (road == roadHttp) options.orchestrator.front = sim::Front::http;
  // The orchestrator's roads measure the kernel's demodulator records.
  if (road != roadBinmsg) options.devices = {sim::parseDeviceSpec("dev1234:VTRLI:capnp")};
  sim::SimServer server(options);
  auto const ports = server.start();
  std::uint16_t const port = road == roadBinmsg ? ports.binmsg : ports.orchestrator;

  QXConnectionProxy* conn = nullptr;
  check(qxAPIInit(&conn), nullptr, "qxAPIInit");
  check(qxAPIConnectEx(conn, "127.0.0.1", port, QX_API_VERSION_6, "qxAPI_Core"), conn, "qxAPIConnectEx");
  QXDoubleData clockbase = 0, maxRate = 0, rate = 0;
  check(qxAPIGetValueD(conn, "/dev1234/clockbase", &clockbase), conn, "clockbase");
  check(qxAPIGetValueD(conn, "/dev1234/system/properties/maxdemodrate", &maxRate), conn, "maxdemodrate");
  for (int d = 0; d < kPaths; ++d) {
    check(qxAPISetValueI(conn, demodPath(d, "enable").c_str(), 1), conn, "enable");
    check(qxAPISetValueD(conn, demodPath(d, "rate").c_str(), maxRate), conn, "rate");
    check(qxAPISubscribe(conn, demodPath(d, "sample").c_str()), conn, "subscribe");
  }
  check(qxAPIGetValueD(conn, demodPath(0, "rate").c_str(), &rate), conn, "rate");
  auto const ticks = static_cast<std::uint64_t>(std::llround(kSamplesPerPath * clockbase / rate));
  QXEvent* event = qxAPIAllocateEventEx();
  std::memset(event, 0, sizeof *event);

  std::uint64_t samples = 0, bytes = 0, polls = 0, threadAllocations = 0, processAllocations = 0;
  std::uint64_t shortfall = 0, otherEvents = 0;
  std::chrono::steady_clock::duration polling{};
  auto pollBatch = [&](bool measured) {
    server.advance(ticks);
    auto const pollStart = std::chrono::steady_clock::now();
    std::uint64_t const wanted = kSamplesPerPath * kPaths;
    std::uint64_t got = 0;
    std::uint64_t const processBefore = bench::allocationsInProcess();
    std::uint64_t const threadBefore = bench::allocationsOnThisThread();
    bench::countThisThread(true);
    while (got < wanted) {
      QXResult_enum const code = qxAPIPollDataEx(conn, event, 500);
      if (measured) ++polls;
      if (code != QX_SUCCESS || event->valueType == QXVT_NONE) break;
      std::uint64_t const b = payloadBytes(*event);
      if (event->valueType == QXVT_DEMOD_SAMPLE) {
        got += event->count;
      } else if (event->valueType == QXVT_RHV_DEMODULATOR_VECTOR_DATA) {
        // The record's header (extraHeaderInfo's low half in 32-bit words),
        // then 16 bytes per sample.
        auto const* frame = event->value.vectorData;
        std::uint64_t const elementBytes = std::uint64_t{frame->blockElements} * 8;
        std::uint64_t const header = 4 * std::uint64_t{frame->extraHeaderInfo & 0xffffu};
        got += elementBytes > header ? (elementBytes - header) / 16 : 0;
      } else {
        ++otherEvents;
      }
      if (measured) bytes += b;
    }
    bench::countThisThread(false);
    if (!measured) return;
    polling += std::chrono::steady_clock::now() - pollStart;
    threadAllocations += bench::allocationsOnThisThread() - threadBefore;
    processAllocations += bench::allocationsInProcess() - processBefore;
    samples += got;
    if (got < wanted) shortfall += wanted - got;
  };
  pollBatch(false);  // warms the record and the connection
  for (auto _ : state) pollBatch(true);

  state.SetItemsProcessed(static_cast<std::int64_t>(samples));
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  state.counters["samples/s"] = benchmark::Counter(static_cast<double>(samples), benchmark::Counter::kIsRate);
  state.counters["allocs/poll"] = polls ? static_cast<double>(threadAllocations) / polls : 0.0;
  state.counters["process allocs/poll"] = polls ? static_cast<double>(processAllocations) / polls : 0.0;
  state.counters["polls"] = static_cast<double>(polls);
  state.counters["poll samples/s"] = static_cast<double>(samples) / std::chrono::duration<double>(polling).count();
  state.counters["missing samples"] = static_cast<double>(shortfall);
  state.counters["other events"] = static_cast<double>(otherEvents);
  state.SetLabel(std::string(roadNames[road]) + ", value type " + std::to_string(event->valueType));
  pollBytesPerIteration[road] = state.iterations() ? bytes / state.iterations() : 0;

  for (int d = 0; d < kPaths; ++d) qxAPIUnSubscribe(conn, demodPath(d, "sample").c_str());
  qxAPIDeallocateEventEx(event);
  qxAPIDestroy(conn);
}

// A connected loopback TCP pair.
std::pair<int, int> loopbackPair() {
  int const listener = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::listen(listener, 1);
  socklen_t length = sizeof address;
  ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
  int const writer = ::socket(AF_INET, SOCK_STREAM, 0);
  ::connect(writer, reinterpret_cast<sockaddr*>(&address), sizeof address);
  int const reader = ::accept(listener, nullptr, nullptr);
  ::close(listener);
  return {writer, reader};
}

// The bytes of one poll iteration of the same front, sent by a writer thread
// (one for the whole run, as the server's is) and received into a 4 MiB
// buffer.
void BM_LoopbackTcpRead(benchmark::State& state) {
  auto const road = static_cast<int>(state.range(0));
  std::uint64_t const total = pollBytesPerIteration.count(road) && pollBytesPerIteration[road] != 0
                                  ? pollBytesPerIteration[road]
                                  : kSamplesPerPath * kPaths * sizeof(QXDemodSample);
  auto [writer, reader] = loopbackPair();
  std::vector<char> buffer(kTcpBuffer, 1);
  std::vector<char> source(kTcpBuffer, 2);
  std::counting_semaphore<> rounds(0);
  std::atomic<bool> done{false};
  std::thread sender([&, fd = writer] {
    while (true) {
      rounds.acquire();
      if (done) return;
      std::uint64_t sent = 0;
      while (sent < total) {
        auto const n = ::send(fd, source.data(), std::min<std::uint64_t>(source.size(), total - sent), 0);
        if (n <= 0) return;
        sent += static_cast<std::uint64_t>(n);
      }
    }
  });
  for (auto _ : state) {
    rounds.release();
    std::uint64_t received = 0;
    while (received < total) {
      auto const n = ::recv(reader, buffer.data(), buffer.size(), 0);
      if (n <= 0) break;
      received += static_cast<std::uint64_t>(n);
    }
    benchmark::DoNotOptimize(buffer.data());
  }
  done = true;
  rounds.release();
  sender.join();
  ::close(writer);
  ::close(reader);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total));
  state.counters["samples/s"] = benchmark::Counter(
      static_cast<double>(state.iterations() * total) / sizeof(QXDemodSample), benchmark::Counter::kIsRate);
  state.SetLabel(std::string(roadNames[road]) + " bytes, as 64-byte samples");
}

}  // namespace

BENCHMARK(BM_PollDataEx)->Arg(roadBinmsg)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoopbackTcpRead)->Arg(roadBinmsg)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PollDataEx)->Arg(roadCapnp)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoopbackTcpRead)->Arg(roadCapnp)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PollDataEx)->Arg(roadHttp)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoopbackTcpRead)->Arg(roadHttp)->Iterations(40)->UseRealTime()->Unit(benchmark::kMillisecond);

namespace {

void goals(bench::Runs const& runs) {
  std::printf("\nqxAPIPollDataEx beside a loopback TCP read of the same bytes (warm buffers):\n");
  for (int road : {roadBinmsg, roadCapnp, roadHttp}) {
    std::string const poll = "BM_PollDataEx/" + std::to_string(road);
    std::string const tcp = "BM_LoopbackTcpRead/" + std::to_string(road);
    if (!runs.has(poll)) continue;
    double const pollBytes = runs.counter(poll, "bytes_per_second");
    double const pollSamples = runs.counter(poll, "samples/s");
    double const pollAlone = runs.counter(poll, "poll samples/s");
    double const tcpBytes = runs.has(tcp) ? runs.counter(tcp, "bytes_per_second") : 0.0;
    double const ratio = tcpBytes > 0 ? pollBytes / tcpBytes : 0.0;
    double const pollOnlyRatio = pollSamples > 0 ? ratio * pollAlone / pollSamples : 0.0;
    std::printf(
        "  %-7s with server %8.1f MB/s, %10.4g samples/s   polls alone %10.4g samples/s   tcp %8.1f MB/s   "
        "poll/tcp %.3f (polls alone %.3f)\n",
        roadNames[road], pollBytes / 1e6, pollSamples, pollAlone, tcpBytes / 1e6, ratio, pollOnlyRatio);
  }
  for (int road : {roadBinmsg, roadCapnp, roadHttp}) {
    std::string const poll = "BM_PollDataEx/" + std::to_string(road);
    if (!runs.has(poll)) continue;
    double const allocations = runs.counter(poll, "allocs/poll");
    char detail[160];
    std::snprintf(detail, sizeof detail, "a count, no reference: %.3g per poll on the polling thread, %.3g in the process",
                  allocations, runs.counter(poll, "process allocs/poll"));
    bench::goal(std::string("qxAPIPollDataEx, ") + roadNames[road] + ": heap allocations of the polling thread per poll",
                allocations, "<=", 0, detail);
  }
}

}  // namespace

TOLVA_BENCH_MAIN_WITH_GOALS(goals)

// The AWG module's upload of a 1 MiB image (read from its file, checked,
// CRC-16, one vector set, the progress poll) beside a plain setVector of the
// same words to the next core, on the same session against the simulated
// server in-process, in the same run. The module's sleeps do not wait; the
// ratio of the upload to the same file read, CRC and setVector done bare, in
// interleaved pairs, is what the module adds (goal: at most 1.1), in
// the CPU time of the benchmark's thread and of the whole process. The file is
// read each time, as the module does; the page cache keeps it warm. Both
// sides also count, per transfer, the waits of the benchmark's thread
// (voluntary context switches: the connection sleeps while the server has not
// taken in what it sent, and each reply is waited for) and its page faults.
// What the upload adds to the bare work is the module's own: two reads before
// the image (the channel grouping, the bitstream revision the image asks
// for), each a round trip and a wait, the cancel and progress checks of every
// block, the file's path and the status texts.
#include <benchmark/benchmark.h>

#include "goals.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/threading/exception_carrier.h"
#include "connection/additional_session_config.h"
#include "modules/awg/awg_module.h"
#include "session/client_session.h"
#include "sim/sim_server.h"
#include "wavl/compiler/compile_wavl.h"

namespace {

using namespace tolva;

constexpr std::size_t kImageBytes = std::size_t{1} << 20;

// The module's thread is never started: the benchmark's thread applies the
// parameters and calls the upload, so that the session serves one thread.
class BenchAwgModule : public AwgModule {
 public:
  using AwgModule::AwgModule;
};

struct AwgBenchSetup {
  AwgBenchSetup() {
    sim::SimOptions options;
    sim::DeviceSpec spec;
    spec.serial = "dev8000";
    spec.model = DeviceTypeCode::TQAWG8;
    options.devices = {spec};
    server = std::make_unique<sim::SimServer>(options);
    auto const ports = server->start();
    session = std::make_unique<ClientSession>("127.0.0.1", ports.binmsg, QX_API_VERSION_6, AdditionalSessionConfig{});
    session->connect();
    dir = std::filesystem::temp_directory_path() / ("tolva_bench_awg_" + std::to_string(::getpid()));
    module = std::make_shared<BenchAwgModule>(carrier, *session, dir.string(), "");
    module->setSleepFunction([](std::chrono::milliseconds) {});
    module->set("device", std::string("dev8000"));
    module->set("elf/file", std::string("bench.elf"));
    module->handleExternalRequests();
    auto image = compileWavl("var x = 1;", "TQAWG8", "", 0, "{\"samplerate\": 2.4e9}").first;
    image.resize(kImageBytes, '\0');
    std::ofstream(dir / "awg" / "elf" / "dev8000_0_bench.elf", std::ios::binary) << image;
    words.resize(kImageBytes / 4);
    std::memcpy(words.data(), image.data(), kImageBytes);
  }
  ~AwgBenchSetup() {
    module.reset();
    session.reset();
    server.reset();
    std::filesystem::remove_all(dir);
  }

  threading::ExceptionCarrier carrier{4};
  std::unique_ptr<sim::SimServer> server;
  std::unique_ptr<ClientSession> session;
  std::filesystem::path dir;
  std::shared_ptr<BenchAwgModule> module;
  std::vector<std::uint32_t> words;
};

// Waits (voluntary context switches) and minor page faults of the calling
// thread, per iteration.
class ThreadCounters {
 public:
  ThreadCounters() { ::getrusage(RUSAGE_THREAD, &start_); }
  void report(benchmark::State& state) const {
    rusage end{};
    ::getrusage(RUSAGE_THREAD, &end);
    auto const iterations = static_cast<double>(std::max<benchmark::IterationCount>(state.iterations(), 1));
    state.counters["waits"] = static_cast<double>(end.ru_nvcsw - start_.ru_nvcsw) / iterations;
    state.counters["faults"] = static_cast<double>(end.ru_minflt - start_.ru_minflt) / iterations;
  }

 private:
  rusage start_{};
};

AwgBenchSetup& awgSetup() {
  static AwgBenchSetup instance;
  return instance;
}

void BM_AwgModuleUpload(benchmark::State& state) {
  auto& s = awgSetup();
  ThreadCounters const counters;
  for (auto _ : state) {
    // As a set of "elf/upload" starts it: the status text holds this upload's
    // lines only, not those of every upload before it.
    s.module->clearCompilerStatus("");
    if (!s.module->uploadElf()) state.SkipWithError("the upload failed");
  }
  counters.report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
  state.SetLabel("image read from its file each time");
}

void BM_PlainSetVector(benchmark::State& state) {
  auto& s = awgSetup();
  ThreadCounters const counters;
  for (auto _ : state) {
    s.session->setVector("/dev8000/awgs/1/elf/data", s.words.data(), QX_VECTOR_ELEMENT_TYPE_UINT32, s.words.size());
  }
  counters.report(state);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kImageBytes));
  state.SetLabel("words held in memory");
}

// CPU time of the calling thread and of the process, wall time, and the
// calling thread's waits (voluntary context switches).
struct Clocks {
  static Clocks now() {
    Clocks c;
    rusage usage{};
    ::getrusage(RUSAGE_THREAD, &usage);
    c.waits = static_cast<double>(usage.ru_nvcsw);
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    c.thread = static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    c.process = static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    c.wall = static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
    return c;
  }
  double thread = 0;
  double process = 0;
  double wall = 0;
  double waits = 0;
};

// CPU seconds of the process's other threads (the simulated server's): the
// clocks of the threads that ran when the first call listed them.
double otherThreadsCpu() {
  static std::vector<clockid_t> const clocks = [] {
    std::vector<clockid_t> out;
    auto const self = ::gettid();
    for (auto const& entry : std::filesystem::directory_iterator("/proc/self/task")) {
      auto const tid = static_cast<pid_t>(std::stol(entry.path().filename().string()));
      // The per-thread scheduler clock of that thread, as pthread_getcpuclockid makes it.
      if (tid != self) out.push_back(static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u));
    }
    return out;
  }();
  double sum = 0;
  for (auto const clock : clocks) {
    timespec t{};
    if (::clock_gettime(clock, &t) == 0) sum += static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
  }
  return sum;
}

double median(std::vector<double> values) {
  if (values.empty()) return 0;
  auto const middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

double mean(std::vector<double> const& values) {
  double sum = 0;
  for (double const value : values) sum += value;
  return values.empty() ? 0 : sum / static_cast<double>(values.size());
}

// What an upload cannot do without, bare: the image read from its file, its
// CRC-16, and one setVector of its words to the next core.
void plainUpload(AwgBenchSetup& s) {
  std::vector<std::uint32_t> words(kImageBytes / 4);
  std::ifstream file(s.dir / "awg" / "elf" / "dev8000_0_bench.elf", std::ios::binary);
  file.read(reinterpret_cast<char*>(words.data()), static_cast<std::streamsize>(kImageBytes));
  auto const crc = elfCrc16(reinterpret_cast<std::uint8_t const*>(words.data()), kImageBytes);
  benchmark::DoNotOptimize(crc);
  s.session->setVector("/dev8000/awgs/1/elf/data", words.data(), QX_VECTOR_ELEMENT_TYPE_UINT32, words.size());
}

// One plain upload (plainUpload) and one upload by the module in each iteration, in
// turns first, each timed on its own: the two sides of a pair meet the same
// load, which on a shared machine changes twofold between the one-second runs
// above. Reports the medians of both sides (ms), the ratios upload /
// setVector of their medians and of their means, each side's mean waits, and
// the median CPU time the simulated server spent on each side (read outside
// the other clocks' intervals, so that reading it costs neither side).
void BM_UploadBesideSetVector(benchmark::State& state) {
  auto& s = awgSetup();
  std::vector<double> plain[5];
  std::vector<double> upload[5];
  auto const add = [](std::vector<double>* sides, Clocks const& a, Clocks const& b, double server) {
    sides[0].push_back(b.thread - a.thread);
    sides[1].push_back(b.process - a.process);
    sides[2].push_back(b.wall - a.wall);
    sides[3].push_back(b.waits - a.waits);
    sides[4].push_back(server);
  };
  bool uploadFirst = false;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      auto const serverStart = otherThreadsCpu();
      auto const start = Clocks::now();
      bool const isUpload = (turn == 0) == uploadFirst;
      if (isUpload) {
        s.module->clearCompilerStatus("");
        if (!s.module->uploadElf()) state.SkipWithError("the upload failed");
      } else {
        plainUpload(s);
      }
      auto const end = Clocks::now();
      add(isUpload ? upload : plain, start, end, otherThreadsCpu() - serverStart);
    }
    uploadFirst = !uploadFirst;
  }
  char const* const names[3] = {"thread", "process", "wall"};
  for (int i = 0; i < 3; ++i) {
    double const p = median(plain[i]);
    double const u = median(upload[i]);
    state.counters[std::string("plain_") + names[i] + "_ms"] = 1e3 * p;
    state.counters[std::string("upload_") + names[i] + "_ms"] = 1e3 * u;
    state.counters[std::string("ratio_") + names[i]] = p > 0 ? u / p : 0;
    double const meanPlain = mean(plain[i]);
    state.counters[std::string("mean_ratio_") + names[i]] = meanPlain > 0 ? mean(upload[i]) / meanPlain : 0;
  }
  state.counters["plain_waits"] = mean(plain[3]);
  state.counters["upload_waits"] = mean(upload[3]);
  state.counters["plain_server_ms"] = 1e3 * median(plain[4]);
  state.counters["upload_server_ms"] = 1e3 * median(upload[4]);
}

BENCHMARK(BM_PlainSetVector)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_AwgModuleUpload)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_PlainSetVector)->Unit(benchmark::kMillisecond)->MinTime(1.0);
// The same with the CPU time of the whole process, the simulated server's
// threads and any the upload would start included.
BENCHMARK(BM_PlainSetVector)->Unit(benchmark::kMillisecond)->MinTime(1.0)->MeasureProcessCPUTime();
BENCHMARK(BM_AwgModuleUpload)->Unit(benchmark::kMillisecond)->MinTime(1.0)->MeasureProcessCPUTime();
BENCHMARK(BM_UploadBesideSetVector)->Unit(benchmark::kMillisecond)->MinTime(2.0);

// The goals read the interleaved pairs, whose two sides meet the same load.
void goals(bench::Runs const& runs) {
  std::string const name = "BM_UploadBesideSetVector";
  if (!runs.has(name)) return;  // filtered out
  for (auto const& [clock, whose] : {std::pair{"thread", "benchmark's thread"}, std::pair{"process", "process"}}) {
    double const upload = runs.counter(name, std::string("upload_") + clock + "_ms");
    double const plain = runs.counter(name, std::string("plain_") + clock + "_ms");
    bench::goal(std::string("AWG upload of 1 MiB / file read, CRC and setVector, CPU time of the ") + whose +
                    ", interleaved",
                runs.counter(name, std::string("ratio_") + clock), "<=", 1.1,
                bench::si(upload * 1e-3, "s") + " beside " + bench::si(plain * 1e-3, "s") +
                    " file read, CRC and setVector (medians)");
  }
}

}  // namespace

TOLVA_BENCH_MAIN_WITH_GOALS(goals)

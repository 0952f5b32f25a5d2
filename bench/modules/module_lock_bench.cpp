// The module's API mutex under contention, beside std::recursive_mutex in the same run: getDouble calls on one
// module from 1, 4 and 8 threads at once, and the longest wait of a third caller beside two threads that read
// in a loop (each read holds the mutex for a module pass). Every call is made under an outer mutex of the kind
// measured, so that the module's own API mutex inside it is never contended. Goals: calls from 4 threads at
// least 0.4 and from 8 threads at least 0.3 of the rate from one thread; the third caller waits 50 ms at most.
#include <benchmark/benchmark.h>

#include "goals.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "base/threading/fair_recursive_mutex.h"
#include "modules/params_module.h"

namespace {

using namespace tolva;
using namespace std::chrono_literals;

bench::ParamsSetup& setup() {
  static bench::ParamsSetup instance(20);
  return instance;
}

template <class Mutex>
double call(Mutex& mutex) {
  std::lock_guard const held(mutex);
  return setup().module->getDouble("/bench/p007");
}

template <class Mutex>
void calls(benchmark::State& state) {
  static Mutex mutex;
  for (auto _ : state) benchmark::DoNotOptimize(call(mutex));
  // Summed over the threads and divided by the wall time of the run.
  state.counters["calls"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// The third caller makes a call every millisecond for 2 s while two readers hold the mutex 1 ms at a time,
// each locking it again as soon as it has let it go. A reader gives up 5 s after the end, so that a third
// caller that never got in is released (its wait then counts to that point).
template <class Mutex>
void thirdCaller(benchmark::State& state) {
  using Clock = std::chrono::steady_clock;
  std::chrono::nanoseconds longest{0};
  for (auto _ : state) {
    Mutex mutex;
    auto const end = Clock::now() + 2s;
    auto const readersEnd = end + 5s;
    std::atomic<bool> done{false};
    auto const reader = [&] {
      while (!done && Clock::now() < readersEnd) {
        std::lock_guard const held(mutex);
        std::this_thread::sleep_for(1ms);
      }
    };
    std::thread first(reader);
    std::thread second(reader);
    std::this_thread::sleep_for(10ms);
    while (Clock::now() < end) {
      auto const asked = Clock::now();
      benchmark::DoNotOptimize(call(mutex));
      longest = std::max<std::chrono::nanoseconds>(longest, Clock::now() - asked);
      std::this_thread::sleep_for(1ms);
    }
    done = true;
    first.join();
    second.join();
  }
  state.counters["longest_wait_ms"] = std::chrono::duration<double, std::milli>(longest).count();
}

void BM_FairCalls(benchmark::State& state) { calls<threading::FairRecursiveMutex>(state); }
void BM_StdCalls(benchmark::State& state) { calls<std::recursive_mutex>(state); }
void BM_FairThirdCaller(benchmark::State& state) { thirdCaller<threading::FairRecursiveMutex>(state); }
void BM_StdThirdCaller(benchmark::State& state) { thirdCaller<std::recursive_mutex>(state); }

// Repeated: the rate of one thread, the reference of both goals, varies with the machine's load.
BENCHMARK(BM_FairCalls)->UseRealTime()->Threads(1)->Threads(4)->Threads(8)->Repetitions(3);
BENCHMARK(BM_StdCalls)->UseRealTime()->Threads(1)->Threads(4)->Threads(8)->Repetitions(3);
BENCHMARK(BM_FairThirdCaller)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_StdThirdCaller)->UseRealTime()->Iterations(1)->Unit(benchmark::kMillisecond);

// Each goal is stated only when its runs were not filtered out.
void goals(bench::Runs const& runs) {
  auto const name = [](char const* kind, int threads) {
    return std::string(kind) + "/repeats:3/real_time/threads:" + std::to_string(threads);
  };
  auto const rate = [&](char const* kind, int threads) { return runs.counter(name(kind, threads), "calls"); };
  for (auto const& [threads, bound] : {std::pair{4, 0.4}, std::pair{8, 0.3}}) {
    if (!runs.has(name("BM_FairCalls", threads)) || !runs.has(name("BM_FairCalls", 1))) continue;
    double const fair = rate("BM_FairCalls", threads);
    double const fairOne = rate("BM_FairCalls", 1);
    bench::goal("module mutex, getDouble from " + std::to_string(threads) + " threads / from 1", fair / fairOne,
                ">=", bound,
                bench::si(fair, "calls/s") + " beside " + bench::si(fairOne, "calls/s") +
                    "; std::recursive_mutex: " + bench::si(rate("BM_StdCalls", threads), "calls/s") + " beside " +
                    bench::si(rate("BM_StdCalls", 1), "calls/s"));
  }
  if (!runs.has("BM_FairThirdCaller")) return;
  double const fairWait = runs.counter("BM_FairThirdCaller", "longest_wait_ms");
  double const stdWait = runs.counter("BM_StdThirdCaller", "longest_wait_ms");
  bench::goal("module mutex, longest wait of a third caller beside two readers (ms)", fairWait, "<=", 50,
              "std::recursive_mutex: " + bench::si(stdWait * 1e-3, "s"));
}

}  // namespace

TOLVA_BENCH_MAIN_WITH_GOALS(goals)

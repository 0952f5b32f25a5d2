// Cost of one log record with the log disabled (a flag check) and enabled
// (every record is formatted, whatever its severity), beside a plain call.
#include <benchmark/benchmark.h>

#include <boost/log/core/core.hpp>
#include <boost/log/sinks/basic_sink_backend.hpp>
#include <boost/log/sinks/sync_frontend.hpp>

#include "base/logging/log_record.h"

namespace {

[[gnu::noinline]] int plainCall(int x) {
  benchmark::DoNotOptimize(x);
  return x + 1;
}

void BM_PlainFunctionCall(benchmark::State& state) {
  int x = 0;
  for (auto _ : state) {
    x = plainCall(x);
  }
  benchmark::DoNotOptimize(x);
}
BENCHMARK(BM_PlainFunctionCall);

void BM_LogRecordDisabled(benchmark::State& state) {
  boost::log::core::get()->set_logging_enabled(false);
  int i = 0;
  for (auto _ : state) {
    TOLVA_LOG(debug) << "value " << ++i << " of " << 3.25;
  }
}
BENCHMARK(BM_LogRecordDisabled);

// Takes every record, like the statistics sink, and drops it.
struct NullBackend : boost::log::sinks::basic_sink_backend<boost::log::sinks::concurrent_feeding> {
  void consume(boost::log::record_view const&) {}
};

void BM_LogRecordEnabled(benchmark::State& state) {
  auto sink = boost::make_shared<boost::log::sinks::synchronous_sink<NullBackend>>();
  boost::log::core::get()->add_sink(sink);
  boost::log::core::get()->set_logging_enabled(true);
  int i = 0;
  for (auto _ : state) {
    TOLVA_LOG(debug) << "value " << ++i << " of " << 3.25;
  }
  boost::log::core::get()->remove_sink(sink);
  boost::log::core::get()->set_logging_enabled(false);
}
BENCHMARK(BM_LogRecordEnabled);

}  // namespace

BENCHMARK_MAIN();

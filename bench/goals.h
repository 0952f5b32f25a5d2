#pragma once

// Goals of the benchmarks: each program states its goals as a figure beside a bound (mostly a ratio of its
// subject to a reference measured in the same run) and prints one line per goal, which `./dev bench` gathers
// into the table it prints at the end:
//
//   goal met    | data acquisition, continuous, 2 s: module / poll | 0.93 >= 0.9 | 20.1 M/s beside 21.6 M/s
//
// A program that states goals ends with TOLVA_BENCH_MAIN_WITH_GOALS(fn): the benchmarks run as BENCHMARK_MAIN
// runs them (same flags, same display), then fn(runs) reads their results and calls goal(). With
// --benchmark_format other than console the goal lines go to standard error, so that the JSON or CSV on
// standard output stays whole. A benchmark that ends on an error is a MISSED row of its own, with the error.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace tolva::bench {

namespace detail {
inline std::FILE*& goalStream() {
  static std::FILE* stream = stdout;
  return stream;
}
inline int& missedGoals() {
  static int missed = 0;
  return missed;
}
}  // namespace detail

// One goal: `figure` against `bound`, `higherIsBetter` saying which side meets it; `detail` names the figures
// behind it (the subject's and the reference's rates or times). Returns whether it is met.
inline bool goal(std::string const& what, double figure, char const* relation, double bound,
                 std::string const& detail = {}) {
  bool const atLeast = std::strcmp(relation, ">=") == 0;
  bool const below = std::strcmp(relation, "<") == 0;
  bool const met = std::isfinite(figure) &&
                   (atLeast ? figure >= bound : below ? figure < bound : figure <= bound);
  if (!met) ++detail::missedGoals();
  std::fprintf(detail::goalStream(), "goal %-6s | %s | %.3g %s %.3g | %s\n", met ? "met" : "MISSED", what.c_str(),
               figure, relation, bound, detail.c_str());
  std::fflush(detail::goalStream());
  return met;
}

// A number with an SI prefix and a unit ("21.6 M/s", "3.2 ms").
inline std::string si(double value, char const* unit) {
  static constexpr struct {
    double scale;
    char const* prefix;
  } kPrefixes[] = {{1e9, "G"}, {1e6, "M"}, {1e3, "k"}, {1, ""}, {1e-3, "m"}, {1e-6, "u"}, {1e-9, "n"}};
  for (auto const& p : kPrefixes) {
    if (std::fabs(value) >= p.scale || p.scale == 1e-9) {
      char text[64];
      std::snprintf(text, sizeof text, "%.3g %s%s", value / p.scale, p.prefix, unit);
      return text;
    }
  }
  return std::to_string(value);
}

// The results of the benchmarks of one run, by name: a name matches the runs whose full name is it or starts
// with it followed by '/' ("BM_Poll/50" matches "BM_Poll/50/iterations:1/real_time"). Repeated runs count by
// their median.
class Runs {
 public:
  void add(benchmark::BenchmarkReporter::Run const& run) {
    if (run.run_type != benchmark::BenchmarkReporter::Run::RT_Iteration) return;
    if (run.error_occurred) {
      failed_.emplace_back(run.benchmark_name(), run.error_message);
      return;
    }
    runs_[run.benchmark_name()].push_back(run);
  }

  // The benchmarks that ended on an error, with its message: they state no figure.
  std::vector<std::pair<std::string, std::string>> const& failed() const { return failed_; }

  bool has(std::string const& name) const { return find(name) != nullptr; }

  // Wall seconds of one iteration.
  double seconds(std::string const& name) const {
    return median(name, [](auto const& run) {
      return run.real_accumulated_time / static_cast<double>(std::max<benchmark::IterationCount>(run.iterations, 1));
    });
  }
  // CPU seconds of one iteration (the benchmark's thread).
  double cpuSeconds(std::string const& name) const {
    return median(name, [](auto const& run) {
      return run.cpu_accumulated_time / static_cast<double>(std::max<benchmark::IterationCount>(run.iterations, 1));
    });
  }
  // A counter as the display shows it (rates per second).
  double counter(std::string const& name, std::string const& key) const {
    return median(name, [&](auto const& run) {
      auto const it = run.counters.find(key);
      return it == run.counters.end() ? NAN : static_cast<double>(it->second.value);
    });
  }

 private:
  using List = std::vector<benchmark::BenchmarkReporter::Run>;
  List const* find(std::string const& name) const {
    for (auto const& [full, list] : runs_) {
      if (full == name || (full.size() > name.size() && full.compare(0, name.size(), name) == 0 &&
                           full[name.size()] == '/')) {
        return &list;
      }
    }
    return nullptr;
  }
  template <class Value>
  double median(std::string const& name, Value&& value) const {
    List const* list = find(name);
    if (list == nullptr) return NAN;
    std::vector<double> values;
    for (auto const& run : *list) values.push_back(value(run));
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
  }

  std::map<std::string, List> runs_;
  std::vector<std::pair<std::string, std::string>> failed_;
};

enum class Measure { wall, cpu };

// A goal on the time of one iteration of `subject` beside one of `reference` (subject / reference), wall or
// CPU time of the benchmark's thread; nothing when either was filtered out of the run.
inline void timeRatioGoal(Runs const& runs, std::string const& what, std::string const& subject,
                          std::string const& reference, char const* relation, double bound, Measure measure,
                          std::string const& referenceText) {
  if (!runs.has(subject) || !runs.has(reference)) return;
  auto const time = [&](std::string const& name) {
    return measure == Measure::cpu ? runs.cpuSeconds(name) : runs.seconds(name);
  };
  double const a = time(subject);
  double const b = time(reference);
  goal(what, a / b, relation, bound, si(a, "s") + " beside " + si(b, "s") + " " + referenceText);
}

// Shows every run as the default display does and keeps it for the goals.
class KeepingReporter : public benchmark::BenchmarkReporter {
 public:
  KeepingReporter(benchmark::BenchmarkReporter* display, Runs& runs) : display_(display), runs_(runs) {}
  bool ReportContext(Context const& context) override { return display_->ReportContext(context); }
  void ReportRuns(std::vector<Run> const& report) override {
    for (auto const& run : report) runs_.add(run);
    display_->ReportRuns(report);
  }
  void Finalize() override { display_->Finalize(); }

 private:
  benchmark::BenchmarkReporter* display_;
  Runs& runs_;
};

// BENCHMARK_MAIN's work, then the goals. Exits 0 whether or not goals are met (the table says); 1 when the
// benchmark flags are wrong.
inline int runWithGoals(int argc, char** argv, std::function<void(Runs const&)> const& goals) {
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--benchmark_format=", 19) == 0 && std::strcmp(argv[i] + 19, "console") != 0) {
      detail::goalStream() = stderr;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  Runs runs;
  {
    // The library keeps the display reporter it makes (one for the process).
    KeepingReporter keeping(benchmark::CreateDefaultDisplayReporter(), runs);
    benchmark::RunSpecifiedBenchmarks(&keeping);
  }
  benchmark::Shutdown();
  std::fflush(stdout);
  goals(runs);
  // A benchmark that failed cannot meet a goal of its own; it is a row of the table all the same.
  for (auto const& [name, message] : runs.failed()) {
    ++detail::missedGoals();
    std::fprintf(detail::goalStream(), "goal %-6s | %s: the run failed | no figure | %s\n", "MISSED", name.c_str(),
                 message.c_str());
  }
  std::fflush(detail::goalStream());
  return 0;
}

}  // namespace tolva::bench

#define TOLVA_BENCH_MAIN_WITH_GOALS(goals) \
  int main(int argc, char** argv) { return ::tolva::bench::runWithGoals(argc, argv, goals); }

// Writing a program image of 200 waveforms (64 MiB of samples) to memory, a
// fresh image per iteration (as each compilation makes one; the words of a
// large image are made on four threads, so its time is the wall time the
// caller waits), beside this machine's floor for it: four threads converting
// the same 200 waveforms (256 MiB of doubles) into fresh memory of the image's
// size, mapped and written the way the writer does it, the part of the write
// that no writer can avoid. The two alternate within one benchmark, each
// iteration timing one of each, so that a load that comes and goes weighs on
// both alike. Goal: the writer's time at most 1.2x the floor's. For scale, a
// plain copy of as many bytes into a warm buffer (written once before timing,
// then reused), and the conversion alone on one thread into warm words; each
// names its memory in its label. Reading a waveform file of a million lines,
// parsed and from the parse cache.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include "goals.h"
#include "pair_clocks.h"
#include "base/utils/huge_pages.h"
#include "wavl/common/device_constants.h"
#include "wavl/common/sample_words.h"
#include "wavl/elf/elf_writer.h"
#include "wavl/waveforms/csv_parser.h"
#include "wavl/waveforms/waveform.h"

namespace {

constexpr std::size_t kWaves = 200;
constexpr std::size_t kBytes = 64u << 20;
constexpr std::size_t kSamplesPerWave = kBytes / kWaves / 2 / 64 * 64;

std::vector<std::shared_ptr<tolva::WaveformIR>> makeWaves() {
  static tolva::DeviceConstants const constants = tolva::getDeviceConstants(tolva::AwgDeviceTypeBrenik);
  std::vector<std::shared_ptr<tolva::WaveformIR>> waves;
  std::uint32_t address = 0x10000;
  for (std::size_t i = 0; i < kWaves; ++i) {
    auto w = std::make_shared<tolva::WaveformIR>("w" + std::to_string(i), tolva::Waveform::File::gen, constants);
    w->signal = tolva::Signal(std::vector<double>(kSamplesPerWave, 0.25), 1);
    w->globalAddress = address;
    w->alignment = 64;
    address += static_cast<std::uint32_t>(kSamplesPerWave * 2);
    waves.push_back(std::move(w));
  }
  return waves;
}

std::vector<std::uint8_t> writeImage(std::vector<std::shared_ptr<tolva::WaveformIR>> const& waves) {
  tolva::ElfWriter writer(2);
  writer.addCode(std::vector<std::uint32_t>(1000, 0x431fffff));
  for (auto const& w : waves) writer.addWaveform(w, tolva::SampleFormat{1}, true, 0);
  return writer.image();
}

// The floor: the words of every wave made on four threads (the caller and
// three started for it, as the writer starts them) into fresh memory of the
// image's size, advised to huge pages. Each thread first maps 2 MiB pieces of
// it, taken in turn, then makes the words of 1 MiB pieces taken in turn.
constexpr unsigned kFloorThreads = 4;

void convertIntoFreshMemory(std::vector<std::shared_ptr<tolva::WaveformIR>> const& waves, std::size_t bytes) {
  struct Step {
    double const* samples;
    std::size_t count, at;
  };
  constexpr std::size_t kStepWords = std::size_t{1} << 19;
  std::vector<Step> steps;
  std::size_t at = 0;
  for (auto const& w : waves) {
    auto const& data = w->signal.data;
    for (std::size_t from = 0; from < data.size(); from += kStepWords) {
      steps.push_back({data.data() + from, std::min(kStepWords, data.size() - from), at + from});
    }
    at += data.size();
  }
  std::unique_ptr<std::uint16_t[]> const words(new std::uint16_t[std::max(bytes / 2, at)]);
  auto* const memory = reinterpret_cast<std::uint8_t*>(words.get());
  tolva::detail::adviseHugePages(memory, bytes);
  constexpr std::size_t kMapStep = std::size_t{2} << 20;
  std::atomic<std::size_t> nextMap{0};
  std::atomic<std::size_t> next{0};
  auto const work = [&] {
    for (std::size_t from; (from = nextMap.fetch_add(kMapStep)) < bytes;) {
      tolva::detail::populateForWrite(memory + from, std::min(kMapStep, bytes - from));
    }
    for (std::size_t i; (i = next.fetch_add(1)) < steps.size();) {
      tolva::util::wave::double2awg16(steps[i].samples, steps[i].count, words.get() + steps[i].at);
    }
  };
  std::vector<std::thread> helpers;
  for (unsigned t = 1; t < kFloorThreads; ++t) helpers.emplace_back(work);
  work();
  for (auto& helper : helpers) helper.join();
  benchmark::DoNotOptimize(words.get());
  benchmark::ClobberMemory();
}

// The writer and the floor in turn, every iteration one of each (the order
// swapped from one iteration to the next), each timed on the wall clock; the
// time shown is the writer's, the counters hold the mean of both and the
// median of the iterations' ratios.
void BM_WriteImage(benchmark::State& state) {
  auto const waves = makeWaves();
  std::size_t const imageBytes = writeImage(waves).size();
  double writer = 0;
  double floor = 0;
  double writerOfPair = 0;
  std::vector<double> ratios;
  bool writerFirst = true;
  for (auto _ : state) {
    auto timeWriter = [&] {
      double const start = tolva::bench::wallSeconds();
      auto image = writeImage(waves);
      benchmark::DoNotOptimize(image.data());
      image = {};
      double const seconds = tolva::bench::wallSeconds() - start;
      writer += seconds;
      writerOfPair = seconds;
      state.SetIterationTime(seconds);
    };
    auto timeFloor = [&] {
      double const start = tolva::bench::wallSeconds();
      convertIntoFreshMemory(waves, imageBytes);
      return tolva::bench::wallSeconds() - start;
    };
    double seconds = 0;
    if (writerFirst) {
      timeWriter();
      seconds = timeFloor();
    } else {
      seconds = timeFloor();
      timeWriter();
    }
    floor += seconds;
    ratios.push_back(writerOfPair / seconds);
    writerFirst = !writerFirst;
  }
  auto const n = static_cast<double>(state.iterations());
  state.counters["writer_ms"] = writer / n * 1e3;
  state.counters["floor_ms"] = floor / n * 1e3;
  // The median of the pairs' ratios: a pair that a burst of load hit on one
  // side only does not move it.
  state.counters["writer/floor"] = tolva::bench::medianOf(ratios);
  state.SetLabel("fresh image per iteration, wall time, beside the floor");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kWaves * kSamplesPerWave * 2));
}
// Six seconds of the writer's time: about a hundred pairs, so that the median
// of their ratios stays put from run to run on a shared machine (two seconds
// gave 1.12 to 1.25 for the same program).
BENCHMARK(BM_WriteImage)->Unit(benchmark::kMillisecond)->MinTime(6.0)->UseManualTime();

void BM_Memcpy(benchmark::State& state) {
  std::vector<std::uint8_t> const source(kWaves * kSamplesPerWave * 2, 1);
  std::vector<std::uint8_t> copy(source.size(), 0);
  auto const copyAll = [&] {
    std::memcpy(copy.data(), source.data(), source.size());
    benchmark::DoNotOptimize(copy.data());
    benchmark::ClobberMemory();
  };
  copyAll();
  for (auto _ : state) copyAll();
  state.SetLabel("warm buffer");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond)->MinTime(1.0);

void BM_ConvertSamples(benchmark::State& state) {
  std::vector<double> const samples(kWaves * kSamplesPerWave, 0.25);
  std::vector<std::uint16_t> words(samples.size(), 0);
  auto const convertAll = [&] {
    tolva::util::wave::double2awg16(samples.data(), samples.size(), words.data());
    benchmark::DoNotOptimize(words.data());
    benchmark::ClobberMemory();
  };
  convertAll();
  for (auto _ : state) convertAll();
  state.SetLabel("warm words, conversion alone");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * words.size() * 2));
}
BENCHMARK(BM_ConvertSamples)->Unit(benchmark::kMillisecond)->MinTime(1.0);

// A file of a million lines, written once and removed at exit.
std::filesystem::path csvFile() {
  struct File {
    File() : path(std::filesystem::temp_directory_path() / ("tolva_bench_wave" + std::to_string(::getpid()) + ".csv")) {
      std::ofstream out(path);
      for (int i = 0; i < 1000000; ++i) out << (i % 1000) / 1000.0 << '\n';
    }
    ~File() {
      std::error_code ignored;
      std::filesystem::remove(path, ignored);
    }
    std::filesystem::path path;
  };
  static File const file;
  return file.path;
}

void readCsv(benchmark::State& state, std::shared_ptr<tolva::CachedParser> cache) {
  static tolva::DeviceConstants const constants = tolva::getDeviceConstants(tolva::AwgDeviceTypeBrenik);
  auto const path = csvFile();
  auto const readOnce = [&](tolva::CsvParser& parser) {
    tolva::WaveformFront w("w", tolva::Waveform::File::csv, constants);
    w.file = std::make_shared<tolva::Waveform::File>(path.string());
    parser.csvFileToWaveform(w, tolva::AwgDeviceTypeBrenik);
    benchmark::DoNotOptimize(w.signal.data.data());
  };
  bool const cached = cache != nullptr;
  tolva::CsvParser parser(std::move(cache));
  // A read that takes longer than the minimum time runs once only: without
  // this untimed first read, that one read would be the one that fills the
  // cache, and the cached figure would be a cold one.
  if (cached) readOnce(parser);
  for (auto _ : state) readOnce(parser);
}

void BM_CsvCold(benchmark::State& state) { readCsv(state, nullptr); }
BENCHMARK(BM_CsvCold)->Unit(benchmark::kMillisecond);

void BM_CsvCached(benchmark::State& state) {
  auto const dir = std::filesystem::temp_directory_path() / ("tolva_bench_cache" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  readCsv(state, std::make_shared<tolva::CachedParser>(1u << 30, dir));
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_CsvCached)->Unit(benchmark::kMillisecond);

void goals(tolva::bench::Runs const& runs) {
  double const writer = runs.counter("BM_WriteImage", "writer_ms");
  double const floor = runs.counter("BM_WriteImage", "floor_ms");
  tolva::bench::goal("program image of 64 MiB of samples: writer / floor (four threads into fresh memory)",
                     runs.counter("BM_WriteImage", "writer/floor"), "<=", 1.2,
                     tolva::bench::si(writer * 1e-3, "s") + " beside " + tolva::bench::si(floor * 1e-3, "s") +
                         " floor");
}

}  // namespace

TOLVA_BENCH_MAIN_WITH_GOALS(goals)

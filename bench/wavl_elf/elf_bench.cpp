// Writing a program image of 200 waveforms (64 MiB of samples) to memory, a
// fresh image per iteration (as each compilation makes one; the words of a
// large image are made on a few threads, so its time is the wall time the
// caller waits, with the CPU time of every thread beside it), beside a plain
// copy of as many bytes into a warm buffer (written once before timing, then
// reused), and beside the conversion alone of the same samples (256 MiB of
// doubles) into warm words, the part of the write that no copy can avoid;
// each names its memory in its label. Reading a waveform file of a
// million lines, parsed and from the parse cache.

#include <benchmark/benchmark.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <unistd.h>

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

void BM_WriteImage(benchmark::State& state) {
  auto const waves = makeWaves();
  for (auto _ : state) {
    tolva::ElfWriter writer(2);
    writer.addCode(std::vector<std::uint32_t>(1000, 0x431fffff));
    for (auto const& w : waves) writer.addWaveform(w, tolva::SampleFormat{1}, true, 0);
    auto image = writer.image();
    benchmark::DoNotOptimize(image.data());
  }
  state.SetLabel("fresh image per iteration, wall time");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kWaves * kSamplesPerWave * 2));
}
BENCHMARK(BM_WriteImage)->Unit(benchmark::kMillisecond)->MinTime(1.0)->UseRealTime()->MeasureProcessCPUTime();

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

}  // namespace

BENCHMARK_MAIN();

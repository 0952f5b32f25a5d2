// Writing a program image of 200 waveforms (64 MiB of samples) to memory,
// beside a plain copy of as many bytes.

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

#include "wavl/backend/elf_writer.h"
#include "wavl/frontend/device_constants.h"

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
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kWaves * kSamplesPerWave * 2));
}
BENCHMARK(BM_WriteImage)->Unit(benchmark::kMillisecond);

void BM_Memcpy(benchmark::State& state) {
  std::vector<std::uint8_t> const source(kWaves * kSamplesPerWave * 2, 1);
  for (auto _ : state) {
    std::vector<std::uint8_t> copy(source.size());
    std::memcpy(copy.data(), source.data(), source.size());
    benchmark::DoNotOptimize(copy.data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * source.size()));
}
BENCHMARK(BM_Memcpy)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

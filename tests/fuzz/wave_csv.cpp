// Waveform files of numbers, as a program's folder may hold them: any text as
// the file, read for the target the first byte chooses.

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz_input.h"
#include "wavl/common/device_constants.h"
#include "wavl/waveforms/csv_parser.h"

using namespace tolva;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  static fs::path const file = [] {
    auto const dir = fs::temp_directory_path() / ("tolva_fuzz_wave_" + std::to_string(::getpid()));
    fs::create_directories(dir);
    return dir / "wave.csv";
  }();
  fuzz::Input in(data, size);
  AwgDeviceType const types[] = {AwgDeviceTypeAlvek, AwgDeviceTypeBrenik, AwgDeviceTypeDorvel};
  auto const type = types[in.take<std::uint8_t>() % 3];
  std::ofstream(file, std::ios::binary | std::ios::trunc) << in.rest();

  auto const constants = getDeviceConstants(type);
  WaveformFront wave("w", Waveform::File::csv, constants);
  wave.file = std::make_shared<Waveform::File>(file.string());
  try {
    CsvParser().csvFileToWaveform(wave, type);
  } catch (CsvException const&) {
    return 0;
  }
  // A file that was read gives as many samples as its length says, per channel.
  if (wave.signal.channels != 0 && wave.signal.data.size() != wave.signal.length * wave.signal.channels) {
    fuzz::broken("samples and length disagree");
  }
  return 0;
}

// Waveform files of numbers, as a program's folder may hold them: any text as
// the file, read for the target the first byte chooses.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "fuzz_input.h"
#include "wavl/common/device_constants.h"
#include "wavl/waveforms/csv_parser.h"
#include "sandbox.h"

using namespace tolva;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  static fuzz::Sandbox const sandbox("wave");
  static fs::path const file = sandbox.path() / "wave.csv";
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

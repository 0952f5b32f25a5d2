// Sequencer images as the image reader meets them in waveform caches and
// uploads: any bytes, with every section read the way callers read them.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "wavl/elf/elf_exception.h"
#include "wavl/elf/elf_reader.h"

using namespace tolva;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  try {
    ElfReader reader(std::vector<std::uint8_t>(data, data + size));
    reader.getCode();
    reader.getWaveform();
    for (auto const& section : reader.sections()) {
      reader.getData<std::uint32_t>(section.name);
      reader.getData<double>(section.name);
    }
    reader.getLineMap();
  } catch (ElfException const&) {
  }
  return 0;
}

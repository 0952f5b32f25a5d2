// Whole compilations of sequencer programs: source text through parser,
// evaluation, waveform generation, planning, assembler and image writer, for
// the target the first byte chooses. Every failure must be the compiler's own.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "base/errors/exception.h"
#include "fuzz_input.h"
#include "wavl/common/awg_compiler_config.h"
#include "wavl/compiler/awg_compiler.h"

using namespace tolva;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  fuzz::Input in(data, size);
  AwgDeviceType const types[] = {AwgDeviceTypeAlvek, AwgDeviceTypeBrenik, AwgDeviceTypeDorvel};
  AWGCompilerConfig config;
  config.deviceType = types[in.take<std::uint8_t>() % 3];
  config.fifoPlay = config.deviceType == AwgDeviceTypeBrenik;
  auto const source = in.rest();
  try {
    AWGCompiler compiler(config);
    compiler.compileString(source);
    std::ostringstream image;
    compiler.writeToStream(image, "fuzz.elf");
  } catch (Exception const&) {
  }
  return 0;
}

// Whole compilations of sequencer programs through the compile entry point:
// source text through parser, evaluation, waveform generation, planning,
// assembler and image writer, for the instrument the first byte chooses.
// Every failure must be the compiler's own. The settings stay "{}": the
// entry point's file settings would make the fuzzer read and write files.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/errors/exception.h"
#include "fuzz_input.h"
#include "wavl/compiler/compile_wavl.h"

using namespace tolva;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  fuzz::Input in(data, size);
  char const* const devices[] = {"VTRLI", "VTRQA", "RHVSG4", "RHVQC", "TQAWG8"};
  auto const device = devices[in.take<std::uint8_t>() % 5];
  auto const source = in.rest();
  try {
    auto const result = compileWavl(source, device, "", 0, "{}");
    if (result.first.size() % 4 != 0) __builtin_trap();  // images are whole words
  } catch (Exception const&) {
  }
  return 0;
}

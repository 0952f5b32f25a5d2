// Whole compilations of sequencer programs through the compile entry point:
// source text through parser, evaluation, waveform generation, planning,
// assembler and image writer, for the instrument the first byte chooses.
// Every failure must be the compiler's own. The settings name no files (the
// entry point's file settings would make the fuzzer read and write files),
// only what an instrument cannot compile without: the sample rate of a TQAWG8
// and the sequencer of an RHVQC.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/errors/exception.h"
#include "fuzz_input.h"
#include "wavl/compiler/compile_wavl.h"

using namespace tolva;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  fuzz::Input in(data, size);
  struct Target {
    char const* device;
    char const* settings;
  };
  Target const targets[] = {{"VTRLI", "{}"},
                            {"VTRQA", "{}"},
                            {"RHVSG4", "{}"},
                            {"RHVQC", R"({"sequencer": "sg"})"},
                            {"TQAWG8", R"({"samplerate": 2.4e9})"}};
  auto const& target = targets[in.take<std::uint8_t>() % 5];
  auto const source = in.rest();
  try {
    auto const result = compileWavl(source, target.device, "", 0, target.settings);
    if (result.first.size() % 4 != 0) __builtin_trap();  // images are whole words
  } catch (Exception const&) {
  }
  return 0;
}

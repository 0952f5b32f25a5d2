#pragma once

#include <cstddef>
#include <string>
#include <utility>

namespace tolva {

// Compiles a sequencer program for one core of an instrument, needing no
// connection: `devtype` is the model ("TQAWG8", "RHVQC", ...), `options` the
// installed options one a line, `index` the core, `kwargs` a JSON object of
// settings (sequencer, samplerate, filename, wavepath, waveforms). Returns the
// image, NUL-padded to a multiple of 4 bytes, and the JSON text
// {"messages": <compile report>, "maxelfsize": <largest image>}.
// Bad arguments (an index beyond 2^31 - 1 among them) throw Exception with
// result code 0x801F, a program that does not compile with 0x8000 and
// "Compilation failed: " and the report. Bytes of the report that are not
// UTF-8 become U+FFFD, so the JSON text is valid.
std::pair<std::string, std::string> compileWavl(std::string const& code, std::string devtype, std::string options,
                                                std::size_t index, std::string const& kwargs);

}  // namespace tolva

#pragma once

// What the files of waveform functions share: how their messages name an
// argument, and the refusal of a wrong argument count.

#include <cstddef>
#include <string>

#include "wavl/common/error_messages.h"
#include "wavl/waveforms/waveform_generator.h"

namespace tolva::generator_args {

inline constexpr double pi = 3.141592653589793;

// "<number> (<name>)"
inline std::string label(int number, char const* name) { return std::to_string(number) + " (" + name + ")"; }

[[noreturn]] inline void wrongCount(char const* function, int expected, std::size_t given) {
  throw WaveformGeneratorException(ErrorMessages::format(ErrorMessageT::ArgumentCount, function, expected, given));
}

}  // namespace tolva::generator_args

/*
 * Expands the message list twice, first into an array whose order is checked at compile time, then
 * into the map from number to text that ErrorMessages reads. It also renders a recorded diagnostic
 * as one line of text.
 */
#include "wavl/common/error_messages.h"

#include <cstddef>
#include <cstdint>
#include <iterator>

#include "base/utils/never_destroyed.h"

namespace tolva {

// Holds no state: lookups go to the static map.
ErrorMessages const errMsg{};

namespace {

// The enum would take a number twice and the map would keep only its first
// text: the catalogue's numbers ascend strictly.
constexpr bool numbersAscend() {
  std::int32_t const numbers[] = {
#define TOLVA_WAVL_MESSAGE(number, name, text) number,
#include "wavl/common/error_messages.def"
  };
  for (std::size_t i = 1; i < std::size(numbers); ++i) {
    // Equal neighbours fail too: 4, 7, 7 stops at i = 2.
    if (numbers[i] <= numbers[i - 1]) return false;
  }
  return true;
}
static_assert(numbersAscend(), "error_messages.def: numbers must ascend strictly");

}  // namespace

std::map<ErrorMessageT, std::string> const& ErrorMessages::messages =
    neverDestroyed<std::map<ErrorMessageT, std::string>>(std::map<ErrorMessageT, std::string>{
#define TOLVA_WAVL_MESSAGE(number, name, text) {ErrorMessageT::name, text},
#include "wavl/common/error_messages.def"
    });

std::string CompilerMessage::str(bool omitLine) const {
  std::string text;
  switch (type) {
    case error:
      text = "Compiler Error";
      break;
    case warning:
      text = "Warning";
      break;
    case info:
      text = "Info";
      break;
  }
  if (line > 0 && !omitLine) {
    text += " (line: " + std::to_string(line) + "): ";
  } else {
    text += ": ";
  }
  return text + message;
}

}  // namespace tolva

// MAT level-5 data elements as a file body holds them: any bytes, read element
// after element until the end of the stream, with an inflate limit small
// enough that a compressed element cannot take the memory of the run.

#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "base/errors/exception.h"
#include "files/mat/mat_elements.h"
#include "files/mat/mat_reader.h"

using namespace tolva;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::istringstream in(std::string(data, data + size));
  try {
    for (int i = 0; i < 64; ++i) {
      auto const element = deserializeElement(in, std::size_t{1} << 24);
      if (in.peek() == std::char_traits<char>::eof()) break;
      (void)element;
    }
  } catch (Exception const&) {
  }
  return 0;
}

// Memory image files as anyone may write them: the input after its first two
// bytes is the file, read into a buffer whose size the first two give. Reading
// returns one of its four results, writes nothing outside the buffer (which
// has exactly that size, so the address checks see a stray byte) and counts
// no byte beyond it.

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "base/utils/mem_file.h"
#include "fuzz_input.h"
#include "sandbox.h"
#include "tolva/qx_types.h"

using namespace tolva;

namespace {

std::string const& imagePath() {
  static fuzz::Sandbox const sandbox("mem");
  static std::string const path = (sandbox.path() / "image.mem").string();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  fuzz::Input in(data, size);
  auto const bufferSize = in.take<std::uint16_t>() % 4097u;
  auto const text = in.rest();
  {
    std::ofstream file(imagePath(), std::ios::binary | std::ios::trunc);
    file.write(text.data(), static_cast<std::streamsize>(text.size()));
  }
  std::vector<char> buffer(bufferSize, '\x55');
  int used = -1;
  auto const result = readMEMFile(imagePath().c_str(), buffer.empty() ? nullptr : buffer.data(), bufferSize, &used);
  if (result != QX_SUCCESS && result != QX_ERROR_COMMAND && result != QX_ERROR_LENGTH) {
    fuzz::broken("a readable image gave a result beyond its errors");
  }
  if (used < 0 || static_cast<unsigned>(used) > bufferSize) fuzz::broken("more bytes counted than the buffer holds");
  for (std::size_t i = static_cast<std::size_t>(used); i < buffer.size(); ++i) {
    if (buffer[i] != 0) fuzz::broken("a byte beyond the count is not zero");
  }
  return 0;
}

// Sequencer assembler text, as a caller hands it to the assembler: any text,
// assembled for the target the first byte chooses, both to expressions and to
// machine words.

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/errors/exception.h"
#include "fuzz_input.h"
#include "wavl/backend/awg_assembler.h"
#include "wavl/common/device_constants.h"

using namespace tolva;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  fuzz::Input in(data, size);
  AwgDeviceType const types[] = {AwgDeviceTypeAlvek, AwgDeviceTypeBrenik, AwgDeviceTypeDorvel};
  auto const type = types[in.take<std::uint8_t>() % 3];
  auto const text = in.rest();
  auto const constants = getDeviceConstants(type);
  try {
    AWGAssembler(constants).assembleStringToExpressionsVec(text);
  } catch (Exception const&) {
  }
  try {
    AWGAssembler assembler(constants);
    assembler.assembleString(text);
    assembler.getOpcode();
    assembler.getReport();
  } catch (Exception const&) {
  }
  return 0;
}

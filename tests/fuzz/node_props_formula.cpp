// Node-property formulas: the markers "${...}" of a property text evaluated
// against the parts of a node path. Formula and path parts come from the input.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "base/errors/exception.h"
#include "device/node_props/property_formula.h"
#include "fuzz_input.h"

using namespace tolva;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  fuzz::Input in(data, size);
  FormulaParams params;
  auto const count = in.below(5);
  for (std::size_t i = 0; i < count; ++i) {
    if (in.flag()) {
      params.emplace_back(in.text(24));
    } else {
      params.emplace_back(std::nullopt);
    }
  }
  try {
    PropertyEvaluator(std::move(params)).evaluate(in.rest());
  } catch (Exception const&) {
  }
  return 0;
}

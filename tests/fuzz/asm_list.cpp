// The text form of instruction lists, read back with the JSON of each
// placeholder's node: any text; a list read is written again and must read back.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>

#include <boost/system/system_error.hpp>

#include "base/errors/exception.h"
#include "wavl/backend/node.h"
#include "wavl/common/asm_list.h"
#include "fuzz_input.h"

using namespace tolva;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  std::string const text(data, data + size);
  AsmList::Asm::resetUniqueID();
  Node::idCounter_ = 0;
  AsmList list;
  try {
    list = AsmList::deserialize(text);
  } catch (Exception const&) {
    return 0;  // text that does not assemble
  } catch (boost::system::system_error const&) {
    return 0;  // a placeholder's JSON that does not describe a node
  } catch (std::out_of_range const&) {
    return 0;  // a node type the reader does not know, refused with the lookup's text
  }
  // What was read writes out as a text that reads back.
  AsmList::Asm::resetUniqueID();
  Node::idCounter_ = 0;
  auto const written = list.serialize();
  AsmList::Asm::resetUniqueID();
  try {
    AsmList::deserialize(written);
  } catch (std::exception const& e) {
    std::fprintf(stderr, "%s\n%s\n", written.c_str(), e.what());
    fuzz::broken("a list read from text does not read back from its own text");
  }
  return 0;
}

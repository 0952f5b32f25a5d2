// Saved CSV data read back: the structure document and two data files beside
// it from the input (separated by NUL bytes), loaded into a node tree.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/errors/exception.h"
#include "files/csv/csv_interface.h"
#include "fuzz_input.h"
#include "nodes/core_node_tree.h"
#include "sandbox.h"

using namespace tolva;
namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(std::uint8_t const* data, std::size_t size) {
  static fuzz::Sandbox const sandbox("csv");
  auto const& dir = sandbox.path();
  fuzz::Input in(data, size);
  auto const write = [](fs::path const& path, std::string const& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  };
  write(dir / "struct.xml", in.upTo('\0'));
  write(dir / "a.csv", in.upTo('\0'));
  write(dir / "b.csv", in.rest());
  CSVInterface csv("", "", 0, 0, "", false);
  CoreNodeTree tree;
  try {
    csv.load(dir.string(), tree);
  } catch (Exception const&) {
  }
  return 0;
}

// Writes the compensation sets of modules/impedance/calib_fixtures.h as JSON documents and blobs into the
// folder given, for the Python suite's independent readers.

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "modules/impedance/calib_fixtures.h"

namespace {

// Binary mode keeps the blobs byte for byte, without newline translation. An existing file is
// replaced.
void write(std::string const& path, std::vector<unsigned char> const& bytes) {
  std::ofstream out(path, std::ios::binary);
  out.write(reinterpret_cast<char const*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

// The folder must exist already, since opening a stream creates no directories.
int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: impedance_calib_fixture FOLDER\n");
    return 2;
  }
  std::string const folder = argv[1];
  auto full = tolva::testing::fullSet();
  // Puts a quote, a backslash and a tab into the comment, characters that JSON has to escape.
  full.header.comment = "quote \" backslash \\ tab \t end";
  std::vector<unsigned char> bytes;
  full.calibTracesToJson(bytes);
  write(folder + "/full.json", bytes);
  // One buffer serves all the documents; emptying it keeps the bytes of one out of the next file.
  bytes.clear();
  full.calibTracesToBlob(bytes);
  write(folder + "/full.bin", bytes);
  bytes.clear();
  tolva::testing::workedExampleSet().calibTracesToJson(bytes);
  write(folder + "/example.json", bytes);
  bytes.clear();
  // A default-constructed set gives the document for the empty case.
  tolva::CalibTraces{}.calibTracesToJson(bytes);
  write(folder + "/empty.json", bytes);
  return 0;
}

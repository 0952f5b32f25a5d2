// Compiles every program of tests/data/wavl/programs through the compile
// entry point and compares what it gives with the files beside it:
//   <case>.wavl      the program; a first line
//                      // devtype: <model> options: <A|B> kwargs: <JSON>
//                    picks the instrument (VTRLI when absent), its options
//                    ("|" separates them) and the keyword settings ({})
//   <case>.listing   the listing stored in the image (".asm")
//   <case>.messages  the compile report
//   <case>.error     the failure text, for a program that must not compile
// Every image is checked by readelf (no warnings) and read back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <optional>
#include <sstream>

#include <boost/json/parse.hpp>

#include "base/errors/exception.h"
#include "tolva_build_paths.h"
#include "wavl/common/awg_compiler_config.h"
#include "wavl/compiler/compile_wavl.h"
#include "wavl/elf/elf_reader.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;

std::string readText(fs::path const& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string run(std::string const& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  std::array<char, 4096> buffer{};
  while (auto n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) out.append(buffer.data(), n);
  return out;
}

struct Target {
  std::string devtype = "VTRLI";
  std::string options;
  std::string kwargs = "{}";
};

Target targetOf(std::string const& source) {
  Target target;
  std::string const marker = "// devtype: ";
  if (source.rfind(marker, 0) != 0) return target;
  std::string line = source.substr(marker.size(), source.find_first_of("\r\n") - marker.size());
  auto const kwargs = line.find(" kwargs: ");
  if (kwargs != std::string::npos) {
    target.kwargs = line.substr(kwargs + 9);
    line.resize(kwargs);
  }
  auto const options = line.find(" options: ");
  if (options != std::string::npos) {
    target.options = line.substr(options + 10);
    std::replace(target.options.begin(), target.options.end(), '|', '\n');
    line.resize(options);
  }
  target.devtype = line;
  return target;
}

TEST(WavlProgramCorpus, EveryProgramCompilesAsRecorded) {
  fs::path const folder = fs::path(TOLVA_TEST_DATA_DIR) / "wavl" / "programs";
  fs::path const scratch = fs::temp_directory_path() / ("tolva_programs_" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  int cases = 0;
  for (auto const& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".wavl") continue;
    ++cases;
    auto const base = entry.path().parent_path() / entry.path().stem();
    SCOPED_TRACE(entry.path().filename().string());
    std::string const source = readText(entry.path());
    auto const target = targetOf(source);
    std::string failure;
    std::string image;
    std::string messages;
    try {
      auto [bytes, report] = compileWavl(source, target.devtype, target.options, 0, target.kwargs);
      image = std::move(bytes);
      messages = std::string(boost::json::parse(report).as_object().at("messages").as_string());
    } catch (Exception const& e) {
      failure = e.what();
    }
    // TOLVA_WRITE_CORPUS=1 records what the compiler gives instead of
    // comparing; the files are then reviewed like code.
    bool const record = std::getenv("TOLVA_WRITE_CORPUS") != nullptr;
    auto check = [&](char const* extension, std::string const& actual) {
      auto const path = fs::path(base.string() + extension);
      if (record) {
        if (actual.empty()) {
          fs::remove(path);
        } else {
          std::ofstream(path, std::ios::binary) << actual;
        }
        return;
      }
      EXPECT_EQ(actual, fs::exists(path) ? readText(path) : "") << extension;
    };
    check(".error", failure.empty() ? failure : failure + "\n");
    check(".messages", messages);
    if (!failure.empty()) {
      check(".listing", "");
      continue;
    }

    EXPECT_EQ(image.size() % 4, 0u);
    auto const file = scratch / (entry.path().stem().string() + ".elf");
    std::ofstream(file, std::ios::binary) << image;
    auto const listing = run("readelf -h -S -l -W '" + file.string() + "' 2>&1");
    EXPECT_THAT(listing, ::testing::Not(::testing::HasSubstr("Warning"))) << listing;
    EXPECT_THAT(listing, ::testing::HasSubstr("EXEC (Executable file)"));
    ElfReader reader(file);
    EXPECT_FALSE(reader.getCode().second.empty());
    auto const& asmSection = reader.getSection(".asm");
    std::string const stored(reinterpret_cast<char const*>(asmSection.data()), asmSection.size());
    check(".listing", stored);
    auto const& cSection = reader.getSection(".c");
    EXPECT_EQ(std::string(reinterpret_cast<char const*>(cSection.data()), cSection.size()), source);
  }
  fs::remove_all(scratch);
  EXPECT_GT(cases, 0);
}

}  // namespace
}  // namespace tolva

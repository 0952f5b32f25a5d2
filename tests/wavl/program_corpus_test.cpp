// Compiles every program of tests/data/wavl/programs and compares what the
// compiler gives with the files beside it:
//   <case>.wavl      the program; a first line "// target: <model>" picks the
//                    target (VTRLI when absent)
//   <case>.listing   the listing stored in the image (".asm")
//   <case>.messages  the compile report
//   <case>.error     the failure text, for a program that must not compile
// Every image is checked by readelf (no warnings) and read back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <optional>
#include <sstream>

#include "base/errors/exception.h"
#include "tolva_build_paths.h"
#include "wavl/common/awg_compiler_config.h"
#include "wavl/compiler/awg_compiler.h"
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

AwgDeviceType targetOf(std::string const& source) {
  std::string const marker = "// target: ";
  if (source.rfind(marker, 0) != 0) return AwgDeviceTypeAlvek;
  auto const end = source.find_first_of("\r\n");
  auto const model = source.substr(marker.size(), end == std::string::npos ? end : end - marker.size());
  for (auto type : {AwgDeviceTypeAlvek, AwgDeviceTypeBrenik, AwgDeviceTypeDorvel, AwgDeviceTypeCeldraQa,
                    AwgDeviceTypeCeldraSg, AwgDeviceTypeCeldraQcSg}) {
    if (AWGCompilerConfig::getAwgDeviceTypeString(type) == model) return type;
  }
  throw std::invalid_argument("unknown target " + model);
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
    AWGCompilerConfig config;
    config.deviceType = targetOf(source);
    config.fifoPlay = config.deviceType == AwgDeviceTypeBrenik;
    AWGCompiler compiler(config);
    std::string failure;
    try {
      compiler.compileFile(entry.path().string());
    } catch (QXAWGCompilerException const& e) {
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
    check(".messages", compiler.getCompileReport());
    if (!failure.empty()) continue;

    auto const image = scratch / (entry.path().stem().string() + ".elf");
    if (compiler.getOpcode().empty()) {
      // An empty program compiles to nothing, and nothing is written.
      EXPECT_THROW(compiler.writeToFile(image.string()), QXAWGCompilerException);
      check(".listing", "");
      continue;
    }
    compiler.writeToFile(image.string());
    auto const listing = run("readelf -h -S -l -W '" + image.string() + "' 2>&1");
    EXPECT_THAT(listing, ::testing::Not(::testing::HasSubstr("Warning"))) << listing;
    EXPECT_THAT(listing, ::testing::HasSubstr("EXEC (Executable file)"));
    ElfReader reader(image);
    EXPECT_EQ(reader.getCode().second, compiler.getOpcode());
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

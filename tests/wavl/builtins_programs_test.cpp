// Whole programs of built-in calls through the compiler, their images read
// back by readelf and by our own reader.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "base/errors/exception.h"
#include "wavl/common/awg_compiler_config.h"
#include "wavl/common/device_constants.h"
#include "wavl/compiler/awg_compiler.h"
#include "wavl/elf/elf_reader.h"
#include "wavl/elf/elf_raw_wave.h"
#include "wavl/waveforms/waveform_generator.h"
#include "wavl/waveforms/wavetable_front.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Runs the command through the shell and collects its standard output until fread returns 0. The
// unique_ptr closes the pipe with pclose on every way out.
std::string run(std::string const& command) {
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  std::array<char, 4096> buffer{};
  while (auto n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) out.append(buffer.data(), n);
  return out;
}

// The gauss and ramp arguments are repeated in the generator calls of the test below, so the two
// places must change together. The text ends in a newline so that another statement can be
// appended.
std::string const roadEnd = R"(wave w1 = gauss(1024, 512, 128);
wave w2 = ramp(512, 0, 1);
var d = getDIO();
setUserReg(3, 5);
wait(100);
playWave(w1);
wait(d);
playWave(w2);
)";

// The name becomes both the suffix of the test name and part of the image's file name, so it must
// be unique and made only of characters googletest accepts in names.
struct Target {
  AwgDeviceType type;
  std::string name;
};

class BuiltinPrograms : public ::testing::TestWithParam<Target> {};

TEST_P(BuiltinPrograms, RoadEndImagesHoldTheirWaveforms) {
  AWGCompilerConfig config;
  config.deviceType = GetParam().type;
  config.fifoPlay = config.deviceType == AwgDeviceTypeBrenik;
  AWGCompiler compiler(config);
  bool const nodeWrites = config.deviceType != AwgDeviceTypeCeldraSg;
  std::string const withNode = roadEnd + "setInt(\"oscs/0/freq\", 1000000);\n";
  // Where node writes are unsupported, the extended program must fail first. The plain one is then
  // compiled with the same compiler object, which also shows that a failed compilation leaves it
  // usable.
  if (!nodeWrites) {
    EXPECT_THROW(compiler.compileString(withNode), QXAWGCompilerException);
    EXPECT_THAT(compiler.getCompileReport(), HasSubstr("function 'setInt' not supported on RHVSG devices"));
  }
  ASSERT_NO_THROW(compiler.compileString(nodeWrites ? withNode : roadEnd)) << compiler.getCompileReport();
  // Target name and process id keep the images of concurrently running tests apart.
  fs::path const image = fs::temp_directory_path() / ("tolva_builtins_" + GetParam().name + "_" +
                                                      std::to_string(::getpid()) + ".elf");
  compiler.writeToFile(image.string());

  // Redirecting standard error into the pipe is what lets the next check see readelf's warnings,
  // since run reads standard output only.
  std::string const segments = run("readelf -lW " + image.string() + " 2>&1");
  EXPECT_THAT(segments, ::testing::Not(HasSubstr("Warning")));
  ElfReader reader(image);
  // The samples each generator gives, as the device words the image holds.
  auto const constants = getDeviceConstants(config.deviceType);
  auto table = std::make_shared<WavetableFront>(constants, 0);
  WaveformGenerator generator(table, [](std::string const&) {});
  std::vector<std::vector<std::uint8_t>> expected;
  // Builds the two waveforms outside the compiler and converts them with the config's own sample
  // format, so the bytes can be compared with the image directly.
  for (auto const& made : {generator.call("gauss", {Value(1024), Value(512), Value(128)}),
                           generator.call("ramp", {Value(512), Value(0), Value(1)})}) {
    auto const raw = made->signal.getRawData(config.sampleFormat);
    expected.emplace_back(raw->ptr(), raw->ptr() + raw->size());
  }
  // Section data carries no terminating zero, so the string is built from pointer and size.
  auto const index = boost::json::parse(std::string(reinterpret_cast<char const*>(reader.getSection(".waveforms").data()),
                                                    reader.getSection(".waveforms").size()));
  std::set<std::string> names;
  int matched = 0;
  for (auto const& section : reader.sections()) {
    // rfind with start position 0 is a prefix test, and substr(4) then drops the four characters
    // of that prefix.
    if (section.name.rfind(".wf_", 0) != 0) continue;
    names.insert(section.name.substr(4));
    std::vector<std::uint8_t> bytes(section.bytes.begin(), section.bytes.end());
    for (auto const& e : expected) {
      // Only the beginning of a section is compared, so one that is longer than its samples still
      // matches. The size test must come first, because std::equal reads e.size() bytes from the
      // section without a bound of its own.
      if (bytes.size() >= e.size() && std::equal(e.begin(), e.end(), bytes.begin())) ++matched;
    }
  }
  EXPECT_EQ(matched, 2);
  std::string const listed = boost::json::serialize(index);
  // The quotes around the name keep a short name from matching inside a longer one.
  for (auto const& name : names) EXPECT_THAT(listed, HasSubstr("\"" + name + "\"")) << name;
  // In readelf's flag column this is a segment that is readable but neither writable nor
  // executable.
  EXPECT_THAT(segments, HasSubstr(" R  "));
  auto const version = reader.getSection(".version_json");
  EXPECT_THAT(std::string(reinterpret_cast<char const*>(version.data()), version.size()),
              HasSubstr("\"external_triggering\":\"dio\""));
  fs::remove(image);
}

TEST(BuiltinProgramMessages, RefusalsCarryTheLineOfTheCall) {
  AWGCompilerConfig config;
  config.deviceType = AwgDeviceTypeAlvek;
  AWGCompiler compiler(config);
  EXPECT_THROW(compiler.compileString("wave w = ones(64);\nplayWave(w);\nplayWave();\n"), QXAWGCompilerException);
  EXPECT_THAT(compiler.getCompileReport(),
              HasSubstr("Compiler Error (line: 3): function 'playWave' expects at least 1 argument(s), 0 arguments "
                        "given"));
}

INSTANTIATE_TEST_SUITE_P(Targets, BuiltinPrograms,
                         ::testing::Values(Target{AwgDeviceTypeAlvek, "VTRLI"}, Target{AwgDeviceTypeBrenik, "TQAWG8"},
                                           Target{AwgDeviceTypeCeldraSg, "RHVSG4"}),
                         [](auto const& info) { return info.param.name; });

}  // namespace
}  // namespace tolva

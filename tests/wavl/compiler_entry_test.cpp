// The compile entry point, waveform files handed to the compiler and the
// listing file.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <boost/json/parse.hpp>

#include "base/errors/exception.h"
#include "support/log_capture.h"
#include "wavl/common/awg_compiler_config.h"
#include "wavl/compiler/awg_compiler.h"
#include "wavl/compiler/awg_compiler_impl.h"
#include "wavl/compiler/compile_wavl.h"
#include "wavl/elf/elf_reader.h"
#include "wavl/waveforms/wavetable_front.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A private home folder, so that the user's waveform folder is ours.
class CompileEntry : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() / ("tolva_entry_" + std::to_string(::getpid()) + "_" +
                                       ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
    if (char const* home = std::getenv("HOME")) oldHome = home;
    ::setenv("HOME", dir.c_str(), 1);
  }
  void TearDown() override {
    ::setenv("HOME", oldHome.c_str(), 1);
    fs::remove_all(dir);
  }
  void write(fs::path const& path, std::string const& bytes) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
  }
  static std::string section(std::string const& image, std::string const& name) {
    ElfReader reader(std::vector<std::uint8_t>(image.begin(), image.end()));
    auto const& s = reader.getSection(name);
    return std::string(reinterpret_cast<char const*>(s.data()), s.size());
  }

  fs::path dir;
  std::string oldHome;
};

TEST_F(CompileEntry, ArgumentsAreCheckedInTheirOrder) {
  struct Case {
    std::string devtype;
    std::string kwargs;
    std::string message;
  };
  std::vector<Case> const cases = {
      {"VTRLI", "[]", "Sequencer keyword arguments must be a valid JSON object."},
      {"VTRLI", "", "Sequencer keyword arguments must be a valid JSON object."},
      {"VTRLI", "{\"samplerate\": 1.0", "Sequencer keyword arguments must be a valid JSON object."},
      {"VTRLI", "{\"sequencer\": \"both\"}", "'sequencer' must be one of 'qa', 'sg', or 'auto'."},
      {"VTRLI", "{\"sequencer\": 1, \"filename\": 3}", "'sequencer' must be one of 'qa', 'sg', or 'auto'."},
      {"rhvqc", "{}", "Unsupported device or sequencer type (RHVQC, sequencer: auto)."},
      {"TQAWG8", "{}", "'samplerate' is mandatory for TQAWG."},
      {"TQAWG8", "{\"samplerate\": 2400000000}", "'samplerate' must be a floating point value."},
      {"VTRQA", "{\"samplerate\": 1.0}", "'samplerate' is relevant for TQAWG only."},
      {"VTRLI", "{\"filename\": 3, \"wavepath\": 3}", "'filename' must be a valid string."},
      {"VTRLI", "{\"wavepath\": [], \"waveforms\": 5}", "'wavepath' must be a string."},
      {"VTRLI", "{\"waveforms\": 5}", "'waveforms' must be a string."},
  };
  for (auto const& c : cases) {
    try {
      compileWavl("var x = 1;", c.devtype, "", 0, c.kwargs);
      ADD_FAILURE() << c.kwargs;
    } catch (Exception const& e) {
      EXPECT_EQ(std::string(e.what()), c.message) << c.devtype << " " << c.kwargs;
      EXPECT_EQ(e.code().value(), 0x801F) << c.kwargs;
    }
  }
  try {
    compileWavl("var x = 1;", "VTRLI", "", 2147483648u, "{}");
    ADD_FAILURE() << "an index beyond 2^31 - 1 was taken";
  } catch (Exception const& e) {
    EXPECT_STREQ(e.what(), "AWG index 2147483648 is out of range.");
  }
  EXPECT_NO_THROW(compileWavl("var x = 1;", "VTRLI", "", 2147483647u, "{}"));
  EXPECT_NO_THROW(compileWavl("var x = 1;", "VTRQA", "", 0, "{\"samplerate\": null}"));
}

TEST_F(CompileEntry, TheImageComesWithTheReportAndTheLargestImageSize) {
  struct Case {
    std::string devtype;
    std::string options;
    std::string kwargs;
    std::uint64_t maxElfSize;
  };
  std::vector<Case> const cases = {
      {"RHVSG4", "", "{}", 0x80000000u},
      {"VTRLI", "", "{}", 0x10000000u},
      {"TQAWG8", "", "{\"samplerate\": 2.4e9}", 0x10000000u},
      {"tqawg8", "me\nmf", "{\"samplerate\": 2.4e9}", 0x80000000u},
      {"RHVQC", "", "{\"sequencer\": \"Sg\"}", 0x80000000u},
      {"RHVQC", "", "{\"sequencer\": \"qa\"}", 0x80000000u},
  };
  for (auto const& c : cases) {
    auto const [image, report] = compileWavl("var x = 1;\nx = x + 5000000000;", c.devtype, c.options, 0, c.kwargs);
    EXPECT_EQ(image.size() % 4, 0u) << c.devtype;
    EXPECT_EQ(report, "{\"messages\":\"Warning (line: 2): value 5e+09 is out of range for 32 bits\\n\","
                      "\"maxelfsize\":" + std::to_string(c.maxElfSize) + "}")
        << c.devtype << " " << c.options;
    EXPECT_EQ(section(image, ".c"), "var x = 1;\nx = x + 5000000000;");
    EXPECT_EQ(section(image, ".filename"), "output");
  }
  auto const named = compileWavl("var x = 1;", "VTRLI", "", 0, "{\"filename\": \"prog.elf\"}").first;
  EXPECT_EQ(section(named, ".filename"), "prog.elf");

  try {
    compileWavl("var x = 1;\nvar y = z;", "VTRLI", "", 0, "{}");
    FAIL();
  } catch (Exception const& e) {
    EXPECT_EQ(e.code().value(), 0x8000);
    EXPECT_EQ(std::string(e.what()), "Compilation failed: Compiler Error (line: 2): tried to access unknown variable 'z'\n");
  }
}

// A program of a few bytes can ask for any number of samples. Reserve-only
// waveforms take no memory here, so the cases beyond 32-bit device memory cost
// nothing to try; the others just pass the samples a compilation may compute.
TEST_F(CompileEntry, ProgramsAskingForMoreMemoryThanACompilationHasAreRefused) {
  struct Case {
    std::string devtype;
    std::string source;
    std::string message;
  };
  std::string const bound = std::to_string(WavetableFront::maxComputedSamples);
  std::vector<Case> const cases = {
      {"VTRLI", "playWave(zeros(16777217));",
       "zeros needs 16777217 samples, more than a compilation may compute: " + bound +
           " samples in all, 0 of them computed before"},
      {"RHVSG4", "wave a = ones(16777200);\nwave b = ones(100);\nplayWave(join(a, b));",
       "ones needs 100 samples, more than a compilation may compute: " + bound +
           " samples in all, 16777200 of them computed before"},
      // Reading a reserve-only waveform fills it.
      {"RHVSG4", "wave p = placeholder(16777217);\nplayWave(p + ones(32));",
       "add needs 16777217 samples, more than a compilation may compute"},
      // Without mapped memory the image holds a reserve-only waveform as zeros.
      {"VTRLI", "playWave(placeholder(16777217));", " needs 16777224 samples, more than a compilation may compute"},
      // Two channels of 2^31 - 1 samples of 16 bits: 8 GiB in one waveform.
      {"RHVSG4", "wave p = placeholder(2147483647);\nplayWave(1, p, 2, p);",
       "needs 8589934592 bytes of waveform memory, more than the 4294963200 one waveform can take in 32-bit addresses"},
      // Each fits, together they pass the end of the address space.
      {"RHVSG4", "playWave(placeholder(2000000000));\nplayWave(placeholder(2000000000, 1));",
       "Waveform allocation error: the waveforms need "},
      // Joined to itself again and again, the length would pass 64 bits.
      {"RHVSG4", "wave w = placeholder(2147483647);\ncvar i;\nfor (i = 0; i < 40; i++) { w = join(w, w); }\nplayWave(w);",
       "join: the joined waveform would have 8589934588 samples, more than the 4294967296 that 32-bit waveform "
       "memory can hold"},
      // A string doubles on every pass.
      {"VTRLI", "string s = \"ab\";\ncvar i;\nfor (i = 0; i < 21; i++) { s = s + s; }",
       "a string of 2097152 characters is longer than the 1048576 a string may have"},
  };
  for (auto const& c : cases) {
    try {
      compileWavl(c.source, c.devtype, "", 0, "{}");
      ADD_FAILURE() << "compiled: " << c.source;
    } catch (Exception const& e) {
      EXPECT_THAT(e.what(), HasSubstr(c.message)) << c.source;
    }
  }
  // Right at the bound a program still compiles.
  EXPECT_NO_THROW(compileWavl("playWave(zeros(" + bound + "));", "VTRLI", "", 0, "{}"));
}

TEST_F(CompileEntry, WaveformFilesAreLookedUpInTheWaveformFolder) {
  write(dir / "w" / "a.csv", "0.5\n0.25\n");
  write(dir / "w" / "b.csv", "1\n");
  auto arguments = [&](std::string const& kwargs, std::string const& program = "var x = 1;") {
    auto const json = boost::json::parse(section(compileWavl(program, "VTRLI", "", 0, kwargs).first, ".arguments"));
    return json.as_object().at("waves");
  };
  auto text = [](boost::json::value const& v) { return v.is_string() ? std::string(v.as_string()) : "<not text>"; };
  std::string const folder = (dir / "w").string();
  auto const two = arguments("{\"wavepath\": \"" + folder + "\", \"waveforms\": \"a.csv;;b.csv\"}",
                             "wave w = \"a\";\nwave v = \"b\";");
  ASSERT_TRUE(two.is_array());
  EXPECT_EQ(two.as_array().size(), 2u);
  EXPECT_EQ(text(two.as_array()[0]), (dir / "w" / "a.csv").string());
  EXPECT_EQ(text(two.as_array()[1]), (dir / "w" / "b.csv").string());
  EXPECT_EQ(text(arguments("{\"wavepath\": \"" + folder + "\", \"waveforms\": \"\"}")), "");
  // Null stands for the whole folder: the default one only when it exists.
  EXPECT_EQ(text(arguments("{\"waveforms\": null}")), "");
  auto const defaultFolder = dir / "Quenvar" / "Meridan" / "WebServer" / "awg" / "waves";
  write(defaultFolder / "c.csv", "0\n");
  auto const whole = arguments("{\"waveforms\": null}", "wave w = \"c\";");
  ASSERT_TRUE(whole.is_array());
  EXPECT_EQ(text(whole.as_array()[0]), defaultFolder.string());
}

TEST_F(CompileEntry, WaveformFilesAreRegisteredByTheirNames) {
  auto const cache = dir / "waves" / "cache";
  write(dir / "waves" / "a.csv", "0.5\n");
  // 0x7FFF, 0x8000, then an odd byte that holds no sample.
  write(dir / "waves" / "b.bin", std::string("\xFF\x7F\x00\x80\x11", 5));
  write(dir / "waves" / "c.wave", "");
  write(dir / "waves" / "d.wave16", "\x01\x02");
  write(dir / "waves" / "e.dat", "1\n");
  write(dir / "waves" / "x.CSV", "1\n");
  write(cache / "f.csv", "1\n");
  write(cache / "deeper" / "g.csv", "1\n");  // only files right in the cache are its own
  AWGCompilerConfig config;
  config.deviceType = AwgDeviceTypeAlvek;
  config.parseCacheDirectory = cache;
  AWGCompilerImpl compiler(config);
  std::string const missing = (dir / "nothing.csv").string();
  testing::LogCapture capture;
  ::testing::internal::CaptureStderr();
  compiler.addWaveforms({(dir / "waves").string(), missing});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Warning: waveform '" + missing + "' does not exist\n");
  auto const logged = capture.messages();
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_EQ(logged[0], "Attempting to load waveform file in TQAWG sample format. Not yet implemented!");

  auto const& table = *compiler.frontTable();
  for (std::string const name : {"a", "b", "c", "deeper/g", "g"}) {
    EXPECT_EQ(table.waveformExists(name), name != "deeper/g") << name;
  }
  for (std::string const name : {"d", "e", "f", "x"}) EXPECT_FALSE(table.waveformExists(name)) << name;
  auto const b = table.getWaveformByName("b");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->signal.data, (std::vector<double>{32764.0 / 32767.0, -32768.0 / 32767.0}));
  EXPECT_EQ(b->signal.marker, (std::vector<std::uint8_t>{3, 0}));
  EXPECT_EQ(b->signal.markerBits, (MarkerBitsPerChannel{3}));
  EXPECT_EQ(table.getWaveformByName("c")->signal.data.size(), 0u);

  // Every compilation of this compiler knows them, and the image lists
  // what was given, found or not.
  compiler.compileString("var x = 1;");
  compiler.compileString("wave w = \"b\";\nwave v = \"a\";");
  std::ostringstream image;
  compiler.writeToStream(image, "x.elf");
  auto const arguments = section(image.str(), ".arguments");
  EXPECT_THAT(arguments, HasSubstr("nothing.csv"));
}

TEST_F(CompileEntry, ACancelledRegistrationRegistersNothing) {
  struct Stop : CancelCallback {
    bool cancel() const override { return true; }
  };
  write(dir / "a.csv", "1\n");
  AWGCompilerConfig config;
  config.deviceType = AwgDeviceTypeAlvek;
  AWGCompilerImpl compiler(config);
  auto stop = std::make_shared<Stop>();
  compiler.setCancelCallback(stop);
  compiler.addWaveforms({(dir / "a.csv").string()});
  EXPECT_FALSE(compiler.frontTable()->waveformExists("a"));
  EXPECT_THAT(compiler.getJsonArguments("x"), HasSubstr("a.csv"));
}

TEST_F(CompileEntry, TheListingFileHasAHeader) {
  AWGCompilerConfig config;
  config.deviceType = AwgDeviceTypeAlvek;
  auto read = [](fs::path const& path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
  };
  AWGCompiler compiler(config);
  auto const out = dir / "prog.lst";
  EXPECT_THROW(compiler.writeAssemblerToFile(out.string()), QXAWGCompilerException);  // nothing compiled yet
  compiler.compileString("var x = 1;");
  compiler.writeAssemblerToFile(out.string());
  auto const text = read(out);
  std::string const stars = "//" + std::string(78, '*') + "\n";
  EXPECT_EQ(text.substr(0, stars.size()), stars);
  EXPECT_THAT(text, HasSubstr("// " + out.string() + "\n//" + std::string(78, '-') +
                              "\n//\n// This file was generated automatically, do not edit!\n//\n// Compiler    : "));
  EXPECT_THAT(text, ::testing::ContainsRegex("// Created     : [0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\n"));
  EXPECT_THAT(text, HasSubstr("//\n" + stars + "\n\n"));
  EXPECT_THAT(text, ::testing::EndsWith("end\n\n"));
  EXPECT_THAT(text, ::testing::Not(HasSubstr("Source file")));

  auto const source = dir / "prog.wavl";
  write(source, "var y = 2;\n");
  compiler.compileFile(source.string());
  compiler.writeAssemblerToFile(out.string());
  EXPECT_THAT(read(out), HasSubstr("// Source file : " + source.string() + "\n// Compiler    : "));

  AWGCompiler broken(config);
  EXPECT_THROW(broken.compileString("var x = ;"), QXAWGCompilerException);
  auto const none = dir / "broken.lst";
  broken.writeAssemblerToFile(none.string());
  EXPECT_FALSE(fs::exists(none));
  EXPECT_THROW(compiler.writeAssemblerToFile((dir / "no" / "such" / "x.lst").string()), QXAWGCompilerException);
}

}  // namespace
}  // namespace tolva

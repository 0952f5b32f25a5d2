// The compiler's facade: whole compilations from text or file to image.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "base/errors/exception.h"
#include "wavl/common/awg_compiler_config.h"
#include "wavl/compiler/awg_compiler.h"
#include "wavl/elf/elf_reader.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Gives each test a folder of its own, named after the process and the test so that parallel runs
// do not collide, and deletes it afterwards.
class Facade : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("tolva_facade_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

  // Returns the exception text, or an empty string when the compilation returned normally, which
  // includes a cancelled one. The compiler is passed by reference so that the caller can still
  // read its report and opcodes.
  std::string failure(AWGCompiler& compiler, std::string const& source) {
    try {
      compiler.compileString(source);
    } catch (QXAWGCompilerException const& e) {
      return e.what();
    }
    return "";
  }

  fs::path dir;
};

TEST_F(Facade, FifoPlayMustMatchTheTarget) {
  AWGCompilerConfig config;
  config.deviceType = AwgDeviceTypeBrenik;
  AWGCompiler brenik(config);
  // The mismatch is reported on compiling, not on constructing the compiler.
  EXPECT_EQ(failure(brenik, "var x = 1;"), "FIFO play mode is required on device type 'TQAWG'");
  config.deviceType = AwgDeviceTypeAlvek;
  config.fifoPlay = true;
  AWGCompiler alvek(config);
  EXPECT_EQ(failure(alvek, "var x = 1;"), "FIFO play mode is not supported on device type 'VTRLI'");
}

TEST_F(Facade, AFileThatCannotBeReadIsReportedMissing) {
  AWGCompilerConfig config;
  config.deviceType = AwgDeviceTypeAlvek;
  AWGCompiler compiler(config);
  // A folder exists but cannot be read as a program, and it gets the same message as a missing
  // file.
  for (std::string const& path : {std::string("missing.wavl"), dir.string()}) {
    try {
      compiler.compileFile(path);
      FAIL() << path;
    } catch (QXAWGCompilerException const& e) {
      EXPECT_EQ(std::string(e.what()), "Input file '" + path + "' does not exist");
    }
  }
  // The file is refused before anything is compiled, so there is nothing to report.
  EXPECT_EQ(compiler.getCompileReport(), "");
}

TEST_F(Facade, TheProgramMustFitTheInstructionMemory) {
  AWGCompilerConfig config;
  config.deviceType = AwgDeviceTypeAlvek;
  config.optimizationFlags = 0;  // every assignment stays one instruction
  auto program = [](int assignments) {
    std::string text = "var x;\n";
    for (int i = 0; i < assignments; ++i) text += "x = 1;\n";
    return text;
  };
  // Compiling no assignments at all measures the instructions that surround every program. If that
  // were 10, then 1024 - 10 = 1014 assignments would fill the memory exactly.
  AWGCompiler probe(config);
  probe.compileString(program(0));
  int const frame = static_cast<int>(probe.getOpcode().size());
  int const fits = 1024 - frame;

  AWGCompiler exact(config);
  EXPECT_EQ(failure(exact, program(fits)), "");
  EXPECT_EQ(exact.getOpcode().size(), 1024u);
  AWGCompiler over(config);
  // The exception only names the stage that failed; the count of 1025 and the limit are in the
  // report.
  EXPECT_EQ(failure(over, program(fits + 1)), "Compiler error while generating assembly");
  EXPECT_THAT(over.getCompileReport(),
              HasSubstr("Compiler Error: program is too large to fit into memory - has 1025 instructions, maximum is "
                        "1024"));
}

TEST_F(Facade, CancelCallbacks) {
  // Lets the compilation start, then stops it from inside the evaluation.
  struct Throwing : CancelCallback {
    bool cancel() const override {
      // The first query returns false and the second throws, so the exception starts inside a
      // running compilation.
      if (++calls > 1) throw std::runtime_error("stopped by its owner");
      return false;
    }
    // Mutable because cancel is const yet has to count its calls.
    mutable int calls = 0;
  };
  struct Stop : CancelCallback {
    bool cancel() const override { return true; }
  };
  AWGCompilerConfig config;
  config.deviceType = AwgDeviceTypeAlvek;
  {
    AWGCompiler compiler(config);
    auto cancel = std::make_shared<Throwing>();
    compiler.setCancelCallback(cancel);
    // A foreign exception from the callback does not reach the caller as it is: it arrives as a
    // compiler exception, with its own text kept in the report.
    EXPECT_EQ(failure(compiler, "var x = 1;"), "Error in sequence");
    EXPECT_THAT(compiler.getCompileReport(), HasSubstr("stopped by its owner"));
  }
  {
    AWGCompiler compiler(config);
    auto cancel = std::make_shared<Stop>();
    compiler.setCancelCallback(cancel);
    // Cancelling is not an error. Nothing is thrown, and the empty opcode list is what shows that
    // no program was made.
    EXPECT_EQ(failure(compiler, "var x = 1;"), "");
    EXPECT_TRUE(compiler.getOpcode().empty());
  }
}

TEST_F(Facade, ASecondCompilationStartsAfresh) {
  AWGCompilerConfig config;
  config.deviceType = AwgDeviceTypeAlvek;
  AWGCompiler compiler(config);
  EXPECT_EQ(failure(compiler, "var x;\nvar y = x;"), "Compiler error while evaluating sequence");
  // Uses the same compiler again on purpose: the x left from the failed run must not clash, and
  // the old error must be gone from the report.
  EXPECT_EQ(failure(compiler, "var x = 1;"), "");  // x is declared anew
  EXPECT_EQ(compiler.getCompileReport(), "");
}

TEST_F(Facade, TwoThreadsCompileAlike) {
  std::string program;
  for (int i = 0; i < 10; ++i) program += "var v" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
  for (int i = 0; i < 400; ++i) program += "v" + std::to_string(i % 10) + " = v" + std::to_string(i % 7) + ";\n";
  // Each call builds its own configuration and compiler, so the threads share only the program
  // text, which neither changes. What could make the results differ is state held outside the
  // compiler objects.
  auto words = [&] {
    AWGCompilerConfig config;
    config.deviceType = AwgDeviceTypeAlvek;
    config.optimizationFlags = 0;
    AWGCompiler compiler(config);
    compiler.compileString(program);
    return compiler.getOpcode();
  };
  // Compiled before the threads start, as the result both have to match.
  auto const alone = words();
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> second;
  std::thread a([&] { first = words(); });
  std::thread b([&] { second = words(); });
  // Both threads must be joined before their vectors are read below.
  a.join();
  b.join();
  EXPECT_EQ(first, alone);
  EXPECT_EQ(second, alone);
}

// readelf over an image: its output with warnings included.
std::string readelf(fs::path const& path) {
  // Sends the error stream into the same pipe, since the test looks for warnings in the returned
  // text.
  std::string const command = "readelf -h -S -l -W '" + path.string() + "' 2>&1";
  // The deleter closes the pipe with pclose, on an early exit too.
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  std::array<char, 4096> buffer{};
  while (auto n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) out.append(buffer.data(), n);
  return out;
}

std::string sectionText(ElfReader const& reader, std::string const& name) {
  auto const& s = reader.getSection(name);
  // Uses the section's size, so zero bytes inside it do not end the text.
  return std::string(reinterpret_cast<char const*>(s.data()), s.size());
}

TEST_F(Facade, TheImageOfACompiledFile) {
  auto const source = dir / "prog.wavl";
  // The CRLF line ends are deliberate: the .c section has to hold the file byte for byte. Hence
  // also the binary mode, without which some platforms would change them on writing.
  std::string const text = "var a = 1;\r\nvar b = a;\r\nb++;\r\n";
  // The temporary stream closes at the end of this statement, so the file is complete before it is
  // compiled.
  std::ofstream(source, std::ios::binary) << text;
  AWGCompilerConfig config;
  config.deviceType = AwgDeviceTypeCeldraSg;
  AWGCompiler compiler(config);
  compiler.compileFile(source.string());
  // The folder has to exist first: writing into a missing one throws.
  fs::create_directories(dir / "out");
  auto const image = dir / "out" / "prog.elf";
  compiler.writeToFile(image.string());

  auto const listing = readelf(image);
  EXPECT_THAT(listing, ::testing::Not(HasSubstr("Warning")));
  EXPECT_THAT(listing, HasSubstr("EXEC (Executable file)"));
  EXPECT_THAT(listing, ::testing::ContainsRegex("Machine:[ ]+None"));

  ElfReader reader(image);
  std::vector<std::string> names;
  for (auto const& s : reader.sections()) names.push_back(s.name);
  // Fixes the order as well as the names. The nameless first entry is the null section with which
  // an ELF section table begins.
  EXPECT_THAT(names, ::testing::ElementsAre("", ".shstrtab", ".text", ".filename", ".c", ".asm", ".linenr",
                                            ".nodes_json", ".channels", ".waveforms", ".arguments", ".version_json",
                                            ".version_bin"));
  // Only the last part of the path is kept here; .arguments below holds the full one.
  EXPECT_EQ(sectionText(reader, ".filename"), "prog.elf");
  EXPECT_EQ(sectionText(reader, ".c"), text);
  EXPECT_EQ(sectionText(reader, ".nodes_json"), "{\"nodes\":[]}");
  // The JSON writer escapes every slash.
  auto escaped = [](std::string text) {
    // Searching on from at + 2 skips the inserted backslash and the slash it moved along. From at
    // + 1 the same slash would be found again and the loop would never end.
    for (auto at = text.find('/'); at != std::string::npos; at = text.find('/', at + 2)) text.insert(at, "\\");
    return text;
  };
  EXPECT_EQ(sectionText(reader, ".arguments"), "{\"destination\":\"" + escaped(image.string()) + "\",\"source\":\"" +
                                                   escaped(source.string()) + "\",\"waves\":\"\"}\n");
  auto const version = sectionText(reader, ".version_json");
  EXPECT_THAT(version, HasSubstr("\"target\":\"celdra\""));
  EXPECT_THAT(version, HasSubstr("\"bitstream\":\"69800\""));
  auto const bin = reader.getData<std::uint32_t>(".version_bin");
  // An assertion rather than an expectation, because the lines below index into the vector.
  ASSERT_EQ(bin.size(), 4u);
  // Reads the second word as four characters in memory order.
  EXPECT_EQ(std::string(reinterpret_cast<char const*>(&bin[1]), 4), "cldr");
  EXPECT_EQ(bin[3], 0u);
  EXPECT_EQ(reader.getData<std::uint32_t>(".channels"), (std::vector<std::uint32_t>{0, 0}));
  // What is read back from the image must be the very words the compiler reports.
  EXPECT_EQ(reader.getCode().second, compiler.getOpcode());
}

TEST_F(Facade, CompressedSourcesInflateToTheOriginal) {
  AWGCompilerConfig config;
  config.deviceType = AwgDeviceTypeAlvek;
  config.compressSource = true;
  AWGCompiler compiler(config);
  std::string const text = "var a = 1;\n";
  compiler.compileString(text);
  std::ostringstream out;
  compiler.writeToStream(out, "x.elf");
  auto const bytes = out.str();
  ElfReader reader(std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  auto const& c = reader.getSection(".c");
  // The 16 spare bytes let a result that is slightly too long show up in the comparison instead of
  // as a full buffer.
  std::vector<char> inflated(text.size() + 16);
  uLongf size = static_cast<uLongf>(inflated.size());
  // On entry size is the capacity of the buffer; on return it is the inflated length, which the
  // comparison below uses.
  ASSERT_EQ(::uncompress(reinterpret_cast<Bytef*>(inflated.data()), &size, c.data(), static_cast<uLong>(c.size())),
            Z_OK);
  EXPECT_EQ(std::string(inflated.data(), size), text);
  EXPECT_THAT(reader.getSection(".nodes").size(), 0u);
}

TEST_F(Facade, NothingToWriteAfterAFailure) {
  AWGCompilerConfig config;
  config.deviceType = AwgDeviceTypeAlvek;
  AWGCompiler compiler(config);
  EXPECT_NE(failure(compiler, "var x = ;"), "");
  std::ostringstream out;
  // A failed compilation leaves the stream untouched without throwing, whereas a compiler that
  // never compiled anything throws, as shown next.
  compiler.writeToStream(out, "x.elf");  // a syntax error: nothing, quietly
  EXPECT_TRUE(out.str().empty());
  AWGCompiler unused(config);
  EXPECT_THROW(unused.writeToStream(out, "x.elf"), QXAWGCompilerException);
  AWGCompiler unwritable(config);
  // Has to succeed, so that the exception below comes from opening the file and not from having
  // nothing to write.
  unwritable.compileString("var x = 1;");
  try {
    unwritable.writeToFile((dir / "no" / "such" / "dir.elf").string());
    FAIL();
  } catch (QXAWGCompilerException const& e) {
    EXPECT_THAT(std::string(e.what()), HasSubstr("Could not write to file"));
  }
}

}  // namespace
}  // namespace tolva

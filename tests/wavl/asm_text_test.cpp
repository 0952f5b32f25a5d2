// Runs the assembler text corpus: each case states the expressions its text
// parses into, the messages it reports, and, where given, the machine words
// it assembles to.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include "base/errors/exception.h"
#include "wavl/backend/awg_assembler.h"
#include "wavl/backend/awg_assembler_impl.h"
#include "wavl/common/device_constants.h"
#include "wavl/corpus.h"

namespace tolva::testing {
namespace {

// Brackets keep a name apart from a register or a number of the same spelling: register 3 gives
// R3, the value 3 gives 3, and a name gives [loop]. Other kinds become "?", which shows up in the
// comparison.
std::string operandText(AsmExpression const& operand) {
  switch (operand.kind) {
    case AsmOperationType::reg:
      return "R" + std::to_string(operand.value);
    case AsmOperationType::value:
      return std::to_string(operand.value);
    case AsmOperationType::name:
      return "[" + operand.name + "]";
    default:
      return "?";
  }
}

// Gives the one-line form used in the corpus. Optional parts are added in a fixed order and only
// when present, so an addi of R3, R1 and 5 with optimisation disabled reads "addi R3, R1, 5
// noopt". A change of this format means changing the expected lines of the corpus too.
std::string dump(AsmExpression const& e) {
  std::string text = Assembler::commandToString(e.command);
  if (e.command == Assembler::label) text = "label";
  if (e.command == Assembler::comment) text = "comment";
  if (e.command == Assembler::none) text = "none";
  for (std::size_t i = 0; i < e.args.size(); ++i) text += (i == 0 ? " " : ", ") + operandText(*e.args[i]);
  if (e.labelDef) text += " label=" + e.labelDef->name + "@" + std::to_string(e.labelDef->address);
  // A node text that is set but empty still shows as " node=", whereas an empty comment is left
  // out.
  if (e.nodeText) text += " node=" + *e.nodeText;
  if (!e.commentText.empty()) text += " comment=[" + e.commentText + "]";
  if (e.optDisabled) text += " noopt";
  return text;
}

// Splits at newlines without adding an empty last line: "a\nb\n" gives a and b, and an empty
// report gives no lines. Empty lines in the middle are kept.
std::vector<std::string> reportLines(std::string const& report) {
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  while (start < report.size()) {
    auto const stop = report.find('\n', start);
    // Without a final newline the count is huge, and substr cuts it to the rest of the text.
    lines.push_back(report.substr(start, stop - start));
    start = stop == std::string::npos ? report.size() : stop + 1;
  }
  return lines;
}

// Parses each line by itself with one assembler, so a bad line does not lose the results of the
// others. A line for which getAST returns nothing adds no entry.
std::vector<std::string> lineByLine(std::string const& text) {
  DeviceConstants const constants = getDeviceConstants(AwgDeviceType(2));
  AWGAssemblerImpl assembler(constants);
  std::vector<std::string> dumped;
  std::string::size_type start = 0;
  while (start < text.size()) {
    auto const stop = text.find('\n', start);
    if (auto const e = assembler.getAST(text.substr(start, stop - start))) dumped.push_back(dump(*e));
    start = stop == std::string::npos ? text.size() : stop + 1;
  }
  return dumped;
}

class AsmText : public ::testing::Test {
 protected:
  DeviceConstants constants = getDeviceConstants(AwgDeviceType(2));
};

TEST_F(AsmText, EveryLineCaseGivesItsExpressionsAndMessages) {
  auto const cases = readCorpusFolder("asm");
  ASSERT_FALSE(cases.empty());
  for (auto const& c : cases) {
    // The cases of this file are run by the word test below.
    if (c.file == "words.txt") continue;
    SCOPED_TRACE(c.file + ":" + std::to_string(c.lineInFile) + " " + c.title);
    // A new assembler for each case, as the report would otherwise still hold the messages of
    // earlier ones.
    AWGAssembler assembler(constants);
    std::vector<std::string> dumped;
    std::string failure;
    try {
      // The whole text is parsed before the first iteration, so `dumped` stays empty when it
      // throws.
      for (auto const& e : assembler.assembleStringToExpressionsVec(c.program)) dumped.push_back(dump(*e));
    } catch (QXAWGCompilerException const& e) {
      failure = e.what();
    }
    auto const* errors = c.section("errors");
    if (errors != nullptr) {
      EXPECT_EQ(reportLines(assembler.getReport()), errors->lines);
      // The failure must occur exactly when errors are listed. An empty errors section thus
      // demands a clean run, while a missing one leaves the report unchecked.
      EXPECT_EQ(failure.rfind("Syntax error while assembling machine code", 0) == 0, !errors->lines.empty())
          << failure;
    }
    if (auto const* expressions = c.section("expressions")) {
      // A failure is acceptable only in a case that states its errors; otherwise the test ends
      // here.
      ASSERT_TRUE(failure.empty() || errors != nullptr) << "the text failed unexpectedly: " << failure;
      // A failing text returns nothing as a whole; what its lines still give
      // is read one line at a time.
      if (!failure.empty()) dumped = lineByLine(c.program);
      EXPECT_EQ(dumped, expressions->lines);
    }
  }
}

TEST_F(AsmText, EveryWordCaseAssemblesOrReports) {
  for (auto const& c : readCorpusFolder("asm")) {
    auto const* words = c.section("words");
    auto const* errors = c.section("errors");
    // Cases with words are run from any corpus file, those with only errors just from words.txt,
    // since the test above checks the errors of the other files.
    if (words == nullptr && (errors == nullptr || c.file != "words.txt")) continue;
    SCOPED_TRACE(c.file + ":" + std::to_string(c.lineInFile) + " " + c.title);
    AWGAssembler assembler(constants);
    std::string failure;
    try {
      assembler.assembleString(c.program);
    } catch (QXAWGCompilerException const& e) {
      failure = e.what();
    }
    if (words != nullptr) {
      EXPECT_EQ(failure, "");
      std::vector<std::string> hex;
      for (auto const word : assembler.getOpcode()) {
        char buffer[16];
        // Padded to eight digits, so the closing zero word is written 00000000 in the corpus.
        std::snprintf(buffer, sizeof buffer, "%08x", word);
        hex.push_back(buffer);
      }
      EXPECT_EQ(hex, words->lines);
    }
    // A case can state words or errors but not both: words need an empty failure text, errors need
    // one with the syntax error prefix.
    if (errors != nullptr) {
      EXPECT_EQ(reportLines(assembler.getReport()), errors->lines);
      EXPECT_EQ(failure.rfind("Syntax error while assembling machine code", 0), 0u) << failure;
    }
  }
}

TEST_F(AsmText, AFileAssemblesAsItsText) {
  // The process id keeps test processes that run at the same time from sharing the file.
  auto const path = std::filesystem::temp_directory_path() / ("tolva_asm_text" + std::to_string(::getpid()));
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read.
  std::ofstream(path) << "\taddi R3, R1, -1\n";
  AWGAssembler assembler(constants);
  assembler.assembleFile(path.string());
  EXPECT_EQ(assembler.getOpcode(), (std::vector<std::uint32_t>{0x431fffff, 0}));
  std::filesystem::remove(path);
  try {
    // The same path again, now that the file is removed; reaching the next line means that nothing
    // was thrown.
    assembler.assembleFile(path.string());
    ADD_FAILURE();
  } catch (QXAWGCompilerException const& e) {
    EXPECT_EQ(std::string(e.what()).rfind("Input file '" + path.string() + "' does not exist", 0), 0u) << e.what();
  }
}

}  // namespace
}  // namespace tolva::testing

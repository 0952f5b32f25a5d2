// Parser and scanner behaviour that a corpus file cannot express.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>

#include "base/errors/exception.h"
#include "support/log_capture.h"
#include "wavl/backend/asm_line_parse.h"
#include "wavl/frontend/parse_wavl.h"
#include "wavl/frontend/scanner_support.h"
#include "wavl/frontend/wavl_parser.h"
#include "wavl/parse_support.h"
#define YYSTYPE WAVL_STYPE
#include "wavl/frontend/wavl_lexer.h"

namespace tolva::testing {
namespace {

TEST(WavlParser, StackDeeperThanItsLimitReportsMemoryExhausted) {
  std::string program = "x = " + std::string(10001, '(') + "1" + std::string(10001, ')') + ";";
  auto const outcome = parseProgram(program);
  ASSERT_EQ(outcome.errors.size(), 1u);
  EXPECT_EQ(outcome.errors[0], "1: memory exhausted");
  EXPECT_EQ(outcome.failure, "Syntax error while parsing sequence");
}

TEST(WavlParser, NestingBelowTheLimitParses) {
  std::string program = "x = " + std::string(2000, '(') + "1" + std::string(2000, ')') + ";";
  EXPECT_TRUE(parseProgram(program).errors.empty());
}

TEST(WavlParser, LongOperatorChainsBuildAndReleaseWithoutRecursion) {
  // A left-associative chain of 300000 terms is a tree that deep.
  std::string program = "x = 1";
  for (int i = 0; i < 300000; ++i) program += "+1";
  program += ";";
  auto outcome = parseProgram(program);
  ASSERT_TRUE(outcome.errors.empty());
  auto copy = copyExpression(outcome.root);
  auto depthOf = [](std::shared_ptr<Expression> const& root) {
    int depth = 0;
    for (Expression const* node = root->children[1].get(); node->type == eOPERATOR;
         node = node->children[0].get()) {
      ++depth;
    }
    return depth;
  };
  EXPECT_EQ(depthOf(outcome.root), 300000);
  EXPECT_EQ(depthOf(copy), 300000);
  outcome.root.reset();
  copy.reset();  // both must go without exhausting the stack
}

TEST(WavlParser, TreesOutliveTheThreadThatParsedThem) {
  // Far more nodes than one block of the parsing thread holds.
  std::string program;
  for (int i = 0; i < 5000; ++i) program += "var v" + std::to_string(i) + " = " + std::to_string(i) + " * (a + b);\n";
  std::shared_ptr<Expression> parsed;
  std::thread parser([&] { parsed = parseProgram(program).root; });
  parser.join();
  ASSERT_NE(parsed, nullptr);
  auto const expected = dumpTree(parseProgram(program).root.get());
  EXPECT_EQ(dumpTree(parsed.get()), expected);
  auto copy = copyExpression(parsed);
  // Every other statement goes first, then the rest of the tree; the copy stays.
  for (std::size_t i = 0; i < parsed->children.size(); i += 2) parsed->children[i].reset();
  parsed.reset();
  EXPECT_EQ(dumpTree(copy.get()), expected);
}

TEST(WavlParser, BinaryLiteralBeyond64BitsThrowsOutOfRange) {
  std::string program = "x = 0b1" + std::string(64, '0') + ";";
  WavlParserContext context;
  EXPECT_THROW(parseWavl(context, program), std::out_of_range);
  // The next parse on the same context starts clean.
  EXPECT_TRUE(parseWavl(context, "x = 0b" + std::string(64, '1') + ";") != nullptr);
}

// An exception from the scanner or from the error callback ends the parse with
// nodes on the parser's stack; they are released (the sanitized run checks
// for leaks) and the exception reaches the caller unchanged.
TEST(WavlParser, ExceptionsDuringTheParseReleaseThePartialTree) {
  std::string const open = "var a = 1;\nwhile (a) { x = (a + (2 * ";
  {
    WavlParserContext context;
    EXPECT_THROW(parseWavl(context, open + "0b1" + std::string(64, '0') + "));}"), std::out_of_range);
  }
  for (std::string const tail : {"));", "))) }", "\x01"}) {
    WavlParserContext context;
    context.setErrorCallback([](int, std::string const& message) { throw std::runtime_error(message); });
    try {
      parseWavl(context, open + "a" + tail);
      ADD_FAILURE() << "nothing thrown for " << tail;
    } catch (std::runtime_error const& e) {
      EXPECT_NE(std::string(e.what()), "") << tail;
    }
  }
}

// The assembler's line parser owns every node it makes, so an exception from
// its error callback leaves nothing behind either.
TEST(AsmLineParser, ExceptionsDuringTheParseReleaseTheLine) {
  for (std::string const line : {"lbl: addi R1, R2, 0x1FFFFFFFF", "lbl: addi R1, R2 R3"}) {
    AsmParserContext context;
    context.setErrorCallback([](int, std::string const& message) { throw std::runtime_error(message); });
    int const before = context.currentLineNumber();
    EXPECT_THROW(parseAsmLine(context, line), std::runtime_error) << line;
    EXPECT_EQ(context.currentLineNumber(), before + 1) << line;
  }
}

TEST(WavlParser, ErrorsWithoutCallbackGoToTheLog) {
  LogCapture capture;
  WavlParserContext context;
  EXPECT_THROW(parseWavl(context, "\na b"), QXAWGCompilerException);
  auto const messages = capture.messages();
  ASSERT_EQ(messages.size(), 1u);
  EXPECT_EQ(messages[0], "Line 2: Warning not tracked: syntax error, unexpected IDENTIFIER, expecting ';'");
}

TEST(WavlParser, ContextIsResetBeforeEachParse) {
  WavlParserContext context;
  int reportedLine = 0;
  context.setErrorCallback([&](int line, std::string const&) {
    reportedLine = line;
    context.setSyntaxError();
  });
  // A comment left open is reported where the text ends.
  EXPECT_THROW(parseWavl(context, "/* open\n\n x y"), QXAWGCompilerException);
  EXPECT_EQ(reportedLine, 3);
  EXPECT_THROW(parseWavl(context, "\nx y"), QXAWGCompilerException);
  EXPECT_EQ(reportedLine, 2);
  EXPECT_NO_THROW(parseWavl(context, "x;"));
}

TEST(WavlScanner, FatalErrorThrowsInsteadOfEndingTheProcess) {
  WavlParserContext context;
  yyscan_t scanner = nullptr;
  ASSERT_EQ(wavl_lex_init_extra(&context, &scanner), 0);
  // Setting the line number needs an input buffer; there is none yet.
  EXPECT_THROW(
      {
        try {
          wavl_set_lineno(3, scanner);
        } catch (detail::WavlScannerFatalError const& e) {
          EXPECT_STREQ(e.what(), "yyset_lineno called with no buffer");
          throw;
        }
      },
      detail::WavlScannerFatalError);
  wavl_lex_destroy(scanner);
  EXPECT_EQ(wavl_lex_init_extra(&context, nullptr), 1);
}

}  // namespace
}  // namespace tolva::testing

/*
 * Drives the compiler from two sides: whole programs go through Core, whose compile() returns the
 * listing and whose failure() returns the exception text, while single statements go through
 * Expressions. Its statements share one global scope that starts with x = 7, y = 9, cv = 2 and s =
 * "t", so an assignment made by one statement is seen by the next. Messages pile up in a compiler
 * core, so the order of checks counts: a test expects an empty report first and provokes its
 * errors afterwards. The tables of failing programs build a new Core for each row, which keeps one
 * row's messages from satisfying another. Expected listings name fresh registers Rn1, Rn2 and so
 * on, in the order they are taken, because their real numbers vary.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler_fixture.h"
#include "wavl/backend/node.h"
#include "wavl/compiler/static_resources.h"
#include "wavl/frontend/global_resources.h"
#include "wavl/waveforms/waveform_generator.h"

namespace tolva {
namespace {

using ::testing::HasSubstr;
using testing::Core;
using testing::Expressions;

TEST(CompilerPipeline, LineEndingsAreUnified) {
  Core core;
  struct Case {
    std::string in;
    std::string out;
  };
  std::vector<Case> const cases = {
      {"a\r\nb\rc\r\n", "a\nb\rc\n"},  // CR LF present: a stray CR stays
      {"a\rb\r", "a\nb\n"},             // CR alone reads as LF
      {"a\nb", "a\nb"},
      {"", ""},
  };
  for (auto const& c : cases) EXPECT_EQ(core.compiler->unifyLineEndings(c.in), c.out);
  // Lines counted after unifying: the error of the third line is reported there.
  EXPECT_EQ(core.failure("var a = 1;\rvar b = 2;\rvar c = d;\r"), "Compiler error while evaluating sequence");
  EXPECT_THAT(core.messages(), HasSubstr("(line: 3)"));
}

TEST(CompilerPipeline, TheDeviceIndexMustBeWithinTheGrouping) {
  Core core;
  // Indices count from zero, so with the one activated device that the message names, 0 is the
  // only index accepted.
  core.config.groupDeviceIndex = 1;
  EXPECT_EQ(core.failure("var x = 1;"), "invalid device nr 1, just 1 devices activated");
}

TEST(CompilerPipeline, DeeplyNestedProgramsAreRefusedNotOverflowed) {
  // Each "1 + (" nests one evaluation deeper.
  auto nested = [](int depth) {
    // For depth 2 the text is "const c = 1 + (1 + (1));": as many closing brackets as opening
    // ones, so that the program is valid and only its depth can make it fail.
    std::string text = "const c = ";
    for (int i = 0; i < depth; ++i) text += "1 + (";
    return text + "1" + std::string(static_cast<std::size_t>(depth), ')') + ";";
  };
  Core core;
  // 600 levels lie above the limit of 500 named in the message. failure() catches
  // CompilerException only, so this also checks that the depth limit surfaces as that type.
  EXPECT_EQ(core.failure(nested(600)), "Error in sequence");
  EXPECT_THAT(core.messages(),
              HasSubstr("Internal compiler error: Recursion depth limit (500) exceeded during program evaluation"));
}

// A program without statements has no syntax tree: nothing to frame. A declaration makes no instruction of
// its own: the frame alone.
TEST(CompilerPipeline, EmptyProgramsCompileToNothingAndADeclarationToTheFrameOnly) {
  for (std::string const source : {"", "\n\n", "// nothing\n", "\r\n"}) {
    Core core;
    EXPECT_THAT(core.compile(source), ::testing::IsEmpty()) << source;
  }
  // This core keeps its default optimization flags. The flow tests set the flags to 0 to keep each
  // assignment in the listing; here the store to x must be gone.
  Core core;
  EXPECT_EQ(core.compile("var x = 1;"),
            (std::vector<std::string>{"st R0, 68", "st R0, 69", "cwvf 5242816", "wwvf", "nop", "end"}));
}

TEST(CompilerPipeline, TheLineMapSkipsPlaceholdersAndCountsLabelsAsListingLines) {
  AsmList list;
  AsmList::Asm placeholder(0);
  AsmList::Asm label(Assembler::label, 3);
  AsmList::Asm first(Assembler::nop, 4);
  AsmList::Asm second(Assembler::nop, 4);
  list.append(placeholder);
  list.append(label);
  list.append(first);
  list.append(second);
  EXPECT_EQ(Compiler::lineMapOf(list, 0), (std::vector<int>{0, 0, 2, 4, 1, 1, 3, 4}));
}

TEST(CompilerPipeline, TheLineMapCountsInstructionsAndListingLines) {
  Core core;
  // Frame only: [load placeholder, start label, ...]; the map skips the
  // placeholder and counts the label as a listing line.
  core.compile("var x = 1;");
  auto const map = core.compiler->getLineMap(0);
  ASSERT_EQ(map.size() % 4, 0u);
  // Two entries at least, so that the loop below sees the index advance and doesn't pass on a
  // single entry of zeros.
  ASSERT_GE(map.size(), 8u);
  for (std::size_t i = 0; i < map.size(); i += 4) {
    EXPECT_EQ(map[i], map[i + 1]);                 // base 0: address = index
    EXPECT_EQ(map[i + 1], static_cast<int>(i / 4));
  }
  // The argument is the base added to each address: index 0 now lands at 100.
  auto const shifted = core.compiler->getLineMap(100);
  EXPECT_EQ(shifted[0], 100);
}

TEST(CompilerMessages, RepeatsAtOneLineAreKeptOnce) {
  Core core;
  core.compiler->setLineNr(7);
  // One trailing newline is stripped before messages are compared, so this text equals the "same"
  // of the next call. Line and text decide what is a repeat, the kind of message does not.
  core.compiler->errorMessage("same\n", 3);
  core.compiler->warningMessage("same", 3);  // the first kind wins
  core.compiler->warningMessage("same", 4);
  // A negative line stands for the one given to setLineNr(), here 7. Only one of the two newlines
  // goes, which is why the stored text still ends in one.
  core.compiler->infoMessage("ends in two\n\n", -5);  // at the current line
  auto const messages = core.compiler->getCompileMessages();
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_EQ(messages[0].str(false), "Compiler Error (line: 3): same");
  EXPECT_EQ(messages[1].str(false), "Warning (line: 4): same");
  EXPECT_EQ(messages[2].line, 7);
  EXPECT_EQ(messages[2].message, "ends in two\n");
}

TEST(CompilerVariables, DeclarationsAssignmentsAndIncrements) {
  Core core;
  // The same set-up as in the Expressions fixture, built by hand so that the scope starts empty
  // and the result of the declaration itself can be examined.
  auto statics = std::make_shared<StaticResources>([](std::string const&) {});
  statics->init(core.config, core.constants);
  auto scope = std::make_shared<GlobalResources>(statics);
  auto const declared = core.compiler->evaluate(core.compiler->parse("var x = 5;"), scope);
  ASSERT_TRUE(declared);
  int const x = scope->getRegister("x");
  // Two entries: the instruction that loads 5 and the placeholder that carries the set-variable
  // node.
  ASSERT_EQ(declared->asmList.size(), 2u);
  EXPECT_EQ(declared->asmList[0].assembler.str(false), "\taddi R" + std::to_string(x) + ", R0, 5");
  ASSERT_TRUE(declared->node);
  EXPECT_EQ(declared->node->type, Node::NodeType::setvar);
  EXPECT_EQ(static_cast<int>(declared->node->indexOffsetReg), x);
  // Compares pointers: the placeholder in the list and the result's node chain must share one
  // node, not hold equal copies.
  EXPECT_EQ(declared->asmList[1].node, declared->node);

  auto const incremented = core.compiler->evaluate(core.compiler->parse("x++;"), scope);
  ASSERT_TRUE(incremented);
  ASSERT_EQ(incremented->asmList.size(), 2u);
  auto const& copy = incremented->asmList[0].assembler;
  // x++ yields the old value, so x is first copied to a fresh register and then raised in place.
  // If the copy went to x itself, the increment would overwrite the expression's value. The number
  // is read from the instruction because it is not fixed.
  int const n = static_cast<int>(copy.dstReg);
  EXPECT_NE(n, x);
  EXPECT_EQ(copy.str(false), "\taddi R" + std::to_string(n) + ", R" + std::to_string(x) + ", 0");
  EXPECT_EQ(incremented->asmList[1].assembler.str(false),
            "\taddi R" + std::to_string(x) + ", R" + std::to_string(x) + ", 1");
  EXPECT_EQ(incremented->text, "x++");
  EXPECT_FALSE(incremented->node);  // no set-variable placeholder for ++
}

TEST(CompilerVariables, ErrorsAreCollectedBeforeTheCompilationFails) {
  struct Case {
    std::string source;
    std::string message;
  };
  std::vector<Case> const cases = {
      {"var x;\nvar y = x;", "Compiler Error (line: 2): tried to access uninitialized variable 'x'"},
      {"const c = 1;\nc++;", "Compiler Error (line: 2): can't increment const value c"},
      {"string s = \"a\";\ns--;", "Compiler Error (line: 2): can't decrement string value s"},
      {"var a = 1;\nconst b = a;", "Compiler Error (line: 2): can't assign a var to a const variable"},
      {"var q = z;", "Compiler Error (line: 1): tried to access unknown variable 'z'"},
  };
  for (auto const& c : cases) {
    Core core;
    // The exception carries one general text whatever went wrong. The particular mistake and its
    // line are found only in the messages, so both are checked.
    EXPECT_EQ(core.failure(c.source), "Compiler error while evaluating sequence") << c.source;
    EXPECT_THAT(core.messages(), HasSubstr(c.message));
  }
}

TEST(CompilerVariables, CompileTimeVariablesHoldTheirValues) {
  Core core;
  // n runs 3, 4, 3, 2, and c and d are initialised from it. A cvar may initialise a const because
  // its value is known while compiling, whereas a var may not. The values are not read back; the
  // check is that no step reports anything.
  core.compile("cvar n = 3;\nn++;\nn--;\nn--;\nconst c = n;\nconst d = c;");
  EXPECT_EQ(core.messages(), "");
}

// ---------------------------------------------------------------------------
// Operators

TEST_F(Expressions, ConstantsFoldWithTheKindsTheyCombine) {
  struct Case {
    std::string source;
    Value value;
    VarType type;
    VarSubType sub;
  };
  // Shift counts are taken modulo 32, so 1 << 33 shifts by 1 and gives 2. A negative count shifts
  // the other way: 1 >> -3 is 1 << 3 = 8. Right shifts keep the sign, as -16 >> 2 = -4 shows, and
  // % takes the sign of its left operand. !0.5 is 1 because 0.5 tests false. The lowest int is
  // written as -2147483647 - 1 because 2147483648 does not fit an int.
  std::vector<Case> const cases = {
      {"1 + 2;", Value(3.0), VarType::const_, VarSubType::none},  // a real even from integers
      {"1 + cv;", Value(3.0), VarType::cvar, VarSubType::none},
      {"-7 % 3;", Value(-1.0), VarType::const_, VarSubType::none},
      {"\"ab\" + \"cd\";", Value(std::string("abcd")), VarType::string, VarSubType::none},
      {"1 << 33;", Value(2), VarType::const_, VarSubType::none},
      {"1 >> -3;", Value(8), VarType::const_, VarSubType::none},
      {"-16 >> 2;", Value(-4), VarType::const_, VarSubType::none},
      {"1 << 31;", Value(-2147483647 - 1), VarType::const_, VarSubType::none},
      {"(1 << 1) == 2;", Value(0), VarType::cvar, VarSubType::bool_},  // integer against real
      {"2.0 == 2;", Value(1), VarType::cvar, VarSubType::bool_},
      {"3 > 2;", Value(1), VarType::const_, VarSubType::bool_},
      {"2 > cv;", Value(0), VarType::const_, VarSubType::bool_},
      {"2 < cv;", Value(0), VarType::cvar, VarSubType::bool_},
      {"2 <= 3;", Value(1), VarType::const_, VarSubType::none},
      {"12 & 10;", Value(8), VarType::const_, VarSubType::none},
      {"12 | 3;", Value(15), VarType::const_, VarSubType::none},
      {"1 && 0;", Value(0), VarType::const_, VarSubType::none},
      {"~5;", Value(-6), VarType::const_, VarSubType::none},
      {"!0.5;", Value(1), VarType::const_, VarSubType::none},
      {"!7;", Value(0), VarType::const_, VarSubType::none},
      {"-cv;", Value(-2.0), VarType::const_, VarSubType::none},
      {"+s;", Value(std::string("t")), VarType::string, VarSubType::none},
  };
  for (auto const& c : cases) {
    auto const r = eval(c.source);
    ASSERT_EQ(r->values.size(), 1u) << c.source;
    // A folded expression must leave its value in the result and nothing in the instruction list.
    EXPECT_TRUE(r->asmList.empty()) << c.source;
    auto const& v = r->values.front();
    EXPECT_TRUE(v.value == c.value) << c.source << " gave " << v.value.toString();
    EXPECT_EQ(v.varType, c.type) << c.source;
    EXPECT_EQ(v.subType, c.sub) << c.source;
  }
  EXPECT_EQ(messages(), "");
  // Modulo by zero folds to a NaN without a message, unlike division by zero, which is reported as
  // an error.
  auto const nan = eval("7 % 0;");
  EXPECT_TRUE(std::isnan(nan->values.front().value.toDouble()));
  EXPECT_EQ(messages(), "");
}

TEST_F(Expressions, RegisterOperandsEmitCode) {
  struct Case {
    std::string source;
    std::vector<std::string> code;
  };
  // Results go to a fresh register, so x and y keep their values; addr, subr and andr overwrite
  // their first operand, hence the copy before them. Immediates lose their fraction: 2.9 becomes
  // 2. A product is built from the factor's bits, highest first: for 5, binary 101, x = 7 goes 7,
  // 14, 28 and then 28 + 7 = 35. ~x is computed as -1 - x, which for 7 gives -8. A shift by 32 is
  // a shift by 0, so only the copy remains.
  std::vector<Case> const cases = {
      {"x + 2.9;", {"addi Rn1, " + x + ", 2"}},
      {"x - 2.9;", {"addi Rn1, " + x + ", -2"}},
      {"5 - x;", {"addi Rn1, R0, 5", "subr Rn1, " + x}},
      {"x + y;", {"addi Rn1, " + x + ", 0", "addr Rn1, " + y}},
      {"x * 5;", {"addi Rn1, " + x + ", 0", "ssl Rn1, Rn1", "ssl Rn1, Rn1", "addr Rn1, " + x}},
      {"0 * x;", {"addi Rn1, R0, 0"}},
      {"x << 3;", {"addi Rn1, " + x + ", 0", "ssl Rn1, Rn1", "ssl Rn1, Rn1", "ssl Rn1, Rn1"}},
      {"x >> -2;", {"addi Rn1, " + x + ", 0", "ssl Rn1, Rn1", "ssl Rn1, Rn1"}},
      {"x << 32;", {"addi Rn1, " + x + ", 0"}},
      {"x & 5;", {"andi Rn1, " + x + ", 5"}},
      {"5 | x;", {"ori Rn1, " + x + ", 5"}},
      {"x & y;", {"addi Rn1, " + x + ", 0", "andr Rn1, " + y}},
      {"-x;", {"addi Rn1, R0, 0", "subr Rn1, " + x}},
      {"~x;", {"addi Rn1, R0, -1", "subr Rn1, " + x}},
  };
  for (auto const& c : cases) EXPECT_EQ(code(c.source), c.code) << c.source;
  EXPECT_EQ(messages(), "");
}

TEST_F(Expressions, ComparisonsLeaveOneOrZeroInARegister) {
  auto const greater = code("x > 5;");
  ASSERT_EQ(greater.size(), 5u);
  // The test is on the sign of x - 5. For x = 7 the difference is 2, the branch is taken and the 1
  // loaded beforehand stays; for x = 5 it is 0, so the code falls through to the line that stores
  // 0.
  EXPECT_EQ(greater[0], "addi Rn1, " + x + ", -5");
  EXPECT_EQ(greater[1], "addi Rn2, R0, 1");
  EXPECT_THAT(greater[2], ::testing::StartsWith("brgz Rn1, true"));
  EXPECT_EQ(greater[3], "addi Rn2, R0, 0");
  EXPECT_THAT(greater[4], ::testing::StartsWith("true"));

  // 5 > x holds exactly when x - 4 <= 0.
  auto const reversed = code("5 > x;");
  ASSERT_EQ(reversed.size(), 5u);
  EXPECT_EQ(reversed[0], "addi Rn1, " + x + ", -4");
  // The two results are swapped against x > 5, because here the branch is taken when the
  // comparison fails. x = 7 gives 3 and keeps the 0; x = 4 gives 0 and falls through to the 1.
  EXPECT_EQ(reversed[1], "addi Rn2, R0, 0");
  EXPECT_THAT(reversed[2], ::testing::StartsWith("brgz Rn1, false"));
  EXPECT_EQ(reversed[3], "addi Rn2, R0, 1");

  // Rewritten as y - x > 0, so y is the operand that gets copied. With 7 and 9 the difference is 2
  // and the comparison holds.
  auto const lower = code("x < y;");
  EXPECT_EQ(std::vector<std::string>(lower.begin(), lower.begin() + 2),
            (std::vector<std::string>{"addi Rn1, " + y + ", 0", "subr Rn1, " + x}));

  // A constant whose negation leaves 32 bits is compared through its pattern.
  auto const wide = code("x == 3e9;");
  ASSERT_GE(wide.size(), 4u);
  // -3e9 lies below -2147483648 and can't be an immediate, so the constant goes into a register of
  // its own and is subtracted from the copy of x.
  EXPECT_EQ(wide[0], "addi Rn1, " + x + ", 0");
  EXPECT_THAT(wide[1], ::testing::StartsWith("addi Rn2, R0, "));
  EXPECT_THAT(wide, ::testing::Contains("subr Rn1, Rn2"));
  // As a 32-bit pattern 4294967295 is -1, whose negation 1 does fit. x + 1 is zero exactly when x
  // holds that pattern.
  EXPECT_EQ(code("x == 4294967295.0;").front(), "addi Rn1, " + x + ", 1");

  // x <= y is !(x > y), x >= y is !(y > x): the difference, one or zero,
  // then the lowest bit flipped.
  struct Inverted {
    std::string source;
    std::string first;
    std::string second;
  };
  for (auto const& c : std::vector<Inverted>{{"x <= y;", x, y}, {"x >= y;", y, x}}) {
    auto const lines = code(c.source);
    ASSERT_EQ(lines.size(), 7u) << c.source;
    EXPECT_EQ(lines[0], "addi Rn1, " + c.first + ", 0") << c.source;
    EXPECT_EQ(lines[1], "subr Rn1, " + c.second) << c.source;
    EXPECT_EQ(lines[2], "addi Rn2, R0, 1") << c.source;
    EXPECT_THAT(lines[3], ::testing::StartsWith("brgz Rn1, true")) << c.source;
    EXPECT_EQ(lines[4], "addi Rn2, R0, 0") << c.source;
    // xnor with -2 flips the lowest bit of a value that is 0 or 1: 0 gives 1 and 1 gives 0. For 7
    // <= 9 the difference is -2, so Rn2 ends as 0 and the result is 1. Rn2 must hold nothing but 0
    // or 1 for this to work.
    EXPECT_EQ(lines[6], "xnori Rn3, Rn2, -2") << c.source;
  }
  auto const differs = eval("x != y;");
  ASSERT_EQ(differs->values.size(), 1u);
  EXPECT_EQ(differs->values.front().subType, VarSubType::none);
  // eval() leaves real register numbers in place, so the expected text is put together from the
  // result. Counting back from the final xnori come the label, the second load, the branch and
  // then, fifth from the end, the load that first sets the truth register, in the same layout as
  // the seven lines of x <= y.
  auto const last = differs->asmList.entries().back().assembler.str(false);
  EXPECT_EQ(last, "\txnori R" + std::to_string(static_cast<int>(differs->values.front().reg)) + ", R" +
                      std::to_string(static_cast<int>(differs->asmList.entries()[differs->asmList.size() - 5]
                                                          .assembler.dstReg)) +
                      ", -2");
  EXPECT_EQ(messages(), "");
}

TEST_F(Expressions, TruthValuesShortCutLogicalOperators) {
  // true and false are marked as truth values, so either can settle the result alone and x is not
  // even read. The plain 1 further down has no such mark and takes the longer way through code.
  auto const always = eval("x || true;");
  EXPECT_TRUE(always->asmList.empty());
  ASSERT_EQ(always->values.size(), 1u);
  EXPECT_TRUE(always->values.front().value.toBool());
  auto const never = eval("x && false;");
  EXPECT_TRUE(never->asmList.empty());
  EXPECT_FALSE(never->values.front().value.toBool());
  // A plain constant becomes 1 and is or-ed with x's truth value.
  auto const ored = code("x || 1;");
  ASSERT_EQ(ored.size(), 5u);
  // x is reduced to 0 or 1 before the or. On its raw bits the operation could give other numbers,
  // such as 6 | 1 = 7, where a logical operator must give 1.
  EXPECT_EQ(ored[0], "addi Rn1, R0, 0");
  EXPECT_THAT(ored[1], ::testing::StartsWith("brz " + x + ", bool"));
  EXPECT_EQ(ored[4], "ori Rn2, Rn1, 1");
  EXPECT_EQ(messages(), "");
}

TEST_F(Expressions, OutOfRangeImmediatesWarnAndSaturate) {
  auto const big = code("x + 5e9;");
  EXPECT_THAT(messages(), HasSubstr("Warning (line: 1): value 5e+09 is out of range for 32 bits"));
  auto const pattern = code("x + 3e9;");
  // 3e9 is too big for a signed 32-bit number but fits an unsigned one, so it is used as a bit
  // pattern and adds no second message.
  EXPECT_EQ(core.compiler->getCompileMessages().size(), 1u);  // a 32-bit pattern is no overflow
  EXPECT_NE(big, pattern);
  // Integer literals reach the compiler with their value, however wide.
  EXPECT_EQ(code("x + 5000000000;"), big);
  EXPECT_EQ(code("x + 3000000000;"), pattern);
  // 0x12A05F200 is 5000000000, the same value as 5e9.
  EXPECT_EQ(code("x + 0x12A05F200;"), big);
  // The wide literals repeat the first warning at the same line, and repeats are dropped. The
  // count therefore shows that no different message appeared, not that these literals gave none.
  EXPECT_EQ(core.compiler->getCompileMessages().size(), 1u);
  auto const saturated = code("x + 2147483647;");
  // Saturation means the largest signed 32-bit number: 5e9 must give the same listing as
  // 2147483647 written out.
  EXPECT_EQ(big, saturated);
}

TEST_F(Expressions, UnsuitableOperandsAreReported) {
  struct Case {
    std::string source;
    std::string message;
  };
  std::vector<Case> const cases = {
      {"x * 2.5;", "a var variable can just be multiplied with a natural number"},
      {"x * -2;", "a var variable can just be multiplied with a natural number"},
      {"x * y;", "can't multiply a var and a var variable"},
      {"x / 2;", "division is not supported for var, only for const"},
      {"4 / -0.0;", "division by zero"},
      {"\"ab\" + 1;", "can't add variables of type string and const"},
      {"s - 1;", "can't subtract variables of type string and const"},
      {"s % 1;", "can't apply modulo on a string with a const variable"},
      {"x << s;", "can't shift a var variable depending on a string"},
      {"-1 & 3;", "attempting to perform a bitwise operation on a negative operand. Operands supplied: -1 and 3."},
      {"~(-1);", "attempting to perform a bitwise operation on a negative operand. Operand supplied: -1."},
      {"\"a\" == \"a\";", "can't compare data type string with string"},
      {"\"a\" & 1;", "can't apply bitwise AND on a string and a const variable"},
      {"-s;", "only const or var types can be negated, string given"},
      {"~s;", "only const or var types can be inverted, string given"},
  };
  for (auto const& c : cases) {
    Core fresh;
    EXPECT_EQ(fresh.failure("var x = 1; var y = 2; string s = \"t\";\n" + c.source),
              "Compiler error while evaluating sequence")
        << c.source;
    EXPECT_THAT(fresh.messages(), HasSubstr("Compiler Error (line: 2): " + c.message)) << c.source;
  }
  // A folded & with a negative operand still gives its value.
  auto const folded = eval("-1 & 3;");
  // -1 has all bits set, so the and leaves 3. The error makes a whole program fail, yet evaluating
  // the single statement still returns a usable result.
  EXPECT_TRUE(folded->values.front().value == Value(3));
}

TEST_F(Expressions, WaveformsCombineSampleBySample) {
  // The generator works on the compiler's own front. A wave value is just a name, and samples()
  // and the operators can find its waveform only if it was stored in that same front.
  WaveformGenerator generator(core.front, [](std::string const&) {});
  auto const w = generator.eval("rect", {Value(4), Value(0.5)});
  auto constant = [](double v) {
    auto r = std::make_shared<EvalResults>();
    r->setValue(v);
    return r;
  };
  auto samples = [&](std::shared_ptr<EvalResults> const& r) {
    EXPECT_EQ(r->values.size(), 1u);
    EXPECT_EQ(r->values.front().varType, VarType::wave);
    return core.front->getWaveformByName(r->values.front().value.toString())->signal.data;
  };
  auto& c = *core.compiler;
  using Samples = std::vector<double>;
  // w is four samples of 0.5. The operands and results here are exact binary fractions, so whole
  // sample vectors can be compared for equality without a tolerance.
  EXPECT_EQ(samples(c.evalPlus(w, constant(0.25), scope)), Samples(4, 0.75));
  EXPECT_EQ(samples(c.evalMinus(constant(0.75), w, scope)), Samples(4, 0.25));
  EXPECT_EQ(samples(c.evalMinus(w, constant(0.25), scope)), Samples(4, 0.25));
  EXPECT_EQ(samples(c.evalMinus(w, w, scope)), Samples(4, 0.0));
  EXPECT_EQ(samples(c.evalMult(constant(0.5), w, scope)), Samples(4, 0.25));
  EXPECT_EQ(samples(c.evalMult(w, w, scope)), Samples(4, 0.25));
  EXPECT_EQ(samples(c.evalDiv(w, constant(4))), Samples(4, 0.125));
  EXPECT_EQ(messages(), "");
  // A result object does come back from both of these divisions, but with no values in it, so code
  // that uses one must check values before taking front().
  EXPECT_TRUE(c.evalDiv(w, constant(0))->values.empty());
  EXPECT_TRUE(c.evalDiv(constant(1), w)->values.empty());
}

TEST_F(Expressions, ParameterWavesPassThroughArithmetic) {
  // A wave parameter of a function being defined has no waveform yet.
  auto parameter = std::make_shared<EvalResults>();
  parameter->setValue(VarType::wave, VarSubType::arg, Value(std::string()));
  auto constant = std::make_shared<EvalResults>();
  constant->setValue(2.0);
  auto& c = *core.compiler;
  // These compare pointers: the parameter's own result object must come back, whichever side it
  // stands on, not a new one with the same content.
  EXPECT_EQ(c.evalPlus(parameter, constant, scope), parameter);
  EXPECT_EQ(c.evalPlus(constant, parameter, scope), parameter);
  EXPECT_EQ(c.evalMinus(parameter, constant, scope), parameter);
  EXPECT_EQ(c.evalMinus(constant, parameter, scope), parameter);
  EXPECT_EQ(c.evalMult(parameter, constant, scope), parameter);
  EXPECT_EQ(c.getCompileMessages().size(), 0u);
}

TEST_F(Expressions, ConstantConditionsKeepOnlyTheLiveBranch) {
  // A false condition hides its body, errors included.
  auto const hidden = eval("if (0) { nosuch(); }");
  EXPECT_TRUE(hidden->asmList.empty());
  EXPECT_EQ(messages(), "");
  EXPECT_TRUE(eval("if (0.5) { x = 3; }")->asmList.empty());  // 0.5 tests false
  EXPECT_EQ(code("if (2) { x = 3; }").front(), "addi " + x + ", R0, 3");

  // The dead branch of an if-else is checked but leaves no code.
  auto const live = code("if (1) { x = 3; } else { x = s; }");
  EXPECT_EQ(live.front(), "addi " + x + ", R0, 3");
  // The message proves that the dead else was evaluated, and the live code above was returned in
  // spite of it.
  EXPECT_THAT(messages(), HasSubstr("can't assign a string to a var variable"));
}

TEST_F(Expressions, RunTimeConditionsBranch) {
  auto const ifCode = eval("if (x) { y = 1; }");
  ASSERT_TRUE(ifCode->node);
  EXPECT_EQ(ifCode->node->type, Node::NodeType::branch);
  // Without an else x may be zero and no body runs. With an else one of the two bodies runs for
  // any x, so the flag is expected to be false below.
  EXPECT_TRUE(ifCode->node->branchMaySkipAllBodies);
  EXPECT_EQ(ifCode->node->branches.size(), 1u);

  auto const both = eval("if (x) {\ny = 1;\n} else {\ny = 2;\n}");
  ASSERT_TRUE(both->node);
  EXPECT_FALSE(both->node->branchMaySkipAllBodies);
  EXPECT_EQ(both->node->branches.size(), 2u);
  std::vector<std::string> shape;
  for (auto const& e : both->asmList) {
    auto const text = e.assembler.str(false);
    if (text.find("\tbr ") == 0 || text.find("\tbrz R0") == 0) {
      EXPECT_EQ(e.line, 1) << text;  // the jump over the else body
    }
    // Cut at the first space or colon, "\tbrz R7, else3" becomes "\tbrz". A placeholder has no
    // text beyond its tab and stays as it is.
    shape.push_back(text.substr(0, text.find_first_of(" :")));
  }
  EXPECT_EQ(shape.front(), "\t");  // the branch placeholder
  EXPECT_THAT(shape[1], ::testing::StartsWith("\tbrz"));

  auto const select = code("x ? 3 : 4;");
  ASSERT_EQ(select.size(), 7u);
  // The branch placeholder again: code() strips the leading tab, so here it is an empty string.
  EXPECT_EQ(select[0], "");
  EXPECT_THAT(select[1], ::testing::StartsWith("brz " + x + ", else"));
  // Both arms write the same fresh register, so the code after the end label finds the value there
  // whichever way was taken.
  EXPECT_EQ(select[2], "addi Rn1, R0, 3");
  EXPECT_THAT(select[3], ::testing::HasSubstr("end"));
  EXPECT_THAT(select[4], ::testing::StartsWith("else"));
  EXPECT_EQ(select[5], "addi Rn1, R0, 4");
  EXPECT_THAT(select[6], ::testing::StartsWith("end"));
  EXPECT_EQ(messages(), "");

  // A constant condition leaves no branch, only the chosen operand copied to a fresh register.
  EXPECT_EQ(code("1 ? x : 4;"), std::vector<std::string>{"addi Rn1, " + x + ", 0"});
  EXPECT_TRUE(eval("1 ? s : 4;")->values.front().value == Value(std::string("t")));
  // A string has a value only while compiling, so a condition known at run time can't choose one.
  // This comes after the check for an empty report because it adds an error.
  eval("x ? s : 4;");
  EXPECT_THAT(messages(), HasSubstr("can't modify a string variable depending on a var or inside of a repeat loop"));
}

TEST_F(Expressions, RunTimeSwitchesTakeEqualTimeToEveryCase) {
  auto const three = code("switch (x) { case 0: y = 1; case 1: y = 2; case 2: y = 3; }");
  ASSERT_GE(three.size(), 4u);
  EXPECT_EQ(three[0], "");  // the branch placeholder
  EXPECT_EQ(three[1], "addi Rn1, R0, 12");
  EXPECT_EQ(three[2], "st Rn1, 26");
  auto const waits = std::count_if(three.begin(), three.end(), [](std::string const& t) { return t.rfind("wtrig", 0) == 0; });
  EXPECT_EQ(waits, 3);
  EXPECT_THAT(three, ::testing::Contains("nop"));
  auto const node = eval("switch (x) { case 0: y = 1; case 1: y = 2; case 2: y = 3; }")->node;
  ASSERT_TRUE(node);
  // x may match none of the three cases, and then no body runs. The default in the next switch
  // rules that out.
  EXPECT_TRUE(node->branchMaySkipAllBodies);
  EXPECT_EQ(node->branches.size(), 3u);

  auto const withDefault = eval("switch (x) { case 0: y = 1; default: y = 4; case 1: y = 2; case 2: y = 3; }");
  ASSERT_TRUE(withDefault->node);
  EXPECT_FALSE(withDefault->node->branchMaySkipAllBodies);
  EXPECT_EQ(withDefault->node->branches.size(), 4u);
  EXPECT_EQ(withDefault->asmList[1].assembler.str(false).substr(0, 7), "\taddi R");
  // The default counts as one more body: the constant was 12 for three and is 16 for four. It
  // stands second in the source, which shows that it need not come last.
  EXPECT_THAT(withDefault->asmList[1].assembler.str(false), ::testing::EndsWith(", R0, 16"));
  EXPECT_EQ(messages(), "");
}

TEST_F(Expressions, ConstantSwitchesKeepTheMatchingCase) {
  // The empty second entry is the placeholder of the assignment's set-variable node, with no
  // instruction behind it.
  EXPECT_EQ(code("switch (2) { case 1: x = 5; case 2: x = 6; }"), (std::vector<std::string>{"addi " + x + ", R0, 6", ""}));
  EXPECT_EQ(code("switch (3) { case 1: x = 5; default: x = 7; }"), (std::vector<std::string>{"addi " + x + ", R0, 7", ""}));
  EXPECT_TRUE(eval("switch (3) { case 1: x = 5; }")->asmList.empty());
  // The case not taken is checked, but its compile-time assignments do not hold.
  eval("switch (2) { case 1: cv = 9; case 2: x = 1; }");
  // Still the 2 from the fixture's declaration: the 9 assigned under case 1 must not leak out of
  // the case that was not taken.
  EXPECT_TRUE(eval("cv;")->values.front().value == Value(2.0));
  EXPECT_EQ(messages(), "");
}

TEST_F(Expressions, SwitchMistakesAreReported) {
  struct Case {
    std::string source;
    std::string message;
  };
  // Case labels lose their fraction, so 1.9 becomes 1 and collides with the case before it. A cvar
  // is refused as a label although its value is known while compiling; the label must be a const.
  std::vector<Case> const cases = {
      {"switch (x) { case -1: y = 1; case 2: y = 2; }", "Compiler Error (line: 2): case has to be a positive natural number, -1 not valid"},
      {"switch (x) { y = 3; case 1: y = 1; }", "Compiler Error (line: 2): required to define a case before any statement"},
      {"switch (x) { case 1: y = 1; case 1.9: y = 2; }", "Compiler Error (line: 2): redefined case 1"},
      {"switch (x) { case cv: y = 1; case 2: y = 2; }", "Compiler Error (line: 2): case needs to be a const"},
      {"switch (s) { case 1: y = 1; }", "Compiler Error (line: 2): switch expects a var or const argument"},
  };
  for (auto const& c : cases) {
    Core fresh;
    EXPECT_EQ(fresh.failure("var x = 1; var y = 2; cvar cv = 1; string s = \"t\";\n" + c.source),
              "Compiler error while evaluating sequence")
        << c.source;
    EXPECT_THAT(fresh.messages(), HasSubstr(c.message)) << c.source;
  }
  Core empty;
  // An empty switch earns only a warning, so this goes through compile(), where an exception would
  // fail the test.
  empty.compile("var x = 1;\nswitch (x) {}");
  EXPECT_THAT(empty.messages(),
              HasSubstr("Warning (line: 2): switch statement contains no case statements and will, therefore, be ignored"));
}

}  // namespace
}  // namespace tolva

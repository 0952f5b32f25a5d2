#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include <zlib.h>

#include "base/errors/exception.h"
#include "wavl/common/awg_compiler_config.h"
#include "wavl/common/device_constants.h"
#include "wavl/compiler/awg_compiler.h"
#include "wavl/backend/node.h"
#include "wavl/compiler/compiler.h"
#include "wavl/compiler/static_resources.h"
#include "wavl/frontend/eval_results.h"
#include "wavl/frontend/global_resources.h"
#include "wavl/frontend/resources.h"
#include "wavl/elf/elf_reader.h"
#include "wavl/waveforms/waveform_generator.h"
#include "wavl/waveforms/wavetable_front.h"

namespace tolva {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// A compiler core of its own for each program.
struct Core {
  explicit Core(AwgDeviceType type = AwgDeviceTypeAlvek) {
    config.deviceType = type;
    config.fifoPlay = type == AwgDeviceTypeBrenik;
    constants = getDeviceConstants(type);
    front = std::make_shared<WavetableFront>(constants, 0);
    compiler = std::make_unique<Compiler>(config, constants, front);
  }
  // The instruction texts of a compiled program.
  std::vector<std::string> compile(std::string const& source) {
    std::vector<std::string> lines;
    for (auto const& a : compiler->compile(source).first) {
      auto text = a.str(false);
      lines.push_back(text.substr(text.find_first_not_of('\t')));
    }
    return lines;
  }
  std::string messages() const {
    std::string all;
    for (auto const& m : compiler->getCompileMessages()) all += m.str(false) + "\n";
    return all;
  }
  std::string failure(std::string const& source) {
    try {
      compiler->compile(source);
    } catch (CompilerException const& e) {
      return e.what();
    }
    return "";
  }

  AWGCompilerConfig config;
  DeviceConstants constants;
  std::shared_ptr<WavetableFront> front;
  std::unique_ptr<Compiler> compiler;
};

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
  core.config.groupDeviceIndex = 1;
  EXPECT_EQ(core.failure("var x = 1;"), "invalid device nr 1, just 1 devices activated");
}

TEST(CompilerPipeline, DeeplyNestedProgramsAreRefusedNotOverflowed) {
  // Each "1 + (" nests one evaluation deeper.
  auto nested = [](int depth) {
    std::string text = "const c = ";
    for (int i = 0; i < depth; ++i) text += "1 + (";
    return text + "1" + std::string(static_cast<std::size_t>(depth), ')') + ";";
  };
  Core core;
  EXPECT_EQ(core.failure(nested(600)), "Error in sequence");
  EXPECT_THAT(core.messages(),
              HasSubstr("Internal compiler error: Recursion depth limit (500) exceeded during program evaluation"));
}

TEST(CompilerPipeline, EmptyProgramsCompileToTheFrameOnly) {
  for (std::string const source : {"", "\n\n", "// nothing\n", "\r\n"}) {
    Core core;
    EXPECT_NO_THROW(core.compile(source)) << source;
  }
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
  ASSERT_GE(map.size(), 8u);
  for (std::size_t i = 0; i < map.size(); i += 4) {
    EXPECT_EQ(map[i], map[i + 1]);                 // base 0: address = index
    EXPECT_EQ(map[i + 1], static_cast<int>(i / 4));
  }
  auto const shifted = core.compiler->getLineMap(100);
  EXPECT_EQ(shifted[0], 100);
}

TEST(CompilerMessages, RepeatsAtOneLineAreKeptOnce) {
  Core core;
  core.compiler->setLineNr(7);
  core.compiler->errorMessage("same\n", 3);
  core.compiler->warningMessage("same", 3);  // the first kind wins
  core.compiler->warningMessage("same", 4);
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
  auto statics = std::make_shared<StaticResources>([](std::string const&) {});
  statics->init(core.config, core.constants);
  auto scope = std::make_shared<GlobalResources>(statics);
  auto const declared = core.compiler->evaluate(core.compiler->parse("var x = 5;"), scope);
  ASSERT_TRUE(declared);
  int const x = scope->getRegister("x");
  ASSERT_EQ(declared->asmList.size(), 2u);
  EXPECT_EQ(declared->asmList[0].assembler.str(false), "\taddi R" + std::to_string(x) + ", R0, 5");
  ASSERT_TRUE(declared->node);
  EXPECT_EQ(declared->node->type, Node::NodeType::setvar);
  EXPECT_EQ(static_cast<int>(declared->node->indexOffsetReg), x);
  EXPECT_EQ(declared->asmList[1].node, declared->node);

  auto const incremented = core.compiler->evaluate(core.compiler->parse("x++;"), scope);
  ASSERT_TRUE(incremented);
  ASSERT_EQ(incremented->asmList.size(), 2u);
  auto const& copy = incremented->asmList[0].assembler;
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
    EXPECT_EQ(core.failure(c.source), "Compiler error while evaluating sequence") << c.source;
    EXPECT_THAT(core.messages(), HasSubstr(c.message));
  }
}

TEST(CompilerVariables, CompileTimeVariablesHoldTheirValues) {
  Core core;
  core.compile("cvar n = 3;\nn++;\nn--;\nn--;\nconst c = n;\nconst d = c;");
  EXPECT_EQ(core.messages(), "");
}

// ---------------------------------------------------------------------------
// Operators

// Evaluates statements in one global scope, so that each expression can be
// checked on its own instructions and value.
struct Expressions : ::testing::Test {
  void SetUp() override {
    auto statics = std::make_shared<StaticResources>([](std::string const&) {});
    statics->init(core.config, core.constants);
    scope = std::make_shared<GlobalResources>(statics);
    eval("var x = 7; var y = 9; cvar cv = 2; string s = \"t\";");
    x = "R" + std::to_string(scope->getRegister("x"));
    y = "R" + std::to_string(scope->getRegister("y"));
  }
  std::shared_ptr<EvalResults> eval(std::string const& source) {
    auto r = core.compiler->evaluate(core.compiler->parse(source), scope);
    EXPECT_TRUE(r) << source;
    return r ? r : std::make_shared<EvalResults>();
  }
  // The instructions of one expression, with its fresh registers named
  // "Rn1", "Rn2", ... in the order they were taken, and labels by name.
  std::vector<std::string> code(std::string const& source) {
    int const first = Resources::getRegisterNumber() + 1;
    auto const r = eval(source);
    std::vector<std::string> lines;
    for (auto const& e : r->asmList) {
      auto text = e.assembler.str(false);
      auto const start = text.find_first_not_of('\t');
      text = start == std::string::npos ? std::string() : text.substr(start);
      for (int n = first + 9; n >= first; --n) {
        std::string const reg = "R" + std::to_string(n);
        for (auto at = text.find(reg); at != std::string::npos; at = text.find(reg, at + 1)) {
          bool const whole = at + reg.size() == text.size() || !std::isdigit(text[at + reg.size()]);
          if (whole) text.replace(at, reg.size(), "Rn" + std::to_string(n - first + 1));
        }
      }
      lines.push_back(text);
    }
    return lines;
  }
  std::string messages() const {
    std::string all;
    for (auto const& m : core.compiler->getCompileMessages()) all += m.str(false) + "\n";
    return all;
  }

  Core core;
  std::shared_ptr<Resources> scope;
  std::string x;
  std::string y;
};

TEST_F(Expressions, ConstantsFoldWithTheKindsTheyCombine) {
  struct Case {
    std::string source;
    Value value;
    VarType type;
    VarSubType sub;
  };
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
    EXPECT_TRUE(r->asmList.empty()) << c.source;
    auto const& v = r->values.front();
    EXPECT_TRUE(v.value == c.value) << c.source << " gave " << v.value.toString();
    EXPECT_EQ(v.varType, c.type) << c.source;
    EXPECT_EQ(v.subType, c.sub) << c.source;
  }
  EXPECT_EQ(messages(), "");
  auto const nan = eval("7 % 0;");
  EXPECT_TRUE(std::isnan(nan->values.front().value.toDouble()));
  EXPECT_EQ(messages(), "");
}

TEST_F(Expressions, RegisterOperandsEmitCode) {
  struct Case {
    std::string source;
    std::vector<std::string> code;
  };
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
  EXPECT_EQ(greater[0], "addi Rn1, " + x + ", -5");
  EXPECT_EQ(greater[1], "addi Rn2, R0, 1");
  EXPECT_THAT(greater[2], ::testing::StartsWith("brgz Rn1, true"));
  EXPECT_EQ(greater[3], "addi Rn2, R0, 0");
  EXPECT_THAT(greater[4], ::testing::StartsWith("true"));

  // 5 > x holds exactly when x - 4 <= 0.
  auto const reversed = code("5 > x;");
  ASSERT_EQ(reversed.size(), 5u);
  EXPECT_EQ(reversed[0], "addi Rn1, " + x + ", -4");
  EXPECT_EQ(reversed[1], "addi Rn2, R0, 0");
  EXPECT_THAT(reversed[2], ::testing::StartsWith("brgz Rn1, false"));
  EXPECT_EQ(reversed[3], "addi Rn2, R0, 1");

  auto const lower = code("x < y;");
  EXPECT_EQ(std::vector<std::string>(lower.begin(), lower.begin() + 2),
            (std::vector<std::string>{"addi Rn1, " + y + ", 0", "subr Rn1, " + x}));

  // A constant whose negation leaves 32 bits is compared through its pattern.
  auto const wide = code("x == 3e9;");
  ASSERT_GE(wide.size(), 4u);
  EXPECT_EQ(wide[0], "addi Rn1, " + x + ", 0");
  EXPECT_THAT(wide[1], ::testing::StartsWith("addi Rn2, R0, "));
  EXPECT_THAT(wide, ::testing::Contains("subr Rn1, Rn2"));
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
    EXPECT_EQ(lines[6], "xnori Rn3, Rn2, -2") << c.source;
  }
  auto const differs = eval("x != y;");
  ASSERT_EQ(differs->values.size(), 1u);
  EXPECT_EQ(differs->values.front().subType, VarSubType::none);
  auto const last = differs->asmList.entries().back().assembler.str(false);
  EXPECT_EQ(last, "\txnori R" + std::to_string(static_cast<int>(differs->values.front().reg)) + ", R" +
                      std::to_string(static_cast<int>(differs->asmList.entries()[differs->asmList.size() - 5]
                                                          .assembler.dstReg)) +
                      ", -2");
  EXPECT_EQ(messages(), "");
}

TEST_F(Expressions, TruthValuesShortCutLogicalOperators) {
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
  EXPECT_EQ(ored[0], "addi Rn1, R0, 0");
  EXPECT_THAT(ored[1], ::testing::StartsWith("brz " + x + ", bool"));
  EXPECT_EQ(ored[4], "ori Rn2, Rn1, 1");
  EXPECT_EQ(messages(), "");
}

TEST_F(Expressions, OutOfRangeImmediatesWarnAndSaturate) {
  auto const big = code("x + 5e9;");
  EXPECT_THAT(messages(), HasSubstr("Warning (line: 1): value 5e+09 is out of range for 32 bits"));
  auto const pattern = code("x + 3e9;");
  EXPECT_EQ(core.compiler->getCompileMessages().size(), 1u);  // a 32-bit pattern is no overflow
  EXPECT_NE(big, pattern);
  // Integer literals reach the compiler with their value, however wide.
  EXPECT_EQ(code("x + 5000000000;"), big);
  EXPECT_EQ(code("x + 3000000000;"), pattern);
  EXPECT_EQ(code("x + 0x12A05F200;"), big);
  EXPECT_EQ(core.compiler->getCompileMessages().size(), 1u);
  auto const saturated = code("x + 2147483647;");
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
  EXPECT_TRUE(folded->values.front().value == Value(3));
}

TEST_F(Expressions, WaveformsCombineSampleBySample) {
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
  EXPECT_EQ(samples(c.evalPlus(w, constant(0.25), scope)), Samples(4, 0.75));
  EXPECT_EQ(samples(c.evalMinus(constant(0.75), w, scope)), Samples(4, 0.25));
  EXPECT_EQ(samples(c.evalMinus(w, constant(0.25), scope)), Samples(4, 0.25));
  EXPECT_EQ(samples(c.evalMinus(w, w, scope)), Samples(4, 0.0));
  EXPECT_EQ(samples(c.evalMult(constant(0.5), w, scope)), Samples(4, 0.25));
  EXPECT_EQ(samples(c.evalMult(w, w, scope)), Samples(4, 0.25));
  EXPECT_EQ(samples(c.evalDiv(w, constant(4))), Samples(4, 0.125));
  EXPECT_EQ(messages(), "");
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
  EXPECT_THAT(messages(), HasSubstr("can't assign a string to a var variable"));
}

TEST_F(Expressions, RunTimeConditionsBranch) {
  auto const ifCode = eval("if (x) { y = 1; }");
  ASSERT_TRUE(ifCode->node);
  EXPECT_EQ(ifCode->node->type, Node::NodeType::branch);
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
    shape.push_back(text.substr(0, text.find_first_of(" :")));
  }
  EXPECT_EQ(shape.front(), "\t");  // the branch placeholder
  EXPECT_THAT(shape[1], ::testing::StartsWith("\tbrz"));

  auto const select = code("x ? 3 : 4;");
  ASSERT_EQ(select.size(), 7u);
  EXPECT_EQ(select[0], "");
  EXPECT_THAT(select[1], ::testing::StartsWith("brz " + x + ", else"));
  EXPECT_EQ(select[2], "addi Rn1, R0, 3");
  EXPECT_THAT(select[3], ::testing::HasSubstr("end"));
  EXPECT_THAT(select[4], ::testing::StartsWith("else"));
  EXPECT_EQ(select[5], "addi Rn1, R0, 4");
  EXPECT_THAT(select[6], ::testing::StartsWith("end"));
  EXPECT_EQ(messages(), "");

  EXPECT_EQ(code("1 ? x : 4;"), std::vector<std::string>{"addi Rn1, " + x + ", 0"});
  EXPECT_TRUE(eval("1 ? s : 4;")->values.front().value == Value(std::string("t")));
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
  EXPECT_TRUE(node->branchMaySkipAllBodies);
  EXPECT_EQ(node->branches.size(), 3u);

  auto const withDefault = eval("switch (x) { case 0: y = 1; default: y = 4; case 1: y = 2; case 2: y = 3; }");
  ASSERT_TRUE(withDefault->node);
  EXPECT_FALSE(withDefault->node->branchMaySkipAllBodies);
  EXPECT_EQ(withDefault->node->branches.size(), 4u);
  EXPECT_EQ(withDefault->asmList[1].assembler.str(false).substr(0, 7), "\taddi R");
  EXPECT_THAT(withDefault->asmList[1].assembler.str(false), ::testing::EndsWith(", R0, 16"));
  EXPECT_EQ(messages(), "");
}

TEST_F(Expressions, ConstantSwitchesKeepTheMatchingCase) {
  EXPECT_EQ(code("switch (2) { case 1: x = 5; case 2: x = 6; }"), (std::vector<std::string>{"addi " + x + ", R0, 6", ""}));
  EXPECT_EQ(code("switch (3) { case 1: x = 5; default: x = 7; }"), (std::vector<std::string>{"addi " + x + ", R0, 7", ""}));
  EXPECT_TRUE(eval("switch (3) { case 1: x = 5; }")->asmList.empty());
  // The case not taken is checked, but its compile-time assignments do not hold.
  eval("switch (2) { case 1: cv = 9; case 2: x = 1; }");
  EXPECT_TRUE(eval("cv;")->values.front().value == Value(2.0));
  EXPECT_EQ(messages(), "");
}

TEST_F(Expressions, SwitchMistakesAreReported) {
  struct Case {
    std::string source;
    std::string message;
  };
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
  empty.compile("var x = 1;\nswitch (x) {}");
  EXPECT_THAT(empty.messages(),
              HasSubstr("Warning (line: 2): switch statement contains no case statements and will, therefore, be ignored"));
}

// ---------------------------------------------------------------------------
// Loops

// The instructions of `lines` without labels and placeholders.
std::vector<std::string> instructions(std::vector<std::string> const& lines) {
  std::vector<std::string> out;
  for (auto const& l : lines) {
    if (!l.empty() && l.back() != ':') out.push_back(l);
  }
  return out;
}

TEST_F(Expressions, CompileTimeLoopsUnroll) {
  struct Case {
    std::string source;
    std::vector<std::string> values;  // what x is set to, copy by copy
  };
  std::vector<Case> const cases = {
      {"cvar i = 3; while (i) { x = i; i = i - 1; }", {"3", "2", "1"}},
      {"cvar h = 0.5; while (h) { x = 1; }", {}},  // the while condition is truncated
      {"for (cvar j = 0; j < 3; j++) { x = j; }", {"0", "1", "2"}},
      {"cvar f = 0.75; for (; f != 0; f = f - 0.25) { x = 4 * f; }", {"2", "1"}},
      // The update runs once before the first body.
      {"cvar g = 0; for (; g < 3; g++) { x = g; }", {"1", "2"}},
      {"cvar k = 0; do { x = k; k++; } while (k < 0);", {"0"}},
      {"cvar m = 0; do { x = m; m++; } while (m < 3);", {"0", "1", "2"}},
      {"repeat (0) { x = 9; }", {}},
      {"repeat (1) { x = 9; }", {"9"}},
  };
  for (auto const& c : cases) {
    Core fresh;
    fresh.config.optimizationFlags = 0;  // every assignment stays
    auto const lines = fresh.compile("var x = 0;\n" + c.source);
    std::vector<std::string> expected;
    for (auto const& v : c.values) expected.push_back("addi R1, R0, " + v);
    std::vector<std::string> sets;
    for (auto const& l : lines) {
      if (l.rfind("addi R1, R0, ", 0) == 0) sets.push_back(l);
      EXPECT_THAT(l, ::testing::Not(::testing::StartsWith("br"))) << c.source << ": " << l;
    }
    // The declaration's own assignment comes first.
    ASSERT_FALSE(sets.empty()) << c.source;
    sets.erase(sets.begin());
    EXPECT_EQ(sets, expected) << c.source;
    EXPECT_EQ(fresh.messages(), "") << c.source;
  }
  // The unrolled while: its label, the condition once, three bodies, no placeholder.
  auto const whileCode = eval("cvar w = 3; while (w) { y = w; w = w - 1; }");
  ASSERT_TRUE(whileCode->node);  // the first body's chain, no loop placeholder
  EXPECT_EQ(whileCode->node->type, Node::NodeType::setvar);
  EXPECT_EQ(whileCode->asmList.size(), 1u + 3u * 2u);  // label, then an assignment and its setvar each

  // A repeat whose body only changes compile-time values is unrolled, and
  // its trial pass leaves no trace.
  eval("cvar r = 0; repeat (5) { r = r + 1; }");
  EXPECT_TRUE(eval("r;")->values.front().value == Value(5.0));
  EXPECT_EQ(messages(), "");
}

TEST_F(Expressions, RegisterLoops) {
  auto const loop = eval("while (x) { y = 1; }");
  ASSERT_TRUE(loop->node);
  EXPECT_EQ(loop->node->type, Node::NodeType::loop);
  EXPECT_FALSE(loop->node->loopBodyRunsAtLeastOnce);
  ASSERT_TRUE(loop->node->loop);  // the body's assignment
  EXPECT_EQ(loop->node->loop->type, Node::NodeType::setvar);
  auto const whileCode = code("while (x) { y = 1; }");
  ASSERT_EQ(whileCode.size(), 8u);
  EXPECT_THAT(whileCode[0], ::testing::MatchesRegex("while[0-9]+:"));
  EXPECT_THAT(whileCode[1], ::testing::MatchesRegex("brz " + x + ", end[0-9]+"));
  EXPECT_EQ(whileCode[2], "");
  EXPECT_THAT(whileCode[3], ::testing::MatchesRegex("loop[0-9]+:"));
  EXPECT_EQ(whileCode[4], "addi " + y + ", R0, 1");
  EXPECT_EQ(whileCode[6], "brz R0, " + whileCode[0].substr(0, whileCode[0].size() - 1));  // always
  EXPECT_EQ(whileCode[7], whileCode[1].substr(whileCode[1].rfind(' ') + 1) + ":");

  auto const endless = eval("while (1) { y = 1; }");
  EXPECT_TRUE(endless->node->loopBodyRunsAtLeastOnce);
  EXPECT_EQ(instructions(code("while (1) { y = 1; }")).front(), "addi " + y + ", R0, 1");
  auto const never = eval("while (0) { y = 1; }");
  EXPECT_FALSE(never->node->loopBodyRunsAtLeastOnce);
  EXPECT_THAT(instructions(code("while (0) { y = 1; }")).front(), ::testing::StartsWith("brz R0, end"));
  EXPECT_TRUE(eval("for (;;) { y = 1; }")->node->loopBodyRunsAtLeastOnce);

  // A var loop variable: the initialiser's code stands before the label,
  // and its chain comes before the body's under the loop node.
  auto const forCode = code("for (var i = 0; i < 3; i++) { y = i; }");
  EXPECT_EQ(forCode[0], "addi Rn1, R0, 0");
  EXPECT_EQ(forCode[1], "");  // the initialiser's setvar placeholder
  EXPECT_THAT(forCode[2], ::testing::MatchesRegex("for[0-9]+:"));
  auto const forLoop = eval("for (var i = 0; i < 3; i++) { y = i; }")->node;
  ASSERT_TRUE(forLoop && forLoop->loop && forLoop->loop->next);
  EXPECT_EQ(forLoop->loop->asmId, forLoop->asmId);
  EXPECT_EQ(static_cast<int>(forLoop->loop->next->indexOffsetReg), scope->getRegister("y"));

  auto const counted = code("repeat (5) { y = 1; }");
  ASSERT_EQ(counted.size(), 7u);
  EXPECT_EQ(counted[0], "addi Rn1, R0, 5");
  EXPECT_THAT(counted[1], ::testing::MatchesRegex("loop[0-9]+:"));
  EXPECT_EQ(counted[2], "");
  EXPECT_EQ(counted[5], "addi Rn1, Rn1, -1");
  EXPECT_EQ(counted[6], "brgz Rn1, " + counted[1].substr(0, counted[1].size() - 1));
  EXPECT_TRUE(eval("repeat (5) { y = 1; }")->node->loopBodyRunsAtLeastOnce);

  auto const runTime = code("repeat (x) { y = 1; }");
  ASSERT_EQ(runTime.size(), 9u);
  EXPECT_EQ(runTime[0], "addi Rn1, " + x + ", 0");
  EXPECT_THAT(runTime[1], ::testing::MatchesRegex("brz Rn1, end[0-9]+"));  // a zero count skips the body
  EXPECT_THAT(runTime[8], ::testing::MatchesRegex("end[0-9]+:"));
  EXPECT_FALSE(eval("repeat (x) { y = 1; }")->node->loopBodyRunsAtLeastOnce);

  // The first look at a do-while condition reads what the body writes.
  auto const doWhile = code("var w; do { w = 1; } while (w);");
  EXPECT_THAT(doWhile.back(), ::testing::MatchesRegex("end[0-9]+:"));
  EXPECT_THAT(doWhile[doWhile.size() - 2], ::testing::MatchesRegex("brnz Rn?[0-9]+, do[0-9]+"));
  EXPECT_EQ(messages(), "");
}

TEST_F(Expressions, LoopMistakesAreReported) {
  struct Case {
    std::string source;
    std::string message;
  };
  std::vector<Case> const cases = {
      {"cvar t = 1;\nwhile (t) { x = 1; }",
       "Compiler Error (line: 3): too many iterations to unroll this loop, use a const variable for infinite loop or "
       "a var variable for this many iterations"},
      {"repeat (-1) { x = 1; }", "Compiler Error (line: 2): repeat only accepts non-negative number of repetitions"},
      {"cvar c = 0;\nrepeat (5) {\nx = 1;\nc = 2;\n}",
       "Compiler Error (line: 5): can't modify a cvar variable depending on a var or inside of a repeat loop"},
      {"cvar c = 0;\nwhile (x) {\nc = 2;\n}",
       "Compiler Error (line: 4): can't modify a cvar variable depending on a var or inside of a repeat loop"},
      {"while (x) {\nbreak;\n}", "Compiler Error (line: 3): break statement is not supported"},
      {"while (\"s\") { x = 1; }", "Compiler Error (line: 2): no valid argument for branch command"},
  };
  for (auto const& c : cases) {
    Core fresh;
    fresh.config.maxLoopIterations = 4;
    EXPECT_EQ(fresh.failure("var x = 1;\n" + c.source), "Compiler error while evaluating sequence") << c.source;
    EXPECT_THAT(fresh.messages(), HasSubstr(c.message)) << c.source;
  }
  // The limit stops a cvar loop after limit + 2 bodies.
  core.config.maxLoopIterations = 4;
  auto const stopped = eval("cvar t = 1; while (t) { y = 1; }");
  EXPECT_EQ(std::count_if(stopped->asmList.begin(), stopped->asmList.end(),
                          [](AsmList::Asm const& e) { return e.assembler.command != Assembler::label &&
                                                             e.assembler.command != Assembler::none; }),
            6);
  EXPECT_FALSE(stopped->node);
}

// Loops that would run to the limit while every pass reports the same
// mistakes again: the first pass with nothing new ends the loop, so the
// report names each mistake once and not the limit. Repeated warnings of a
// program that compiles end nothing.
TEST(CompilerPipeline, UnrolledPassesThatOnlyRepeatErrorsEndTheLoop) {
  struct Case {
    std::string source;
    std::string message;
  };
  std::vector<Case> const cases = {
      {"cvar t = 1;\nwhile (t) {\nz = 1;\n}", "(line: 3): tried to access unknown variable 'z'"},
      {"cvar i;\nfor (i = 0; i < 1; j++) { }", "(line: 2): tried to access unknown variable 'j'"},
      {"cvar i = 0;\ndo {\nnosuch();\n} while (i < 1);", "(line: 3): "},
      {"cvar i;\nfor (i = 0; i < 1; i = i) {\nconst c = 1;\nc = 2;\n}", "(line: 4): "},
  };
  for (auto const& c : cases) {
    Core core;
    core.config.maxLoopIterations = 4;
    EXPECT_EQ(core.failure(c.source), "Compiler error while evaluating sequence") << c.source;
    auto const report = core.messages();
    EXPECT_THAT(report, HasSubstr(c.message)) << c.source;
    EXPECT_THAT(report, ::testing::Not(HasSubstr("too many iterations"))) << report;
  }

  auto const stores = [](std::string const& passes) {
    Core warned;
    auto const program = warned.compile("var x;\ncvar i;\nfor (i = 0; i < " + passes + "; i++) {\nx = 5e9;\n}");
    EXPECT_THAT(warned.messages(), HasSubstr("Warning")) << warned.messages();
    return std::count_if(program.begin(), program.end(),
                         [](std::string const& line) { return line.rfind("addi", 0) == 0; });
  };
  EXPECT_EQ(stores("5"), 5 * stores("1"));
}

// ---------------------------------------------------------------------------
// Functions

TEST_F(Expressions, CallsExpandTheBodyInline) {
  EXPECT_TRUE(eval("var f(var a) { return a + 1; }")->asmList.empty());  // a definition gives no code
  auto const call = code("x = f(3);");
  ASSERT_EQ(call.size(), 7u);
  EXPECT_EQ(call[0], "addi Rn1, R0, 3");   // the argument bound to a
  EXPECT_EQ(call[1], "addi Rn3, Rn1, 1");  // a + 1
  EXPECT_EQ(call[2], "addi Rn2, Rn3, 0");  // into the return register
  EXPECT_THAT(call[3], ::testing::MatchesRegex("brz R0, ret[0-9]+"));
  EXPECT_EQ(call[4], call[3].substr(call[3].rfind(' ') + 1) + ":");
  EXPECT_EQ(call[5], "addi " + x + ", Rn2, 0");

  // Each call has its own registers and end label.
  auto const twice = code("x = f(x) + f(y);");
  std::vector<std::string> labels;
  for (auto const& l : twice) {
    if (!l.empty() && l.back() == ':') labels.push_back(l);
  }
  ASSERT_EQ(labels.size(), 2u);
  EXPECT_NE(labels[0], labels[1]);
  EXPECT_EQ(twice[0], "addi Rn1, " + x + ", 0");

  // Compile-time functions fold; a void function's call has one void value.
  eval("const twice(const c) { return c * 2; }");
  auto const folded = eval("twice(cv + 2);");
  auto const foldedCode = instructions(code("twice(cv + 2);"));  // only the jump to the call's end
  ASSERT_EQ(foldedCode.size(), 1u);
  EXPECT_THAT(foldedCode.front(), ::testing::StartsWith("brz R0, ret"));
  ASSERT_EQ(folded->values.size(), 1u);
  EXPECT_TRUE(folded->values.front().value == Value(8.0));
  eval("void setY(var v) { y = v; }");
  auto const v = eval("setY(4);");
  ASSERT_EQ(v->values.size(), 1u);
  EXPECT_EQ(v->values.front().varType, VarType::void_);
  // Overloads by string and wave coexist; the call picks by its values.
  eval("const pick(string t) { return 1; }");
  eval("const pick(const c) { return 2; }");
  EXPECT_TRUE(eval("pick(s);")->values.front().value == Value(1.0));
  EXPECT_TRUE(eval("pick(5);")->values.front().value == Value(2.0));
  EXPECT_EQ(messages(), "");
}

TEST_F(Expressions, ReturnsBranchToTheEndOfTheirCall) {
  eval("var first(var a) {\nif (a) {\nreturn 5;\n} else {\nreturn a;\n}\n}");
  auto const call = eval("first(x);");
  EXPECT_TRUE(call->values.size() == 1 && call->values.front().varType == VarType::var);
  std::vector<std::string> branches;
  std::string end;
  for (auto const& e : call->asmList) {
    auto const text = e.assembler.str(false);
    if (text.find("\tbrz R0, ret") == 0) branches.push_back(text.substr(text.rfind(' ') + 1));
    if (text.rfind("ret", 0) == 0) end = text.substr(0, text.size() - 1);
  }
  EXPECT_EQ(branches, (std::vector<std::string>{end, end}));
  // A return ends unrolling; the loop carries the returned value.
  eval("const firstAbove(const n) { cvar i = 0; while (i < 100) { i = i + 1; if (i > n) { return i; } } return 0; }");
  auto const above = eval("firstAbove(3);");
  ASSERT_EQ(above->values.size(), 1u);
  EXPECT_TRUE(above->values.front().value == Value(4.0)) << above->values.front().value.toString();
  EXPECT_EQ(messages(), "");
}

TEST(CompilerFunctions, MistakesAreReportedAtTheirLines) {
  struct Case {
    std::string source;
    std::string message;
  };
  std::vector<Case> const cases = {
      {"var gauss(var a) { return a; }",
       "Compiler Error (line: 2): function 'gauss' is a predefined function and cannot be overwritten"},
      {"const f(var a) { return 1; }", "Compiler Error (line: 2): function 'f' can't have a var argument with a const "
                                       "return value"},
      {"void f() { x = 2; }\nf(1);", "Compiler Error (line: 3): function 'f' expects 0 argument(s), 1 argument(s) given"},
      {"void f(var a) { x = a; }\nvoid f(const b) { x = b; }",
       "Compiler Error (line: 3): tried to define 'f' but it is already defined"},
      // The definition's line is where it ends.
      {"var f(var a) {\nif (a) { return 1; }\n}", "Compiler Error (line: 4): function 'f' reaches end without returning a var"},
      {"void w(wave a) { x = 1; }\nw(\"s\");",
       "Compiler Error (line: 3): function 'w(string)' not found, possible alternatives are\n"
       "Compiler Error (line: 3): \tw(wave)"},
      {"void k(const c) { x = c; }\nk(x);",
       "Compiler Error (line: 3): invalid argument type var in function 'k'; expects argument 'c' to be const"},
      {"const c() { return x; }", "Compiler Error (line: 2): expected a return value of type const, var given"},
      {"void v() { return 1; }", "Compiler Error (line: 2): expected no return value but value of type const given"},
      {"var r() {\nreturn;\n}", "Compiler Error (line: 3): expected a return value of type var but no value given"},
      {"wave m() { return \"nosuch\"; }", "Compiler Error (line: 2): no waveform with the name 'nosuch' found"},
      {"var f(var a) { return a; }\nx = f(1, 2);",
       "Compiler Error (line: 3): function 'f(const, const)' not found, possible alternatives are"},
  };
  for (auto const& c : cases) {
    Core core;
    EXPECT_EQ(core.failure("var x = 1;\n" + c.source), "Compiler error while evaluating sequence") << c.source;
    EXPECT_THAT(core.messages(), HasSubstr(c.message)) << c.source;
  }
  // Recursion that no constant condition ends meets the depth limit.
  Core recursive;
  EXPECT_EQ(recursive.failure("var f(var a) {\nreturn f(a + 1);\n}\nvar y = f(1);"), "Error in sequence");
  EXPECT_THAT(recursive.messages(), HasSubstr("Recursion depth limit (500) exceeded"));
  Core folded;
  EXPECT_EQ(folded.failure("const fact(const n) {\nif (n < 2) { return 1; }\nreturn n * fact(n - 1);\n}\n"
                           "var y = fact(5);"),
            "");
  Core top;
  EXPECT_EQ(top.failure("return 1;"), "Internal compiler error");
  EXPECT_EQ(top.messages(), "Compiler Error (line: 1): return statement not in a function\n");

  Core warnings;
  warnings.compile("var x = 1;\nvoid e() {}\nvar f(var a) {\nreturn a;\nx = 2;\n}\nx = f(x);\ne();");
  EXPECT_EQ(warnings.messages(),
            "Warning (line: 2): function 'void e()' is empty\nWarning (line: 5): this command will never be reached\n");
}

TEST(CompilerFunctions, MainRunsWhereItIsDefined) {
  Core core;
  core.config.optimizationFlags = 0;
  auto const lines = core.compile("var x = 1;\nvoid main() {\nx = 7;\n}\nmain();");
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "addi R1, R0, 7"), 1);
  EXPECT_EQ(core.messages(), "");
}

TEST(CompilerFunctions, BadValuesAreReportedWhereTheyWereWritten) {
  struct Case {
    std::string source;
    std::string message;
  };
  std::string const g = "wave g(const n) {\nreturn rect(n, n);\n}\n";  // lines 1 to 3
  std::vector<Case> const cases = {
      // Passed on by name: reported at the call.
      {g + "wave a = g(-5);", "Compiler Error (line: 4): argument 1 (length) of rect must be positive"},
      // Passed on by name through two calls: reported at the outer one.
      {g + "wave h(const m) {\nreturn g(m);\n}\nwave b = h(-5);",
       "Compiler Error (line: 7): argument 1 (length) of rect must be positive"},
      // Computed inside the body: reported there.
      {"wave g2(const n) {\nreturn rect(n - 1, n - 1);\n}\nwave c = g2(-5);",
       "Compiler Error (line: 2): argument 1 (length) of rect must be positive"},
      // The generators' argument numbers land on the right argument: the
      // first, the last, and a literal beside a passed-on name.
      {"wave g5(const n) {\nreturn rect(n, 1.0);\n}\nwave a5 = g5(-5);",
       "Compiler Error (line: 4): argument 1 (length) of rect must be positive"},
      {"wave r(const e) {\nreturn ramp(32, 0, e);\n}\nwave d = r(2);",
       "Compiler Error (line: 4): argument 3 of ramp is out of the allowed range of -1.0 to 1.0"},
      {"wave r2(const s) {\nreturn ramp(32, s, 2);\n}\nwave d2 = r2(0);",
       "Compiler Error (line: 2): argument 3 of ramp is out of the allowed range of -1.0 to 1.0"},
      // Through generate(), where the waveform's name is the first argument.
      {"wave r3(const e) {\nreturn generate(\"ramp\", 32, 0, e);\n}\nwave d3 = r3(2);",
       "Compiler Error (line: 4): argument 3 of ramp is out of the allowed range of -1.0 to 1.0"},
      {"wave e = ramp(32, 0, 2);", "Compiler Error (line: 1): argument 3 of ramp is out of the allowed range of -1.0 "
                                   "to 1.0"},
  };
  for (auto const& c : cases) {
    Core core;
    EXPECT_EQ(core.failure(c.source), "Compiler error while evaluating sequence") << c.source;
    EXPECT_THAT(core.messages(), HasSubstr(c.message)) << c.source;
  }
}

// ---------------------------------------------------------------------------
// Facade

class Facade : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = fs::temp_directory_path() /
          ("tolva_facade_" + std::to_string(::getpid()) + "_" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir);
  }
  void TearDown() override { fs::remove_all(dir); }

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
  for (std::string const& path : {std::string("missing.wavl"), dir.string()}) {
    try {
      compiler.compileFile(path);
      FAIL() << path;
    } catch (QXAWGCompilerException const& e) {
      EXPECT_EQ(std::string(e.what()), "Input file '" + path + "' does not exist");
    }
  }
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
  AWGCompiler probe(config);
  probe.compileString(program(0));
  int const frame = static_cast<int>(probe.getOpcode().size());
  int const fits = 1024 - frame;

  AWGCompiler exact(config);
  EXPECT_EQ(failure(exact, program(fits)), "");
  EXPECT_EQ(exact.getOpcode().size(), 1024u);
  AWGCompiler over(config);
  EXPECT_EQ(failure(over, program(fits + 1)), "Compiler error while generating assembly");
  EXPECT_THAT(over.getCompileReport(),
              HasSubstr("Compiler Error: program is too large to fit into memory - has 1025 instructions, maximum is "
                        "1024"));
}

TEST_F(Facade, CancelCallbacks) {
  // Lets the compilation start, then stops it from inside the evaluation.
  struct Throwing : CancelCallback {
    bool cancel() const override {
      if (++calls > 1) throw std::runtime_error("stopped by its owner");
      return false;
    }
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
    EXPECT_EQ(failure(compiler, "var x = 1;"), "Error in sequence");
    EXPECT_THAT(compiler.getCompileReport(), HasSubstr("stopped by its owner"));
  }
  {
    AWGCompiler compiler(config);
    auto cancel = std::make_shared<Stop>();
    compiler.setCancelCallback(cancel);
    EXPECT_EQ(failure(compiler, "var x = 1;"), "");
    EXPECT_TRUE(compiler.getOpcode().empty());
  }
}

TEST_F(Facade, ASecondCompilationStartsAfresh) {
  AWGCompilerConfig config;
  config.deviceType = AwgDeviceTypeAlvek;
  AWGCompiler compiler(config);
  EXPECT_EQ(failure(compiler, "var x;\nvar y = x;"), "Compiler error while evaluating sequence");
  EXPECT_EQ(failure(compiler, "var x = 1;"), "");  // x is declared anew
  EXPECT_EQ(compiler.getCompileReport(), "");
}

TEST_F(Facade, TwoThreadsCompileAlike) {
  std::string program;
  for (int i = 0; i < 10; ++i) program += "var v" + std::to_string(i) + " = " + std::to_string(i) + ";\n";
  for (int i = 0; i < 400; ++i) program += "v" + std::to_string(i % 10) + " = v" + std::to_string(i % 7) + ";\n";
  auto words = [&] {
    AWGCompilerConfig config;
    config.deviceType = AwgDeviceTypeAlvek;
    config.optimizationFlags = 0;
    AWGCompiler compiler(config);
    compiler.compileString(program);
    return compiler.getOpcode();
  };
  auto const alone = words();
  std::vector<std::uint32_t> first;
  std::vector<std::uint32_t> second;
  std::thread a([&] { first = words(); });
  std::thread b([&] { second = words(); });
  a.join();
  b.join();
  EXPECT_EQ(first, alone);
  EXPECT_EQ(second, alone);
}

// readelf over an image: its output with warnings included.
std::string readelf(fs::path const& path) {
  std::string const command = "readelf -h -S -l -W '" + path.string() + "' 2>&1";
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  std::string out;
  std::array<char, 4096> buffer{};
  while (auto n = std::fread(buffer.data(), 1, buffer.size(), pipe.get())) out.append(buffer.data(), n);
  return out;
}

std::string sectionText(ElfReader const& reader, std::string const& name) {
  auto const& s = reader.getSection(name);
  return std::string(reinterpret_cast<char const*>(s.data()), s.size());
}

TEST_F(Facade, TheImageOfACompiledFile) {
  auto const source = dir / "prog.wavl";
  std::string const text = "var a = 1;\r\nvar b = a;\r\nb++;\r\n";
  std::ofstream(source, std::ios::binary) << text;
  AWGCompilerConfig config;
  config.deviceType = AwgDeviceTypeCeldraSg;
  AWGCompiler compiler(config);
  compiler.compileFile(source.string());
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
  EXPECT_THAT(names, ::testing::ElementsAre("", ".shstrtab", ".text", ".filename", ".c", ".asm", ".linenr",
                                            ".nodes_json", ".channels", ".waveforms", ".arguments", ".version_json",
                                            ".version_bin"));
  EXPECT_EQ(sectionText(reader, ".filename"), "prog.elf");
  EXPECT_EQ(sectionText(reader, ".c"), text);
  EXPECT_EQ(sectionText(reader, ".nodes_json"), "{\"nodes\":[]}");
  // The JSON writer escapes every slash.
  auto escaped = [](std::string text) {
    for (auto at = text.find('/'); at != std::string::npos; at = text.find('/', at + 2)) text.insert(at, "\\");
    return text;
  };
  EXPECT_EQ(sectionText(reader, ".arguments"), "{\"destination\":\"" + escaped(image.string()) + "\",\"source\":\"" +
                                                   escaped(source.string()) + "\",\"waves\":\"\"}\n");
  auto const version = sectionText(reader, ".version_json");
  EXPECT_THAT(version, HasSubstr("\"target\":\"celdra\""));
  EXPECT_THAT(version, HasSubstr("\"bitstream\":\"69800\""));
  auto const bin = reader.getData<std::uint32_t>(".version_bin");
  ASSERT_EQ(bin.size(), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char const*>(&bin[1]), 4), "cldr");
  EXPECT_EQ(bin[3], 0u);
  EXPECT_EQ(reader.getData<std::uint32_t>(".channels"), (std::vector<std::uint32_t>{0, 0}));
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
  std::vector<char> inflated(text.size() + 16);
  uLongf size = static_cast<uLongf>(inflated.size());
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
  compiler.writeToStream(out, "x.elf");  // a syntax error: nothing, quietly
  EXPECT_TRUE(out.str().empty());
  AWGCompiler unused(config);
  EXPECT_THROW(unused.writeToStream(out, "x.elf"), QXAWGCompilerException);
  AWGCompiler unwritable(config);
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

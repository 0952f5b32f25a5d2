// Loops and user functions of the compiler.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "compiler_fixture.h"
#include "wavl/backend/node.h"

namespace tolva {
namespace {

using ::testing::HasSubstr;
using testing::Core;
using testing::Expressions;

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
  // Loops inside an endless loop stay below the iteration limit each; the
  // time the evaluation may spend unrolling ends them all, with the same
  // message.
  for (auto const* source : {"cvar t = 1;\ncvar j;\nwhile (t) { for (j = 0; j < 100; j++) { x = 1; } }",
                             "cvar i;\nfor (i = 0; i < 50; i++) { repeat (1000) { x = 1; } }"}) {
    Core timed;
    timed.config.maxUnrollTime = std::chrono::milliseconds(0);
    EXPECT_EQ(timed.failure(std::string("var x = 1;\n") + source), "Compiler error while evaluating sequence");
    EXPECT_THAT(timed.messages(), HasSubstr("too many iterations to unroll this loop")) << source;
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

}  // namespace
}  // namespace tolva

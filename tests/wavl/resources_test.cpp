// Scopes, variables, user functions, registers and labels.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "wavl/compiler/static_resources.h"
#include "wavl/frontend/global_resources.h"
#include "wavl/frontend/resources.h"

namespace tolva {
namespace {

// The message a refused operation throws, or "" when it succeeds.
template <class F>
std::string refusal(F&& operation) {
  // An exception of any other type is not caught here, so it escapes and fails the test instead of
  // passing for a refusal.
  try {
    operation();
  } catch (ResourcesException const& e) {
    return e.what();
  }
  // The empty string is free to mean success because a ResourcesException built with an empty
  // message still reports "Resource Exception".
  return "";
}

// GoogleTest builds a new fixture for each test, so names declared in one test do not reach the
// next, and each test's root restarts the register and label counters.
class ScopesTest : public ::testing::Test {
 protected:
  ScopesTest() {
    staticScope->addConst("M_PI", 3.141592653589793, VarSubType::none);
    staticScope->addConst("false", 0, VarSubType::bool_);
  }

  // Must stay above root: members are initialised in declaration order, and root's initialiser
  // takes this pointer. The constants can be added later, in the constructor body, because root
  // shares this scope.
  std::shared_ptr<StaticResources> staticScope = std::make_shared<StaticResources>(nullptr);
  std::shared_ptr<GlobalResources> root = std::make_shared<GlobalResources>(staticScope);
};

TEST_F(ScopesTest, PredeclaredNamesCannotBeDeclaredOuterNamesCanBeHidden) {
  auto inner = root->createSubScope("loop");
  EXPECT_EQ(inner->name, "global:loop");
  // M_PI lives in the static scope, two levels above inner, and is still refused. Names of the
  // static scope are reserved at every depth shown here.
  EXPECT_EQ(refusal([&] { inner->addConst("M_PI", 1, VarSubType::none); }),
            "tried to define 'M_PI' but it is already defined");
  root->addCvar("x", 1, VarSubType::none);
  EXPECT_EQ(refusal([&] { root->addVar("x", VarSubType::none); }), "tried to define 'x' but it is already defined");
  // An ordinary outer name may be reused, since x belongs to root and not to inner. From then on
  // the answer depends on the scope asked: string from inner, cvar from root.
  inner->addString("x", "hidden");
  EXPECT_EQ(inner->getVariableType("x"), VarType::string);
  EXPECT_EQ(root->getVariableType("x"), VarType::cvar);
  EXPECT_TRUE(inner->variableExists("M_PI"));
  EXPECT_FALSE(inner->variableExistsInScope("y"));
}

// Scopes of many names are searched by name rather than in order; a name
// declared after earlier lookups must be found, and found as declared.
TEST_F(ScopesTest, LargeScopesFindNamesDeclaredBetweenLookups) {
  for (int i = 0; i < 40; ++i) {
    auto const name = "c" + std::to_string(i);
    // The failed lookup has to come first: a search index built at that moment lacks the name, and
    // the lookups below then show that the later declaration is still found.
    EXPECT_FALSE(root->variableExists(name)) << name;
    // The c names go to the static scope and the v names to root, so both scopes grow large and
    // root->getVariable(name) also has to search its parent.
    staticScope->addConst(name, i, VarSubType::none);
    root->addCvar("v" + std::to_string(i), i, VarSubType::none);
    ASSERT_NE(root->getVariable(name), nullptr) << name;
    EXPECT_EQ(root->getVariable(name)->value.toDouble(), i);
    EXPECT_EQ(root->readCvar("v" + std::to_string(i), eOUT).value.toDouble(), i);
  }
  EXPECT_EQ(refusal([&] { root->addVar("c33", VarSubType::none); }),
            "tried to define 'c33' but it is already defined");
  EXPECT_EQ(refusal([&] { root->addVar("v33", VarSubType::none); }),
            "tried to define 'v33' but it is already defined");
  auto inner = root->createSubScope("loop");
  inner->addString("v20", "hidden");
  EXPECT_EQ(inner->getVariableType("v20"), VarType::string);
  EXPECT_EQ(root->getVariableType("v20"), VarType::cvar);
  // An unknown name gives a null pointer here, whereas getVariableType throws for one.
  EXPECT_EQ(inner->getVariable("nowhere"), nullptr);
  inner->setState(Resources::Loop);
  // v39 is a cvar of root, yet it counts as depending on a var when asked about from inner, whose
  // state is Loop. The answer belongs to the asking scope, not to the variable.
  EXPECT_TRUE(inner->variableDependsOnVar("v39"));
  EXPECT_FALSE(root->variableDependsOnVar("v39"));
}

TEST_F(ScopesTest, ReadsRefuseUninitialisedAndMistypedVariables) {
  root->addString("s", VarSubType::none);
  // eOUT demands a value and eIN does not: the same unset s is refused by the first read and comes
  // back empty from the second.
  EXPECT_EQ(refusal([&] { root->readString("s", eOUT); }), "tried to access uninitialized variable 's'");
  EXPECT_EQ(root->readString("s", eIN).value.toString(), "");
  root->updateString("s", "text", VarSubType::none);
  EXPECT_EQ(root->readString("s", eOUT).value.toString(), "text");

  root->addWave("w", "wave1");
  root->addVar("v", VarSubType::none);
  EXPECT_EQ(refusal([&] { root->readString("w", eIN); }), "type mismatch, can't read wave as string");
  // v has no value yet, but eIN does not ask for one, so the type is what gets refused. readConst
  // and readCvar word a mismatch as a failed write, unlike readString.
  EXPECT_EQ(refusal([&] { root->readConst("v", eIN); }), "type mismatch, can't write const to var");
  EXPECT_EQ(refusal([&] { root->readCvar("s", eIN); }), "type mismatch, can't write CVAR to string");
  EXPECT_EQ(root->readWave("w", eOUT).value.toString(), "wave1");
  EXPECT_EQ(refusal([&] { root->getVariableType("nope"); }), "tried to access unknown variable 'nope'");
  // The message for an unknown name depends on the call: getVariableType calls it unknown,
  // updateVar calls it uninitialized.
  EXPECT_EQ(refusal([&] { root->updateVar("nope"); }), "tried to access uninitialized variable 'nope'");
  auto const c = root->readConst("M_PI", eOUT);
  EXPECT_EQ(c.varType, VarType::const_);
  EXPECT_FALSE(c.reg.isValid());
}

TEST_F(ScopesTest, CheckVarNeedsAnAssignedVar) {
  root->addVar("v", VarSubType::none);
  EXPECT_EQ(refusal([&] { root->checkVar("v"); }), "tried to access uninitialized variable 'v'");
  // updateVar takes no value; it only marks v as assigned, which is what checkVar asks for.
  root->updateVar("v");
  EXPECT_EQ(refusal([&] { root->checkVar("v"); }), "");
  root->addString("s", "x");
  EXPECT_EQ(refusal([&] { root->checkVar("s"); }), "type mismatch, can't read string as var");
  EXPECT_EQ(refusal([&] { root->updateVar("s"); }), "type mismatch, can't write var to string");
}

TEST_F(ScopesTest, DeclarationsStartInitialisedAsTheirKindSays) {
  // The arg subtype counts as set from the start, for var and const alike. Without it a wave
  // declared with no value is initialised too, but a string is not.
  root->addVar("param", VarSubType::arg);
  root->addWave("w", VarSubType::none);
  root->addString("s", VarSubType::none);
  root->addConst("c", VarSubType::arg);
  EXPECT_TRUE(root->getVariable("param")->initialized);
  EXPECT_TRUE(root->getVariable("w")->initialized);
  EXPECT_FALSE(root->getVariable("s")->initialized);
  EXPECT_TRUE(root->constIsSet("c"));
  EXPECT_EQ(root->getVariableSubType("c"), VarSubType::arg);
}

TEST_F(ScopesTest, ConstsAreAssignedOnceUnlessReassignIsAllowed) {
  root->addConst("c", 1, VarSubType::none);
  // The last argument permits reassignment. With false, a const that already has a value keeps it,
  // and the same holds below for M_PI, which root reaches through the static scope.
  EXPECT_EQ(refusal([&] { root->updateConst("c", 2, VarSubType::none, false); }), "tried to modify const value");
  root->updateConst("c", 2, VarSubType::none, true);
  EXPECT_EQ(root->readConst("c", eIN).value.toDouble(), 2.0);
  EXPECT_EQ(refusal([&] { root->updateConst("M_PI", 1, VarSubType::none, false); }), "tried to modify const value");
}

TEST_F(ScopesTest, CompileTimeVariablesCannotChangeInsideLoopsAndBranches) {
  root->addCvar("n", 0, VarSubType::none);
  auto loop = root->createSubScope("loop");
  loop->setState(Resources::Loop);
  EXPECT_EQ(refusal([&] { loop->updateCvar("n", 1, VarSubType::none); }),
            "can't modify a cvar variable depending on a var or inside of a repeat loop");
  // Reassignment is permitted by the last argument, and the update still fails: the loop's state
  // is refused regardless of that flag.
  EXPECT_EQ(refusal([&] { loop->updateConst("M_PI", 1, VarSubType::none, true); }),
            "can't modify a const variable depending on a var or inside of a repeat loop");
  // The rule follows the scope that makes the call, so root may change n while loop may not.
  root->updateCvar("n", 1, VarSubType::none);
  // Declaring a cvar with a first value inside the loop is accepted. Only the later update is
  // refused, even though the loop owns the variable.
  loop->addCvar("local", 0, VarSubType::none);
  EXPECT_EQ(refusal([&] { loop->updateCvar("local", 1, VarSubType::none); }),
            "can't modify a cvar variable depending on a var or inside of a repeat loop");
  loop->addVar("v", VarSubType::none);
  EXPECT_EQ(refusal([&] { loop->updateVar("v"); }), "");
  // setState combines the new state with the present one instead of replacing it: Loop on top of
  // Loop gives LoopedBranch.
  loop->setState(Resources::Loop);
  EXPECT_EQ(loop->state, Resources::LoopedBranch);
}

TEST_F(ScopesTest, TrialRunsMarkButDoNotStore) {
  root->addCvar("n", 1, VarSubType::none);
  auto inner = root->createSubScope("try");
  inner->trialRun = true;
  // trialRun is set on inner alone, but it governs writes made through inner even when the
  // variable belongs to root: the 5 is dropped and n keeps 1.
  inner->updateCvar("n", 5, VarSubType::bool_);
  EXPECT_EQ(root->getVariable("n")->value.toDouble(), 1.0);  // this lookup clears the mark
  inner->trialRun = false;
  inner->updateCvar("n", 7, VarSubType::none);
  EXPECT_EQ(root->readCvar("n", eIN).value.toDouble(), 7.0);
}

TEST_F(ScopesTest, ReturnsActOnTheEnclosingFunctionScope) {
  EXPECT_EQ(refusal([&] { root->getReturnValue(); }), "return statement not in a function");
  auto f = root->addFunction("f", "()", VarType::var);
  auto body = f->scope->createSubScope("body");
  // body is a plain scope inside the function, so the value and register are kept by the enclosing
  // f->scope and can be read back through either one.
  body->setReturnValue(Value(4.0));
  body->setReturnReg(3);
  EXPECT_EQ(body->getReturnValue().toDouble(), 4.0);
  EXPECT_EQ(f->scope->getReturnReg(), 3);
  EXPECT_EQ(body->getReturnType(), VarType::var);
  body->trialRun = true;
  // A trial run drops the return value as it drops a cvar update, so the function keeps 4.
  body->setReturnValue(Value(9.0));
  EXPECT_EQ(f->scope->getReturnValue().toDouble(), 4.0);
  EXPECT_STREQ(ResourcesException("").what(), "Resource Exception");
}

TEST_F(ScopesTest, OverloadsMatchBySignature) {
  // A var parameter accepts a const or cvar argument but not a wave. An empty signature, as in the
  // functionExists call below, asks for the name alone.
  root->addFunction("f", "(var)", VarType::void_);
  EXPECT_TRUE(root->getFunction("f", "(const)"));
  EXPECT_TRUE(root->getFunction("f", "(cvar)"));
  EXPECT_FALSE(root->getFunction("f", "(wave)"));
  EXPECT_TRUE(root->functionExists("f", ""));
  EXPECT_FALSE(root->functionExists("f", "(wave)"));

  root->addFunction("f", "()", VarType::void_);  // accepted after (var)
  // f now has (var) and (), and (wave) is refused, although g below accepts (wave) after (var).
  // Order matters: () may follow (var), but (wave) may not follow ().
  EXPECT_EQ(refusal([&] { root->addFunction("f", "(wave)", VarType::void_); }),
            "tried to define 'f' but it is already defined");
  EXPECT_EQ(refusal([&] { root->addFunction("f", "(const)", VarType::void_); }),
            "tried to define 'f' but it is already defined");
  root->addFunction("g", "(var)", VarType::void_);
  root->addFunction("g", "(wave)", VarType::void_);

  auto inner = root->createSubScope("inner");
  auto innerG = inner->addFunction("g", "(var)", VarType::var);
  // Both scopes have a g that takes a const; the nearer one wins. The list of candidates still
  // holds both, inner's first and then root's in the order they were added.
  EXPECT_EQ(inner->getFunction("g", "(const)"), innerG);
  EXPECT_EQ(inner->getPossibleFunctions("g"), (std::vector<std::string>{"g(var)", "g(var)", "g(wave)"}));
  EXPECT_TRUE(inner->functionExists("f", ""));
}

TEST_F(ScopesTest, ParametersAreDeclaredInTheFunctionScope) {
  auto f = root->addFunction("f", "(var, const)", VarType::const_);
  // addFunction accepted this signature with a const return type; the var is refused only when the
  // argument itself is added.
  EXPECT_EQ(refusal([&] { f->addArgument("a", VarType::var); }),
            "function 'f' can't have a var argument with a const return value");
  f->addArgument("b", VarType::const_);
  EXPECT_EQ(refusal([&] { f->addArgument("b", VarType::wave); }), "tried to define 'b' but it is already defined");
  EXPECT_EQ(refusal([&] { f->addArgument("c", VarType::void_); }),
            "invalid argument type void in function 'f'; expects argument 'c' to be const, cvar, string, wave or var");
  // Four calls were made and one succeeded, so a refused argument leaves nothing behind in the
  // list.
  EXPECT_EQ(f->arguments.size(), 1u);

  auto g = root->addFunction("g", "(var, wave)", VarType::void_);
  auto params = std::make_shared<Expression>();
  params->type = ePARAMLIST;
  for (auto [paramName, paramType] : {std::pair{"x", VarType::var}, {"w", VarType::wave}}) {
    auto p = std::make_shared<Expression>();
    p->type = eVARIABLE;
    p->name = paramName;
    p->varType = paramType;
    params->children.push_back(p);
  }
  // Each eVARIABLE child of the list becomes one argument, which also declares a variable in the
  // function's scope, in list order.
  g->addArguments(params);
  g->scope->setReturnValue(Value(2.0));
  // The reset has to keep the parameters, the return value and type, and the link to the outer
  // scopes; the checks below cover each of these.
  g->resetScope();
  EXPECT_EQ(g->scope->name, "g(var, wave)");
  ASSERT_EQ(g->scope->variables.size(), 2u);
  EXPECT_EQ(g->scope->variables[0].name, "x");
  EXPECT_TRUE(g->scope->variables[1].initialized);
  EXPECT_EQ(g->scope->getReturnValue().toDouble(), 2.0);
  EXPECT_EQ(g->scope->getReturnType(), VarType::void_);
  EXPECT_TRUE(g->scope->variableExists("M_PI"));
}

TEST_F(ScopesTest, ScopesMustBeOwnedBySharedPointers) {
  Resources loose("loose", {});
  // Both calls need a shared_ptr to the scope itself. For an object on the stack no such pointer
  // exists, and asking for one throws std::bad_weak_ptr.
  EXPECT_THROW(loose.createSubScope("x"), std::bad_weak_ptr);
  EXPECT_THROW(loose.addFunction("f", "()", VarType::void_), std::bad_weak_ptr);
}

TEST(Registers, EveryRootScopeRestartsRegistersAndLabels) {
  for (int compilation = 0; compilation < 2; ++compilation) {
    // Building a root restarts the counters and the random engine. The second pass expects the
    // same numbers as the first and would fail if anything carried over.
    auto root = std::make_shared<GlobalResources>(std::make_shared<StaticResources>(nullptr));
    root->addVar("a", VarSubType::none);
    root->addVar("b", VarSubType::none);
    EXPECT_EQ(root->getRegister("a"), 1);
    EXPECT_EQ(root->getRegister("b"), 2);
    // One counter serves all prefixes, so "play" gets 1 after "label0". An empty prefix becomes
    // "label".
    EXPECT_EQ(Resources::newLabel(""), "label0");
    EXPECT_EQ(Resources::newLabel("play"), "play1");
    EXPECT_EQ(GlobalResources::random(), 14514284786278117030ull);  // the engine's first output for 5489
  }
}

TEST(Registers, AVariableKeepsItsRegisterButZeroCountsAsNone) {
  auto root = std::make_shared<GlobalResources>(std::make_shared<StaticResources>(nullptr));
  root->addVar("a", VarSubType::none);
  root->getVariable("a")->reg = AsmRegister(0);
  // addVar already took register 1. Overwriting it with 0 makes the variable look unassigned, so
  // getRegister takes the next number, 2; the 5 set below is returned as it stands.
  EXPECT_EQ(root->getRegister("a"), 2);
  root->getVariable("a")->reg = AsmRegister(5);
  EXPECT_EQ(root->getRegister("a"), 5);
  try {
    root->getRegister("nope");
    ADD_FAILURE();
  } catch (ResourcesException const& e) {
    EXPECT_STREQ(e.what(), "tried to access uninitialized variable 'nope'");
  }
}

TEST(Registers, CountersArePerThread) {
  auto root = std::make_shared<GlobalResources>(std::make_shared<StaticResources>(nullptr));
  EXPECT_EQ(Resources::getRegisterNumber(), 1);
  int other = 0;
  std::thread([&] {
    // This root restarts the counters of its own thread only. The outer thread has already taken 1
    // and goes on with 2, and join() makes the write to other visible before it is read.
    auto own = std::make_shared<GlobalResources>(std::make_shared<StaticResources>(nullptr));
    other = Resources::getRegisterNumber();
  }).join();
  EXPECT_EQ(other, 1);
  EXPECT_EQ(Resources::getRegisterNumber(), 2);
}

TEST(ScopeListing, ShowsStateTrialRunVariablesAndFunctions) {
  auto root = std::make_shared<GlobalResources>(std::make_shared<StaticResources>(nullptr));
  root->addVar("v", VarSubType::none);
  root->addString("s", "text");
  root->addConst("c", 2.5, VarSubType::none);
  root->addCvar("n", 3, VarSubType::none);
  root->addWave("w", "w1");
  root->addFunction("f", "(var)", VarType::void_);
  auto loop = root->createSubScope("loop");
  loop->setState(Resources::Loop);
  loop->trialRun = true;

  auto const listing = root->toString();
  EXPECT_NE(listing.find("scope global ("), std::string::npos);
  // Variables appear in declaration order, each with a mark for its type, followed by the
  // functions. Root has no special state, so its header ends in ", )".
  EXPECT_NE(listing.find(", )\n" + std::string(36, '-') + "\n"
                         "v: v(Reg: 1)\ns: s -> text\nc: c -> 2.5\ncv:n -> 3\nw: w -> w1\nf: f(var)\n\n"),
            std::string::npos);
  EXPECT_NE(loop->toString().find(", Loop L)\n"), std::string::npos);

  testing::internal::CaptureStdout();
  root->printAll();
  // printAll writes root's listing and then that of its sub-scope, whereas toString covers a
  // single scope.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), listing + loop->toString());
}

TEST(StaticScope, NotesTheSampleRateAndWarnsAboutDeprecatedConstants) {
  std::vector<std::string> warnings;
  auto staticScope = std::make_shared<StaticResources>([&](std::string const& text) { warnings.push_back(text); });
  staticScope->addConst("AWG_INTEGRATION_ARM", 1, VarSubType::none);
  staticScope->addConst("DEVICE_SAMPLE_RATE", 2e9, VarSubType::none);
  auto root = std::make_shared<GlobalResources>(staticScope);
  // Declaring the constant does not set the flag; only the read further down does.
  EXPECT_FALSE(staticScope->deviceSampleRateUsed);
  root->readConst("AWG_INTEGRATION_ARM", eOUT);
  root->readConst("AWG_INTEGRATION_ARM", eOUT);
  // The warning is repeated for every read, so two reads give two entries.
  EXPECT_EQ(warnings, (std::vector<std::string>(
                          2, "constant 'AWG_INTEGRATION_ARM' is deprecated, please use 'startQA' function")));
  root->readConst("DEVICE_SAMPLE_RATE", eOUT);
  EXPECT_TRUE(staticScope->deviceSampleRateUsed);

  auto inner = root->createSubScope("inner");
  // The static names cannot be declared, but a lookup that stops earlier does
  // not reach the static scope.
  warnings.clear();
  // The name is found, but an existence check does not raise the warning that a read would.
  EXPECT_TRUE(root->variableExists("AWG_INTEGRATION_ARM"));
  EXPECT_TRUE(warnings.empty());
}

}  // namespace
}  // namespace tolva

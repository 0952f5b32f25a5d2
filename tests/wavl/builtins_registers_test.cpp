/*
 * Covers the built-ins that read and write registers, wait on time, format messages and leave
 * nodes for the prefetcher, mostly by comparing the exact assembly of one call. Register numbers
 * in the expected lines depend on order: calls after the same make continue the numbering, so a
 * later call sees R3 or R5 where it would get R1 on its own, and a new make starts again at R1.
 * Inserting or moving a call therefore shifts the expectations after it. Constants are built from
 * R0 with addi before they are stored, while variables are stored from the register they already
 * occupy.
 */
#include "builtins_fixture.h"

namespace tolva::testing {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class RegisterBuiltins : public BuiltinsFixture {};

TEST_F(RegisterBuiltins, UserRegisterWritesNotifyThroughTheParameterBlock) {
  make(AwgDeviceTypeBrenik);
  auto const result = call("setUserReg", {integer(3), integer(5)});
  // The value goes to its register first and the notification follows: a word at 16, the register
  // number 3 at 17, then the trap. The trap comes last so that both words are in place when it is
  // raised. This device also loads address 0 and stores it back before the trap, which the next
  // one does not.
  EXPECT_THAT(lines(*result), ElementsAre("addi R1, R0, 5", "st R1, 3", "addi R1, R0, 11", "st R1, 16",
                                          "addi R1, R0, 3", "st R1, 17", "ld R2, 0", "st R2, 0", "trap"));
  // The call still returns one value, of type void, so callers can count on an entry being there.
  ASSERT_EQ(result->values.size(), 1u);
  EXPECT_EQ(result->values[0].varType, VarType::void_);
  EXPECT_THAT(code("getUserReg", {integer(2)}), ElementsAre("ld R3, 2", "addi R4, R0, 1165", "st R4, 105"));

  make(AwgDeviceTypeDorvel);
  // The value is already in R9, so the first addi falls away and R1 is free for the notification.
  EXPECT_THAT(code("setUserReg", {integer(16), variable(9)}),
              ElementsAre("st R9, 16", "addi R1, R0, 11", "st R1, 16", "addi R1, R0, 16", "st R1, 17", "trap"));
  // The result is the register just loaded: R2 in the ld line is the same number the returned
  // value carries.
  auto const read = call("getUserReg", {integer(2)});
  EXPECT_THAT(lines(*read), ElementsAre("ld R2, 2"));
  EXPECT_EQ(read->values.at(0).varType, VarType::var);
  EXPECT_EQ(static_cast<int>(read->values.at(0).reg), 2);

  // Two cores keep their registers in step.
  make(AwgDeviceTypeBrenik, [](AWGCompilerConfig& c) { c.channelGrouping = 2; });
  EXPECT_EQ(code("getUserReg", {integer(1)}).back(), "st R0, 110");
}

TEST_F(RegisterBuiltins, RefusalsInCheckOrder) {
  make(AwgDeviceTypeBrenik);
  struct Case {
    std::string name;
    Args args;
    std::string message;
  };
  // Two ways of counting arguments meet here: value@ positions start at zero, while the quoted
  // argument numbers in the info and error messages start at one. A format must use exactly as
  // many values as follow it; too few and too many have separate messages. The length limit
  // applies to the sum of all fields: the case with two widths of 600000 stays below 1048576 in
  // each field but reaches 1200000 together.
  for (auto const& c : std::vector<Case>{
           {"randomSeed", {integer(1)}, "function 'randomSeed' expects 0 arguments, 1 given"},
           {"setUserReg", {integer(-1), integer(0)}, "value@0: setUserReg register must be in the range of 0 to 15"},
           {"setUserReg", {variable(3), integer(0)}, "setUserReg expects a const as first argument"},
           {"setUserReg", {integer(1), text("x")}, "setUserReg expects a var or const as second argument"},
           {"setUserReg", {integer(1)}, "setUserReg expects exactly two arguments"},
           {"getUserReg", {integer(1024)}, "value@0: getUserReg register arguments must be in the range of 0 to 15"},
           {"getUserReg", {variable(2)}, "function 'getUserReg' expects (const) as argument"},
           {"getCnt", {integer(2)}, "value@0: getCnt counter argument must be either 0 or 1"},
           {"getCnt", {integer(-1)}, "value@0: getCnt counter argument must be either 0 or 1"},
           {"info", {integer(5)}, "invalid argument type const in function 'info'; expects argument '1' to be string"},
           {"info", {}, "function 'info' accepts a single argument"},
           {"error", {text("%1% %2%"), integer(3)}, "function 'error' expected more arguments with the given string"},
           {"info", {text("%1%"), integer(3), integer(2)},
            "function 'info' expected less arguments with the given string"},
           {"info", {text("%1%"), variable(2)},
            "invalid argument type var in function 'info'; expects argument '2' to be string"},
           // Fields the formatter would pad in memory (or, for a precision, on the stack) or count past an int.
           {"info",
            {text("%.2000000000f"), constant(1.5)},
            "the format of function 'info' asks for more than the 1048576 characters a string may have"},
           {"info",
            {text("%2000000000d"), integer(1)},
            "the format of function 'info' asks for more than the 1048576 characters a string may have"},
           {"error",
            {text("%99999999999$d"), integer(1)},
            "the format of function 'error' asks for more than the 1048576 characters a string may have"},
           {"info",
            {text("%|_600000.1f|%%%600000s"), constant(1.5), text("x")},
            "the format of function 'info' asks for more than the 1048576 characters a string may have"},
           {"sync", {integer(1)}, "function 'sync' expects no arguments"},
           {"setPrecompClear", {variable(1)}, "setPrecompClear expects a const argument"},
           {"generate", {text("gauss")}, "called function 'gauss' without arguments; string or const arguments expected"},
           {"generate", {integer(1), integer(2)}, "generate(string, const...) expects a string as first argument"},
       }) {
    EXPECT_EQ(failure(c.name, c.args), c.message) << c.name;
  }
  EXPECT_EQ(failure("getUserReg", {integer(16)}), "");
  make(AwgDeviceTypeCeldraQa);
  EXPECT_EQ(failure("sync", {}), "function 'sync' not supported on RHVQA devices");
  make(AwgDeviceTypeDorvel);
  EXPECT_EQ(failure("now", {integer(1)}), "function 'now' expects no arguments");
  // With no arguments this device refuses, although the message allows for it, whereas an argument
  // of 2 gets as far as the value check.
  EXPECT_EQ(failure("getSweeperLength", {}), "getSweeperLength expects zero arguments or a single const argument");
  EXPECT_EQ(failure("getSweeperLength", {integer(2)}), "value@0: getSweeperLength argument must be 1");
}

TEST_F(RegisterBuiltins, TimeCountersAndSweeper) {
  make(AwgDeviceTypeAlvek);
  EXPECT_THAT(code("now", {}), ElementsAre("st R0, 28"));
  // The time is stored first and the trigger wait follows, its mask put together in a second
  // register from a low and a high part.
  EXPECT_THAT(code("at", {integer(1000)}),
              ElementsAre("addi R1, R0, 1000", "st R1, 29", "addi R2, R0, 0", "addiu R2, R2, 524288", "wtrig R2, R2"));
  // Checked before the next call so that the single warning afterwards can only come from the
  // logical argument, which is still accepted and used as 1.
  EXPECT_THAT(warnings, IsEmpty());
  EXPECT_THAT(code("at", {boolean(true)}).front(), "addi R3, R0, 1");
  EXPECT_THAT(warnings, ElementsAre("function 'at' called with logical value instead of cycle count"));
  // The two calls of at have used R1 to R4, so the load gets R5.
  EXPECT_THAT(code("getSweeperLength", {integer(1)}), ElementsAre("ld R5, 35"));
  make(AwgDeviceTypeBrenik);
  EXPECT_THAT(code("getCnt", {integer(1)}), ElementsAre("ld R1, 101"));
}

TEST_F(RegisterBuiltins, MessagesFormatTheirValues) {
  make(AwgDeviceTypeAlvek);
  auto const result = call("info", {text("%1% and %2%"), integer(3), constant(2.5)});
  ASSERT_EQ(result->asmList.size(), 1u);
  EXPECT_EQ(result->asmList[0].assembler.command, Assembler::msg);
  EXPECT_EQ(toString(result->asmList[0].assembler.immediates.at(0)), "3 and 2.5");
  // A width of 5 pads 3 on the left, the minus sign pads ab on the right to four characters, and
  // the doubled percent sign prints one.
  auto const fields = call("info", {text("%5d|%-4s|%.2f%%"), integer(3), text("ab"), constant(2.5)});
  EXPECT_EQ(toString(fields->asmList[0].assembler.immediates.at(0)), "    3|ab  |2.50%");
  // A floating-point 7.0 is accepted for %d and printed as 7. The command differs from that of
  // info, err instead of msg, but the text is formatted alike.
  auto const printf = call("error", {text("%d|%s"), constant(7.0), text("x")});
  EXPECT_EQ(printf->asmList[0].assembler.command, Assembler::err);
  EXPECT_EQ(toString(printf->asmList[0].assembler.immediates.at(0)), "7|x");
}

TEST_F(RegisterBuiltins, PrefetcherPlaceholders) {
  make(AwgDeviceTypeAlvek);
  // These calls are judged by the node they leave in the result, whose fields carry the argument:
  // the rate in globalRate, the waveform name in the device's entry of wavesPerDev.
  auto const rate = call("setRate", {integer(3)});
  ASSERT_TRUE(rate->node);
  EXPECT_EQ(rate->node->type, Node::NodeType::rate);
  EXPECT_EQ(rate->node->globalRate, 3);
  waveform("w", 64);
  auto const locked = call("lock", {wave("w")});
  ASSERT_TRUE(locked->node);
  EXPECT_EQ(locked->node->type, Node::NodeType::lock);
  EXPECT_EQ(locked->node->wavesPerDev.at(0), "w");
  EXPECT_EQ(failure("lock", {wave("nosuch")}), "value@0: waveform 'nosuch' does not exist");
  EXPECT_EQ(failure("unlock", {text("w")}), "it's just possible to unlock variables of type wave");
  make(AwgDeviceTypeBrenik);
  // An argument of 5 is stored as 1, so the flags do not hold the number as given.
  EXPECT_EQ(call("setPrecompClear", {integer(5)})->node->defaultPrecompFlags, 1u);
}

TEST_F(RegisterBuiltins, GenerateWaitsForBoundParameters) {
  make(AwgDeviceTypeAlvek);
  // With one parameter still open, the call returns a value marked as an argument and creates no
  // waveform. The emptiness of front has to be checked before the zeros call below, which does add
  // one.
  auto const deferred = call("generate", {text("gauss"), unbound(integer(64)), integer(32), integer(8)});
  EXPECT_EQ(deferred->values.at(0).subType, VarSubType::arg);
  EXPECT_EQ(front->begin(), front->end());
  auto const made = call("generate", {text("zeros"), integer(32)});
  // The returned value is the name under which the new waveform was registered.
  EXPECT_TRUE(front->waveformExists(made->values.at(0).value.toString()));
  EXPECT_EQ(failure("generate", {text("zeros"), variable(2)}), "zeros can't be called with var arguments");
}

}  // namespace
}  // namespace tolva::testing

// Evaluation results and waveform calls evaluated into them.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "wavl/common/asm_list.h"
#include "wavl/common/device_constants.h"
#include "wavl/frontend/eval_results.h"
#include "wavl/waveforms/waveform_generator.h"
#include "wavl/waveforms/wavetable_front.h"

namespace tolva {
namespace {

TEST(EvalResults, ConstructionGivesNoneOrOneValue) {
  EvalResults const nothing;
  EXPECT_TRUE(nothing.values.empty());
  EXPECT_FALSE(nothing.returned);
  EXPECT_EQ(nothing.node, nullptr);
  EXPECT_EQ(nothing.waveform, nullptr);
  EXPECT_EQ(nothing.arrayElement, nullptr);

  // A type alone still makes one value, with an empty Value and an invalid register, unlike the
  // default constructor, which makes none.
  EvalResults const statement(VarType::void_);
  ASSERT_EQ(statement.values.size(), 1u);
  EXPECT_EQ(statement.values[0].varType, VarType::void_);
  EXPECT_EQ(statement.values[0].subType, VarSubType::none);
  EXPECT_EQ(statement.values[0].value.getType(), Value::none);
  EXPECT_FALSE(statement.values[0].reg.isValid());
}

TEST(EvalResults, EverySetValueLeavesExactlyOneValue) {
  // One row per setValue overload. The lambdas capture nothing, so they convert to plain function
  // pointers, and a reg of -1 means that the stored register must be invalid.
  struct Case {
    char const* form;
    void (*set)(EvalResults&);
    VarType type;
    VarSubType subType;
    Value value;
    int reg;
  };
  Case const cases[] = {
      {"type", [](EvalResults& r) { r.setValue(VarType::void_); }, VarType::void_, VarSubType::none, Value(), -1},
      {"type, register", [](EvalResults& r) { r.setValue(VarType::var, AsmRegister(7)); }, VarType::var,
       VarSubType::none, Value(), 7},
      {"type, value", [](EvalResults& r) { r.setValue(VarType::cvar, Value(3)); }, VarType::cvar, VarSubType::none,
       Value(3), -1},
      {"type, value, register", [](EvalResults& r) { r.setValue(VarType::var, Value(true), AsmRegister(2)); },
       VarType::var, VarSubType::none, Value(true), 2},
      {"type, sub-type, value",
       [](EvalResults& r) { r.setValue(VarType::const_, VarSubType::bool_, Value(false)); }, VarType::const_,
       VarSubType::bool_, Value(false), -1},
      {"type, sub-type, value, register",
       [](EvalResults& r) { r.setValue(VarType::var, VarSubType::arg, Value(), AsmRegister(4)); }, VarType::var,
       VarSubType::arg, Value(), 4},
      {"type, text", [](EvalResults& r) { r.setValue(VarType::string, std::string("abc")); }, VarType::string,
       VarSubType::none, Value("abc"), -1},
      {"double", [](EvalResults& r) { r.setValue(2.5); }, VarType::const_, VarSubType::none, Value(2.5), -1},
      {"value", [](EvalResults& r) { r.setValue(Value(9)); }, VarType::const_, VarSubType::none, Value(9), -1},
      {"record",
       [](EvalResults& r) { r.setValue(EvalResultValue{VarType::wave, VarSubType::vect, Value(2), AsmRegister(1)}); },
       VarType::wave, VarSubType::vect, Value(2), 1},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.form);
    // An argument list's three values, a waveform, text and instructions.
    EvalResults result;
    // Starting from three values exposes an overload that appends, or that overwrites the first
    // value and leaves the rest.
    result.values.resize(3);
    result.text = "a, b, c";
    result.addAssembler(AsmList::Asm(Assembler::nop, 1));
    c.set(result);
    ASSERT_EQ(result.values.size(), 1u);
    EXPECT_EQ(result.values[0].varType, c.type);
    EXPECT_EQ(result.values[0].subType, c.subType);
    EXPECT_EQ(result.values[0].value.getType(), c.value.getType());
    // For an empty Value the type check above is the whole comparison, so equality is asked only
    // of values that hold something.
    if (c.value.getType() != Value::none) EXPECT_TRUE(result.values[0].value == c.value);
    EXPECT_EQ(result.values[0].reg.isValid(), c.reg >= 0);
    if (c.reg >= 0) EXPECT_EQ(static_cast<int>(result.values[0].reg), c.reg);
    // Nothing but the values changes.
    EXPECT_EQ(result.text, "a, b, c");
    EXPECT_EQ(result.asmList.size(), 1u);
  }
}

TEST(EvalResults, ARegisterResultHasNoConstantToConvert) {
  EvalResults result;
  // This overload leaves the value empty, so toInt() has to throw rather than give a number that
  // could pass for a constant.
  result.setValue(VarType::var, AsmRegister(3));
  EXPECT_THROW(result.values.back().value.toInt(), ValueException);
}


// Appending a list that is done with keeps program order whichever way the
// entries travel: into an empty list, behind entries that have the room, or
// with a short list that would have to grow put in front of a longer one
// that has the room for both.
TEST(AsmListAppend, AMovedListFollowsTheEntriesAlreadyThere) {
  struct Case {
    char const* name;
    std::size_t before;
    std::size_t beforeRoom;
    std::size_t after;
    std::size_t afterRoom;
  };
  // In the fifth row 3 + 40 = 43 entries exceed the receiver's requested 3 but fit the other's 64,
  // so the short list can go in front there. The last row also fits 43 into 64, but now the list
  // already present is the long one. Order must come out the same in both.
  Case const cases[] = {
      {"into an empty list", 0, 0, 5, 5},
      {"into an empty list with room", 0, 16, 5, 5},
      {"behind entries with room", 3, 16, 5, 5},
      {"behind entries without room, the other tight", 3, 3, 5, 5},
      {"short list in front of a long one with room", 3, 3, 40, 64},
      {"long list, the other short with room", 40, 40, 3, 64},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    AsmList list;
    list.reserve(c.beforeRoom);
    std::vector<int> expected;
    for (std::size_t i = 0; i < c.before; ++i) {
      list.append(AsmList::Asm(static_cast<int>(i)));
      // The id is read back from the stored entry, so the expectation follows what the list really
      // holds before the append.
      expected.push_back(list.back().id);
    }
    AsmList other;
    other.reserve(c.afterRoom);
    for (std::size_t i = 0; i < c.after; ++i) {
      // Starting at 1000 keeps these numbers apart from the first list's, which go no higher than
      // 39.
      AsmList::Asm entry(1000 + static_cast<int>(i));
      // The label marks an entry as coming from the second list and shows that its contents travel
      // along with its id.
      entry.assembler.labelName = "l" + std::to_string(i);
      other.append(std::move(entry));
      expected.push_back(other.back().id);
    }
    list.append(std::move(other));
    // The source must end up empty on every path, including one where its own storage is the one
    // with room for the result.
    EXPECT_TRUE(other.empty());
    ASSERT_EQ(list.size(), expected.size());
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(list[i].id, expected[i]) << "entry " << i;
      // Labels count from the seam: with 3 entries before, index 3 must carry l0.
      if (i >= c.before) EXPECT_EQ(list[i].assembler.labelName, "l" + std::to_string(i - c.before));
    }
  }
}

class WaveformEval : public ::testing::Test {
 protected:
  // Members initialize in declaration order, and each one feeds the next: constants go into table,
  // and table into generator. The table is shared with the generator, so a test can look up in it
  // what an eval call registered. Warnings are discarded.
  DeviceConstants constants = getDeviceConstants(AwgDeviceType(2));
  std::shared_ptr<WavetableFront> table = std::make_shared<WavetableFront>(constants, 0x1000);
  WaveformGenerator generator{table, [](std::string const&) {}};
};

TEST_F(WaveformEval, GivesAWaveNamingTheWaveformItHolds) {
  auto const result = generator.eval("ones", {Value(32)});
  ASSERT_EQ(result->values.size(), 1u);
  EXPECT_EQ(result->values[0].varType, VarType::wave);
  ASSERT_NE(result->waveform, nullptr);
  // The value carries only the name; the waveform pointer and a table lookup by that name must
  // lead to the same object.
  EXPECT_EQ(result->values[0].value.toString(), result->waveform->name);
  EXPECT_EQ(result->waveform->signal.length, 32u);
  EXPECT_EQ(table->getWaveformByName(result->waveform->name), result->waveform);
  // An equal call is the same waveform, in a result of its own.
  auto const again = generator.eval("ones", {Value(32)});
  // Both comparisons are on pointers: the results are separate objects, so changing one leaves the
  // other's values alone, while the waveform is shared between them.
  EXPECT_NE(again, result);
  EXPECT_EQ(again->waveform, result->waveform);
}

TEST_F(WaveformEval, FailuresPassThroughUnchanged) {
  try {
    // Caught by hand because the message is checked too. ADD_FAILURE is reached only if eval
    // returns, and an exception of an unrelated type escapes and fails the test.
    generator.eval("foo", {});
    ADD_FAILURE();
  } catch (WaveformGeneratorValueException const& e) {
    EXPECT_STREQ(e.what(), "calling unknown function 'foo'");
  }
  // Here the function is known but its length argument is missing, and only the exception type is
  // pinned, not its text.
  EXPECT_THROW(generator.eval("ones", {}), WaveformGeneratorException);
}

}  // namespace
}  // namespace tolva

// Module parameters on their own: the kinds, their bindings to members, the
// factory and the builder, and the typed set commands that the module thread
// runs.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <regex>

#include "base/errors/exception.h"
#include "modules/framework/chunk_name_generator.h"
#include "modules/framework/module_param_factory.h"
#include "modules/framework/module_param_setter.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

using testing::LogCapture;

// Each test in the Params fixture makes parameters through one factory, sets values on them from
// the test thread, and then compares four things: what the parameter holds, what the bound member
// holds, how often the callback ran and what was logged. A set can change the parameter without
// changing its member, so the two are checked apart. A call of update plays one read pass: it puts
// a changed, subscribed parameter into the tree and takes its change mark, so tests run it first
// when they want to see the mark of a later set. The set commands are executed in place instead of
// going through a queue.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Compares whole messages, so a warning with another value in it does not count, and a test can
// tell one warning from two.
int countLines(LogCapture const& log, std::string const& text) {
  int n = 0;
  for (auto const& m : log.messages()) n += m == text ? 1 : 0;
  return n;
}

struct Params : ::testing::Test {
  std::map<std::string, std::shared_ptr<ModuleParam>> map;
  std::mutex mutex;
  // Built from the map and the mutex, so it has to stay declared after them: members are
  // initialised in the order of their declaration.
  ModuleParamFactory factory{map, mutex};
  // Runs of changed() since the test began. It is never reset, so the expected numbers within a
  // test add up.
  int calls = 0;
  void changed() { ++calls; }
};

// The threshold lies between the relative differences 1e-13 and 1e-11. Against a second value of 0
// even 1e-300 is significant, since there is nothing to be relative to. Two NaNs count as equal,
// and so do the two infinities of opposite sign, while an infinity differs from a finite value.
TEST(SignificantDifference, RelativeToTheSecondValueWithNanAndInfinityRules) {
  struct Case {
    double a, b;
    bool different;
  } const cases[] = {
      {1.0, 1.0 + 1e-13, false}, {1.0, 1.0 + 1e-11, true}, {1e-300, 0.0, true}, {0.0, 0.0, false},
      {kNaN, kNaN, false},       {kNaN, 1.0, true},        {1.0, kNaN, true},   {kInf, -kInf, false},
      {kInf, 1e308, true},       {-kInf, -kInf, false},
  };
  for (auto const& c : cases) EXPECT_EQ(significantDifference(c.a, c.b), c.different) << c.a << " " << c.b;
}

TEST_F(Params, DoubleClampsWithTheWarningAndCallsBackOnlyWhenTheMemberChanges) {
  LogCapture log;
  double member = 0.0;
  std::shared_ptr<ModuleParamDouble> x;
  // The parameter starts at 1 and the member at 0, so the two disagree until the first set.
  factory.makeParam<ModuleParamDouble>(x, "x", ParamLimits<double>{0.0, 10.0}, 1.0, &member, this, &Params::changed);
  EXPECT_EQ(member, 0.0);  // a default given to makeParam is not written
  x->set(-5.0);
  EXPECT_TRUE(countLines(log, "Module parameter /x clamped from -5 to 0") == 1);
  EXPECT_EQ(x->getDouble(), 0.0);
  EXPECT_EQ(calls, 0);  // the member held 0 already
  x->set(12.5);
  x->set(12.5);  // at the bound again: warned and marked again, the member stays
  EXPECT_EQ(countLines(log, "Module parameter /x clamped from 12.5 to 10"), 2);
  EXPECT_EQ(member, 10.0);
  EXPECT_EQ(calls, 1);
  x->set(10.0 * (1 + 1e-13));  // not significant: stored, nothing else
  EXPECT_EQ(calls, 1);
  // Comparisons with NaN are false, so neither limit clamps it. It differs significantly from the
  // stored value, so the member is written and the callback runs a second time.
  x->set(kNaN);  // NaN passes both bounds
  EXPECT_TRUE(std::isnan(x->getDouble()) && std::isnan(member));
  EXPECT_EQ(calls, 2);
  x->set(kInf);
  EXPECT_EQ(x->getDouble(), 10.0);
}

TEST_F(Params, DoubleWithOwnClampTextAndUnboundedInfinity) {
  LogCapture log;
  std::shared_ptr<ModuleParamDouble> p;
  // The placeholders are filled in order with the path, the given value and the limit; the fourth
  // gets nothing, which leaves the blank at the end of "low /p 0.5 1 ". A text with fewer
  // placeholders drops the rest, as "high %s" does.
  factory.makeParam<ModuleParamDouble>(p, "p", ParamLimits<double>{1.0, 2.0, "low %s %s %s %s", "high %s"}, 1.5);
  p->set(0.5);
  p->set(3.0);
  EXPECT_TRUE(countLines(log, "low /p 0.5 1 ") == 1);
  EXPECT_TRUE(countLines(log, "high /p") == 1);
  std::shared_ptr<ModuleParamDouble> free;
  // Default limits leave both ends open, so even an infinity is stored as given.
  factory.makeParam<ModuleParamDouble>(free, "free", ParamLimits<double>{}, 0.0);
  free->set(-kInf);
  EXPECT_EQ(free->getDouble(), -kInf);
}

TEST_F(Params, IntegerSetsTruncateSaturateAndRefuseNan) {
  LogCapture log;
  long member = 0;
  std::shared_ptr<ModuleParamInt> n;
  factory.makeParam<ModuleParamInt>(n, "n", ParamLimits<long>{-100, 100}, 0L, &member, this, &Params::changed);
  // The fraction is cut towards zero: 2.9 gives 2 and -2.9 gives -2, where rounding down would
  // give -3.
  n->set(2.9);
  EXPECT_EQ(n->getInt(), 2);
  n->set(-2.9);
  EXPECT_EQ(n->getInt(), -2);
  n->set(1e300);  // saturates, then clamps
  EXPECT_EQ(n->getInt(), 100);
  // The logged value is the largest 64-bit integer, not 1e300, which shows that the conversion
  // comes before the clamping.
  EXPECT_TRUE(countLines(log, "Module parameter /n clamped from 9223372036854775807 to 100") == 1);
  n->set(-kInf);
  EXPECT_EQ(n->getInt(), -100);
  try {
    // The refusal comes before anything is stored: parameter and member both still hold -100
    // afterwards.
    n->set(kNaN);
    FAIL() << "NaN accepted";
  } catch (QXTypeMismatchException const& e) {
    EXPECT_STREQ(e.what(), "Cannot set a NaN to a Integer (64 bit) module parameter for the node /n.");
  }
  EXPECT_EQ(n->getInt(), -100);
  EXPECT_EQ(member, -100);
  // The sets above have run the callback already, so only the increase is checked. Of the three
  // sets that follow, just the first 500 moves the member, from -100 to 100.
  int const before = calls;
  n->set(-100L);  // the current value: nothing at all
  n->set(500L);
  n->set(500L);  // stored 100 differs from 500: clamped again
  EXPECT_EQ(calls, before + 1);
}

TEST_F(Params, IntegerBindingsNarrowTheMember) {
  bool flag = false;
  // The unsigned members start at 7, which no set below produces, so a write that did not happen
  // would show.
  unsigned int small = 7;
  unsigned long wide = 7;
  int low = 0;
  std::shared_ptr<ModuleParamInt> b, u, w, i;
  factory.makeParam<ModuleParamInt>(b, "b", ParamLimits<long>{}, 0L, &flag, this, &Params::changed);
  factory.makeParam<ModuleParamInt>(u, "u", ParamLimits<long>{}, 0L, &small);
  factory.makeParam<ModuleParamInt>(w, "w", ParamLimits<long>{}, 0L, &wide);
  factory.makeParam<ModuleParamInt>(i, "i", ParamLimits<long>{}, 0L, &low);
  // Any value but 0 makes the bool true, while the parameter keeps the 5 itself.
  b->set(5L);
  EXPECT_TRUE(flag);
  EXPECT_EQ(b->getInt(), 5);
  EXPECT_EQ(calls, 1);
  CoreNodeTree tree;
  b->update(tree);  // the first read pass takes the change
  tree.clear();
  // The member is true before and after, so no callback runs, yet a read pass must still deliver
  // the 7.
  b->set(7L);  // a change of the parameter, not of the member
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(b->hasChanged());
  // An unsigned binding clamps the parameter along with the member: both read 0, not -3.
  u->set(-3L);
  EXPECT_EQ(u->getInt(), 0);
  EXPECT_EQ(small, 0U);
  w->set(1L << 40);
  EXPECT_EQ(w->getInt(), 4294967295L);  // the 64-bit binding clamps to 32 bits too
  EXPECT_EQ(wide, 4294967295UL);
  // An int binding works differently from the unsigned ones: the member gets the low 32 bits, here
  // 5, and the parameter keeps the full value.
  i->set((1L << 32) + 5);
  EXPECT_EQ(low, 5);
  EXPECT_EQ(i->getInt(), (1L << 32) + 5);
}

TEST_F(Params, StringsVectorsAndDeprecation) {
  LogCapture log;
  std::string member;
  std::shared_ptr<ModuleParamString> s;
  factory.makeParam<ModuleParamString>(s, "bandwidth", {}, std::string("a"), &member, paramDeprecated);
  s->set(std::string("b"));
  s->set(std::string("b"));  // no change, but warned again
  EXPECT_EQ(member, "b");
  std::string const warning =
      "Module parameter /bandwidth is deprecated. See the Meridan Programming Manual for more information.";
  EXPECT_EQ(countLines(log, warning), 2);
  // The qualified call picks the base class's set for a number, which turns the value into text
  // before storing it.
  s->ModuleParam::set(0.5);  // a number on a deprecated string parameter: twice more
  EXPECT_EQ(countLines(log, warning), 4);
  EXPECT_EQ(s->getString(), "0.5");
  // The text has six significant digits, so 1234567 cannot be read back exactly.
  s->ModuleParam::set(1234567.0);
  EXPECT_EQ(s->getString(), "1.23457e+06");
  s->ModuleParam::set(kNaN);
  EXPECT_EQ(s->getString(), "nan");

  std::shared_ptr<ModuleParamVector<double>> v;
  factory.makeParam<ModuleParamVector<double>>(v, "v", {}, std::vector<double>{1.0, kNaN}, this, &Params::changed);
  CoreNodeTree tree;
  // Takes the mark that a new parameter starts with, so that hasChanged below speaks for the set
  // alone.
  v->update(tree);
  // The elements are compared exactly, and NaN is unequal to itself. A double parameter would
  // treat the two NaNs as the same value.
  v->set(std::vector<double>{1.0, kNaN});  // a NaN element changes on every set
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(v->hasChanged());
  v->update(tree);
  v->ModuleParam::set(4.0);  // the numeric fill keeps the length and marks nothing
  EXPECT_EQ(v->getVector(), (std::vector<double>{4.0, 4.0}));
  EXPECT_FALSE(v->hasChanged());
  EXPECT_EQ(calls, 1);
}

TEST_F(Params, ReadPassesStampChangedSubscribedParameters) {
  std::shared_ptr<ModuleParamDouble> a;
  factory.makeParam<ModuleParamDouble>(a, "a", ParamLimits<double>{}, 2.0);
  // A parameter is subscribed from the start; nobody has to ask for it first.
  EXPECT_TRUE(a->hasSubscribers());
  CoreNodeTree tree;
  a->update(tree);
  ASSERT_TRUE(tree.contains("/a"));
  auto const& node = dynamic_cast<QxData<CoreDouble> const&>(*tree.at("/a"));
  // The stamp is a small running number, not a time: 1 on the first pass, and 3 after an idle
  // pass, one set and another pass.
  EXPECT_EQ(node.getLast().timestamp, 1U);
  EXPECT_FALSE(node.isTimestamped());
  // Stays empty after the idle pass, so the next pass can use it again.
  CoreNodeTree second;
  a->update(second);
  EXPECT_TRUE(second.empty());
  a->set(3.0);
  a->update(second);
  EXPECT_EQ(dynamic_cast<QxData<CoreDouble> const&>(*second.at("/a")).getLast().timestamp, 3U);
  a->unsubscribe();
  a->set(4.0);
  CoreNodeTree third;
  a->update(third);
  EXPECT_TRUE(third.empty());
  EXPECT_TRUE(a->hasChanged());  // an unsubscribed parameter's counters stay
}

TEST_F(Params, FactoryReplacesDuplicatesAndTakesTheMembersValueAsDefault) {
  double member = 4.5;
  std::shared_ptr<ModuleParamDouble> first, second;
  // Without a default among the arguments, the parameter starts with the 4.5 found in the member.
  factory.makeParam<ModuleParamDouble>(first, "d", ParamLimits<double>{}, &member, this, &Params::changed);
  EXPECT_EQ(first->getDouble(), 4.5);
  // The same name again: the map entry now points to the new parameter, and the old one lives on
  // only through the pointer held here.
  factory.makeParam<ModuleParamDouble>(second, "d", ParamLimits<double>{}, 1.0);
  EXPECT_EQ(map.at("/d"), second);
  first->set(6.0);  // still usable through the module's own pointer
  EXPECT_EQ(member, 6.0);
  EXPECT_EQ(second->getDouble(), 1.0);
}

TEST_F(Params, BuilderWritesTheDefaultThroughItsBinding) {
  unsigned long member = 99;
  ModuleNode<long> const node{"save/count", ParamLimits<long>{}, -1L, paramDefault};
  // Unlike makeParam, the builder writes the default into the member. The unsigned member takes 0
  // for -1, while the parameter keeps -1. The callback does not run for this write: calls is 1
  // only after the set to 5.
  auto p = factory.make(node).bindReference(member).setCallback(this, &Params::changed).makeAndRegister();
  EXPECT_EQ(member, 0UL);
  EXPECT_EQ(p->getInt(), -1);
  EXPECT_EQ(map.at("/save/count"), p);
  p->set(5L);
  EXPECT_EQ(member, 5UL);
  EXPECT_EQ(calls, 1);
  ModuleNode<std::string> const text{"name", {}, "x", paramReadOnly};
  auto unbound = factory.make(text).setCallback(this, &Params::changed).makeAndRegister();
  // The mark does not stop the module's own code, whose direct set below still goes through.
  EXPECT_TRUE(unbound->isReadOnly());
  unbound->set(std::string("y"));  // no member: every change calls back
  EXPECT_EQ(calls, 2);
  // A builder kept beyond the factory object that made it.
  auto kept = ModuleParamFactory(map, mutex).make(ModuleNode<double>{"later", {}, 2.5});
  // The factory was a temporary and is gone by now; the map and the mutex it was given are the
  // fixture's and still exist.
  auto later = std::move(kept).makeAndRegister();
  EXPECT_EQ(map.at("/later"), later);
}

// What each kind of parameter does with each kind of value given through the
// module's set queue.
TEST_F(Params, SetCommandsApplyOrRefuseByValueAndKind) {
  std::shared_ptr<ModuleParamDouble> d;
  std::shared_ptr<ModuleParamInt> i;
  std::shared_ptr<ModuleParamString> s;
  std::shared_ptr<ModuleParamVector<double>> v;
  factory.makeParam<ModuleParamDouble>(d, "y", ParamLimits<double>{}, 0.0);
  factory.makeParam<ModuleParamInt>(i, "x", ParamLimits<long>{}, 0L);
  factory.makeParam<ModuleParamString>(s, "device", {}, std::string());
  factory.makeParam<ModuleParamVector<double>>(v, "v", {}, std::vector<double>{});
  // Made directly, without the factory, so it is not in the map.
  auto wave = std::make_shared<ModuleParamCoreAdvisorWave>(mutex, "wave", paramDefault);

  // Runs the command at once and returns the text of the refusal, or an empty string if the value
  // was applied. Another kind of exception is not caught and fails the test.
  auto refused = [](std::unique_ptr<threading::Task> task) -> std::string {
    try {
      task->execute();
    } catch (QXTypeMismatchException const& e) {
      return e.what();
    }
    return "";
  };
  EXPECT_EQ(refused(detail::wrapSetCommand<std::string>(i, "1")),
            "Cannot set a String to a Integer (64 bit) module parameter for the node /x.");
  EXPECT_EQ(refused(detail::wrapSetCommand<long>(s, 3)),
            "Cannot set a Integer to a String module parameter for the node /device.");
  // The command is stricter than the parameter: ModuleParam::set would take a number for a string
  // or vector parameter, but as a command it is refused.
  EXPECT_EQ(refused(detail::wrapSetCommand<double>(s, 2.5)),
            "Cannot set a Double to a String module parameter for the node /device.");
  EXPECT_EQ(refused(detail::wrapSetCommand<std::complex<double>>(d, {1.0, 2.0})),
            "Cannot set a Complex to a Double module parameter for the node /y.");
  EXPECT_EQ(refused(detail::wrapSetCommand<CoreVectorData>(d, CoreVectorData(std::vector<double>{1.0}))),
            "Cannot set a Vector to a Double module parameter for the node /y.");
  EXPECT_EQ(refused(detail::wrapSetCommand<double>(v, 1.0)),
            "Cannot set a Double to a QXVectorData module parameter for the node /v.");
  EXPECT_EQ(refused(detail::wrapSetCommand<long>(wave, 1)),
            "Cannot set a Integer to a QXAdvisorWave module parameter for the node /wave.");
  // A double is a fitting kind for an integer parameter; here the value alone is refused.
  EXPECT_EQ(refused(detail::wrapSetCommand<double>(i, kNaN)),
            "Cannot set a NaN to a Integer (64 bit) module parameter for the node /x.");
  EXPECT_TRUE(wave->isReadOnly());

  EXPECT_EQ(refused(detail::wrapSetCommand<double>(i, 2.9)), "");
  EXPECT_EQ(i->getInt(), 2);
  EXPECT_EQ(refused(detail::wrapSetCommand<long>(d, 7)), "");
  EXPECT_EQ(d->getDouble(), 7.0);
  EXPECT_EQ(refused(detail::wrapSetCommand<std::string>(s, "dev1234")), "");
  EXPECT_EQ(s->getString(), "dev1234");
}

// Vector data of each element type set on vector parameters of other types.
TEST_F(Params, VectorSetsConvertElementByElement) {
  std::shared_ptr<ModuleParamVector<double>> v;
  factory.makeParam<ModuleParamVector<double>>(v, "v", {}, std::vector<double>{9.0});
  auto u8 = std::make_shared<ModuleParamVector<std::uint8_t>>(mutex, "u8", std::vector<std::uint8_t>{}, nullptr,
                                                              nullptr, ParamLimits<std::vector<std::uint8_t>>{}, 0);
  auto u16 = std::make_shared<ModuleParamVector<std::uint16_t>>(
      mutex, "u16", std::vector<std::uint16_t>{}, nullptr, nullptr, ParamLimits<std::vector<std::uint16_t>>{}, 0);
  auto u32 = std::make_shared<ModuleParamVector<std::uint32_t>>(
      mutex, "u32", std::vector<std::uint32_t>{}, nullptr, nullptr, ParamLimits<std::vector<std::uint32_t>>{}, 0);

  // The constructor sees plain bytes, so the type is changed to text by hand. The conversion still
  // takes each character's code, 65 for A and 66 for B.
  CoreVectorData text(std::vector<std::uint8_t>{'A', 'B'});
  text.elementType = QXVET_ASCIIZ;
  detail::wrapSetCommand<CoreVectorData>(v, text)->execute();
  EXPECT_EQ(v->getVector(), (std::vector<double>{65.0, 66.0}));

  // Integers wrap where floating values saturate: 300 - 256 = 44.
  detail::wrapSetCommand<CoreVectorData>(u8, CoreVectorData(std::vector<std::uint16_t>{300}))->execute();
  EXPECT_EQ(u8->getVector(), (std::vector<std::uint8_t>{44}));

  // Floating values outside an integer type saturate; NaN gives 0.
  detail::wrapSetCommand<CoreVectorData>(
      u16, CoreVectorData(std::vector<float>{2.9f, -1.0f, 1e9f, std::numeric_limits<float>::quiet_NaN()}))
      ->execute();
  // In order: 2.9 is cut to 2, -1 is raised to 0, 1e9 is lowered to 65535 and NaN becomes 0.
  EXPECT_EQ(u16->getVector(), (std::vector<std::uint16_t>{2, 0, 65535, 0}));

  // Seven bytes read as 32-bit elements: the first four make one element of value 1, and the
  // incomplete rest is dropped.
  CoreVectorData odd(std::vector<std::uint8_t>{1, 0, 0, 0, 2, 0, 0});
  odd.elementType = QXVET_UINT32;
  detail::wrapSetCommand<CoreVectorData>(u32, odd)->execute();
  EXPECT_EQ(u32->getVector(), (std::vector<std::uint32_t>{1}));

  // Complex values have no conversion to double. The target is emptied without an exception, and
  // its earlier 65 and 66 are gone.
  detail::wrapSetCommand<CoreVectorData>(
      v, CoreVectorData(std::vector<std::complex<double>>{{1.0, 2.0}}))->execute();
  EXPECT_TRUE(v->getVector().empty());
  CoreVectorData unknown(std::vector<double>{1.0});
  unknown.elementType = static_cast<QXVectorElementType_enum>(9);
  // Filled again first, since the step before left the vector empty and the check below would
  // otherwise prove nothing.
  v->set(std::vector<double>{1.0});
  detail::wrapSetCommand<CoreVectorData>(v, unknown)->execute();
  EXPECT_TRUE(v->getVector().empty());
}

TEST(ChunkNameGenerator, NamesCountOnEachNewKeyAndWrapAfter999) {
  ChunkNameGenerator names;
  EXPECT_EQ(names.get(0), "");
  auto const first = names.get(1);
  EXPECT_TRUE(std::regex_match(first, std::regex(R"(000 \d\d:\d\d:\d\d\.\d{4})"))) << first;
  // The same key gives the same name, time included, and does not count on.
  EXPECT_EQ(names.get(1), first);
  // Key 1 took number 000, so key k gets k - 1: key 1000 gets 999, and key 1001 starts again at
  // 000.
  for (std::uint64_t key = 2; key <= 1000; ++key) names.get(key);
  EXPECT_EQ(names.get(1000).substr(0, 4), "999 ");
  EXPECT_EQ(names.get(1001).substr(0, 4), "000 ");
}

}  // namespace
}  // namespace tolva

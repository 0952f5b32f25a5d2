// The general engine against the simulated server: its parameters and their handlers, its device list and
// the properties it reads, its subscription hooks and the probe of the smallest time constant.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <variant>

#include "modules/sweeper/general_sweeper.h"
#include "modules/sweeper/sweeper_fixture.h"

namespace tolva {
namespace detail {

// What the engine knows, read on the test thread while the engine idles after a flushed set.
struct GeneralSweeperInspector {
  // The accessors that return references hand out the engine's own members, so a reference kept by
  // a test shows later changes too. Take a blocking get first, or the engine may still be writing
  // them.
  static std::vector<DeviceProp> const& devices(GeneralSweeper const& s) { return s.devices; }
  static SweepSetting const& settings(GeneralSweeper const& s) { return s.settings; }
  static double maxFrequency(GeneralSweeper const& s) { return s.maxFrequency; }
  static double minTimeConstant(GeneralSweeper const& s) { return s.minTimeConstant; }
  static bool gridIsOscillator(GeneralSweeper const& s) { return s.gridIsOscillator; }
  static std::string const& gridNode(GeneralSweeper const& s) { return s.gridNode; }
  static bool subscribed(GeneralSweeper const& s, std::string const& path) { return s.subscriptions.count(path) > 0; }
};

}  // namespace detail

namespace testing {
namespace {

using detail::GeneralSweeperInspector;
using In = GeneralSweeperInspector;
constexpr double kSweepNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kSweepInf = std::numeric_limits<double>::infinity();

// A set may only queue its work, and an error raised by its handler then surfaces at the next get.
// The tests therefore follow a set with a get before they look at the engine's members.
struct GeneralSweeperTest : SweeperFixture {
  // An engine on dev1234 whose device list has been read.
  std::shared_ptr<detail::GeneralSweeper> engineOn(std::string const& devices = "dev1234") {
    auto engine = makeEngine();
    engine->set("device", devices);
    // Reading the list back waits for the queued set, so the device properties are in place once
    // the engine is returned. A refused list would surface here and not in the calling test.
    EXPECT_EQ(engine->getString("device"), devices);
    return engine;
  }
};

TEST_F(GeneralSweeperTest, ANewEngineReportsTheDefaults) {
  auto engine = makeEngine();
  EXPECT_EQ(engine->getDouble("start"), 1000.0);
  // The same parameter answers with and without the leading sweep level; other tests use plain
  // "stop".
  EXPECT_EQ(engine->getDouble("sweep/stop"), 1e6);
  EXPECT_EQ(engine->getInt("samplecount"), 100);
  EXPECT_EQ(engine->getString("gridnode"), "oscs/0/freq");
  EXPECT_EQ(engine->getInt("bandwidthcontrol"), 2);
  EXPECT_EQ(engine->getDouble("settling/tc"), 5.0);
  EXPECT_EQ(engine->getDouble("settling/inaccuracy"), 0.01);
  // The remaining time is NaN until a sweep has run. NaN equals nothing, itself included, so
  // EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(engine->getDouble("remainingtime")));
  auto const& s = In::settings(*engine);
  EXPECT_EQ(s.start, 1000.0);
  EXPECT_EQ(s.sampleCount, 100u);
  EXPECT_EQ(s.settlingTc, 5.0);
  EXPECT_EQ(s.bandwidthControl, 2);
  EXPECT_TRUE(In::gridIsOscillator(*engine));
  // The count covers the whole sweep branch, so adding or removing a parameter has to change this
  // number as well.
  EXPECT_EQ(engine->listNodes("sweep/*", 1).size(), 37u);
  EXPECT_EQ(failureOf([&] { engine->set("remainingtime", 1.0); }), "Path remainingtime is read-only.");
}

TEST_F(GeneralSweeperTest, DeviceListReadsTheInstrumentsAndRefusesOtherFamilies) {
  LogCapture log;
  auto engine = engineOn();
  auto const& devices = In::devices(*engine);
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].family, DeviceFamily::VTR);
  // The quotient is compared exactly, so the engine must hold the same double as 1.0 / 1.8e9, not
  // a rounded decimal.
  EXPECT_EQ(devices[0].timebase, 1.0 / 1.8e9);
  EXPECT_FALSE(devices[0].echoSync);
  EXPECT_EQ(In::maxFrequency(*engine), 600e6);
  EXPECT_EQ(In::minTimeConstant(*engine), 1e-7);

  // Two points are the least a sweep accepts: 1 is raised to 2, and the clamp is logged exactly
  // once.
  engine->set("samplecount", std::int64_t{1});
  EXPECT_EQ(engine->getInt("samplecount"), 2);
  EXPECT_EQ(countLogged(log, "Module parameter /samplecount clamped from 1 to 2"), 1);

  // A family this engine does not serve is refused, and the engine keeps what it had.
  engine->set("device", "dev4000");
  // The set itself does not throw; the refusal arrives with the next get. Both family sets appear
  // in the message, the current one first.
  EXPECT_EQ(failureOf([&] { engine->getString("device"); }),
            "The sweep does not support changing the set of device families from {VTR} to {BQTR}. A new sweep must "
            "be instantiated.");
  // The error is delivered once. This second get succeeds and returns the old list, so a refused
  // set changes neither the parameter nor the device records.
  EXPECT_EQ(engine->getString("device"), "dev1234");
  ASSERT_EQ(In::devices(*engine).size(), 1u);
  EXPECT_EQ(In::devices(*engine)[0].name, "dev1234");
  // An unknown serial fails with the type query's error; then a correct list works.
  engine->set("device", "dev9999");
  // The text comes from the type query, so the test only requires that something was thrown:
  // failureOf returns "<no exception>" when nothing was.
  EXPECT_NE(failureOf([&] { engine->getString("device"); }), "<no exception>");
  EXPECT_EQ(engine->getString("device"), "dev1234");
  // Adding a second device is allowed because the set of families stays {VTR}; the refusal above
  // concerns a change of that set, not of the number of devices.
  engine->set("device", "dev1234,dev5678");
  EXPECT_EQ(engine->getString("device"), "dev1234,dev5678");
  EXPECT_EQ(In::devices(*engine).size(), 2u);
  // The empty entry between the two commas makes the whole list ill-formed; it is not skipped.
  engine->set("device", "dev1,,dev2");
  EXPECT_EQ(failureOf([&] { engine->getString("device"); }),
            "One or more device serials in device list 'dev1,,dev2' is ill-formed");
}

TEST_F(GeneralSweeperTest, EchoAndSampleClockFamilies) {
  auto kx4 = engineOn("dev2000");
  ASSERT_EQ(In::devices(*kx4).size(), 1u);
  EXPECT_TRUE(In::devices(*kx4)[0].echoSync);
  auto awg = engineOn("dev6000");
  // The divisor is 2^48, so the resolution is 4.8e9 / 2^48, about 1.7e-5 Hz. Division by a power
  // of two is exact in a double, which makes EXPECT_EQ usable.
  EXPECT_EQ(In::devices(*awg)[0].frequencyResolution, 2.0 * 2.4e9 / 281474976710656.0);
  EXPECT_EQ(In::minTimeConstant(*awg), 0.0);  // not read from this family
}

TEST_F(GeneralSweeperTest, MissingPropertiesWarnAndTheDevicesThatAnswerCount) {
  // The time base is read first and kept by the session; the older server lacks the rest.
  session.getTimeBase("/dev5678/");
  server.store().remove("/dev5678/system/properties");
  // A value other than the usual 1e-7 proves that the result below was read from dev1234 and is
  // not a default.
  server.store().set("/dev1234/system/properties/mintimeconstant", 2e-7);
  LogCapture log;
  // The device without properties comes first, so its failed read must not keep the engine from
  // reading the next one.
  auto engine = engineOn("dev5678,dev1234");
  int warnings = 0;
  for (auto const& m : log.messages()) {
    auto const suffix =
        std::string(" This warning is most likely triggered due an outdated Meridan Data Server version.");
    // This is an ends-with test. The size comparison has to come first: for a message shorter than
    // the suffix the unsigned subtraction would wrap and compare would throw std::out_of_range.
    if (m.size() > suffix.size() && m.compare(m.size() - suffix.size(), suffix.size(), suffix) == 0) ++warnings;
  }
  // One warning stands for the device, not one for each property that could not be read.
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(In::maxFrequency(*engine), 600e6);
  EXPECT_EQ(In::minTimeConstant(*engine), 2e-7);
}

TEST_F(GeneralSweeperTest, AStopAboveANewMaximumFollowsIt) {
  auto engine = engineOn();
  // The stop equals the device maximum of 600e6, and the limit is inclusive, so it is kept as it
  // is.
  engine->set("stop", 6e8);
  EXPECT_EQ(engine->getDouble("stop"), 6e8);
  server.store().set("/dev1234/system/properties/maxfreq", 5e8);
  // Writing the list again makes the engine read the properties anew. The capitals name the same
  // device, so one record remains, and the stop of 6e8 falls to the new maximum of 5e8.
  engine->set("device", "DEV1234");
  EXPECT_EQ(engine->getDouble("stop"), 5e8);
  EXPECT_EQ(In::devices(*engine).size(), 1u);
}

TEST_F(GeneralSweeperTest, SubscriptionsAddTheirDeviceAndWatchTheFilterOrder) {
  auto engine = engineOn();
  // The engine only knows dev1234 here. The subscription hook appends dev5678 to the device
  // parameter and reads its records before it marks demodulator 3.
  engine->subscribe("/dev5678/demods/3/sample");
  EXPECT_EQ(engine->getString("device"), "dev1234,dev5678");
  auto const& devices = In::devices(*engine);
  ASSERT_EQ(devices.size(), 2u);
  EXPECT_EQ(devices[1].name, "dev5678");
  // Four records mean the valid indices are 0 to 3; the assertion also protects the accesses by
  // index that follow.
  ASSERT_EQ(devices[1].demods.size(), 4u);
  EXPECT_TRUE(devices[1].demods[3].subscribed);
  EXPECT_FALSE(devices[1].demods[0].subscribed);
  // The order node is watched along with the sample node, although the caller asked only for the
  // sample.
  EXPECT_TRUE(In::subscribed(*engine, "/dev5678/demods/3/order"));

  // Case is ignored when looking the device up.
  engine->subscribe("/DEV1234/demods/1/sample");
  EXPECT_EQ(engine->getString("device"), "dev1234,dev5678");
  EXPECT_TRUE(In::devices(*engine)[0].demods[1].subscribed);

  // Unsubscribing an index beyond the records changes no flag, but drops the order and grid subscriptions.
  engine->unsubscribe("/dev5678/demods/7/sample");
  EXPECT_TRUE(In::devices(*engine)[1].demods[3].subscribed);
  engine->unsubscribe("/dev5678/demods/3/sample");
  EXPECT_FALSE(In::devices(*engine)[1].demods[3].subscribed);
  EXPECT_FALSE(In::subscribed(*engine, "/dev5678/demods/3/order"));

  // The grid node itself: the hook's own unsubscription of it removes the entry the caller's is working on.
  engine->subscribe("/dev1234/oscs/0/freq");
  EXPECT_TRUE(In::subscribed(*engine, "/dev1234/oscs/0/freq"));
  // The entry may already be gone when the caller comes to erase it, so the removal has to
  // tolerate that.
  engine->unsubscribe("/dev1234/oscs/0/freq");
  EXPECT_FALSE(In::subscribed(*engine, "/dev1234/oscs/0/freq"));
  // The wildcard must reach the flags as well, here the one set above through a path in capitals.
  engine->unsubscribe("*");
  EXPECT_FALSE(In::devices(*engine)[0].demods[1].subscribed);
}

TEST_F(GeneralSweeperTest, ASubscriptionBeforeAnyDeviceIsRefused) {
  auto engine = makeEngine();
  // There is no list to extend, so the hook's attempt to add the device fails. The parameter stays
  // as it was, so nothing is half added.
  EXPECT_EQ(failureOf([&] { engine->subscribe("/dev1234/demods/0/sample"); }),
            "One or more device serials in device list '' is ill-formed");
  EXPECT_EQ(engine->getString("device"), "");
}

TEST_F(GeneralSweeperTest, MinimalTimeConstantIsProbedAndRestored) {
  auto engine = engineOn("dev1234,dev2000");
  // The smallest values are 1e-6 for dev2000 and 1e-7 for dev1234. Only the larger one can be used
  // on both, so the result is the maximum of the minima.
  EXPECT_EQ(engine->detectMinTc(0), 1e-6);  // the larger of the two devices' smallest
  // The probe disturbs the time constant nodes, so each device must get back the 0.0081 it held
  // before.
  EXPECT_EQ(session.getDouble("/dev1234/demods/0/timeconstant"), 0.0081);
  EXPECT_EQ(session.getDouble("/dev2000/demods/0/timeconstant"), 0.0081);
  auto single = engineOn();
  EXPECT_EQ(single->detectMinTc(2), 1e-7);
  EXPECT_EQ(session.getDouble("/dev1234/demods/2/timeconstant"), 0.0081);
}

TEST_F(GeneralSweeperTest, ExecuteWithoutADeviceIsRefusedClearly) {
  auto engine = makeEngine();
  EXPECT_EQ(failureOf([&] { engine->execute(); }),
            "Device has not been set. The parameter 'device' must be set to a device ID in order for the sweeper "
            "module to work.");
  // The refused execute must leave the module finished, not apparently running. The cast reads the
  // state through the const CoreModule interface.
  EXPECT_TRUE(static_cast<CoreModule const&>(*engine).finished());
}

// One fresh engine per case: the sets in order, then the parameters read back and the warnings looked for.
struct HandlerCase {
  char const* name;
  // The alternative held decides which overload of set is called, so integers are written as
  // std::int64_t to keep them apart from doubles. The order of the entries matters, since each
  // handler sees the results of the earlier ones.
  std::vector<std::pair<char const*, std::variant<double, std::int64_t, char const*>>> sets;
  // Integer parameters are listed as doubles too, because the loop reads everything through
  // getDouble.
  std::vector<std::pair<char const*, double>> expected;
  // Each text listed must be logged exactly once; other messages do not fail the case.
  std::vector<char const*> warnings;
};

TEST_F(GeneralSweeperTest, HandlersCorrectValuesWithWarnings) {
  // Two bandwidth cases differ only in order. With bandwidth 0 set before fixed control, the
  // bandwidth is raised to 10; with -3 set while control is already fixed, the value stays and
  // control goes back to 2. For the start and stop, a start of 2e6 above the default stop of 1e6
  // pushes the stop to 2e6 + 0.01. A stop of -5 first pulls the start to -5.01, and the lower
  // limit then lifts the pair to 0 and 0.01.
  HandlerCase const cases[] = {
      {"stop above the maximum frequency",
       {{"stop", 7e8}},
       {{"stop", 6e8}},
       {"Sweep stop value larger than maximal possible frequency. Will adjust stop value."}},
      {"negative start without negative frequencies",
       {{"start", -5.0}},
       {{"start", 10.0}},
       {"Sweep start value smaller than minimal possible frequency. Will adjust start value."}},
      {"logarithmic mapping with a zero start of a plain node",
       {{"gridnode", "/dev1234/demods/0/phaseshift"}, {"start", 0.0}, {"xmapping", std::int64_t{1}}},
       {{"xmapping", 0}, {"start", 0.0}},
       {"For negative grid values only linear sweeps are supported. Will switch to linear mode."}},
      {"fixed control with a zero bandwidth",
       {{"bandwidth", 0.0}, {"bandwidthcontrol", std::int64_t{1}}},
       {{"bandwidth", 10.0}, {"bandwidthcontrol", 1}},
       {}},
      {"negative bandwidth under fixed control",
       {{"bandwidth", 0.0}, {"bandwidthcontrol", std::int64_t{1}}, {"bandwidth", -3.0}},
       {{"bandwidth", -3.0}, {"bandwidthcontrol", 2}},
       {"Bandwidth is smaller or equal to zero. Will switch to auto bandwidth mode. Set the bandwidth to a positive "
        "value to avoid this message."}},
      {"deprecated settling time constants",
       {{"settling/tc", 10.0}},
       {{"settling/inaccuracy", std::exp(-10.0)}, {"settling/tc", 10.0}},
       {"Sweeper: Deprecated usage of tc settling time specification. Use settling/inaccuracy instead. Will use "
        "first order settling behavior to convert 10 tc to 4.53999e-05 inaccuracy setting."}},
      {"start above stop moves the stop",
       {{"start", 2e6}},
       {{"start", 2e6}, {"stop", 2e6 + 0.01}},
       {"Sweep start value greater than or equal to stop value. Will adjust stop value."}},
      // The start moved below a negative stop lies under the smallest frequency: both ends go to it.
      {"a zero start of an oscillator forces fixed control and a bandwidth",
       {{"bandwidth", -1.0}, {"stop", -5.0}},
       {{"start", 0.0}, {"stop", 0.01}, {"bandwidthcontrol", 1}, {"bandwidth", 10.0}},
       {"Sweep stop value less than or equal to start value. Will adjust start value.",
        "For negative or zero frequencies auto bandwidth mode is not supported. Will switch to fixed bandwidth mode.",
        "When using negative frequencies a bandwidth setting smaller or equal to zero is not supported. Will force a "
        "minimal bandwidth of 10Hz. Set the bandwidth to a positive value to avoid this message."}},
      {"an order change keeps the fixed time constant",
       {{"bandwidthcontrol", std::int64_t{1}}, {"order", std::int64_t{4}}, {"order", std::int64_t{8}}},
       {{"bandwidth", 67.03129600000003}, {"settling/tc", 15.918604266536333}},
       {}},
      {"inaccuracy without an order leaves the settling time constants",
       {{"settling/inaccuracy", 1e-4}},
       {{"settling/tc", 5.0}},
       {}},
      {"awg trigger grid",
       {{"gridnode", "awgs/0/sweep/awgtrigs/3"}},
       {{"awgcontrol", 1}},
       {}},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.name);
    // The capture must exist before the engine, so that messages logged while the devices are read
    // are caught as well.
    LogCapture log;
    auto engine = engineOn();
    for (auto const& [path, value] : c.sets) {
      // The init-capture p is needed because a structured binding cannot be captured by a lambda
      // before C++20.
      std::visit([&, p = path](auto v) { engine->set(p, v); }, value);
    }
    for (auto const& [path, value] : c.expected) {
      // The comparison allows four units in the last place, because some expected values, such as
      // exp(-10) or the bandwidth after an order change, are computed.
      EXPECT_DOUBLE_EQ(engine->getDouble(path), value) << path;
    }
    for (auto const* warning : c.warnings) EXPECT_EQ(countLogged(log, warning), 1) << warning;
  }
}

TEST_F(GeneralSweeperTest, GridNodesOfDevicesAndBadGridNodes) {
  auto engine = makeEngine();
  // No device has been set, so the device level of the absolute path supplies one. The parameter
  // keeps the full text, while the engine's own grid node is relative to the device.
  engine->set("gridnode", "/dev1234/demods/0/phaseshift");
  EXPECT_EQ(engine->getString("device"), "dev1234");
  EXPECT_EQ(engine->getString("gridnode"), "/dev1234/demods/0/phaseshift");
  EXPECT_EQ(In::gridNode(*engine), "demods/0/phaseshift");
  EXPECT_FALSE(In::gridIsOscillator(*engine));
  EXPECT_EQ(In::settings(*engine).awgTriggerMask, 1024u);
  engine->set("gridnode", "awgs/0/sweep/awgtrigs/3");
  EXPECT_EQ(engine->getInt("awgcontrol"), 1);
  EXPECT_TRUE(In::settings(*engine).awgIndexGrid);
  // The mask moves with the trigger index: 1024 shifted left by 3 is 8192.
  EXPECT_EQ(In::settings(*engine).awgTriggerMask, 8192u);
  // The node is stored before the path is checked, so it holds the refused text afterwards, while
  // the mask keeps the value from the previous node.
  engine->set("gridnode", "oscs/0/freq?");
  EXPECT_THAT(failureOf([&] { engine->getString("gridnode"); }), ::testing::HasSubstr("Path 'oscs/0/freq?'."));
  EXPECT_EQ(In::gridNode(*engine), "oscs/0/freq?");
  EXPECT_EQ(In::settings(*engine).awgTriggerMask, 8192u);  // nothing after the refusal ran
}

TEST_F(GeneralSweeperTest, NonFiniteValuesNeitherCrashNorStick) {
  auto engine = engineOn();
  // A NaN is kept and reads back as NaN, but it must not block the finite start that follows.
  engine->set("start", kSweepNaN);
  EXPECT_TRUE(std::isnan(engine->getDouble("start")));
  engine->set("start", 2000.0);
  engine->set("stop", kSweepInf);
  EXPECT_EQ(engine->getDouble("stop"), 6e8);  // clamped to the largest double, then to the devices' maximum
  // Only finiteness is required here; the values to which the two ends are moved are left open.
  engine->set("stop", -kSweepInf);
  EXPECT_TRUE(std::isfinite(engine->getDouble("stop")));
  EXPECT_TRUE(std::isfinite(engine->getDouble("start")));
  engine->set("bandwidth", kSweepNaN);
  EXPECT_TRUE(std::isnan(engine->getDouble("bandwidth")));
  engine->set("settling/tc", kSweepInf);
  // The conversion takes the clamped 1e6, and exp(-1e6) underflows to zero in a double. The
  // inaccuracy therefore stops at its lower limit of 1e-15.
  EXPECT_EQ(engine->getDouble("settling/tc"), 1e6);
  EXPECT_EQ(engine->getDouble("settling/inaccuracy"), 1e-15);
  // Unsigned members of module parameters take at most 2^32 - 1.
  engine->set("averaging/sample", std::int64_t{9223372036854775807});
  EXPECT_EQ(engine->getInt("averaging/sample"), 4294967295);
  // No integer exists for a NaN: refused at the set or at the next call, and the value stays.
  EXPECT_NE(failureOf([&] {
              engine->set("samplecount", kSweepNaN);
              engine->getInt("samplecount");
            }),
            "<no exception>");
  EXPECT_EQ(engine->getInt("samplecount"), 100);
}

}  // namespace
}  // namespace testing
}  // namespace tolva

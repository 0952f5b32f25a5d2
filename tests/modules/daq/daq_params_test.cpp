// The data acquisition module's parameters and handlers, and its signal
// grammar, on a module whose thread is not started.
#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "daq_module_fixture.h"

namespace tolva {
namespace {

// Checks how parameter changes are clamped, refused or carried over to other parameters, and how
// signal texts are analysed. Most tests write a parameter through the inspector, whose handler
// runs at once on the test thread, then read back that parameter, the ones that depend on it and
// the captured log. Rules that depend on several settings are applied only in resetState(), so
// those tests call it explicitly after their changes. The signal table needs no module and calls
// the analysis directly.
struct DaqParams : DaqFixture {
  std::shared_ptr<DataAcquisitionModule> module = DataAcquisitionModule::makeShared(carrier, session, "/tmp", "");
  // Holds a reference to the module, so it must be declared after it: members are initialised in
  // declaration order.
  DataAcquisitionInspector in{*module};
};

TEST_F(DaqParams, DurationAndRefreshRateSizeTheBuffers) {
  EXPECT_EQ(in.bufferSize(), 1.0);  // until the first change
  in.setDouble("duration", 0.02);
  EXPECT_DOUBLE_EQ(in.getDouble("buffersize"), 0.2);
  // The counts fit the recorded span in buffers, rounded up, plus one. With the delay of -0.001 s,
  // 0.021 / 0.2 gives 1 + 1 = 2, and for a duration of 1 s, 1.001 / 0.2 = 5.005 gives 6 + 1 = 7.
  EXPECT_EQ(in.getInt("buffercount"), 2);
  in.setDouble("duration", 1.0);
  EXPECT_EQ(in.getInt("buffercount"), 7);
  EXPECT_EQ(in.getDouble("duration"), 1.0);
  EXPECT_EQ(in.getDouble("delay"), -0.001);
  in.setDouble("delay", -5.0);
  // A delay too far back is clamped, not refused. The limit fits (count - 1.5) buffers: (7 - 1.5)
  // * 0.2 = 1.1 s.
  EXPECT_NEAR(in.getDouble("delay"), -1.1, 1e-12);

  testing::LogCapture log;
  in.setDouble("refreshrate", 0.05);
  EXPECT_EQ(in.getDouble("refreshrate"), 0.1);
  in.setDouble("refreshrate", 500.0);
  EXPECT_EQ(in.getDouble("refreshrate"), 200.0);
  EXPECT_EQ(countLogged(log, "A refresh rate smaller than 0.1 Hz is not beneficial due to long refresh times. "
                             "Will clamp refresh rate."),
            1);
  EXPECT_EQ(countLogged(log, "A refresh rate larger than 200.0 Hz is not beneficial due to large processing load. "
                             "Will clamp refresh rate."),
            1);
}

TEST_F(DaqParams, ADelayBeyondTheBuffersIsReadjusted) {
  in.setDouble("duration", 0.02);
  in.setDouble("duration", 0.01);  // buffers of 0.2 s, two of them: a span of 0.1 s
  testing::LogCapture log;
  in.setDouble("delay", 0.5);
  // The message gives the span available and the span asked for, 0.5 + 0.01 = 0.51 s. The duration
  // is kept and the delay gives way: 0.1 - 0.01 = 0.09 s.
  EXPECT_EQ(countLogged(log, "Readjustment of duration 0.1 0.51"), 1);
  EXPECT_DOUBLE_EQ(in.getDouble("duration"), 0.01);
  EXPECT_DOUBLE_EQ(in.getDouble("delay"), 0.09);
}

TEST_F(DaqParams, AShorterRefreshPeriodShortensADurationBeyondTheBuffers) {
  in.setDouble("refreshrate", 0.1);  // buffers of 10 s
  in.setDouble("duration", 1e6);
  EXPECT_EQ(in.getDouble("duration"), 1e6);
  // 1000000.001 s in buffers of 10 s rounds up to 100001, plus one.
  EXPECT_EQ(in.getInt("buffercount"), 100002);
  testing::LogCapture log;
  in.setDouble("refreshrate", 5.0);  // buffers of 0.2 s: five million of them would hold it
  // The count is capped at 262144. That many buffers of 0.2 s span 52428.8 s, and the shortened
  // duration has to stay below this, with room for the delay.
  EXPECT_LE(in.getInt("buffercount"), 1L << 18);
  EXPECT_NEAR(in.getDouble("duration"), 52428.299, 1e-6);
  auto const messages = log.messages();
  EXPECT_EQ(std::count_if(messages.begin(), messages.end(),
                          [](std::string const& m) {
                            return m.starts_with("A duration of 1000000 s needs more recording buffers than fit "
                                                 "into memory: with buffers of 0.2 s (one refresh period) and a "
                                                 "delay of -0.001 s, at most 52428.299");
                          }),
            1);
}

TEST_F(DaqParams, FlagsKeepDetectionAndWarnAboutWhatTheyIgnore) {
  in.setInt("flags", 0);
  // Bit 8 is added to whatever is written, so it cannot be cleared: 0 reads back as 8 and 3 as 3 |
  // 8 = 11.
  EXPECT_EQ(in.getInt("flags"), 8);
  testing::LogCapture log;
  in.setInt("flags", 3);
  // The two flags the warnings call ignored still stay in the stored value.
  EXPECT_EQ(in.getInt("flags"), 11);
  EXPECT_EQ(countLogged(log, "Flag 'align' (2) is not supported by dataAcquisitionModule and will be ignored."), 2);
  EXPECT_EQ(countLogged(log, "Flag 'fill' (1) is not supported by dataAcquisitionModule and will be ignored."), 2);
}

TEST_F(DaqParams, GridSettingsFollowTheirRules) {
  in.setInt("grid/waterfall", 1);
  EXPECT_EQ(in.getInt("grid/rowrepetition"), 1);
  in.setInt("grid/rowrepetition", 0);
  EXPECT_EQ(in.getInt("grid/rowrepetition"), 1);
  in.setInt("grid/cols", 1);
  EXPECT_EQ(in.getInt("grid/cols"), 2);
  in.setInt("spectrum/enable", 1);
  in.setInt("grid/cols", 10000000);
  // 8388608 is 2^23, the largest power of two not above the ten million asked for.
  EXPECT_EQ(in.getInt("grid/cols"), 8388608);
  // Unsigned settings keep at most 4294967295.
  for (auto const* key : {"count", "holdoff/count", "grid/repetitions"}) {
    // The low 32 bits of 2^40 are all zero, so a value cut to 32 bits would read 0; expecting
    // 4294967295 tells clamping from wrapping.
    in.setInt(key, 1L << 40);
    EXPECT_EQ(in.getInt(key), 4294967295L) << key;
  }
  in.setDouble("spectrum/frequencyspan", 4.0);
  // Writing one parameter can move another: the span of 4.0 leaves a refresh rate of 2.0.
  EXPECT_EQ(in.getDouble("refreshrate"), 2.0);
}

TEST_F(DaqParams, TheDeviceMustBeWellFormedAndGivesTheTimeBase) {
  EXPECT_EQ(failureOf([&] { in.setDevice("dev1000x"); }), "Device serial 'dev1000x' is ill formed");
  // The refused serial must leave no trace: the time base stays 0 until a valid device is set.
  EXPECT_EQ(in.timebase(), 0.0);
  in.setDevice("dev1234");
  EXPECT_EQ(in.timebase(), session.getDouble("/dev1234/system/properties/timebase"));
  // Now the duration is at least one tick per column.
  in.setInt("grid/mode", 2);
  in.setDouble("duration", 0.0);
  // The shortest duration is columns times time base, here for the 512 columns in place when none
  // are set. The device has to be set first, since a time base of 0 would make this minimum 0 too.
  EXPECT_DOUBLE_EQ(in.getDouble("duration"), 512 * in.timebase());
}

TEST_F(DaqParams, NonFiniteTimesAndLevelsAreRefusedAndTheOldValueStays) {
  for (auto const* key : {"duration", "delay", "level"}) {
    double const before = in.getDouble(key);
    EXPECT_EQ(failureOf([&] { in.setDouble(key, std::nan("")); }),
              std::string("The parameter '") + key + "' must be a finite number.");
    // The handler throws before the new value takes hold, so the parameter never reads back as
    // NaN.
    EXPECT_EQ(in.getDouble(key), before) << key;
  }
  // The hold-off time refuses a NaN only: an endless one is the longest, a trigger once.
  EXPECT_THAT(
      failureOf([&] { in.setDouble("holdoff/time", std::nan("")); }),
      ::testing::StartsWith("The value nan of the module parameter /holdoff/time is no number: it takes 0 to "));
  EXPECT_EQ(in.getDouble("holdoff/time"), 0.2);
  in.setDouble("holdoff/time", INFINITY);
  // Infinity is stored as the largest finite double, so readers of the hold-off time still get a
  // finite number.
  EXPECT_EQ(in.getDouble("holdoff/time"), DBL_MAX);
}

TEST_F(DaqParams, AFrequencyDomainSignalMakesThePowerOfTwoColumns) {
  in.setInt("grid/cols", 1000);
  in.subscribe("/dev1234/demods/0/sample", "xiy.fft.abs");
  // Subscribing only records the signal; the column count is adjusted here, which is why the test
  // resets again after each change of it.
  in.resetState();
  // This is not rounding to the nearest power: 1000 drops to 512 although 1024 is closer, while 3
  // below rises to 4.
  EXPECT_EQ(in.getInt("grid/cols"), 512);
  in.setInt("grid/cols", 3);
  in.resetState();
  EXPECT_EQ(in.getInt("grid/cols"), 4);
}

TEST_F(DaqParams, TheTriggerNodeMustBeAbsolute) {
  in.setDevice("dev1234");
  auto& setting = in.setting();
  std::static_pointer_cast<ModuleParamString>(in.param("triggernode"))->set("dev1234/demods/0/sample.x");
  // Setting the parameter accepts the relative path; it is refused only when the state is reset.
  EXPECT_EQ(failureOf([&] { in.resetState(); }), "The parameter 'trigger/triggernode' must be an absolute path.");
  std::static_pointer_cast<ModuleParamString>(in.param("triggernode"))->set("/dev1234/demods/0/sample.x");
  in.resetState();
  // The text is split at the signal name: the node path loses ".x", and the signal becomes the
  // source index 0. The reference taken above sees this because the setting is a member of the
  // module.
  EXPECT_EQ(setting.nodePath, "/dev1234/demods/0/sample");
  EXPECT_EQ(setting.source, 0);

  testing::LogCapture log;
  std::static_pointer_cast<ModuleParamString>(in.param("triggernode"))->set("/dev1234/demods/0/sample.trigindex");
  in.resetState();
  // The delay was still at its negative initial value, so choosing this trigger signal alone is
  // enough to move it to 0.
  EXPECT_EQ(in.getDouble("delay"), 0.0);
  EXPECT_EQ(countLogged(log, "Clamping 'delay' to 0 as negative delays are not supported in burst mode."), 1);
}

TEST(DaqSignals, EachSignalTextGivesItsIndexOrIsRefusedWithItsReason) {
  struct Case {
    char const* text;
    std::int64_t index;  // -1: refused
    std::int32_t selector;
    char const* message;
  };
  // Refused rows carry the exact log message, accepted ones a null pointer. The boxcar row shows
  // that its signal name is not checked, and a text without a signal is reported with an empty
  // name.
  Case const cases[] = {
      {"/dev1234/demods/0/sample.xiy.fft.abs.filter", 0, 5, nullptr},
      {"/dev1234/demods/0/sample.xiy.fft.abs.filter.avg", -1, 0,
       "No further operations can be applied to the filter output. Signal ignored."},
      {"/dev1234/demods/0/sample.x.fft", -1, 0,
       "The signal selector 'fft' must be followed by a complex selector, one of 'real', 'imag', 'abs', or 'phase'. "
       "Signal ignored."},
      {"/dev1234/demods/0/sample.x.fft.abs.avg", 0, 3, nullptr},
      {"/dev1234/demods/0/sample.x.filter", -1, 0,
       "The signal selector 'filter' can only be applied to 'abs', 'real', or 'imag' complex selector of "
       "demodulator FFT(X+iY). Signal ignored."},
      {"/dev1234/demods/0/sample.x.std.pwr", -1, 0, "Unsupported signal extensions 'pwr'. Signal ignored."},
      {"/dev1234/demods/0/sample.trigout3", 104, 0, nullptr},
      {"/dev1234/demods/0/sample.trigout4", 105, 0, nullptr},
      {"/dev1234/demods/0/sample", -1, 0, "Unknown or not supported demod signal ''. Ignored."},
      {"/dev1234/imps/0/sample", -1, 0, "Node level subscription is not supported for impedance. Ignored."},
      {"/dev1234/auxins/0/sample.auxin2", -1, 0, "Unknown or not supported auxin signal 'auxin2'. Ignored."},
      {"/dev1234/boxcars/0/sample.anything", 0, 0, nullptr},
      {"/dev1234/cnts/0/sample.triginhd3", 102, 0, nullptr},
  };
  for (auto const& c : cases) {
    // A fresh capture for each case, so that the count of one below belongs to this text alone.
    testing::LogCapture log;
    auto const info = detail::analysePathSignal(PathSignalPair(c.text));
    // A refusal is an empty result plus one logged message, not an exception. The loop must go on
    // to the next case here, as there is no result to dereference.
    if (c.index < 0) {
      EXPECT_FALSE(info.has_value()) << c.text;
      EXPECT_EQ(countLogged(log, c.message), 1) << c.text;
      continue;
    }
    ASSERT_TRUE(info.has_value()) << c.text;
    EXPECT_EQ((*info)->signalIndex, static_cast<std::uint64_t>(c.index)) << c.text;
    EXPECT_EQ((*info)->selector, c.selector) << c.text;
  }
  auto const complex = detail::analysePathSignal(PathSignalPair("/dev1234/demods/0/sample.xiy.fft.abs.filter"));
  EXPECT_EQ((*complex)->kind, 1);
  // A complex signal reads two fields of the sample: the table checked its first index, 0, and
  // this is the second.
  EXPECT_EQ((*complex)->secondIndex, 1u);
  EXPECT_TRUE((*complex)->fft);
}

}  // namespace
}  // namespace tolva

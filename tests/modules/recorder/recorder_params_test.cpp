// The recorder's parameters, their coupling and the resolution of its trigger
// path, on a module whose thread is not started (and one made by the factory).
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "modules/factory/module_factory.h"
#include "recorder_fixture.h"

namespace tolva {
namespace {

struct RecorderParams : RecorderFixture {
  std::shared_ptr<RecorderModule> module =
      RecorderModule::makeShared(carrier, session, 0.0, PollFlags{1}, "/tmp", "");
  RecorderInspector in{*module};
};

TEST_F(RecorderParams, AModuleFromTheFactoryStartsWithTheDefaults) {
  auto made = modules::makeModule(CoreModuleType::Recorder, carrier, session, "/tmp", "");
  ASSERT_NE(dynamic_cast<RecorderModule*>(made.get()), nullptr);
  EXPECT_EQ(made->name(), "trigger");
  EXPECT_EQ(made->getDouble("trigger/buffersize"), 1.0);
  EXPECT_EQ(made->getInt("trigger/flags"), 1);
  EXPECT_EQ(made->getInt("trigger/0/type"), 1);
  EXPECT_EQ(made->getDouble("trigger/0/duration"), 0.01);
  EXPECT_EQ(made->getDouble("trigger/0/delay"), -0.001);
  EXPECT_EQ(made->getDouble("trigger/0/holdoff/time"), 0.2);
  EXPECT_EQ(made->getInt("trigger/0/grid/cols"), 512);
  EXPECT_EQ(made->getInt("trigger/historylength"), 100000);
  // 36 of its own and the eight save parameters.
  EXPECT_EQ(made->listNodes("trigger/*", 1).size(), 44u);
  made->stop();

  // The older record call gives its own buffer duration and flags.
  auto old = modules::makeDeprecatedRecorderModule(carrier, session, 3.5, PollFlags{9}, "/tmp", "");
  EXPECT_EQ(old->getDouble("trigger/buffersize"), 3.5);
  EXPECT_EQ(old->getInt("trigger/flags"), 9);
  old->stop();
}

TEST_F(RecorderParams, DurationSizesTheBufferAndIsKeptPositive) {
  testing::LogCapture log;
  in.setDouble("0/duration", 2.0);
  EXPECT_DOUBLE_EQ(in.getDouble("buffersize"), 2.2);
  EXPECT_EQ(countLogged(log, "Updated the SW trigger buffer size automatically to 2.2s in order to match the "
                             "requested recording time."),
            1);
  in.setDouble("0/duration", 0.01);
  EXPECT_EQ(in.getDouble("buffersize"), 1.0);

  in.setDouble("0/duration", 0.0);
  EXPECT_EQ(countLogged(log, "Duration must not be smaller or equal zero. Will change it to 1 us."), 1);
  EXPECT_EQ(in.getDouble("0/duration"), 1e-6);
  EXPECT_EQ(in.setting().duration, 1e-6);

  // An explicit buffer size wins and squeezes the frame into it.
  in.setDouble("0/duration", 2.0);
  in.setDouble("buffersize", 0.5);
  EXPECT_NEAR(in.getDouble("0/duration"), 0.4, 1e-12);
  EXPECT_EQ(in.getDouble("0/delay"), -0.001);
  in.setDouble("buffersize", 0.05);
  EXPECT_EQ(in.getDouble("buffersize"), 0.1);
  EXPECT_EQ(in.getDouble("0/delay"), 0.0);
  EXPECT_EQ(in.getDouble("0/duration"), 0.0);
}

TEST_F(RecorderParams, GridSettingsAndUnsignedBindingsKeepTheirRanges) {
  in.setInt("0/grid/cols", 0);
  EXPECT_EQ(in.getInt("0/grid/cols"), 1);
  EXPECT_EQ(in.setting().gridCols, 1);
  in.setInt("0/grid/rows", -3);
  EXPECT_EQ(in.getInt("0/grid/rows"), 1);
  in.setInt("0/grid/repetitions", -5);
  EXPECT_EQ(in.getInt("0/grid/repetitions"), 1);
  EXPECT_EQ(in.setting().gridRepetitions, 1);
  // A grid beyond memory is refused; the last size stays.
  in.setInt("0/grid/rows", 1000);
  EXPECT_EQ(failureOf([&] { in.setInt("0/grid/cols", 1L << 20); }),
            "A grid of 1048576 x 1000 cells does not fit into memory: at most 16777216 cells (rows times columns).");
  EXPECT_EQ(in.getInt("0/grid/cols"), 1);
  EXPECT_EQ(in.setting().gridCols, 1);
  in.setInt("0/count", -1);
  EXPECT_EQ(in.getInt("0/count"), 0);
  EXPECT_EQ(in.setting().count, 0);
  in.setInt("0/count", 1L << 40);
  EXPECT_EQ(in.setting().count, 4294967295);
}

TEST_F(RecorderParams, NonFiniteNumbersAreRefusedAndTheLastValueStays) {
  double const nan = std::numeric_limits<double>::quiet_NaN();
  double const inf = std::numeric_limits<double>::infinity();
  struct Case {
    char const* key;
    double value;
  };
  for (auto [key, value] : {Case{"buffersize", nan}, Case{"0/duration", nan}, Case{"0/delay", nan},
                            Case{"0/level", nan}}) {
    SCOPED_TRACE(key);
    double const before = in.getDouble(key);
    EXPECT_EQ(failureOf([&] { in.setDouble(key, value); }),
              std::string("The parameter 'trigger/") + key + "' must be a finite number.");
    EXPECT_EQ(in.getDouble(key), before);
  }
  EXPECT_EQ(in.setting().duration, 0.01);
  EXPECT_EQ(in.setting().delay, -0.001);
  EXPECT_EQ(in.setting().level, 0.0);
  // Infinite values are held at the finite range: a duration of minus infinity is no duration.
  in.setDouble("0/duration", -inf);
  EXPECT_EQ(in.getDouble("0/duration"), 1e-6);
  in.setDouble("0/duration", 0.01);
  in.setDouble("buffersize", inf);
  EXPECT_EQ(in.getDouble("buffersize"), std::numeric_limits<double>::max());
  EXPECT_EQ(in.getDouble("0/duration"), 0.01);
}

TEST_F(RecorderParams, TheTriggerPathIsResolvedFromTheNodeOrTheOlderPath) {
  in.setString("0/triggernode", "/DEV1/DEMODS/0/SAMPLE.R");
  EXPECT_EQ(in.setting().nodePath, "/dev1/demods/0/sample");
  EXPECT_EQ(in.setting().source, 2);
  in.setString("0/triggernode", "/dev1/demods/0/sample.trigin1");
  EXPECT_EQ(in.setting().source, 254);
  EXPECT_EQ(in.setting().hwTriggerMask, 4);
  EXPECT_EQ(in.lowpassNode().first, "/dev1/trigger/0/lowpass");

  EXPECT_EQ(failureOf([&] { in.setString("0/triggernode", "demods/0/sample.r"); }),
            "The parameter 'trigger/0/triggernode' must be an absolute path.");
  // The text is kept with the previous path, and every later change says so again.
  EXPECT_EQ(in.setting().nodePath, "/dev1/demods/0/sample");
  EXPECT_EQ(failureOf([&] { in.setInt("0/edge", 2); }),
            "The parameter 'trigger/0/triggernode' must be an absolute path.");

  in.setString("0/triggernode", "");
  EXPECT_EQ(failureOf([&] { in.setString("0/path", "demods/0/sample"); }),
            "Device has not been set. The parameter 'trigger/device' must be set to a device ID in order for the "
            "recorder module to work.");
  in.setString("device", "dev1234");
  EXPECT_EQ(in.setting().nodePath, "/dev1234/demods/0/sample");
  EXPECT_EQ(in.timebase(), session.getTimeBase("/dev1234/demods/0/sample"));
  in.setString("0/path", "/DEV12/demods/1/sample");
  EXPECT_EQ(in.setting().nodePath, "/dev12/demods/1/sample");
}

TEST_F(RecorderParams, AForcedTriggerReadsBackZero) {
  in.setInt("forcetrigger", 1);
  EXPECT_EQ(in.getInt("forcetrigger"), 0);
  EXPECT_TRUE(in.forcePending());
}

}  // namespace
}  // namespace tolva

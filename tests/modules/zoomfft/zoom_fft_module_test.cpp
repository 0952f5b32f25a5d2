// The zoom FFT module end to end on demodulator samples of the in-process
// simulated server, whose clocks the test moves by hand.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <thread>

#include "base/threading/exception_carrier.h"
#include "connection/additional_session_config.h"
#include "modules/factory/module_factory.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_result_waves.h"
#include "session/client_session.h"
#include "session/core_module.h"
#include "sim/demod_signal.h"
#include "sim/sim_server.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace tolva::testing {
namespace {

// Runs a zoom FFT module against a simulated server and checks its parameters, its end after the
// loop count and the spectra it hands out. The fixture starts the server, connects a session and
// makes the module; a test sets parameters, subscribes the sample node and calls execute(). From
// then on the test has to keep moving the server's clock, because samples come only as that clock
// advances. Results are fetched with readNodes() into a CoreNodeTree and looked up by the node
// path.
constexpr char kSamples[] = "/dev1234/demods/0/sample";

class ZoomFftModuleTest : public ::testing::Test {
 protected:
  ZoomFftModuleTest() : ports(server.start()) {
    moduleSession.connect();
    module = modules::makeModule(CoreModuleType::ZoomFft, carrier, moduleSession, "", "");
  }
  // The module is stopped while the session and server it works with still exist. An exception
  // leaving a destructor would end the whole test program, so it is turned into a failure of this
  // test.
  ~ZoomFftModuleTest() override {
    try {
      module->stop();
    } catch (std::exception const& e) {
      ADD_FAILURE() << "stop: " << e.what();
    }
  }

  // Subscribes the samples, executes and moves the clock until the module has finished.
  ::testing::AssertionResult runsToItsEnd(std::string const& what) {
    module->subscribe(kSamples);
    module->execute();
    return waitUntil(
        "finished after " + what, [&] { return module->finished(); },
        [&] {
          server.advance(60000000 / 20);
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
  }

  sim::SimServer server{sim::SimOptions{}};
  // The order of these members matters: the session's initializer reads the port, so ports has to
  // come first, and members are destroyed in reverse, so the module goes before the carrier, the
  // session and the server.
  sim::SimPorts ports;
  ClientSession moduleSession{"127.0.0.1", ports.binmsg, QX_API_VERSION_6, AdditionalSessionConfig{}};
  threading::ExceptionCarrier carrier{4};
  std::shared_ptr<CoreModule> module;
};

TEST_F(ZoomFftModuleTest, OverlapIsKeptWithinItsRange) {
  // Out-of-range values are clamped, not refused. The upper end stays below 1, where two
  // successive spectra would have no new samples between them.
  for (auto const [set, stored] : {std::pair{-1.0, 0.0}, std::pair{1.5, 0.99}, std::pair{0.25, 0.25}}) {
    module->set("overlap", set);
    EXPECT_EQ(module->getDouble("overlap"), stored) << set;
  }
}

TEST_F(ZoomFftModuleTest, FinishesAfterTheLoopCount) {
  // Capturing starts before execute() so that no loop message of the run is missed.
  LogCapture log;
  module->set("device", std::string("dev1234"));
  module->set("bit", std::int64_t{8});
  module->set("loopcount", std::int64_t{3});
  module->subscribe(kSamples);
  module->execute();
  std::size_t spectra = 0;
  ASSERT_TRUE(waitUntil("finished after three full spectra", [&] { return module->finished(); }, [&] {
    server.advance(60000000 / 20);
    CoreNodeTree tree;
    module->readNodes(tree);
    auto found = tree.find(kSamples);
    // Adds up what each read during the run returns; the test asks only that something arrived,
    // since the number depends on timing.
    if (found != tree.end()) spectra += found->second->size();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }));
  bool logged = false;
  for (auto const& m : log.messages()) logged |= m == "Finished loop 3 out of 3";
  EXPECT_TRUE(logged);
  EXPECT_GT(spectra, 0u);
  EXPECT_EQ(module->progress(), 1.0);
  CoreNodeTree tree;
  module->readNodes(tree);
  auto found = tree.find(kSamples);
  ASSERT_NE(found, tree.end());
  auto const& node = dynamic_cast<QxData<CoreSpectrumWave> const&>(*found->second);
  auto const& wave = node.getLastDataChunk().data.back();
  // Bit 8 means 256 lines, and this spectrum has one point fewer, 255.
  EXPECT_EQ(wave.sampleCount, 255u);
  EXPECT_EQ(wave.flags & 8, 8);
}

// Four lines (bit 2), fewer than the first preview holds: full spectra from the start, and the module finishes.
TEST_F(ZoomFftModuleTest, FewerLinesThanThePreviewsHoldStillFinish) {
  module->set("device", std::string("dev1234"));
  module->set("bit", std::int64_t{2});
  module->set("loopcount", std::int64_t{2});
  ASSERT_TRUE(runsToItsEnd("two full spectra"));
  CoreNodeTree tree;
  module->readNodes(tree);
  auto found = tree.find(kSamples);
  ASSERT_NE(found, tree.end());
  auto const& wave = dynamic_cast<QxData<CoreSpectrumWave> const&>(*found->second).getLastDataChunk().data.back();
  // 2^2 - 1 = 3 points.
  EXPECT_EQ(wave.sampleCount, 3u);
  EXPECT_EQ(wave.flags & 8, 8);
}

TEST_F(ZoomFftModuleTest, ABeatPeaksInTheBinOfItsFrequency) {
  // 1000 samples/s and 2^8 points: bins of 3.90625 Hz. The beat turns at
  // whole bins on either side of 0 Hz, which the complex spectrum (mode 0)
  // tells apart.
  ClientSession session{"127.0.0.1", ports.binmsg, QX_API_VERSION_6, AdditionalSessionConfig{}};
  session.connect();
  session.setDouble(NodePath("/dev1234/demods/0/rate"), 1000.0);
  // 50 samples a step.
  auto const step = static_cast<std::uint64_t>(0.05 / session.getDouble(NodePath("/dev1234/system/properties/timebase")));
  module->set("device", std::string("dev1234"));
  module->set("bit", std::int64_t{8});
  module->set("mode", std::int64_t{0});
  module->set("loopcount", std::int64_t{3});
  module->subscribe(kSamples);
  // These are bins +20 and -40. With 255 points and 0 Hz at index 127, the peaks belong at 147 and
  // 87.
  for (double const freq : {78.125, -156.25}) {
    server.setDemodSignal(kSamples, sim::DemodSignal{.freq = freq});
    module->execute();
    // Samples made before the signal changed may still be on their way: the
    // last of the three full spectra (each over 256 new samples) holds none.
    CoreSpectrumWave spectrum;
    // Holds the timestamps of the full spectra seen in this round. A spectrum read twice counts
    // once, and one left over from the first beat would break the exact count of three in the
    // second round.
    std::set<std::uint64_t> full;
    auto collect = [&] {
      CoreNodeTree tree;
      module->readNodes(tree);
      auto found = tree.find(kSamples);
      if (found == tree.end()) return;
      for (auto const& chunk : dynamic_cast<QxData<CoreSpectrumWave> const&>(*found->second)) {
        for (auto const& wave : chunk->data) {
          // Skips the previews, which have fewer points or lack the flag.
          if ((wave.flags & 8) == 0 || wave.sampleCount != 255u) continue;
          if (full.insert(wave.timestamp).second && wave.timestamp > spectrum.timestamp) spectrum = wave;
        }
      }
    };
    // Being finished is not enough: the spectra must also have been read, so each step collects
    // before it moves the clock.
    ASSERT_TRUE(waitUntil("three full spectra of the beat at " + std::to_string(freq) + " Hz",
                          [&] { return full.size() >= 3 && module->finished(); },
                          [&] {
                            collect();
                            server.advance(step);
                            std::this_thread::sleep_for(std::chrono::milliseconds(5));
                          }));
    collect();
    ASSERT_EQ(full.size(), 3u) << freq;
    auto const& r = spectrum.doubleSignal("r");
    auto const& grid = spectrum.doubleSignal("grid");
    auto const peak = std::max_element(r.begin(), r.end()) - r.begin();
    EXPECT_NEAR(grid[peak], freq, 1e-9) << freq;
    EXPECT_NEAR(r[peak], 1e-3, 2e-4) << freq;
    // Ends this run so that the next frequency can call execute() on the same module and
    // subscription.
    module->finish();
  }
}

TEST_F(ZoomFftModuleTest, TooLargeABitIsRefused) {
  module->set("device", std::string("dev1234"));
  module->set("bit", std::int64_t{40});
  module->subscribe(kSamples);
  try {
    // The set above is outside the try and must not throw. The error may come from either call in
    // here, and the value read is not used.
    module->execute();
    module->getInt("bit");
    ADD_FAILURE() << "no exception";
  } catch (std::exception const& e) {
    EXPECT_NE(std::string(e.what()).find("\"bit\""), std::string::npos) << e.what();
  }
}

// A window or a mode no spectrum can be made with would end the module's thread at its first spectrum: it is
// refused at the set, the parameter keeps its value, and the spectra go on with it.
TEST_F(ZoomFftModuleTest, AWindowOrModeNoSpectrumTakesIsRefusedAtTheSet) {
  module->set("device", std::string("dev1234"));
  module->set("bit", std::int64_t{6});
  module->set("loopcount", std::int64_t{2});
  module->set("window", std::int64_t{4});
  module->set("mode", std::int64_t{1});
  struct Case {
    char const* param;
    std::int64_t value;
    std::string error;
  };
  auto const window = [](std::int64_t v) {
    return "Unknown FFT window function " + std::to_string(v) + ": the windows are 0 (rectangular), 1 (Hann), ";
  };
  auto const mode = [](std::int64_t v) {
    return "Unknown value " + std::to_string(v) + " of the module parameter /mode: it takes 0 to 4.";
  };
  for (auto const& c : {Case{"window", 5, window(5)}, Case{"window", 15, window(15)}, Case{"window", 19, window(19)},
                        Case{"window", -1, window(-1)}, Case{"mode", 5, mode(5)}, Case{"mode", -1, mode(-1)}}) {
    SCOPED_TRACE(std::string(c.param) + " " + std::to_string(c.value));
    std::string failure;
    try {
      // The read belongs to the same try, so an error raised by either call counts as the refusal.
      module->set(c.param, c.value);
      module->getInt(c.param);
    } catch (std::exception const& e) {
      failure = e.what();
    }
    // Searching backwards from position 0 can match only there, so this tests for a prefix; the
    // window text above is just the start of its message. If nothing was thrown, failure is empty
    // and the check fails.
    EXPECT_EQ(failure.rfind(c.error, 0), 0u) << failure;
  }
  EXPECT_EQ(module->getInt("window"), 4);
  EXPECT_EQ(module->getInt("mode"), 1);
  ASSERT_TRUE(runsToItsEnd("two full spectra"));
  // An empty carrier shows that the refused values raised nothing during the run either.
  EXPECT_FALSE(carrier.popException());
  CoreNodeTree tree;
  module->readNodes(tree);
  auto found = tree.find(kSamples);
  ASSERT_NE(found, tree.end());
  auto const& wave = dynamic_cast<QxData<CoreSpectrumWave> const&>(*found->second).getLastDataChunk().data.back();
  EXPECT_EQ(wave.window, 4);
  EXPECT_EQ(wave.spectrumMode, 1);
  EXPECT_EQ(wave.flags & 8, 8);
}

}  // namespace
}  // namespace tolva::testing

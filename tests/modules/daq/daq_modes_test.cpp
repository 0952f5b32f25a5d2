// The data acquisition module's other ways of cutting grids, end to end on its
// own thread against the simulated lock-in, whose clock and the module's move
// by hand, together: spectra
// through the spectrum worker, bursts of RHV demodulator records, the tracking
// trigger's low-pass display, the waterfall and the preview of an incomplete
// frame. Every grid is checked against the signal the simulated demodulator
// carries.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <numbers>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "daq_module_fixture.h"
#include "nodes/qx_data.h"
#include "support/module_time.h"
#include "support/wait_until.h"

namespace tolva::daq_modes {
namespace {

constexpr char kStream[] = "/dev1234/demods/0/sample";
constexpr std::uint32_t kPreviewFlag = 0x1000;

sim::SimOptions withOrchestrator() {
  sim::SimOptions options;
  options.orchestrator.front = sim::Front::capnp;
  options.devices = {sim::parseDeviceSpec("dev1234:VTRLI:capnp")};  // its demodulators as records
  return options;
}

// A module on a session of its own against an in-process server, over the
// binary message listener or (for RHV records) the orchestrator's front.
struct DaqOnSim : ::testing::Test {
  explicit DaqOnSim(bool orchestrator = false)
      : server(orchestrator ? withOrchestrator() : sim::SimOptions{}),
        ports(server.start()),
        session("127.0.0.1", orchestrator ? ports.orchestrator : ports.binmsg, QX_API_VERSION_6,
                AdditionalSessionConfig{}) {
    session.connect();
    clockbase = 1.0 / session.getTimeBase(kStream);
  }
  ~DaqOnSim() override {
    if (module) module->stop();
  }

  void start(double rate) {
    session.setDouble("/dev1234/demods/0/rate", rate);
    dt = static_cast<std::uint64_t>(std::llround(clockbase / rate));
    module = DataAcquisitionModule::makeShared(carrier, session, "/tmp", "");
    time.install(*module);
    module->start();
  }
  CoreModule& api() { return *module; }
  // Moves the clocks `step` ticks at a time until `done` holds.
  ::testing::AssertionResult runUntil(std::string const& what, auto&& done, std::uint64_t step) {
    return tolva::testing::waitUntil(what, done, [&] { EXPECT_TRUE(time.advance(step)); });
  }
  std::shared_ptr<QxData<CoreDouble>> read(std::string const& path) {
    CoreNodeTree tree;
    module->readNodes(tree);
    auto const found = tree.find(path);
    return found == tree.end() ? nullptr : std::dynamic_pointer_cast<QxData<CoreDouble>>(found->second);
  }
  // x of the simulated beat (1e-3 turning at `beat` Hz) at a device timestamp.
  double beatX(std::uint64_t timestamp, double beat = 1.0) const {
    return 1e-3 * std::cos(2.0 * std::numbers::pi * std::fmod(beat * static_cast<double>(timestamp) / clockbase, 1.0));
  }

  sim::SimServer server;
  sim::SimPorts ports;
  ClientSession session;
  threading::ExceptionCarrier carrier{16};
  testing::ModuleTime time{server};
  std::shared_ptr<DataAcquisitionModule> module;
  double clockbase = 0.0;
  std::uint64_t dt = 0;  // ticks between demodulator samples
};

using DaqModes = DaqOnSim;

struct DaqBursts : DaqOnSim {
  DaqBursts() : DaqOnSim(true) {}
};

// Continuous acquisition of a complex spectrum: the turning beat is one line
// at its frequency, of its amplitude, with nothing anywhere else.
TEST_F(DaqModes, ASpectrumShowsTheBeatAtItsFrequency) {
  constexpr std::uint64_t kBins = 512;
  constexpr double kSpan = 1280.0;
  start(kSpan);
  double const binWidth = clockbase / (static_cast<double>(dt) * kBins);
  double const beat = 4 * binWidth;  // four turns per frame
  server.setDemodSignal(kStream, sim::DemodSignal{.kind = sim::DemodSignal::Kind::beat, .freq = beat});
  module->set("device", std::string("dev1234"));
  module->set("type", std::int64_t{0});
  module->set("spectrum/enable", std::int64_t{1});
  module->set("spectrum/frequencyspan", kSpan);
  module->set("fft/window", std::int64_t{0});
  module->set("grid/cols", static_cast<std::int64_t>(kBins));
  module->set("count", std::int64_t{1});
  module->subscribe(std::string(kStream) + ".xiy.fft.abs");
  module->execute();
  ASSERT_TRUE(runUntil("the spectrum", [&] { return api().finished(); }, dt * 64));
  // The module forces the span as the demodulator's rate (the session is the module's: the server is asked).
  EXPECT_DOUBLE_EQ(std::get<double>(server.store().find("/dev1234/demods/0/rate")->value), kSpan);
  auto const grids = read(std::string(kStream) + ".xiy.fft.abs");
  ASSERT_TRUE(grids);
  ASSERT_EQ(grids->size(), 1u);
  auto const& chunk = *grids->back();
  // Negative frequencies first: column c is (c - 255) bins.
  ASSERT_EQ(chunk.data.size(), kBins - 1);
  EXPECT_DOUBLE_EQ(chunk.header->gridColDelta, binWidth);
  EXPECT_DOUBLE_EQ(chunk.header->gridColOffset, (1.0 - kBins / 2) * binWidth);
  EXPECT_TRUE(chunk.header->flags & 0x40);  // frequency domain
  for (std::size_t c = 0; c < chunk.data.size(); ++c) {
    EXPECT_NEAR(chunk.data[c].value, c == kBins / 2 - 1 + 4 ? 1e-3 : 0.0, 1e-10) << c;
  }
}

// Burst acquisition: a grid starts at the first sample of each record that
// brings a new trigger index, and only there.
TEST_F(DaqBursts, EachNewTriggerIndexStartsAGrid) {
  // About 2 kHz, at a step the records can carry: a whole number of the fastest rate's steps.
  auto const fastest = std::floor(clockbase / session.getDouble("/dev1234/system/properties/maxdemodrate"));
  start(clockbase / (7031 * fastest));
  testing::LogCapture log;
  module->set("type", std::int64_t{9});
  module->set("triggernode", std::string(kStream) + ".trigindex");
  module->set("holdoff/time", 0.0);
  module->set("grid/cols", std::int64_t{100});
  module->set("count", std::int64_t{3});
  module->subscribe(std::string(kStream) + ".x");
  module->execute();
  std::uint64_t const record = 1000 * dt;  // one record per move of the clock
  // The first record's trigger makes the first of three grids ("triggered" says so only until the next
  // buffer period: the progress lasts).
  ASSERT_TRUE(runUntil("the first record's grid", [&] { return api().progress() >= 1.0 / 3.0; }, record));
  std::vector<std::uint64_t> starts;  // the first samples of the records with a new index
  auto recordWith = [&](std::uint32_t index) {
    server.setDemodRecordTrigger(kStream, index, 0);
    auto const before = server.core().instruments().now("dev1234");
    EXPECT_TRUE(time.advance(record));
    return before + dt;
  };
  starts.push_back(recordWith(1));
  recordWith(1);
  starts.push_back(recordWith(2));
  recordWith(2);
  ASSERT_TRUE(runUntil("three grids", [&] { return api().finished(); }, record));
  EXPECT_EQ(countLogged(log, "Clamping 'delay' to 0 as negative delays are not supported in burst mode."), 1);
  // A grid of 100 samples at the records' step.
  EXPECT_NEAR(module->getDouble("duration"), 100.0 * static_cast<double>(dt) / clockbase, 1e-12);
  auto const grids = read(std::string(kStream) + ".x");
  ASSERT_TRUE(grids);
  ASSERT_EQ(grids->size(), 3u);
  std::vector<QxDataChunk<CoreDouble> const*> chunks;
  for (auto const& chunk : *grids) chunks.push_back(chunk.get());
  for (std::size_t g = 0; g < 3; ++g) {
    auto const& chunk = *chunks[g];
    ASSERT_EQ(chunk.data.size(), 100u);
    if (g > 0) EXPECT_EQ(chunk.data.front().timestamp, starts[g - 1]) << g;
    for (std::size_t c = 0; c < 100; ++c) {
      EXPECT_EQ(chunk.data[c].timestamp, chunk.data.front().timestamp + c * dt) << g << " " << c;
      EXPECT_NEAR(chunk.data[c].value, beatX(chunk.data[c].timestamp), 1e-9) << g << " " << c;
    }
  }
  EXPECT_LT(chunks.front()->data.front().timestamp, starts.front());
}

struct SquareModes : DaqOnSim {
  SquareModes() {
    start(2000.0);
    period = static_cast<std::uint64_t>(std::llround(0.1 * clockbase));
    // Bits 18 and up of the trigger word count the periods modulo 8.
    server.setDemodSignal(kStream, sim::DemodSignal{.kind = sim::DemodSignal::Kind::square, .period = 0.1,
                                                    .duty = 0.3, .high = 1e-3, .low = -1e-3, .trigbits = 4,
                                                    .rows = 8});
    module->set("triggernode", std::string(kStream) + ".x");
    module->set("level", 0.0);
    module->set("holdoff/time", 0.0);
  }
  std::uint64_t period = 0;
};

// The tracking trigger's low-pass of the pulse train reaches the reader under
// "/dev1234/trigger/lowpass": once settled, the train's mean.
TEST_F(SquareModes, TheTrackingTriggersLowPassIsRead) {
  module->set("device", std::string("dev1234"));
  module->set("type", std::int64_t{4});
  module->set("bandwidth", 1.0);
  module->set("holdoff/time", 0.95);  // the last grid comes after the filter has settled
  module->set("grid/cols", std::int64_t{1000});
  module->set("duration", 0.5);
  module->set("delay", 0.0);
  module->set("count", std::int64_t{3});
  module->subscribe(std::string(kStream) + ".x");
  module->execute();
  ASSERT_TRUE(runUntil("three grids", [&] { return api().finished(); }, period));
  auto const lowpass = read("/dev1234/trigger/lowpass");
  ASSERT_TRUE(lowpass);
  ASSERT_EQ(lowpass->size(), 3u);
  double const mean = 0.3 * 1e-3 + 0.7 * -1e-3;
  std::size_t finite = 0;
  for (auto const& cell : lowpass->back()->data) {
    if (std::isnan(cell.value)) continue;
    ++finite;
    EXPECT_NEAR(cell.value, mean, 5e-5);
  }
  EXPECT_GT(finite, 1u);
}

// A waterfall of 4 rows: the newest trigger is always row 0, the one before
// it row 1, and so on; the periods' numbers in the trigger word tell them apart.
TEST_F(SquareModes, AWaterfallHasTheNewestRowOnTop) {
  module->set("grid/rows", std::int64_t{4});
  module->set("grid/waterfall", std::int64_t{1});
  module->set("grid/cols", std::int64_t{100});
  module->set("duration", 0.05);
  module->set("delay", -0.01);
  module->set("count", std::int64_t{1});
  module->subscribe(std::string(kStream) + ".trigger");
  module->execute();
  ASSERT_TRUE(runUntil("one grid", [&] { return api().finished(); }, period));
  auto const grids = read(std::string(kStream) + ".trigger");
  ASSERT_TRUE(grids);
  ASSERT_EQ(grids->size(), 1u);
  auto const& chunk = *grids->back();
  ASSERT_EQ(chunk.data.size(), 400u);
  EXPECT_EQ(chunk.header->activeRow, 0u);
  EXPECT_EQ(chunk.header->gridRows, 4u);
  // Column 50 lies in the high part of the trigger's period.
  auto word = [&](std::size_t row) { return static_cast<std::uint32_t>(chunk.data[row * 100 + 50].value); };
  auto const newest = word(0) >> 18;
  for (std::size_t row = 0; row < 4; ++row) {
    EXPECT_EQ(word(row) & 0x3ffff, 4u) << row;
    EXPECT_EQ(word(row) >> 18, (newest + 8 - row) % 8) << row;
  }
}

// With "preview" a frame whose data are still coming is shown as far as it
// goes, flagged as preview; the complete frame follows.
TEST_F(SquareModes, APreviewShowsTheFrameSoFar) {
  module->set("preview", std::int64_t{1});
  module->set("grid/cols", std::int64_t{1000});
  module->set("duration", 0.5);
  module->set("delay", 0.0);
  module->set("count", std::int64_t{1});
  module->subscribe(std::string(kStream) + ".x");
  module->execute();
  ASSERT_TRUE(runUntil("the trigger", [&] { return module->getInt("triggered") == 1; }, period / 2));
  ASSERT_TRUE(time.advance(period));
  auto const sent = server.core().instruments().now("dev1234");  // the newest sample made so far
  // Column c is high in the first 60 of every 200 columns (one column of slack at each edge).
  auto expectSquare = [](QxDataChunk<CoreDouble> const& chunk, std::size_t c) {
    auto const phase = c % 200;
    if (phase == 0 || phase == 59 || phase == 60 || phase == 199) return;
    EXPECT_NEAR(chunk.data[c].value, phase < 60 ? 1e-3 : -1e-3, 1e-9) << c;
  };
  // The module's time goes on without data until a buffer period ends and shows the frame so far, long before
  // the buffers turn over.
  std::shared_ptr<QxData<CoreDouble>> preview;
  ASSERT_TRUE(tolva::testing::waitUntil(
      "a preview",
      [&] {
        preview = read(std::string(kStream) + ".x");
        return preview && !preview->empty();
      },
      [&] { EXPECT_TRUE(time.advanceModule(std::chrono::milliseconds(50))); }));
  auto const& partial = *preview->back();
  ASSERT_EQ(partial.data.size(), 1000u);
  EXPECT_TRUE(partial.header->flags & kPreviewFlag);
  EXPECT_FALSE(api().finished());
  // The frame (from its trigger on, as the delay is 0) holds the samples made so far, up to the NaN of the
  // columns that none has reached yet.
  auto const start = partial.data.front().timestamp;
  ASSERT_LT(sent, start + 1000 * dt) << "the frame's samples were all made before its preview";
  std::size_t filled = 0;
  while (filled < partial.data.size() && !std::isnan(partial.data[filled].value)) ++filled;
  EXPECT_GT(filled, 0u);
  EXPECT_LE(filled, (sent - start) / dt + 1);
  for (std::size_t c = 0; c < filled; ++c) expectSquare(partial, c);
  for (std::size_t c = filled; c < partial.data.size(); ++c) EXPECT_TRUE(std::isnan(partial.data[c].value)) << c;

  // The module resamples a frame once its buffers have turned over in its own
  // time, whether the device clock has reached the frame's end or not: the
  // rest of the frame is made at once, before that.
  ASSERT_TRUE(time.advance(5 * period));
  ASSERT_TRUE(runUntil("the complete frame", [&] { return api().finished(); }, period));
  auto const complete = read(std::string(kStream) + ".x");
  ASSERT_TRUE(complete);
  ASSERT_EQ(complete->size(), 1u);
  auto const& frame = *complete->back();
  ASSERT_EQ(frame.data.size(), 1000u);
  EXPECT_FALSE(frame.header->flags & kPreviewFlag);
  EXPECT_TRUE(isFinished(*frame.header));
  for (std::size_t c = 0; c < frame.data.size(); ++c) expectSquare(frame, c);
}

}  // namespace
}  // namespace tolva::daq_modes

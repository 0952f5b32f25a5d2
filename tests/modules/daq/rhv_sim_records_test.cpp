// Demodulator records as the simulated server streams them (value type 72):
// from a Cap'n Proto kernel through a broker connection, and an RF lock-in's
// through the binary message front, fed to the processor.
#include <chrono>
#include <cmath>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <gtest/gtest.h>

#include "async/execution_setup.h"
#include "async/kj_io_context_thread.h"
#include "broker/blocking_wrappers.h"
#include "modules/daq/rhv_event_processor.h"
#include "nodes/event/event_access.h"
#include "session/client_session.h"
#include "sim/sim_server.h"
#include "support/wait_until.h"

namespace tolva::detail {
namespace {

constexpr char kStream[] = "/dev1234/demods/0/sample";

sim::SimOptions withOrchestrator() {
  sim::SimOptions options;
  options.orchestrator.front = sim::Front::capnp;
  // A lock-in whose samples go one by one on a kernel of its own: records on purpose.
  options.devices = {sim::parseDeviceSpec("dev1234:VTRLI:capnp")};
  return options;
}

struct IgnoreHandler : threading::ExceptionHandler {
  void doHandleException(std::exception_ptr const&) override {}
};

class RhvSimRecords : public ::testing::Test {
 protected:
  RhvSimRecords() : ports_(server_.start()) {
    session_.connect();
    client_->connect("127.0.0.1", ports_.orchestrator, QX_API_VERSION_6);
    double const timeBase = session_.getTimeBase(kStream);
    double const rate = session_.getDouble("/dev1234/demods/0/rate");
    dt_ = static_cast<std::uint64_t>(std::llround(1.0 / timeBase / rate));
  }
  ~RhvSimRecords() override { client_.reset(); }

  // Polls records of the stream into the processor until one is reported.
  std::optional<RhvEventProcessor::Report> nextReport() {
    std::optional<RhvEventProcessor::Report> report;
    EXPECT_TRUE(tolva::testing::waitUntil("a record of " + std::string(kStream), [&] { return report.has_value(); },
                                          [&] {
                                            client_->poll(*event_, std::chrono::milliseconds(1000));
                                            report = processor_.process(*event_);
                                          }));
    return report;
  }

  IgnoreHandler handler_;
  kj_asio::ExecutionSetup setup_ = kj_asio::RunInSeparateThread{kj_asio::spawnKjThread("rhv_test", handler_)};
  sim::SimServer server_{withOrchestrator()};
  sim::SimPorts ports_;
  ClientSession session_{"127.0.0.1", ports_.binmsg, QX_API_VERSION_6, AdditionalSessionConfig{}};
  std::unique_ptr<ClientConnection> client_ = wrapBrokerInBlockingLayer(setup_, AdditionalSessionConfig{});
  std::unique_ptr<QXEvent> event_ = std::make_unique<QXEvent>();
  RhvEventProcessor processor_{session_};
  std::uint64_t dt_ = 0;
};

TEST_F(RhvSimRecords, OneRecordPerStepCarriesTheTriggerSet) {
  ASSERT_GT(dt_, 0u);
  client_->subscribe(kStream);
  server_.setDemodRecordTrigger(kStream, 5, 2);
  server_.advance(1000 * dt_);
  auto report = nextReport();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->first, kStream);
  EXPECT_EQ(report->second.triggerIndex, 5u);
  EXPECT_EQ(report->second.triggerSource, 2u);
  ASSERT_TRUE(processor_.readNext(*event_));
  EXPECT_EQ(event_->count, 1000u);  // the whole step in one record
  EXPECT_EQ(event_->value.demodSample[0].trigger, 2u);
  EXPECT_EQ(event_->value.demodSample[999].timestamp - event_->value.demodSample[0].timestamp, 999 * dt_);
  EXPECT_FALSE(processor_.readNext(*event_));

  // A record with the same trigger index is replayed but not reported again;
  // a new index is reported.
  server_.advance(10 * dt_);
  server_.setDemodRecordTrigger(kStream, 6, 0);
  server_.advance(10 * dt_);
  report = nextReport();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->second.triggerIndex, 6u);
  std::uint64_t replayed = 0;
  while (processor_.readNext(*event_)) replayed += event_->count;
  EXPECT_EQ(replayed, 20u);
}

// The binary message front sends an RF lock-in's demodulator samples as the
// family's records, unless the device is told to send them one by one: the
// same samples either way.
TEST(RhvBinaryFrontRecords, CarryTheSamplesOneByOneGives) {
  constexpr char kRecords[] = "/dev12000/demods/0/sample";
  constexpr char kSamples[] = "/dev12001/demods/0/sample";
  sim::SimOptions options;
  options.devices = {sim::parseDeviceSpec("dev12000:RHVLI"), sim::parseDeviceSpec("dev12001:RHVLI:samples")};
  sim::SimServer server(options);
  auto const ports = server.start();
  ClientSession session{"127.0.0.1", ports.binmsg, QX_API_VERSION_6, AdditionalSessionConfig{}};
  session.connect();
  for (char const* device : {"/dev12000", "/dev12001"}) session.setDouble(std::string(device) + "/demods/0/rate", 1000.0);
  double const timeBase = session.getTimeBase(kRecords);
  auto const dt = static_cast<std::uint64_t>(std::llround(1.0 / timeBase / 1000.0));
  for (char const* path : {kRecords, kSamples}) session.subscribe(path);
  // Both devices' clocks start together: the same ticks give both the same sample times.
  RhvEventProcessor processor{session};
  auto event = std::make_unique<QXEvent>();
  std::vector<std::uint64_t> fromRecords, oneByOne;
  std::set<std::uint32_t> recordTypes, sampleTypes;
  EXPECT_TRUE(tolva::testing::waitUntil(
      "300 samples of each", [&] { return fromRecords.size() >= 300 && oneByOne.size() >= 300; },
      [&] {
        server.advance(100 * dt);
        session.pollData(*event, std::chrono::milliseconds(200));
        if (event->valueType == 0) return;
        auto const path = getPathLower(*event);
        if (path == kSamples) {
          sampleTypes.insert(event->valueType);
          for (std::uint32_t i = 0; i < event->count; ++i) oneByOne.push_back(event->value.demodSample[i].timestamp);
        } else if (path == kRecords) {
          recordTypes.insert(event->valueType);
          processor.process(*event);
          while (processor.readNext(*event)) {
            for (std::uint32_t i = 0; i < event->count; ++i) {
              fromRecords.push_back(event->value.demodSample[i].timestamp);
            }
          }
        }
      }));
  EXPECT_EQ(recordTypes, std::set<std::uint32_t>{QXVT_RHV_DEMODULATOR_VECTOR_DATA});
  EXPECT_EQ(sampleTypes, std::set<std::uint32_t>{QXVT_DEMOD_SAMPLE});
  std::size_t const n = std::min(fromRecords.size(), oneByOne.size());
  ASSERT_GE(n, 300u);
  for (std::size_t i = 1; i < n; ++i) ASSERT_EQ(fromRecords[i] - fromRecords[i - 1], dt) << i;
  EXPECT_EQ(std::vector<std::uint64_t>(fromRecords.begin(), fromRecords.begin() + n),
            std::vector<std::uint64_t>(oneByOne.begin(), oneByOne.begin() + n));
}

}  // namespace
}  // namespace tolva::detail

// A session from the connection factory against the simulated data server's
// orchestrator, in-process on 127.0.0.1, port 0, over both fronts: the
// automatic connection falls back to the broker, which finds the kernels.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <thread>

#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"
#include "nodes/vector/rhv_vector_data.h"
#include "session/client_session.h"
#include "session/main_client_connection_factory.h"
#include "session/session_poll_node_data.h"
#include "sim/sim_server.h"
#include "support/log_capture.h"
#include "support/sim_roads.h"
#include "support/wait_until.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;
using testing::closedPort;

constexpr char const* kDemod = "/dev1234/demods/0/sample";

bool logged(testing::LogCapture const& log, std::string const& text) {
  for (auto const& m : log.messages()) {
    if (m.find(text) != std::string::npos) return true;
  }
  return false;
}

sim::SimOptions withFront(sim::Front front) {
  sim::SimOptions options;
  options.orchestrator.front = front;
  // The lock-in on a Cap'n Proto kernel of its own: its demodulators stream records there.
  options.devices = {sim::parseDeviceSpec("dev1234:VTRLI:capnp")};
  return options;
}

struct OrchestratorFront : ::testing::TestWithParam<sim::Front> {
  OrchestratorFront() : server(withFront(GetParam())), ports(server.start()) {}
  sim::SimServer server;
  sim::SimPorts ports;
};

TEST_P(OrchestratorFront, TheAutomaticConnectionGoesThroughTheBroker) {
  testing::LogCapture log;
  ClientSession session("127.0.0.1", ports.orchestrator, QX_API_VERSION_6, AdditionalSessionConfig{});
  session.connect();
  ASSERT_TRUE(session.isConnected());
  EXPECT_TRUE(logged(log, "Attempt to connect to 127.0.0.1:" + std::to_string(ports.orchestrator) +
                              " using the binmsg protocol failed. Attempting with the capnp protocol"));
  session.disconnect();
}

// The demodulator's records, polled until `wanted` samples arrived.
std::vector<RhvDemodulatorVectorData> pollRecords(ClientSession& session, std::size_t wanted) {
  std::vector<RhvDemodulatorVectorData> records;
  std::size_t samples = 0;
  bool wrongKind = false;
  EXPECT_TRUE(testing::waitUntil(
      std::to_string(wanted) + " samples of " + kDemod, [&] { return samples >= wanted || wrongKind; }, [&] {
        auto const tree = poll(session, Seconds(0), 1000ms, DETECT);
        auto found = tree.find(kDemod);
        if (found == tree.end()) return;
        // A Cap'n Proto kernel at level 6 sends the stream as demodulator records,
        // which reach the tree as they are.
        auto const* data = dynamic_cast<QxData<RhvDemodulatorVectorData> const*>(found->second.get());
        if (data == nullptr) {
          ADD_FAILURE() << "not demodulator records";
          wrongKind = true;
          return;
        }
        for (auto const& chunk : *data) {
          for (auto const& record : chunk->data) {
            samples += record.getXyView().size();
            records.push_back(record);
          }
        }
      }));
  return records;
}

// The samples of the records are clockbase/rate ticks apart, hold the
// simulated signal (amplitude 1 mV) and its frequency: at a rate the
// decimation expresses, where one record carries many samples, and at one
// whose period is no whole number of the device's sample periods.
TEST_P(OrchestratorFront, DemodulatorSamplesAreClockbaseOverRateTicksApart) {
  ClientSession session("127.0.0.1", ports.orchestrator, QX_API_VERSION_6, AdditionalSessionConfig{});
  session.connect();
  double const clockbase = session.getDouble("/dev1234/clockbase");
  double const frequency = session.getDouble("/dev1234/oscs/0/freq");
  ASSERT_GT(clockbase, 0.0);
  double const ticksPerSample =
      std::floor(clockbase / session.getDouble("/dev1234/system/properties/maxdemodrate"));
  for (double const wanted : {clockbase / (ticksPerSample * 1000), 1000.0}) {
    bool const onGrid = wanted != 1000.0;
    session.setDouble("/dev1234/demods/0/rate", wanted);
    double const rate = session.getDouble("/dev1234/demods/0/rate");
    ASSERT_GT(rate, 0.0);
    auto const dt = static_cast<std::uint64_t>(std::llround(clockbase / rate));
    session.subscribe(kDemod);
    server.advance(300 * dt);
    auto const records = pollRecords(session, 300);
    session.unsubscribe(kDemod);
    auto const samples = detail::toSamples(records);
    ASSERT_GE(samples.size(), 300u) << rate;
    if (onGrid) EXPECT_LT(records.size(), samples.size() / 10) << "one record a sample at " << rate;
    for (std::size_t i = 1; i < samples.size(); ++i) {
      ASSERT_EQ(samples[i].timestamp - samples[i - 1].timestamp, dt) << rate << " at " << i;
    }
    for (auto const& s : samples) {
      ASSERT_NEAR(std::hypot(s.x, s.y), 1e-3, 1e-12) << rate << " at " << s.timestamp;
      ASSERT_EQ(s.frequency, frequency);
    }
  }
  session.disconnect();
}

// Polls woken by another thread again and again, most of them while they wait: a woken poll may bring no
// event, but the samples it did not take stay queued for the next one, none lost or out of order.
TEST_P(OrchestratorFront, WokenPollsLoseNoSamples) {
  ClientSession session("127.0.0.1", ports.orchestrator, QX_API_VERSION_6, AdditionalSessionConfig{});
  session.connect();
  double const rate = session.getDouble("/dev1234/demods/0/rate");
  auto const dt = static_cast<std::uint64_t>(std::llround(session.getDouble("/dev1234/clockbase") / rate));
  session.subscribe(kDemod);
  std::atomic<bool> done{false};
  std::atomic<int> wakes{0};
  // The samples come in steps between the wakes, so that polls wait for them and are woken meanwhile.
  std::thread waker([&] {
    for (int step = 0; !done.load(); ++step) {
      if (step % 100 == 0 && step < 3000) server.advance(10 * dt);
      session.wakePoll();
      wakes.fetch_add(1);
      std::this_thread::yield();
    }
  });
  auto const records = pollRecords(session, 300);
  done = true;
  waker.join();
  session.unsubscribe(kDemod);
  EXPECT_GT(wakes.load(), 0);
  auto const samples = detail::toSamples(records);
  ASSERT_GE(samples.size(), 300u);
  for (std::size_t i = 1; i < samples.size(); ++i) {
    ASSERT_EQ(samples[i].timestamp - samples[i - 1].timestamp, dt) << "at " << i;
  }
  session.disconnect();
}

INSTANTIATE_TEST_SUITE_P(Fronts, OrchestratorFront, ::testing::Values(sim::Front::capnp, sim::Front::http),
                         [](auto const& info) { return info.param == sim::Front::capnp ? "capnp" : "http"; });

TEST(BrokerSession, AClosedPortNamesThePort) {
  auto const port = closedPort();
  ClientSession session("127.0.0.1", port, makeClientConnection(DataServerKind::broker, AdditionalSessionConfig{}),
                        QX_API_VERSION_6);
  std::string const p = std::to_string(port);
  try {
    session.connect();
    FAIL() << "connected";
  } catch (QXAPIException const& e) {
    EXPECT_EQ(std::string(e.what()),
              "Could not connect to a Quenvar data server on host '127.0.0.1' and port " + p +
                  " due to a connection error. Please make sure all required ports are accessible. Connection failed "
                  "due to inaccessible port " + p + " on host '127.0.0.1'.");
  }
}

}  // namespace
}  // namespace tolva

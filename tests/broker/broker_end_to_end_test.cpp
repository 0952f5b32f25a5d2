// The broker connection against the simulated data server, in-process on
// 127.0.0.1, port 0: through both orchestrator fronts to devices on two
// Cap'n Proto kernels and one binary message kernel.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "async/execution_setup.h"
#include "async/kj_io_context_thread.h"
#include "async/thread_local_execution_context.h"
#include "base/errors/qx_io_exceptions.h"
#include "broker/blocking_wrappers.h"
#include "broker/broker_client_connection.h"
#include "sim/sim_server.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace tolva {
namespace {

using sim::Front;

std::string frontName(::testing::TestParamInfo<Front> const& info) {
  return info.param == Front::capnp ? "capnp" : "http";
}

struct NoHandler : threading::ExceptionHandler {
  void doHandleException(std::exception_ptr const&) override {}
};

std::string disconnectedText(std::string const& name) {
  return "Cannot execute '" + name +
         "'. The client has been explicitly disconnected from the data-server with a 'disconnect()' call.";
}

class BrokerEndToEnd : public ::testing::TestWithParam<Front> {
 protected:
  BrokerEndToEnd() {
    sim::SimOptions options;
    options.orchestrator.front = GetParam();
    options.devices = {sim::parseDeviceSpec("dev8123:VTRLI:capnp"), sim::parseDeviceSpec("dev2045:VTRLI:capnp"),
                       sim::parseDeviceSpec("dev3456:VTRLI:binmsg")};
    server = std::make_unique<sim::SimServer>(options);
    server->store().add(
        sim::NodeSpec{"/dev8123/test/b", sim::NodeType::real, sim::propRead | sim::propWrite | sim::propSetting, 1.5});
    ports = server->start();
  }
  ~BrokerEndToEnd() noexcept override {
    // The connection and its loop go before the server.
    client.reset();
  }

  void connect() { client->connect("127.0.0.1", ports.orchestrator, QX_API_VERSION_6); }

  // Polls until an event of the path arrives.
  QXEvent& pollFor(std::string const& path) {
    bool arrived = false;
    EXPECT_TRUE(testing::waitUntil("an event of " + path, [&] { return arrived; }, [&] {
      client->poll(*event, std::chrono::milliseconds(1000));
      arrived = path == event->path;
    }));
    return *event;
  }

  NoHandler handler;
  kj_asio::ExecutionSetup setup = kj_asio::RunInSeparateThread{kj_asio::spawnKjThread("capnp_conn", handler)};
  std::unique_ptr<sim::SimServer> server;
  sim::SimPorts ports;
  std::unique_ptr<ClientConnection> client = wrapBrokerInBlockingLayer(setup, AdditionalSessionConfig{});
  std::unique_ptr<QXEvent> event = std::make_unique<QXEvent>();
};

INSTANTIATE_TEST_SUITE_P(Fronts, BrokerEndToEnd, ::testing::Values(Front::capnp, Front::http), frontName);

TEST_P(BrokerEndToEnd, ConnectsAndRoutesEveryDevice) {
  EXPECT_EQ(client->connectionApiLevel(), QX_API_VERSION_6);
  EXPECT_FALSE(client->isConnected());
  {
    testing::LogCapture capture;
    connect();
    auto const expected = "Broker successfully connected to Orchestrator at 127.0.0.1:" + std::to_string(ports.orchestrator);
    bool logged = false;
    for (auto const& m : capture.messages()) logged = logged || m == expected;
    EXPECT_TRUE(logged) << expected;
  }
  EXPECT_TRUE(client->isConnected());

  client->setDoubleData("/dev8123/test/b", 2.5, SetValueMode::plain);
  EXPECT_EQ(client->getDoubleData("/dev8123/test/b"), 2.5);
  EXPECT_GT(client->getDoubleData("/dev2045/demods/0/rate"), 0.0);
  EXPECT_GT(client->getDoubleData("/dev3456/demods/0/rate"), 0.0);
  EXPECT_GT(client->getDoubleData("/qx/clockbase"), 0.0);
  try {
    client->setIntegerData("/dev*/x", 1, SetValueMode::plain);
    FAIL() << "a wildcard device was routed";
  } catch (Exception const& e) {
    EXPECT_STREQ(e.what(),
                 "'/dev*/x' is not a valid path for command 'setInt'. 'setInt' does not accept a path with a "
                 "wildcard in the first token.");
  }
  // Over every device: each of the three answers.
  auto const rates = client->listNodes("/dev*/demods/0/rate", 0);
  for (auto const* device : {"dev8123", "dev2045", "dev3456"}) {
    bool listed = false;
    for (auto const& path : rates) listed = listed || path.find(device) != std::string::npos;
    EXPECT_TRUE(listed) << device;
  }
  EXPECT_FALSE(client->isKx4Server());
  client->sync();

  auto clone = client->clone();
  EXPECT_FALSE(clone->isConnected());
  EXPECT_EQ(clone->connectionApiLevel(), QX_API_VERSION_6);

  client->disconnect();
  EXPECT_FALSE(client->isConnected());
  try {
    client->getDoubleData("/dev8123/test/b");
    FAIL() << "answered after disconnect";
  } catch (Exception const& e) {
    EXPECT_EQ(e.what(), disconnectedText("getDouble"));
  }
}

TEST_P(BrokerEndToEnd, StreamedSamplesArriveFromBothKindsOfKernel) {
  connect();
  client->subscribe("/dev8123/demods/0/sample");
  client->subscribe("/dev3456/demods/0/sample");
  server->advanceToSeconds(0.5);
  // The Cap'n Proto kernel sends its samples as demodulator vectors.
  std::vector<std::uint64_t> stamps;
  for (int i = 0; i < 3; ++i) {
    auto& e = pollFor("/DEV8123/DEMODS/0/SAMPLE");
    ASSERT_EQ(e.valueType, QXVT_RHV_DEMODULATOR_VECTOR_DATA);
    stamps.push_back(e.value.vectorData->timestamp);
    server->advanceToSeconds(0.5 * (i + 2));
  }
  for (std::size_t s = 1; s < stamps.size(); ++s) EXPECT_GT(stamps[s], stamps[s - 1]) << s;
  auto& binmsg = pollFor("/DEV3456/DEMODS/0/SAMPLE");
  EXPECT_EQ(binmsg.valueType, QXVT_DEMOD_SAMPLE);
  EXPECT_GT(binmsg.count, 0u);
}

TEST_P(BrokerEndToEnd, AFailedConnectKeepsTheBrokerAndTheServersLossEndsWaitingPolls) {
  connect();
  // The data server's kernel greets as a kernel, not as an orchestrator.
  EXPECT_ANY_THROW(client->connect("127.0.0.1", ports.kernel("qx"), QX_API_VERSION_6));
  EXPECT_TRUE(client->isConnected());
  EXPECT_EQ(client->getDoubleData("/dev8123/test/b"), 1.5);

  server->stop();
  // The loss is told as soon as it is seen: the poll waits for it, and nothing else can end it.
  EXPECT_THROW(client->poll(*event, testing::kPatience), QXIOConnectionResetException);
  EXPECT_TRUE(client->isConnected());  // until the caller disconnects
  client->poll(*event, std::chrono::milliseconds(0));  // not waiting: nothing to report
}

// On the test's own loop: work that is pending when the Broker goes ends at
// once, whether disconnect or a new connection drops it.
TEST_P(BrokerEndToEnd, DroppingTheBrokerEndsPendingWork) {
  auto context = kj_asio::ThreadLocalExecutionContext::getThreadLocal();
  BrokerClientConnection connection(context->network(), context->timer(), AdditionalSessionConfig{});
  auto settle = [&](auto&& pending) {
    auto const patience = testing::kPatience.count() * kj::SECONDS;
    auto watchdog = context->timer().afterDelay(patience).then([]() -> utils::ts::ExceptionOr<void> {
      KJ_FAIL_REQUIRE("the test's watchdog expired");
    });
    return std::move(pending).ignoreResult().promise().exclusiveJoin(kj::mv(watchdog)).wait(context->waitScope());
  };
  settle(connection.connect("127.0.0.1", ports.orchestrator, QX_API_VERSION_6)).unwrap();
  auto waiting = connection.poll(*event, std::chrono::milliseconds(60000));
  EXPECT_FALSE(waiting.poll(context->waitScope()));
  connection.disconnect();
  ASSERT_TRUE(waiting.poll(context->waitScope()));
  EXPECT_THROW(std::move(waiting).wait(context->waitScope()).unwrap(), QXIOConnectionResetException);

  settle(connection.connect("127.0.0.1", ports.orchestrator, QX_API_VERSION_6)).unwrap();
  auto pending = connection.poll(*event, std::chrono::milliseconds(60000));
  settle(connection.connect("127.0.0.1", ports.orchestrator, QX_API_VERSION_6)).unwrap();
  ASSERT_TRUE(pending.poll(context->waitScope()));
  EXPECT_THROW(std::move(pending).wait(context->waitScope()).unwrap(), QXIOConnectionResetException);
  EXPECT_EQ(settle(connection.getDoubleData("/dev8123/test/b")).hasException(), false);
  connection.disconnect();
}

// A device kernel that closes right after its hello, or a few replies later:
// a request that looked the kernel up just before finds it gone rather than
// touching what the broker let go, and fails as requests for a lost device
// do. Each cut is tried over several sessions, so that the close falls on
// every step of the session's first requests.
TEST(BrokerKernelClose, ARequestOnAKernelThatClosedAtOnceFailsNamingTheDevice) {
  NoHandler handler;
  kj_asio::ExecutionSetup const setup = kj_asio::RunInSeparateThread{kj_asio::spawnKjThread("capnp_conn", handler)};
  sim::SimOptions options;
  options.orchestrator.front = Front::capnp;
  options.devices = {sim::parseDeviceSpec("dev1234:VTRLI:capnp")};
  sim::SimServer server(options);
  auto const ports = server.start();
  auto const event = std::make_unique<QXEvent>();
  std::size_t failed = 0;
  for (std::uint64_t const bytes : {256, 257, 300, 400, 500, 700}) {
    for (int round = 0; round < 8; ++round) {
      SCOPED_TRACE("cut after " + std::to_string(bytes) + " bytes, round " + std::to_string(round));
      server.injectFault("dev1234", sim::FaultSpec{.kind = sim::FaultKind::disconnect, .bytes = bytes});
      auto client = wrapBrokerInBlockingLayer(setup, AdditionalSessionConfig{});
      client->connect("127.0.0.1", ports.orchestrator, QX_API_VERSION_6);
      std::vector<std::function<void()>> const steps = {
          [&] { client->getDoubleData("/dev1234/demods/0/rate"); },
          [&] { client->getDoubleData("/dev1234/demods/0/timeconstant"); },
          [&] { client->getIntegerData("/dev1234/demods/0/order"); },
          [&] { client->subscribe("/dev1234/demods/0/sample"); },
          [&] { client->poll(*event, std::chrono::milliseconds(0)); },
      };
      for (auto const& step : steps) {
        try {
          step();
        } catch (QXIOConnectionResetException const& e) {
          ++failed;
          EXPECT_EQ(std::string(e.what()).rfind("Lost connection to the kernel of DEV1234.", 0), 0u) << e.what();
        } catch (Exception const& e) {
          // The kernel lookup itself, cut while the kernel connection is made.
          ++failed;
          EXPECT_EQ(special::toApiCode(e), QX_ERROR_CONNECTION) << e.what();
        }
      }
    }
  }
  // The cuts fall within the first requests.
  EXPECT_GT(failed, 0u);
}

}  // namespace
}  // namespace tolva

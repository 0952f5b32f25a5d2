// One failure, one result code, whichever front a session takes to the
// simulated data server: the code is what the C interface returns and what
// picks the Python class (0x800D TimeoutError, 0x800C ConnectionError).

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "async/execution_setup.h"
#include "async/io_provider.h"
#include "async/kj_io_context_thread.h"
#include "binmsg/binmsg_connection.h"
#include "broker/broker_client_connection.h"
#include "connection/blocking_connection_adapter.h"
#include "session/client_session.h"
#include "sim/sim_server.h"
#include "support/wait_until.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;

struct SilentHandler : threading::ExceptionHandler {
  void doHandleException(std::exception_ptr const&) override {}
};

// A clock that stands still until told to run, then moves a second at every
// reading: the binary front's 15 s reply time-out passes in a few readings.
class SteppingClock {
 public:
  TimeTracker::ClockFunction function() {
    return [this] { return TimeTracker::TimePoint(std::chrono::seconds(now_ += step_.load())); };
  }
  void run() { step_ = 1; }

 private:
  std::atomic<std::int64_t> now_{0};
  std::atomic<std::int64_t> step_{0};
};

enum class Face { binmsg, orchestrator };
enum class Situation { stalledServer, afterDisconnect };

TEST(FrontErrorCodes, ATimeOutAndACallAfterDisconnectCarryOneCodeOnEveryFront) {
  struct Case {
    char const* name;
    Face front;
    Situation situation;
    QXResult_enum code;
  };
  SilentHandler handler;
  kj_asio::ExecutionSetup const setup = kj_asio::RunInSeparateThread{kj_asio::spawnKjThread("capnp_conn", handler)};
  for (auto const& c : {Case{"binary front, stalled", Face::binmsg, Situation::stalledServer, QX_ERROR_TIMEOUT},
                        Case{"orchestrator front, stalled kernel", Face::orchestrator, Situation::stalledServer,
                             QX_ERROR_TIMEOUT},
                        Case{"binary front, after disconnect", Face::binmsg, Situation::afterDisconnect,
                             QX_ERROR_CONNECTION},
                        Case{"orchestrator front, after disconnect", Face::orchestrator, Situation::afterDisconnect,
                             QX_ERROR_CONNECTION}}) {
    SCOPED_TRACE(c.name);
    sim::SimOptions options;
    options.orchestrator.front = sim::Front::capnp;
    options.devices = {sim::parseDeviceSpec("dev1234:VTRLI:capnp")};
    sim::SimServer server(options);
    auto const ports = server.start();
    SteppingClock clock;
    sim::FaultSpec stall;
    stall.kind = sim::FaultKind::stall;
    std::unique_ptr<ClientSession> session;
    if (c.front == Face::binmsg) {
      if (c.situation == Situation::stalledServer) {
        stall.afterRequest = 1;
        server.injectFault("binmsg", stall);
      }
      auto binmsg = std::make_unique<BinmsgConnection>(BinmsgConnection::Options{clock.function(), {}});
      session = std::make_unique<ClientSession>("127.0.0.1", ports.binmsg, std::move(binmsg), QX_API_VERSION_6);
    } else {
      // The device's kernel never answers: the kernel connection made on the
      // first request of the device hangs. The operation's time-out is short
      // so that the test need not wait the usual 20 s.
      if (c.situation == Situation::stalledServer) server.injectFault("dev1234", stall);
      auto executor = kj_asio::makeExecutor(setup);
      std::unique_ptr<AsyncClientConnection> broker;
      executor.execute([&]() {
        auto& io = kj_asio::getIoProviderOf(executor);
        broker = std::make_unique<BrokerClientConnection>(io.network(), io.timer(), AdditionalSessionConfig{});
      });
      session = std::make_unique<ClientSession>(
          "127.0.0.1", ports.orchestrator,
          std::make_unique<BlockingConnectionAdapter>(std::move(executor), std::move(broker), 200ms),
          QX_API_VERSION_6);
    }
    if (c.front == Face::binmsg) {
      session->connect();
    } else {
      // Reaching the orchestrator is bounded by the same short time-out but is not what is tried
      // here: on a loaded machine a connect that runs out of time is made again.
      ASSERT_TRUE(testing::waitUntil("a connection to the orchestrator", [&] { return session->isConnected(); }, [&] {
        try {
          session->connect();
        } catch (QXAPIException const&) {
        }
      }));
    }
    if (c.situation == Situation::afterDisconnect) {
      session->disconnect();
    } else {
      clock.run();
    }
    try {
      session->getDouble(NodePath("/dev1234/demods/0/rate"));
      ADD_FAILURE() << "answered";
    } catch (Exception const& e) {
      EXPECT_EQ(special::toApiCode(e), c.code) << e.what();
    }
    session.reset();
  }
}

}  // namespace
}  // namespace tolva

#include "broker/broker_client_connection.h"
#include "broker/blocking_wrappers.h"

#include <functional>
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <gtest/gtest.h>
#include <kj/async-io.h>

#include "async/destructor_catcher.h"
#include "async/execution_setup.h"
#include "async/kj_io_context_thread.h"
#include "base/errors/qx_io_exceptions.h"
#include "connection/blocking_connection_adapter.h"
#include "connection/fake_loop_executor.h"
#include "connection/stub_connections.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

using utils::ts::ExceptionOr;

// The failure a record holds, with its exact class.
struct Failure {
  std::string text;
  bool plain = false;  // exactly tolva::Exception
  int code = -1;
};

template <class T>
Failure failureOf(ExceptionOr<T> const& record) {
  if (!record.hasException()) return {"no failure"};
  try {
    std::rethrow_exception(record.exception());
  } catch (Exception const& e) {
    return {e.what(), typeid(e) == typeid(Exception), e.code().value()};
  } catch (std::exception const& e) {
    return {e.what()};
  }
}

std::string helloOf(std::string const& json) {
  std::string hello = json + "\n";
  hello.resize(255, ' ');
  hello.push_back('\0');
  return hello;
}

class BrokerClientConnectionTest : public ::testing::Test {
 protected:
  ~BrokerClientConnectionTest() noexcept override {}

  template <class T>
  ExceptionOr<T> settle(kj_asio::Hopefully<T>&& pending) {
    return std::move(pending).wait(io.waitScope);
  }

  // A data server that is only a listening socket.
  unsigned short listen() {
    *listenerHolder =
        io.provider->getNetwork().parseAddress("127.0.0.1", 0).wait(io.waitScope)->listen();
    return static_cast<unsigned short>((*listenerHolder)->getPort());
  }
  kj::Own<kj::AsyncIoStream> accept() { return (*listenerHolder)->accept().wait(io.waitScope); }

  std::unique_ptr<kj::AsyncIoContext> ioHolder = std::make_unique<kj::AsyncIoContext>(kj::setupAsyncIo());
  kj::AsyncIoContext& io = *ioHolder;
  utils::DestructorCatcher<kj::Own<kj::ConnectionReceiver>> listenerHolder;
  std::unique_ptr<BrokerClientConnection> connection = std::make_unique<BrokerClientConnection>(
      io.provider->getNetwork(), io.provider->getTimer(), AdditionalSessionConfig{});
};

TEST_F(BrokerClientConnectionTest, WithoutABrokerEveryRequestFailsNamingItself) {
  auto& c = *connection;
  NodePath const path("/dev8/x");
  auto event = std::make_unique<QXEvent>();
  std::vector<std::pair<std::string, std::function<ExceptionOr<void>()>>> const calls{
      {"getDouble", [&] { return settle(c.getDoubleData(path)).ignoreResult(); }},
      {"asyncGetAsEvent", [&] { return settle(c.asyncGetValueAsPollData(path, 1)).ignoreResult(); }},
      {"setInt", [&] { return settle(c.setIntegerData(path, 1, SetValueMode::plain)).ignoreResult(); }},
      {"getBinary", [&] { return settle(c.getBinaryData(path)).ignoreResult(); }},
      {"subscribe", [&] { return settle(c.subscribe(path)); }},
      {"onDisconnect", [&] { return settle(c.onDisconnect()); }},
      {"isKx4Server", [&] { return settle(c.isKx4Server()).ignoreResult(); }},
      {"hasTransactionSupport", [&] { return settle(c.hasTransactionSupport()).ignoreResult(); }},
      {"poll", [&] { return settle(c.poll(*event, std::chrono::milliseconds(0))); }},
  };
  for (int round = 0; round < 2; ++round) {
    for (auto const& [name, call] : calls) {
      auto const failure = failureOf(call());
      EXPECT_EQ(failure.text, "Cannot execute '" + name +
                                  "'. The client has been explicitly disconnected from the data-server with a "
                                  "'disconnect()' call.");
      EXPECT_TRUE(failure.plain) << name;
      EXPECT_EQ(failure.code, 0x800C) << name;  // the connection error, as on the binary message front
    }
    c.disconnect();  // nothing to drop, twice
  }
  EXPECT_FALSE(c.isConnected());
  EXPECT_EQ(c.connectionApiLevel(), QX_API_VERSION_6);
  EXPECT_TRUE(c.hasNewGetSupport());
  EXPECT_FALSE(c.isServerRevisionAvailable());
  EXPECT_TRUE(c.needsDirectPolling());
}

TEST_F(BrokerClientConnectionTest, AFailedConnectKeepsTheRequestedLevel) {
  auto const port = listen();
  auto connecting = connection->connect("127.0.0.1", port, QX_API_VERSION_5);
  EXPECT_EQ(connection->connectionApiLevel(), QX_API_VERSION_5);
  auto server = accept();
  server->write("short", 5).wait(io.waitScope);
  server = nullptr;
  EXPECT_TRUE(settle(std::move(connecting)).hasException());
  EXPECT_FALSE(connection->isConnected());
  EXPECT_EQ(connection->connectionApiLevel(), QX_API_VERSION_5);
  auto clone = connection->clone();
  EXPECT_EQ(clone->connectionApiLevel(), QX_API_VERSION_6);
  EXPECT_FALSE(clone->isConnected());
}

TEST_F(BrokerClientConnectionTest, AnHttpHelloClosesTheFirstSocketAndLooksUpOnAFreshOne) {
  auto const port = listen();
  auto connecting = connection->connect("127.0.0.1", port, QX_API_VERSION_6);
  auto first = accept();
  auto const hello = helloOf(R"({"kind":"orchestrator","protocol":"http"})");
  first->write(hello.data(), hello.size()).wait(io.waitScope);
  char byte = 0;
  EXPECT_EQ(first->tryRead(&byte, 1, 1).wait(io.waitScope), 0u);  // closed unused
  auto second = accept();
  second->write(hello.data(), hello.size()).wait(io.waitScope);
  std::string request(41, '\0');
  second->read(request.data(), request.size()).wait(io.waitScope);
  EXPECT_TRUE(request.starts_with("GET /api/v1/kernel/qx?apiLevel=6 HTTP/1.1")) << request;
  second = nullptr;
  EXPECT_TRUE(settle(std::move(connecting)).hasException());
  EXPECT_FALSE(connection->isConnected());
}

TEST_F(BrokerClientConnectionTest, AHelloWithoutProtocolSpeaksCapnpOnTheSameSocket) {
  auto const port = listen();
  auto connecting = connection->connect("127.0.0.1", port, QX_API_VERSION_6);
  auto first = accept();
  auto const hello = helloOf(R"({"kind":"orchestrator"})");
  first->write(hello.data(), hello.size()).wait(io.waitScope);
  char byte = 0;
  EXPECT_EQ(first->tryRead(&byte, 1, 1).wait(io.waitScope), 1u);  // the orchestrator request
  first = nullptr;
  EXPECT_TRUE(settle(std::move(connecting)).hasException());
}

TEST_F(BrokerClientConnectionTest, AnUnknownProtocolIsRefused) {
  auto const port = listen();
  testing::LogCapture capture;
  auto connecting = connection->connect("127.0.0.1", port, QX_API_VERSION_6);
  auto first = accept();
  auto const hello = helloOf(R"({"kind":"orchestrator","protocol":"unknown"})");
  first->write(hello.data(), hello.size()).wait(io.waitScope);
  auto const record = settle(std::move(connecting));
  EXPECT_THROW(record.unwrap(), QXIOInternalException);
  EXPECT_EQ(failureOf(record).text,
            "The server uses a protocol unrecognized by this client (\"unknown\"). This usually indicates a outdated "
            "client. Please update the client to the latest Meridan release.");
  bool logged = false;
  for (auto const& m : capture.messages()) {
    logged = logged || m == "Connection to server failed. Unsupported protocol '\"unknown\"'. Expected: capnp.";
  }
  EXPECT_TRUE(logged);
}

TEST(BlockingWrappers, ConnectionsStartUnconnectedOnTheirOwnLoop) {
  struct NoHandler : threading::ExceptionHandler {
    void doHandleException(std::exception_ptr const&) override {}
  } handler;
  kj_asio::ExecutionSetup const setup = kj_asio::RunInSeparateThread{kj_asio::spawnKjThread("capnp_conn", handler)};
  auto broker = wrapBrokerInBlockingLayer(setup, AdditionalSessionConfig{ReportStreamingError::yes});
  EXPECT_EQ(broker->connectionApiLevel(), QX_API_VERSION_6);
  EXPECT_FALSE(broker->isConnected());
  try {
    broker->getDoubleData("/dev8/x");
    FAIL() << "answered without a data server";
  } catch (Exception const& e) {
    EXPECT_STREQ(e.what(),
                 "Cannot execute 'getDouble'. The client has been explicitly disconnected from the data-server with "
                 "a 'disconnect()' call.");
  }
  EXPECT_FALSE(broker->clone()->isConnected());

  struct Discard : Sink<tolva_capnp::AnnotatedValue::Reader> {
    void push(tolva_capnp::AnnotatedValue::Reader) override {}
  } sink;
  auto kernel = wrapCapnpInBlockingLayer(setup, sink);
  EXPECT_FALSE(kernel->isConnected());
}

// A kernel that would write into the caller's buffer when its answer came:
// the time-out must have dropped that answer before the caller resumes.
class LateSampleConnection : public testing::PendingAsyncConnection {
 public:
  ~LateSampleConnection() noexcept override {}
  Hopefully<void> getSample(NodePath const&, void* buffer, std::size_t, std::uint16_t) override {
    auto paf = kj::newPromiseAndFulfiller<ExceptionOr<void>>();
    late = kj::mv(paf.fulfiller);
    return Hopefully<void>(paf.promise.then([buffer](ExceptionOr<void>&& r) {
                                     *static_cast<char*>(buffer) = 'x';
                                     return std::move(r);
                                   })
                               .attach(kj::defer([this] { dropped = true; })));
  }
  kj::Own<kj::PromiseFulfiller<ExceptionOr<void>>> late;
  bool dropped = false;
};

TEST(BlockingTimeout, TheAnswerIsDroppedBeforeTheCallerResumes) {
  auto loop = std::make_shared<testing::FakeLoop>();
  auto connection = std::make_unique<LateSampleConnection>();
  auto* kernel = connection.get();
  BlockingConnectionAdapter adapter(kj_asio::AnyExecutor::of(testing::FakeLoopExecutor(loop)), std::move(connection),
                                    BlockingConnectionAdapter::defaultTimeout);
  auto buffer = std::make_unique<char>('-');
  try {
    adapter.getSample("/dev8/x", buffer.get(), 1, 0);
    FAIL() << "no time-out";
  } catch (QXTimeoutException const& e) {
    EXPECT_STREQ(e.what(), "Execution of getSample of '/dev8/x' took longer than 20 seconds.");
    EXPECT_TRUE(kernel->dropped);
    EXPECT_FALSE(kernel->late->isWaiting());
  }
  buffer.reset();  // nothing can write into it any more
}

}  // namespace
}  // namespace tolva

/*
 * Checks the connection factory in two uses, wrapping a stream that is already open and launching
 * a connection to an address, without a data server at the other end. The fixture lends the
 * factory a kj event loop's network and timer together with a sink that discards what is pushed.
 * Refusals on a stream are thrown at the call, while a failed launch comes back as a value once
 * the loop has run.
 */
#include "broker/main_connection_factory.h"

#include <memory>
#include <string>

#include <gtest/gtest.h>
#include <kj/async-io.h>

#include "base/errors/client_exceptions.h"

namespace tolva {
namespace {

class DroppingSink final : public Sink<tolva_capnp::AnnotatedValue::Reader> {
 public:
  ~DroppingSink() noexcept override {}
  void push(tolva_capnp::AnnotatedValue::Reader) override {}
};

class MainFactoryTest : public ::testing::Test {
 protected:
  // Declared ahead of the factory, which works on this context's network and timer: members are
  // destroyed in reverse order, so the loop goes last.
  std::unique_ptr<kj::AsyncIoContext> ioHolder = std::make_unique<kj::AsyncIoContext>(kj::setupAsyncIo());
  kj::AsyncIoContext& io = *ioHolder;
  DroppingSink sink;
  MainAsyncClientConnectionFactory factory{io.provider->getNetwork(), io.provider->getTimer(), sink};
};

TEST_F(MainFactoryTest, MakeOnAStreamRefusesUnknownProtocolsAndUnsetVersions) {
  struct Case {
    ClientWireProtocol protocol;
    VersionTriple version;
    std::string text;
  };
  // Each case has one bad argument, an unknown protocol with version 1.11.0 or a known protocol
  // with 0.0.0, so the message tells which check refused.
  for (auto const& c : {Case{static_cast<ClientWireProtocol>(7), {1, 11, 0},
                             "The data-server reported an unsupported protocol (unknown)."},
                        Case{ClientWireProtocol::capnp, {0, 0, 0}, "The server did not report its version."}}) {
    SCOPED_TRACE(c.text);
    auto pipe = io.provider->newTwoWayPipe();
    try {
      factory.makeClientConnection(std::move(pipe.ends[0]), c.protocol, c.version, QX_API_VERSION_6);
      // FAIL returns from the test, so the second case is not tried if the first one does not
      // throw.
      FAIL();
    } catch (ApiConnectionException const& e) {
      EXPECT_EQ(e.code().value(), 0x800C);
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
}

TEST_F(MainFactoryTest, CapnpMadeOnAStreamIsLiveWithoutConnecting) {
  auto pipe = io.provider->newTwoWayPipe();
  auto connection =
      factory.makeClientConnection(std::move(pipe.ends[0]), ClientWireProtocol::capnp, {1, 11, 0}, QX_API_VERSION_6);
  ASSERT_NE(connection, nullptr);
  EXPECT_TRUE(connection->isConnected());
}

TEST_F(MainFactoryTest, FailedConnectLeavesNoConnection) {
  // A port that nothing listens on: bind one, then close it.
  auto listener = io.provider->getNetwork().parseAddress("127.0.0.1", 0).wait(io.waitScope)->listen();
  auto const port = static_cast<unsigned short>(listener->getPort());
  // The number must be read before this, because dropping the listener closes its socket.
  listener = nullptr;
  auto const record =
      factory.launchClientConnection("127.0.0.1", port, QX_API_VERSION_6, ClientWireProtocol::capnp)
          .wait(io.waitScope);
  EXPECT_TRUE(record.hasException());
}

}  // namespace
}  // namespace tolva

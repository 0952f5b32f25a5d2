/*
 * Exercises the stream helpers over loopback sockets and an in-memory pipe: connecting, reading
 * and writing, converting addresses and handing over a descriptor. The socket tests request the
 * accept first, then wait for the connect, and only then wait for the accept, since one thread
 * serves both ends. The last test needs no event loop and checks the process-wide HTTP header
 * table.
 */
#include "async/stream.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "async/http_header.h"
#include "base/errors/qx_io_exceptions.h"
#include "event_loop_fixture.h"
#include "support/log_capture.h"

namespace tolva::kj_asio {
namespace {

class StreamTest : public testing::EventLoopTest {
 protected:
  kj::Network& network() { return io->provider->getNetwork(); }

  // Port 0 lets the system choose a free port; the tests read it back with getPort().
  kj::Own<kj::ConnectionReceiver> listen() {
    return network().parseAddress("127.0.0.1", 0).wait(waitScope)->listen();
  }

  // Turns the outcome of an operation into text, with a prefix that tells a connection reset from
  // other I/O failures. Exceptions of other types pass through to the test.
  template <class T>
  std::string failureText(Hopefully<T>&& operation) {
    auto record = std::move(operation).wait(waitScope);
    try {
      // Waiting yields a record of the outcome; a failure stored in it is thrown only by unwrap.
      record.unwrap();
    } catch (QXIOConnectionResetException const& e) {
      return std::string("reset: ") + e.what();
    } catch (QXIOException const& e) {
      return std::string("io: ") + e.what();
    }
    return "succeeded";
  }
};

TEST_F(StreamTest, ConnectFailuresNameHostAndPort) {
  auto receiver = listen();
  // The port has to be read while the receiver exists, as the next step closes it.
  auto const port = static_cast<std::uint16_t>(receiver->getPort());
  receiver = nullptr;  // nobody listens there any more
  EXPECT_EQ(failureText(connect(network(), "127.0.0.1", port)),
            "reset: Connection failed due to inaccessible port " + std::to_string(port) + " on host '127.0.0.1'.");
  // The top-level name "invalid" is reserved and never resolves, so this fails at the lookup,
  // before any connection attempt.
  EXPECT_EQ(failureText(connect(network(), "no-such-host.invalid", 80)),
            "io: Unable to resolve server address 'no-such-host.invalid'");
}

TEST_F(StreamTest, ReadAndWriteOverAConnectedStream) {
  auto receiver = listen();
  auto const port = static_cast<std::uint16_t>(receiver->getPort());
  auto accepted = receiver->accept();
  auto client = connect(network(), "127.0.0.1", port).wait(waitScope).unwrap();
  auto server = accepted.wait(waitScope);

  EXPECT_EQ(getPeerEndpoint(*client).port(), port);
  EXPECT_EQ(getBindEndpoint(*receiver), getPeerEndpoint(*client));

  // Only the first two bytes are set; the other 98 are zero.
  unsigned char const hello[100] = {'h', 'i'};
  write(*server, kj::arrayPtr(hello, sizeof(hello))).wait(waitScope).unwrap();
  // Ends the stream after 100 bytes, so the read of 256 below meets the end early and fails
  // instead of waiting for more.
  server->shutdownWrite();
  unsigned char buffer[256];
  auto const text = failureText(read(*client, kj::arrayPtr(buffer, sizeof(buffer))));
  EXPECT_EQ(text.rfind("reset: Issues connecting to the server: ", 0), 0u) << text;
  // The bytes that came before the end are in the buffer even though the read failed.
  EXPECT_EQ(buffer[1], 'i');
}

TEST_F(StreamTest, AddressConversions) {
  boost::asio::ip::tcp::endpoint const v4(boost::asio::ip::make_address("127.0.0.1"), 8004);
  EXPECT_EQ(std::string(convertAddress(network(), v4)->toString().cStr()), "127.0.0.1:8004");

  auto v6address = boost::asio::ip::make_address_v6("fe80::1");
  v6address.scope_id(3);
  auto converted = convertAddress(network(), v6address, 80);
  // Large enough for any address family, so the same storage serves the IPv6 case and the
  // unsupported family below.
  sockaddr_storage raw{};
  auto rawV6 = reinterpret_cast<sockaddr_in6*>(&raw);
  rawV6->sin6_family = AF_INET6;
  rawV6->sin6_port = htons(80);
  rawV6->sin6_addr = in6addr_loopback;
  EXPECT_EQ(convertAddress(reinterpret_cast<sockaddr const*>(&raw)),
            boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("::1"), 80));
  EXPECT_EQ(std::string(converted->toString().cStr()), "[fe80::1]:80");  // scope id dropped

  raw.ss_family = AF_UNIX;
  EXPECT_THROW(convertAddress(reinterpret_cast<sockaddr const*>(&raw)), Exception);
}

TEST_F(StreamTest, DuplicatingNeedsADescriptor) {
  testing::LogCapture capture;
  auto pipe = kj::newTwoWayPipe();  // in memory, no descriptor
  kj::Own<kj::AsyncIoStream> stream = kj::mv(pipe.ends[0]);
  // Failure must leave the moved argument untouched, so that the caller can go on using the
  // stream.
  EXPECT_FALSE(duplicateFdAndCloseOriginal(kj::mv(stream)).has_value());
  EXPECT_TRUE(stream.get() != nullptr);  // still the caller's
  EXPECT_EQ(capture.messages(),
            (std::vector<std::string>{"Fd cannot be duplicated. Stream is not backed by a file descriptor."}));

  auto receiver = listen();
  auto accepted = receiver->accept();
  auto client = connect(network(), "127.0.0.1", static_cast<std::uint16_t>(receiver->getPort())).wait(waitScope).unwrap();
  auto server = accepted.wait(waitScope);
  auto fd = duplicateFdAndCloseOriginal(kj::mv(client));
  ASSERT_TRUE(fd.has_value());
  // On success the original is consumed. The byte written next through the bare descriptor shows
  // that the connection outlives it.
  EXPECT_TRUE(client.get() == nullptr);
  ASSERT_EQ(::write(fd->get(), "x", 1), 1);
  char received = 0;
  EXPECT_EQ(server->tryRead(&received, 1, 1).wait(waitScope), 1u);
  EXPECT_EQ(received, 'x');
}

TEST(HttpHeader, OneTableForTheProcess) {
  // Starts with a different id, so the comparison below holds only if the thread's table gave it
  // the same id as this thread's.
  kj::HttpHeaderId fromOtherThread = HttpHeader::accept();
  std::thread([&] { fromOtherThread = HttpHeader::kernelUid(); }).join();
  EXPECT_EQ(fromOtherThread, HttpHeader::kernelUid());
  EXPECT_EQ(std::string(HttpHeader::kernelVersion().toString().cStr()), "Tolva-Kernel-Version");
  EXPECT_EQ(HttpHeader::defaultTable().idToString(HttpHeader::accept()), "Accept");

  // Header sets share the table but not their values: setting a field in one leaves it absent in
  // the other.
  auto first = HttpHeader::make();
  auto second = HttpHeader::make();
  first.set(HttpHeader::kernelUid(), "abc");
  EXPECT_EQ(second.get(HttpHeader::kernelUid()), nullptr);
}

}  // namespace
}  // namespace tolva::kj_asio

/*
 * Drives HttpConnectionsProvider through its HTTP exchange: it waits for a 256-byte hello, sends
 * one GET that offers an upgrade, and reads the answer. A 101 turns the same stream into the
 * kernel connection, while a 200 with a descriptor leads to a separate one. The fixture plays the
 * server by hand on the other end of a two-way pipe, so a test controls which bytes arrive and
 * when. A RecordingFactory notes upgraded streams in made and separate connections in launched, so
 * an untouched log shows that a failed lookup created nothing.
 */
#include <memory>
#include <string>
#include <typeinfo>
#include <vector>

#include <capnp/message.h>
#include <capnp/serialize.h>
#include <gtest/gtest.h>
#include <kj/async-io.h>
#include <kj/timer.h>

#include "base/errors/client_exceptions.h"
#include "base/errors/qx_io_exceptions.h"
#include "broker/http_connections_provider.h"
#include "async/destructor_catcher.h"
#include "broker/http_error.h"
#include "connection/stub_connections.h"
#include "support/log_capture.h"
#include "broker/recording_factory.h"

namespace tolva {
namespace {

using testing::FactoryLog;
using testing::RecordingFactory;

TEST(HttpError, TextsAndCodes) {
  auto const kjFailure = KJ_EXCEPTION(FAILED, "bad frame");
  // Has no description, to show what the messages look like when KJ supplies no text.
  kj::Exception const empty(kj::Exception::Type::FAILED, __FILE__, __LINE__, nullptr);
  struct Case {
    // Holding the errors by this type also requires that every HttpError function used below
    // yields an ApiConnectionException.
    ApiConnectionException error;
    std::string text;
  };
  std::vector<Case> const cases{
      {HttpError::httpErrorStatus(boost::beast::http::status::service_unavailable),
       "The server reported HTTP status code 503"},
      {HttpError::unsupportedContentType("text/html"),
       "The server returned a response with the unsupported content type 'text/html'. This usually means"},
      {HttpError::unexpectedKjException(empty), ""},
      {HttpError::unexpectedKjException(kjFailure), "bad frame"},
      {HttpError::cantParseBody(empty), "Could not parse data-server HTTP response: "},
      {HttpError::connectionLost(), "While initiating the connection to the data server, the connection was lost."},
      {HttpError::missingUpgradeHeader(), "Server HTTP response does not contain an 'Upgrade' header."},
      {HttpError::uidHeaderMissing(), "Server response does not have a UUID header"},
      {HttpError::invalidKernelVersion("0.0.0"), "Server version '0.0.0' cannot be parsed"},
      {HttpError::missingPort(), "The client does not support protocol upgrade. This usually"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.error.code().value(), 0x800C);
    std::string const what = c.error.what();
    // The text must directly follow the label, but may be just the beginning of the message. For
    // the empty text this checks no more than that the label is there.
    EXPECT_NE(what.find("Extended information: " + c.text), std::string::npos) << what;
  }
}

TEST(HttpLookupTarget, DeviceAndDataServerPaths) {
  // The serial is lower-cased in the path, "DEV8" to "dev8", and the settings follow as the query.
  EXPECT_EQ(HttpConnectionsProvider::requestTarget(DestinationParams::deviceConnection(
                DeviceSerial(std::string("DEV8")), {"USB", orchestrator::AutoLaunch(false), QX_API_VERSION_5})),
            "/api/v1/kernel/devid/dev8?interface=USB&autolaunch=0&api=5");
  EXPECT_EQ(HttpConnectionsProvider::requestTarget(DestinationParams::deviceConnection(
                DeviceSerial(std::string("dev1234")), {"1GbE", orchestrator::AutoLaunch(true), QX_API_VERSION_6})),
            "/api/v1/kernel/devid/dev1234?interface=1GbE&autolaunch=1&api=6");
  // The data server's own path names the level "apiLevel", whereas the device path uses "api".
  EXPECT_EQ(HttpConnectionsProvider::requestTarget(DestinationParams::qxConnection(QX_API_VERSION_6)),
            "/api/v1/kernel/qx?apiLevel=6");
}

// Three launches with one descriptor, altered in between: local with two protocols, remote with
// one, and with none.
TEST(ConnectionFactory, DescriptorLaunchChoosesHostAndPreferredProtocol) {
  kj::EventLoop loop;
  kj::WaitScope waitScope(loop);
  FactoryLog log;
  RecordingFactory recording(log);
  AsyncClientConnectionFactory& factory = recording;
  KernelDescriptor kernel{"kernel-host", 8100, {}, {ClientWireProtocol::capnp, ClientWireProtocol::binmsg}, false, {}};
  (void)factory.launchClientConnection(kernel, QX_API_VERSION_6, "server-host");
  // For a remote kernel the descriptor's own host counts, and the "server-host" argument is not
  // used.
  kernel.isRemote = true;
  kernel.protocols = {ClientWireProtocol::capnp};
  (void)factory.launchClientConnection(kernel, QX_API_VERSION_6, "server-host");
  ASSERT_EQ(log.launched.size(), 2u);
  EXPECT_EQ(log.launched[0].host, "server-host");
  EXPECT_EQ(log.launched[0].port, 8100);
  // binmsg is chosen although capnp was offered as well.
  EXPECT_EQ(log.launched[0].protocol, ClientWireProtocol::binmsg);
  EXPECT_EQ(log.launched[1].host, "kernel-host");
  EXPECT_EQ(log.launched[1].protocol, ClientWireProtocol::capnp);
  kernel.protocols.clear();
  // The refusal arrives through the returned promise instead of being thrown by the call, so it
  // has to be waited for.
  auto const refused = factory.launchClientConnection(kernel, QX_API_VERSION_6, "h").wait(waitScope);
  EXPECT_THROW(refused.unwrap(), ApiInternalException);
  // Still 2: without a protocol nothing was launched.
  EXPECT_EQ(log.launched.size(), 2u);
}

// Canonical lower-case form, so a uid parsed from a header and printed again compares equal to it.
constexpr char const* uidText = "0a1b2c3d-4e5f-4061-8273-94a5b6c7d8e9";

// Serializes an orchestrator result as an HTTP body. The defaults give a usable descriptor; 15 uid
// bytes make it unreadable and port 0 leaves nothing to connect to.
std::string capnpBody(bool withError, std::size_t uidBytes = 16, std::uint16_t port = 8004) {
  capnp::MallocMessageBuilder message;
  auto result = message.initRoot<OrchestratorResult>();
  if (withError) {
    auto err = result.initErr();
    err.setCode(tolva_capnp::Orchestrator::ErrorCode::KERNEL_NOT_FOUND);
    err.setMessage("no kernel for dev8");
  } else {
    auto ok = result.initOk();
    ok.setHost("elsewhere");
    ok.setPort(port);
    ok.setProtocol(tolva_capnp::ClientWireProtocol::CAPNP);
    // The bytes stay zero and so differ from uidText, which shows whether the header or the
    // descriptor supplied the uid.
    ok.initUid(static_cast<unsigned>(uidBytes));
    ok.setVersion("1.11.0");
  }
  auto const words = capnp::messageToFlatArray(message);
  auto const bytes = words.asBytes();
  // Built from a range because the bytes contain zeros, at which a C string would end.
  return std::string(bytes.begin(), bytes.end());
}

class HttpLookupTest : public ::testing::Test {
 protected:
  HttpLookupTest() {
    auto pipe = io.provider->newTwoWayPipe();
    client = std::move(pipe.ends[0]);
    server = std::move(pipe.ends[1]);
    // The network is passed in, but lookups here hand over their own stream, so no real connection
    // is opened.
    provider = std::make_unique<HttpConnectionsProvider>("127.0.0.1", 8004, io.provider->getNetwork(),
                                                         io.provider->getTimer(),
                                                         std::make_unique<RecordingFactory>(log),
                                                         std::chrono::milliseconds(5000));
  }

  kj_asio::Hopefully<KernelConnection> lookup(DestinationParams const& destination) {
    // Gives the client end away. Another lookup needs a new pipe first, as in FailedExchanges.
    return provider->newConnectionFor(destination, std::move(client));
  }
  static DestinationParams dev8() {
    return DestinationParams::deviceConnection(DeviceSerial(std::string("dev8")),
                                               {"USB", orchestrator::AutoLaunch(false), QX_API_VERSION_5});
  }
  void serverWrites(std::string const& bytes) { server->write(bytes.data(), bytes.size()).wait(io.waitScope); }
  // The request as the server reads it, up to the end of its headers.
  std::string serverReadsRequest() {
    std::string request;
    char c = 0;
    // The size is tested first because size() - 4 would wrap around for a shorter string and make
    // substr throw. Reading one byte at a time leaves whatever follows the headers unread.
    while (request.size() < 4 || request.substr(request.size() - 4) != "\r\n\r\n") {
      // Zero bytes mean the client closed its end; what was read so far, perhaps nothing, is
      // returned.
      if (server->tryRead(&c, 1, 1).wait(io.waitScope) == 0) break;
      request.push_back(c);
    }
    return request;
  }
  // Runs one lookup against a server that sends the hello, reads the request
  // and answers `response`; returns the lookup's record.
  utils::ts::ExceptionOr<KernelConnection> exchange(std::string const& response) {
    // The order matters: the lookup sends its request only after the full hello, so reading the
    // request before writing those 256 bytes would wait forever.
    auto pending = lookup(dev8());
    serverWrites(std::string(256, 'h'));
    serverReadsRequest();
    serverWrites(response);
    // Ends the server's output, so a response cut short reaches the lookup as an end of stream
    // instead of keeping it waiting.
    server->shutdownWrite();
    return std::move(pending).wait(io.waitScope);
  }

  std::unique_ptr<kj::AsyncIoContext> ioHolder = std::make_unique<kj::AsyncIoContext>(kj::setupAsyncIo());
  kj::AsyncIoContext& io = *ioHolder;
  // The streams sit in wrappers because a KJ Own may throw on destruction, which the fixture's
  // destructor may not. The references below let tests use them as plain members.
  utils::DestructorCatcher<kj::Own<kj::AsyncIoStream>> clientHolder;
  utils::DestructorCatcher<kj::Own<kj::AsyncIoStream>> serverHolder;
  kj::Own<kj::AsyncIoStream>& client = *clientHolder;
  kj::Own<kj::AsyncIoStream>& server = *serverHolder;
  FactoryLog log;
  std::unique_ptr<HttpConnectionsProvider> provider;
};

TEST_F(HttpLookupTest, SendsOneGetAfterTheHelloAndUpgradesToBinmsg) {
  auto pending = lookup(dev8());
  // One byte short of the hello: the lookup must still be waiting. The next byte completes it and
  // releases the request.
  serverWrites(std::string(255, 'h'));
  EXPECT_FALSE(pending.poll(io.waitScope));
  serverWrites("h");
  EXPECT_EQ(serverReadsRequest(),
            "GET /api/v1/kernel/devid/dev8?interface=USB&autolaunch=0&api=5 HTTP/1.1\r\n"
            "Connection: Upgrade\r\n"
            "Upgrade: capnp,binmsg\r\n"
            "Host: 127.0.0.1:8004\r\n"
            "Accept: application/capnp\r\n"
            "Tolva.Client.WantsCntAndTriggersAsVectors: true\r\n"
            "\r\n");
  serverWrites(std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: binmsg\r\nConnection: Upgrade\r\n") +
               "Tolva-Kernel-Uid: " + uidText + "\r\nTolva-Kernel-Version: 23.2.1234\r\n\r\n");
  auto kernel = std::move(pending).wait(io.waitScope).unwrap();
  EXPECT_EQ(toString(kernel.uid), uidText);
  ASSERT_EQ(log.made.size(), 1u);
  EXPECT_EQ(log.made[0].protocol, ClientWireProtocol::binmsg);
  EXPECT_EQ(log.made[0].version, (VersionTriple{23, 2, 1234}));
  // Level 5 comes from the settings in dev8(); the response does not mention a level.
  EXPECT_EQ(log.made[0].apiLevel, QX_API_VERSION_5);
}

TEST_F(HttpLookupTest, ShortHelloLosesTheConnectionBeforeAnyRequest) {
  auto pending = lookup(DestinationParams::qxConnection(QX_API_VERSION_6));
  serverWrites(std::string(255, 'h'));
  // The stream ends at 255 bytes, so the hello can no longer be completed.
  server->shutdownWrite();
  auto const record = std::move(pending).wait(io.waitScope);
  try {
    record.unwrap();
    FAIL();
  } catch (ApiConnectionException const& e) {
    EXPECT_NE(std::string(e.what()).find("the connection was lost."), std::string::npos);
  }
  // The empty string shows that the client closed its end without having sent a byte.
  EXPECT_EQ(serverReadsRequest(), "");
}

// "EARLY" arrives in the same write as the headers, so the provider may already have read it when
// it finds the end of the headers. The stream it passes on has to return those bytes first, or the
// protocol that follows would lose its beginning.
TEST_F(HttpLookupTest, UpgradeToCapnpPassesBytesThatCameWithTheHeaders) {
  auto record = exchange(std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: capnp\r\n") +
                         "Tolva-Kernel-Uid: " + uidText + "\r\nTolva-Kernel-Version: 1.11.0\r\n\r\nEARLY");
  ASSERT_TRUE(record.hasValue());
  ASSERT_EQ(log.made.size(), 1u);
  EXPECT_EQ(log.made[0].protocol, ClientWireProtocol::capnp);
  EXPECT_EQ(log.made[0].version, (VersionTriple{1, 11, 0}));
  char early[5] = {};
  log.made[0].stream->read(early, 5).wait(io.waitScope);
  EXPECT_EQ(std::string(early, 5), "EARLY");
}

TEST_F(HttpLookupTest, SeparateConnectionAfterADescriptorIn200) {
  testing::LogCapture capture;
  auto const body = capnpBody(false);
  // Chunked in two pieces.
  auto const half = body.size() / 2;
  // Chunked encoding puts the size in hex before each piece, so a 200-byte piece starts with "c8".
  std::string chunked;
  for (auto const& piece : {body.substr(0, half), body.substr(half)}) {
    char size[16];
    std::snprintf(size, sizeof size, "%zx\r\n", piece.size());
    chunked += size + piece + "\r\n";
  }
  // A chunk of size zero marks the end of the body.
  chunked += "0\r\n\r\n";
  auto record = exchange(std::string("HTTP/1.1 200 OK\r\nContent-Type: application/capnp\r\n") +
                         "Transfer-Encoding: chunked\r\nTolva-Kernel-Uid: " + uidText + "\r\n\r\n" + chunked);
  auto const kernel = std::move(record).unwrap();
  EXPECT_EQ(toString(kernel.uid), uidText);  // the header's, not the descriptor's
  ASSERT_EQ(log.launched.size(), 1u);
  // The descriptor's "elsewhere" appears in the log message, but the connection goes to the host
  // the provider was built with.
  EXPECT_EQ(log.launched[0].host, "127.0.0.1");
  EXPECT_EQ(log.launched[0].port, 8004);
  EXPECT_EQ(log.launched[0].protocol, ClientWireProtocol::capnp);
  auto const messages = capture.messages();
  EXPECT_NE(std::find(messages.begin(), messages.end(),
                      "Protocol upgrade to elsewhere:8004 rejected by the server, attempt to create a separate "
                      "connection."),
            messages.end());
}

TEST_F(HttpLookupTest, SilentServerTimesOutAndTheSocketIsClosed) {
  // This timer moves only through advanceTo(), so the five-second limit is tested without waiting
  // for it. The fixture's provider runs on the real timer, hence the second provider here.
  kj::TimerImpl timer(kj::systemPreciseMonotonicClock().now());
  HttpConnectionsProvider bounded("127.0.0.1", 8004, io.provider->getNetwork(), timer,
                                  std::make_unique<RecordingFactory>(log), std::chrono::milliseconds(5000));
  auto pending = bounded.newConnectionFor(dev8(), std::move(client));
  serverWrites(std::string(256, 'h'));
  serverReadsRequest();
  // Four seconds after the timer's start, which came before the lookup's: whatever time the
  // steps above took, the lookup still waits. Six seconds past the present, it has given up.
  timer.advanceTo(timer.now() + 4 * kj::SECONDS);
  EXPECT_FALSE(pending.poll(io.waitScope));
  timer.advanceTo(kj::systemPreciseMonotonicClock().now() + 6 * kj::SECONDS);
  auto const record = std::move(pending).wait(io.waitScope);
  try {
    record.unwrap();
    FAIL();
  } catch (QXTimeoutException const& e) {
    EXPECT_NE(std::string(e.what()).find("Execution of connection to the data-server took longer than 5 seconds."),
              std::string::npos)
        << e.what();
  }
  char c = 0;
  // Reading zero bytes means the client end is closed. The provider still exists at this point, so
  // giving up on the lookup is what closed it.
  EXPECT_EQ(server->tryRead(&c, 1, 1).wait(io.waitScope), 0u);
}

TEST_F(HttpLookupTest, FailedExchanges) {
  // Header lines shared by the cases. Cases leave one out to show that it is required.
  std::string const uid = std::string("Tolva-Kernel-Uid: ") + uidText + "\r\n";
  std::string const v = "Tolva-Kernel-Version: 1.11.0\r\n";
  // Adds the length and the blank line that ends the headers, so the headers passed in must stop
  // after a complete line.
  auto withBody = [](std::string const& headers, std::string const& body) {
    return headers + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  };
  struct Case {
    std::string response;
    int code;
    std::string text;
    // Set where the exception must be exactly an Exception, not a class derived from it.
    bool plainException = false;
  };
  // Small differences decide the outcome. A 404 with a readable error gives the server's own code,
  // 0x801B, while one with garbage or a descriptor as its body falls back to the status text. A
  // malformed uid is refused even on a 404. Bytes after the headers are an error for binmsg,
  // though capnp takes them. "Capnp" is not accepted for "capnp". The body announcing 64 bytes
  // ends after 5, and the header of 70000 characters exceeds the limit of 65536 bytes.
  std::vector<Case> const cases{
      {"HTTP/1.1 101 Switching Protocols\r\n" + uid + v + "\r\n", 0x800C,
       "Server HTTP response does not contain an 'Upgrade' header."},
      {"HTTP/1.1 101 Switching Protocols\r\n" + v + "\r\n", 0x800C, "Server response does not have a UUID header"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: capnp\r\n" + uid + "\r\n", 0x800C,
       "Server did not provide its version"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: capnp\r\n" + uid + "Tolva-Kernel-Version: 0.0.0\r\n\r\n",
       0x800C, "Server version '0.0.0' cannot be parsed"},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: Capnp\r\n" + uid + v + "\r\n", 0x800C,
       "Server requires upgrade to unsupported protocol Capnp."},
      {"HTTP/1.1 101 Switching Protocols\r\nUpgrade: binmsg\r\n" + uid + v + "\r\nEARLY", 0x800C,
       "cannot take over"},
      {"HTTP/1.1 404 Not Found\r\nTolva-Kernel-Uid: nope\r\n\r\n", 0x800C, "Server UUID 'nope' cannot be parsed"},
      {withBody("HTTP/1.1 404 Not Found\r\nContent-Type: application/capnp\r\n", capnpBody(true)), 0x801B,
       "no kernel for dev8"},
      {withBody("HTTP/1.1 404 Not Found\r\nContent-Type: application/capnp\r\n", "garbage!"), 0x800C,
       "The server reported HTTP status code 404"},
      {withBody("HTTP/1.1 404 Not Found\r\nContent-Type: application/capnp\r\n", capnpBody(false)), 0x800C,
       "The server reported HTTP status code 404"},
      {"HTTP/1.1 404 Not Found\r\n\r\n", 0x800C, "Server response does not specify the content type.", true},
      {withBody("HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n" + uid, "hi"), 0x800C,
       "unsupported content type 'text/plain'", true},
      {withBody("HTTP/1.1 200 OK\r\nContent-Type: application/capnp\r\n" + uid, "garbage!"), 0x800C,
       "Could not parse data-server HTTP response: "},
      {"HTTP/1.1 200 OK\r\nContent-Type: application/capnp\r\n" + uid + "Content-Length: 64\r\n\r\nshort", 0x800C,
       "Could not parse data-server HTTP response: "},
      {withBody("HTTP/1.1 200 OK\r\nContent-Type: application/capnp\r\n", capnpBody(false)), 0x800C,
       "Server response does not have a UUID header"},
      {withBody("HTTP/1.1 200 OK\r\nContent-Type: application/capnp\r\n" + uid, capnpBody(false, 16, 0)), 0x800C,
       "The client does not support protocol upgrade."},
      {withBody("HTTP/1.1 200 OK\r\nContent-Type: application/capnp\r\n" + uid, capnpBody(false, 15)), QX_ERROR_SERVER_INTERNAL,
       "Failed to parse message from the server. "},
      {"HTTP/1.1 200 OK\r\nContent-Type: application/capnp\r\n" + uid +
           "Content-Length: 99999999999\r\n\r\n",
       0x800C, "Could not parse data-server HTTP response: The HTTP response body exceeds"},
      {"SSH-2.0-OpenSSH\r\n\r\n", 0x800C, "Invalid HTTP status line"},
      {"HTTP/1.1 200 OK\r\nX: " + std::string(70000, 'x') + "\r\n\r\n", 0x800C, "headers exceed 65536 bytes"},
      {"HTTP/1.1 200 OK\r\nContent-Type: appl", 0x800C, "before the HTTP response headers were complete"},
  };
  for (auto const& c : cases) {
    // Cut to 120 characters because one response is over 70000 bytes long.
    SCOPED_TRACE(c.response.substr(0, 120));
    // The previous lookup consumed the client end and the server end was shut down for writing, so
    // each case needs a new pipe.
    auto pipe = io.provider->newTwoWayPipe();
    client = std::move(pipe.ends[0]);
    server = std::move(pipe.ends[1]);
    auto const record = exchange(c.response);
    ASSERT_TRUE(record.hasException());
    try {
      std::rethrow_exception(record.exception());
    } catch (Exception const& e) {
      EXPECT_EQ(e.code().value(), c.code);
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
      // typeid of a reference gives the type of the object thrown, so a derived exception would
      // fail here although the catch clause accepts it.
      if (c.plainException) EXPECT_EQ(typeid(e), typeid(Exception));
    }
  }
  // Checked once for the whole table, since the log gathers the entries of every case.
  EXPECT_TRUE(log.made.empty());
  EXPECT_TRUE(log.launched.empty());
}

}  // namespace
}  // namespace tolva

/*
 * Checks the bytes a SimServer puts on the wire, mostly over loopback sockets: the banner, the
 * block that answers the switch line, and the 256-byte kernel hello. A test plans a fault with
 * injectFault before it opens the connection that is to take it, because a plan is used up by the
 * connections that come next on that listener. What the server has received is read from wireLog;
 * a request gets there some time after send returns, so tests wait with waitUntil first. The last
 * tests use FaultPlan and parseFault without opening a socket.
 */
#include <cstring>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>
#include <kj/array.h>

#include "connection/pre_capnp_handshake.h"
#include "sim/sim_server.h"
#include "sim_test_support.h"
#include "support/wait_until.h"

namespace tolva::sim {
namespace {

using testing::waitUntil;
using test::TestSocket;

// A binary message request block: type, reference and payload.
std::string block(std::uint16_t type, std::uint16_t reference, std::string const& payload) {
  std::string out(12, '\0');
  // The length counts the 12 header bytes too: a block without payload says 12, and one with a
  // 7-byte payload says 19.
  auto const length = static_cast<std::uint32_t>(12 + payload.size());
  out[0] = static_cast<char>(type & 0xFF);
  out[1] = static_cast<char>(type >> 8);
  std::memcpy(out.data() + 4, &length, 4);
  out[8] = static_cast<char>(reference & 0xFF);
  out[9] = static_cast<char>(reference >> 8);
  return out + payload;
}

// The server's answer to a switch line it accepts. It has no payload, which is why the tests read
// exactly 12 bytes for it.
std::string const binaryHello = block(1, 0, "");

// server must be declared before ports, because members are initialised in that order and ports
// comes from starting the server. Each test gets its own fixture, so wire log and planned faults
// start empty.
struct ServerFixture : ::testing::Test {
  SimServer server{SimOptions{.revision = 251100007}};
  SimPorts ports = server.start();

  std::string banner() { return "qxDataServer V25.11 revision 251100007\n"; }
};

TEST_F(ServerFixture, TheBannerIsExactAndNothingFollowsBeforeTheSwitchLine) {
  TestSocket client(ports.binmsg);
  EXPECT_EQ(client.read(banner().size()), banner());
  // The server waits for the switch line: after a request it does not yet
  // take as one, nothing more has come.
  client.send("proto bin v4 r");
  EXPECT_EQ(client.readAvailable(), "");
  client.send("1234\n");
  EXPECT_EQ(client.read(12), binaryHello);
  // A two-byte length, low byte first, then the five characters of /qx/x. Without the explicit
  // size of 7 the string would stop at the zero byte.
  std::string const path("\x05\x00/qx/x", 7);
  client.send(block(4, 9, path));
  // One record after the switch line and one block: the switch line itself is not logged as a
  // request.
  ASSERT_TRUE(waitUntil("the request in the wire log", [&] { return server.wireLog().size() == 1; }));
  auto const record = server.wireLog().front();
  EXPECT_EQ(record.type, 4);
  EXPECT_EQ(record.reference, 9);
  EXPECT_EQ(std::string(record.payload.begin(), record.payload.end()), path);
  EXPECT_EQ(record.listener, "binmsg");
}

TEST_F(ServerFixture, AMalformedSwitchLineClosesOnlyItsConnection) {
  TestSocket good(ports.binmsg);
  TestSocket bad(ports.binmsg);
  good.read(banner().size());
  bad.read(banner().size());
  bad.send("hello there\n");
  EXPECT_EQ(bad.readUntilEof(), "");
  good.send("proto bin r1\n");
  EXPECT_EQ(good.read(12), binaryHello);

  // A block that lies about its length is malformed too.
  good.send(std::string("\x04\x00\x00\x00\x05\x00\x00\x00\x01\x00\x00\x00", 12));
  // The length field says 5, less than the 12 bytes of the header that holds it, so the connection
  // ends without an answer.
  EXPECT_EQ(good.readUntilEof(), "");
  // The listener outlives both closed connections and greets the next one as usual.
  TestSocket after(ports.binmsg);
  EXPECT_EQ(after.read(banner().size()), banner());
}

TEST_F(ServerFixture, TheOlderFamilyAndTheSwitchLineForms) {
  SimServer older(SimOptions{.revision = 13000, .olderServer = true});
  TestSocket client(older.start().binmsg);
  // Read to the banner's length: a longer read would wait for bytes that never come.
  std::string const olderBanner = "qxServer V0.00 revision 13000\n";
  EXPECT_EQ(client.read(olderBanner.size()), olderBanner);
  client.send("proto bin\r\n");
  EXPECT_EQ(client.read(12), binaryHello);

  // The number may stand bare, follow an r, or be left out. 4294967295 is the largest value of 32
  // bits and still passes.
  for (auto const* line : {"proto bin 0", "proto bin", "proto bin r7", "proto bin v4 r4294967295"}) {
    EXPECT_TRUE(parseSwitchLine(line)) << line;
  }
  // An r needs digits and nothing after them, v4 needs a revision behind it, 99999999999 does not
  // fit 32 bits, and case matters.
  for (auto const* line : {"", "proto bin r", "proto bin v4", "proto bin r12x", "proto bin r99999999999", "PROTO BIN"}) {
    EXPECT_FALSE(parseSwitchLine(line)) << line;
  }
  EXPECT_TRUE(parseSwitchLine("proto bin v4 r5")->v4);
}

TEST_F(ServerFixture, KernelListenersSendTheHello) {
  ASSERT_EQ(ports.kernels.size(), 2u);
  EXPECT_EQ(ports.kernels[0].first, "qx");
  EXPECT_EQ(ports.kernels[1].first, "dev1234");
  TestSocket client(ports.kernel("dev1234"));
  // The kernel listener speaks first: the client sends nothing before it reads the 256 bytes.
  auto const hello = client.read(256);
  ASSERT_EQ(hello.size(), 256u);
  auto const bytes = kj::arrayPtr(reinterpret_cast<kj::byte const*>(hello.data()), hello.size());
  auto reader = PreCapnpHandshake::parseAndCheckHelloMessage(bytes, PreCapnpHandshake::ServerType::kernel);
  EXPECT_EQ(std::string(reader->getSchema().cStr()), "1.11.0");
  EXPECT_TRUE(reader->hasMrVer());
}

TEST(SimServer, AHelloWithAnOlderSchemaAndNoProductVersion) {
  HelloSpec spec;
  spec.schema = "1.4.9";
  // With no value the field is left out of the hello altogether, so not even its name may appear
  // in the bytes.
  spec.mrVer = std::nullopt;
  SimServer server(SimOptions{.hello = spec});
  TestSocket client(server.start().kernel("qx"));
  auto const hello = client.read(256);
  ASSERT_EQ(hello.size(), 256u);
  EXPECT_EQ(hello[255], '\0');
  EXPECT_EQ(hello.find("mrVer"), std::string::npos);
  auto const bytes = kj::arrayPtr(reinterpret_cast<kj::byte const*>(hello.data()), hello.size());
  auto reader = PreCapnpHandshake::parseAndCheckHelloMessage(bytes, PreCapnpHandshake::ServerType::kernel);
  EXPECT_EQ(std::string(reader->getSchema().cStr()), "1.4.9");
  EXPECT_FALSE(reader->hasMrVer());
  EXPECT_EQ(reader->getKind(), tolva_capnp::HelloMsg::Kind::QRB);
}

// The server writes its hello itself: the client's reader takes back every field, texts that need escaping
// included, and the wire form's frame holds (a line feed after the object, spaces, a NUL last).
TEST(SimServer, TheHelloItWritesIsReadBackFieldByField) {
  struct Case {
    tolva_capnp::HelloMsg::Kind kind;
    tolva_capnp::HelloMsg::Protocol protocol;
    std::string schema;
    std::optional<std::string> mrVer;
  };
  std::vector<Case> const cases = {
      {tolva_capnp::HelloMsg::Kind::QRB, tolva_capnp::HelloMsg::Protocol::CAPNP, "1.11.0", "25.11.7"},
      {tolva_capnp::HelloMsg::Kind::ORCHESTRATOR, tolva_capnp::HelloMsg::Protocol::HTTP, "1.9.0", std::nullopt},
      {tolva_capnp::HelloMsg::Kind::UNKNOWN, tolva_capnp::HelloMsg::Protocol::UNKNOWN, "a \"quoted\" \\ text\n\t\x01",
       ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.schema);
    auto const hello = kernelHello(HelloSpec{c.kind, c.protocol, c.schema, c.mrVer});
    ASSERT_EQ(hello.size(), 256u);
    EXPECT_EQ(hello[255], 0);
    // Leaves off the closing NUL; the other 255 bytes are the object, its line feed and the
    // padding.
    std::string const text(hello.begin(), hello.end() - 1);
    // The third schema contains a line feed of its own, but that one is escaped, so the first raw
    // line feed must be the one that ends the object.
    auto const end = text.find('\n');
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(text.front(), '{');
    EXPECT_EQ(text[end - 1], '}');
    EXPECT_EQ(text.find_first_not_of(' ', end + 1), std::string::npos);
    auto reader = PreCapnpHandshake::parseHelloMessage(kj::arrayPtr(hello.data(), hello.size()));
    EXPECT_EQ(reader->getKind(), c.kind);
    EXPECT_EQ(reader->getProtocol(), c.protocol);
    EXPECT_EQ(std::string(reader->getSchema().cStr()), c.schema);
    // An empty version still counts as present: the third case must read back as having one, while
    // the second, with no value, must not.
    EXPECT_EQ(reader->hasMrVer(), c.mrVer.has_value());
    if (c.mrVer) EXPECT_EQ(std::string(reader->getMrVer().cStr()), *c.mrVer);
  }
  // Fields that take more than the 254 bytes before the line feed are refused, not cut.
  HelloSpec tooLong;
  // The two values alone take 230 bytes; the field names, the punctuation and the other fields
  // bring the object past 254. With the line feed and the NUL, 254 is what fits into 256.
  tooLong.schema = std::string(200, '1');
  tooLong.mrVer = std::string(30, '2');
  EXPECT_THROW(kernelHello(tooLong), std::invalid_argument);
}

TEST(SimServer, TwoServersRunAtOnceAndStopJoins) {
  SimServer first{SimOptions{}};
  SimServer second{SimOptions{.devices = {parseDeviceSpec("dev5:JVIA")}}};
  auto const a = first.start();
  auto const b = second.start();
  EXPECT_NE(a.binmsg, b.binmsg);
  EXPECT_EQ(b.kernel("dev5") != 0, true);
  // A running server refuses a second start; it has to be stopped first.
  EXPECT_THROW(first.start(), std::logic_error);
  TestSocket open(a.binmsg);  // a connection still open when the server stops
  // Having the whole banner shows that the server has taken the connection, and leaves no bytes
  // behind to upset the check for an empty read after the stop.
  open.read(binmsgBanner(defaultRevision(), false).size());
  first.stop();
  EXPECT_FALSE(first.running());
  EXPECT_EQ(open.readUntilEof().size(), 0u);
  // Stopping a server that is already stopped does nothing.
  first.stop();
  // Control works with the loop gone, and the server starts again.
  first.advance(10);
  // The ports are taken from this start, not from the first one, since a new start need not give
  // the same numbers.
  auto const again = first.start();
  TestSocket client(again.binmsg);
  EXPECT_EQ(client.read(12), "qxDataServer");
  EXPECT_TRUE(second.running());
}

TEST(SimServer, ControlCallsRunOnTheLoopFromAnyThread) {
  SimServer server{SimOptions{.devices = {parseDeviceSpec("dev1234:JVIA")}}};
  server.start();
  server.setValue("/dev1234/demods/0/rate", 1000.0);
  std::thread other([&] { server.advance(60000000); });
  // Joining first makes sure that advance has returned before this thread looks at the clock and
  // the store.
  other.join();
  // The clock starts at 0 and moves by just what advance was given; the stats/sync node below
  // follows it.
  EXPECT_EQ(server.core().instruments().now("dev1234"), 60000000u);
  EXPECT_EQ(std::get<std::int64_t>(server.store().find("/dev1234/raw/stats/sync")->value), 60000000);
  // The node holds the port the server really listens on, not a fixed number.
  EXPECT_EQ(std::get<std::int64_t>(server.store().find("/qx/config/port")->value), server.ports().binmsg);
  EXPECT_THROW(server.setValue("/dev1234/nothing", 1.0), std::invalid_argument);
}

TEST_F(ServerFixture, AnUpgradedSocketGetsNoBannerButStillASwitchLine) {
  int fds[2];
  // A socket pair takes the place of a connection that was upgraded over HTTP. One end goes to the
  // server and is not closed here; the other belongs to client, which closes it.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  server.serveUpgradedSocket("binmsg", fds[0]);
  auto client = test::TestSocket::adopt(fds[1]);
  client.send("proto bin v4 r1\n");
  EXPECT_EQ(client.read(12), binaryHello);
  // An unknown listener name is refused. The call gets a duplicate, so the descriptor that client
  // owns is not handed out twice.
  EXPECT_THROW(server.serveUpgradedSocket("dev999", ::dup(fds[1])), std::invalid_argument);
}

// Faults.

TEST_F(ServerFixture, AShortHelloIs255BytesAndThenTheEnd) {
  // The fault is planned for a listener by name and, with no count given, for one connection.
  server.injectFault("dev1234", FaultSpec{.kind = FaultKind::shortHello});
  TestSocket client(ports.kernel("dev1234"));
  auto const bytes = client.readUntilEof();
  EXPECT_EQ(bytes.size(), 255u);
  EXPECT_EQ(bytes, std::string(bytes.data(), 255));
  // Only the planned connection: the next one gets all of it.
  TestSocket next(ports.kernel("dev1234"));
  EXPECT_EQ(next.read(256).size(), 256u);

  server.injectFault("binmsg", FaultSpec{.kind = FaultKind::shortHello});
  TestSocket binmsg(ports.binmsg);
  // On the binary message port the same fault cuts the banner by its last byte, the line feed.
  EXPECT_EQ(binmsg.readUntilEof(), banner().substr(0, banner().size() - 1));
}

TEST_F(ServerFixture, ASeedRepeatsItsGarbage) {
  // Plans for one listener are used in the order they were added: this one serves the first two
  // connections, the next one the third. So runs 0 and 1 share seed 42 and run 2 has seed 43.
  server.injectFault("qx", FaultSpec{.kind = FaultKind::garbage, .bytes = 300, .seed = 42, .connections = 2});
  server.injectFault("qx", FaultSpec{.kind = FaultKind::garbage, .bytes = 300, .seed = 43});
  std::string runs[3];
  for (auto& run : runs) {
    TestSocket client(ports.kernel("qx"));
    run = client.readUntilEof();
  }
  EXPECT_EQ(runs[0].size(), 300u);
  EXPECT_EQ(runs[0], runs[1]);
  EXPECT_NE(runs[0], runs[2]);
  // garbageBytes gives the same bytes from seed and length alone, so a test can work out what a
  // faulty connection will send.
  EXPECT_EQ(garbageBytes(42, 300), std::vector<std::uint8_t>(runs[0].begin(), runs[0].end()));
}

TEST_F(ServerFixture, GarbageAfterARequestReplacesTheRest) {
  server.injectFault("binmsg", FaultSpec{.kind = FaultKind::garbage, .afterRequest = 2, .bytes = 64, .seed = 5});
  TestSocket client(ports.binmsg);
  client.read(banner().size());
  client.send("proto bin r1\n");
  EXPECT_EQ(client.read(12), binaryHello);
  client.send(block(17, 1, "") + block(17, 2, ""));
  auto const rest = client.readUntilEof();
  // Exactly the 64 garbage bytes with nothing ahead of them, so the first request has drawn no
  // answer either.
  EXPECT_EQ(std::vector<std::uint8_t>(rest.begin(), rest.end()), garbageBytes(5, 64));
}

TEST_F(ServerFixture, AStallStaysSilent) {
  server.injectFault("binmsg", FaultSpec{.kind = FaultKind::stall});
  TestSocket client(ports.binmsg);
  // The banner is not read here: without afterRequest the stall holds back the greeting as well.
  client.send("proto bin r1\n" + block(17, 1, ""));
  // The server has read the switch line and the request, and said nothing.
  ASSERT_TRUE(waitUntil("the request in the wire log", [&] { return server.wireLog().size() == 1; }));
  EXPECT_EQ(client.readAvailable(), "");

  // With afterRequest the banner and the hello still come, and the silence begins at the first
  // request.
  server.injectFault("binmsg", FaultSpec{.kind = FaultKind::stall, .afterRequest = 1});
  TestSocket later(ports.binmsg);
  EXPECT_EQ(later.read(banner().size()), banner());
  later.send("proto bin r1\n");
  EXPECT_EQ(later.read(12), binaryHello);
  later.send(block(17, 1, "") + block(17, 2, ""));
  // The log belongs to the server, not to a connection: one request from client and two from later
  // make three. Requests are still read and logged during a stall.
  ASSERT_TRUE(waitUntil("three requests in the wire log", [&] { return server.wireLog().size() == 3; }));
  EXPECT_EQ(later.readAvailable(), "");
}

TEST_F(ServerFixture, DisconnectAfterBytesOrAfterARequest) {
  server.injectFault("binmsg", FaultSpec{.kind = FaultKind::disconnect, .bytes = 10});
  TestSocket cut(ports.binmsg);
  // bytes counts what is sent before the cut, here "qxDataServ".
  EXPECT_EQ(cut.readUntilEof(), banner().substr(0, 10));

  server.injectFault("binmsg", FaultSpec{.kind = FaultKind::disconnect, .afterRequest = 1});
  TestSocket client(ports.binmsg);
  client.read(banner().size());
  client.send("proto bin r1\n");
  EXPECT_EQ(client.read(12), binaryHello);
  client.send(block(17, 1, ""));
  EXPECT_EQ(client.readUntilEof(), "");
  // The request that sets off the disconnect is logged before the connection goes.
  EXPECT_EQ(server.wireLog().size(), 1u);
}

TEST_F(ServerFixture, ASlowReaderTakesItsPortionPerStep) {
  // The limit of 12 bytes holds for what the server reads in a step; the banner still arrives
  // whole.
  server.injectFault("binmsg", FaultSpec{.kind = FaultKind::slowReader, .bytes = 12});
  TestSocket client(ports.binmsg);
  client.read(banner().size());
  client.send("proto bin r1\n");
  // The 13-byte switch line needs a second step.
  EXPECT_EQ(client.readAvailable(), "");
  // The first step took "proto bin r1" without its line feed. This one brings the 13th byte, which
  // completes the line.
  server.advance(1);
  EXPECT_EQ(client.read(12), binaryHello);
  client.send(block(17, 1, "") + block(17, 2, "") + block(17, 3, ""));
  // Each block is 12 bytes, so a step lets in one request: after the first the log holds 1 record,
  // after the third 3. The wait is needed because the read may come after advance has returned.
  for (std::size_t seen = 0; seen < 3; ++seen) {
    server.advance(1);
    ASSERT_TRUE(waitUntil("request " + std::to_string(seen + 1) + " in the wire log",
                          [&] { return server.wireLog().size() == seen + 1; }));
  }
}

TEST_F(ServerFixture, AScriptedPeerSendsTheTestsBytes) {
  server.injectFault("binmsg", FaultSpec{.kind = FaultKind::script, .script = {0x10, 0x00, 0xFF}});
  TestSocket client(ports.binmsg);
  client.read(banner().size());
  client.send("proto bin r1\n");
  // The script comes in place of the hello block, straight after the switch line. The explicit
  // size keeps the zero byte in the expected text.
  EXPECT_EQ(client.read(3), std::string("\x10\x00\xFF", 3));
  server.injectFault("dev1234", FaultSpec{.kind = FaultKind::script, .script = {'x'}});
  TestSocket kernel(ports.kernel("dev1234"));
  // On a kernel port the script follows the complete hello, so its first byte is number 257, at
  // index 256.
  EXPECT_EQ(kernel.read(257).substr(256), "x");
}

// A connection upgraded over HTTP greets no one: it takes only a fault that
// acts after the greeting, and leaves one of the greeting to the next
// connection that greets.
TEST(FaultPlan, AConnectionWithoutGreetingTakesOnlyFaultsAfterTheGreeting) {
  FaultPlan plan;
  // Good for two connections: the first take below uses one, the takeNext after it the other.
  plan.add(FaultSpec{.kind = FaultKind::disconnect, .bytes = 100, .connections = 2});
  plan.add(FaultSpec{.kind = FaultKind::shortHello});
  plan.add(FaultSpec{.kind = FaultKind::garbage, .afterRequest = 2});
  EXPECT_EQ(plan.takeNextWithoutGreeting().bytes, 100u);
  EXPECT_EQ(plan.takeNext().kind, FaultKind::disconnect);
  // The garbage fault further back would suit this connection, but the plan does not look past the
  // fault at its front.
  EXPECT_EQ(plan.takeNextWithoutGreeting().kind, FaultKind::none);  // the short hello stays planned
  EXPECT_EQ(plan.takeNext().kind, FaultKind::shortHello);
  EXPECT_EQ(plan.takeNextWithoutGreeting().kind, FaultKind::garbage);
  EXPECT_TRUE(plan.empty());
}

TEST(FaultPlan, CommandLineFaults) {
  // The form is target, kind, then key=value pairs with commas between them; request fills
  // afterRequest and n fills connections.
  auto const parsed = parseFault("dev1234:garbage:bytes=8,seed=3,request=2,n=4");
  EXPECT_EQ(parsed.target, "dev1234");
  EXPECT_EQ(parsed.spec.kind, FaultKind::garbage);
  EXPECT_EQ(parsed.spec.bytes, 8u);
  EXPECT_EQ(parsed.spec.seed, 3u);
  EXPECT_EQ(parsed.spec.afterRequest, 2u);
  EXPECT_EQ(parsed.spec.connections, 4u);
  EXPECT_EQ(parseFault("binmsg:script:hex=0aff").spec.script, (std::vector<std::uint8_t>{0x0a, 0xff}));
  EXPECT_EQ(parseFault("qx:shorthello").spec.kind, FaultKind::shortHello);
  // Refused are a missing target or kind, unknown kinds and keys, a key without a value, negative
  // or oversized numbers, a count of 0, and hex text with an odd number of digits or other
  // letters.
  for (auto const* bad : {"", "qx", ":stall", "qx:sleep", "qx:stall:bytes", "qx:stall:bytes=-1", "qx:stall:n=0",
                          "qx:stall:request=0", "qx:script:hex=abc", "qx:script:hex=zz", "qx:stall:what=1",
                          "qx:garbage:bytes=99999999999"}) {
    EXPECT_THROW(parseFault(bad), std::invalid_argument) << bad;
  }
  // The target is checked even on a server that was never started.
  SimServer server{SimOptions{}};
  EXPECT_THROW(server.injectFault("dev999", FaultSpec{.kind = FaultKind::stall}), std::invalid_argument);
}

}  // namespace
}  // namespace tolva::sim

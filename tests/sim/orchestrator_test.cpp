// The orchestrator listener seen from a plain socket: its hello, and the
// HTTP front's answers byte by byte.

#include <capnp/serialize.h>
#include <gtest/gtest.h>
#include <kj/array.h>

#include <string>
#include <vector>

#include "connection/pre_capnp_handshake.h"
#include "sim/orchestrator/orchestrator_server.h"
#include "sim/sim_server.h"
#include "sim_test_support.h"

namespace tolva::sim {
namespace {

using test::TestSocket;
using KernelResult = tolva_capnp::Result<tolva_capnp::KernelDescriptor, tolva_capnp::Orchestrator::Error>;

// Gives the tests one server with three kernels: qx plus two devices, one forced to capnp and one
// to binmsg, so a lookup can be tried against either protocol. The revision comes back in the
// version header of a binmsg upgrade, where 251100007 reads as 25.11.7.
SimOptions withFront(Front front) {
  SimOptions options;
  options.revision = 251100007;
  options.orchestrator.front = front;
  options.devices = {parseDeviceSpec("dev1234:VTRLI:capnp"), parseDeviceSpec("dev2345:VTRLI:binmsg")};
  return options;
}

// Takes exactly the 256 bytes of the hello off the socket, so the next read starts at whatever the
// front sends. It has to run before any other read on a fresh connection.
kj::Own<tolva_capnp::HelloMsg::Reader> readHello(TestSocket& socket) {
  auto const hello = socket.read(256);
  // EXPECT rather than ASSERT, because a GoogleTest ASSERT can't be used in a function that
  // returns a value. A short read is recorded as a failure and parsing goes on.
  EXPECT_EQ(hello.size(), 256u);
  return PreCapnpHandshake::parseHelloMessage(
      kj::arrayPtr(reinterpret_cast<kj::byte const*>(hello.data()), hello.size()));
}

struct HttpAnswer {
  std::string head;  // status line and headers, up to the empty line
  std::string body;  // Content-Length bytes

  // Without a line break find gives npos and the whole head is returned, so a connection that
  // closed early shows what it did send.
  std::string statusLine() const { return head.substr(0, head.find("\r\n")); }
  // Matches a whole header line, case included, because the line must stand between two line
  // breaks: "Upgrade: capnp" isn't found in "Upgrade: capnp,binmsg". The last header matches too,
  // since the head keeps its closing empty line, while the status line can't, having no break
  // before it.
  bool has(std::string const& line) const { return head.find("\r\n" + line + "\r\n") != std::string::npos; }
};

// Runs one request on a fresh connection: hello first, then the request, then the head and as many
// body bytes as the head announces. A 101 answer has no Content-Length, so its body stays empty
// and the socket is left at the first byte after the headers.
HttpAnswer ask(TestSocket& socket, std::string const& request) {
  readHello(socket);
  socket.send(request);
  HttpAnswer answer;
  while (!answer.head.ends_with("\r\n\r\n")) {
    // One byte at a time, so that nothing past the empty line is consumed. Those bytes belong to
    // the body or, after an upgrade, to the kernel's protocol.
    auto const byte = socket.read(1);
    // An empty read means no more is coming. Without this the loop would never end on an answer
    // that lacks its empty line.
    if (byte.empty()) break;
    answer.head += byte;
  }
  auto const at = answer.head.find("Content-Length: ");
  // 16 is the length of "Content-Length: ", and stoul stops at the carriage return after the
  // digits.
  if (at != std::string::npos) answer.body = socket.read(std::stoul(answer.head.substr(at + 16)));
  return answer;
}

// An empty upgrade leaves out only the Upgrade header; "Connection: Upgrade" is still sent. The
// default offers both protocols, so the answer shows which one the kernel speaks.
std::string get(std::string const& target, std::string const& upgrade = "capnp,binmsg") {
  std::string out = "GET " + target + " HTTP/1.1\r\nConnection: Upgrade\r\n";
  if (!upgrade.empty()) out += "Upgrade: " + upgrade + "\r\n";
  return out + "Host: 127.0.0.1:1\r\nAccept: application/capnp\r\n\r\n";
}

TEST(Orchestrator, EverySocketGetsTheHelloOfItsFront) {
  struct Case {
    Front front;
    // Overrides the protocol the hello names. Left empty, the hello follows the front, while the
    // third case announces UNKNOWN on a capnp front.
    std::optional<tolva_capnp::HelloMsg::Protocol> announce;
    tolva_capnp::HelloMsg::Protocol expected;
  };
  for (auto const& c :
       {Case{Front::capnp, std::nullopt, tolva_capnp::HelloMsg::Protocol::CAPNP},
        Case{Front::http, std::nullopt, tolva_capnp::HelloMsg::Protocol::HTTP},
        Case{Front::capnp, tolva_capnp::HelloMsg::Protocol::UNKNOWN, tolva_capnp::HelloMsg::Protocol::UNKNOWN}}) {
    auto options = withFront(c.front);
    options.orchestrator.announce = c.announce;
    options.orchestrator.schema = "1.9.0";
    SimServer server(options);
    auto const ports = server.start();
    ASSERT_NE(ports.orchestrator, 0);
    EXPECT_EQ(ports.kernels.size(), 3u);
    // Two connections in turn, so a hello sent only to the first client would fail.
    for (int i = 0; i < 2; ++i) {
      TestSocket socket(ports.orchestrator);
      auto hello = readHello(socket);
      EXPECT_EQ(hello->getKind(), tolva_capnp::HelloMsg::Kind::ORCHESTRATOR);
      EXPECT_EQ(hello->getProtocol(), c.expected);
      EXPECT_EQ(std::string(hello->getSchema().cStr()), "1.9.0");
    }
  }
  // With no front configured there is no listener: the port is 0 and the JSON of the ports leaves
  // the key out.
  SimServer plain(SimOptions{});
  EXPECT_EQ(plain.start().orchestrator, 0);
  EXPECT_EQ(plain.ports().toJson().find("orchestrator"), std::string::npos);
}

TEST(Orchestrator, AnUpgradeIsExactAndTheRequestIsLoggedAsItCame) {
  SimServer server(withFront(Front::http));
  auto const ports = server.start();
  TestSocket socket(ports.orchestrator);
  auto const request = get("/api/v1/kernel/qx?apiLevel=6");
  auto const answer = ask(socket, request);
  // Compares the whole head, so an extra, missing or reordered header fails as well as a wrong
  // value.
  EXPECT_EQ(answer.head,
            "HTTP/1.1 101 Switching Protocols\r\nConnection: Upgrade\r\nUpgrade: capnp\r\n"
            "Tolva-Kernel-Uid: " +
                kernelUidText("qx") + "\r\nTolva-Kernel-Version: 1.11.0\r\n\r\n");
  // The socket is the kernel's now: nothing more comes until the client speaks.
  EXPECT_EQ(socket.readAvailable(), "");
  auto const log = server.wireLog();
  // ASSERT, because the lines below index the first entry. The hello on the same connection adds
  // no entry of its own.
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].listener, "orchestrator");
  EXPECT_EQ(log[0].method, "http");
  EXPECT_EQ(std::string(log[0].payload.begin(), log[0].payload.end()), request);
  EXPECT_EQ(log[0].field("target"), "/api/v1/kernel/qx?apiLevel=6");

  // A binary message device switches to binmsg, with the server's calendar version.
  TestSocket binmsg(ports.orchestrator);
  auto const switched = ask(binmsg, get("/api/v1/kernel/devid/dev2345?interface=&autolaunch=0&api=6"));
  EXPECT_TRUE(switched.has("Upgrade: binmsg")) << switched.head;
  EXPECT_TRUE(switched.has("Tolva-Kernel-Version: 25.11.7")) << switched.head;
  binmsg.send("proto bin r1\n");
  // The explicit length 12 is needed because the bytes contain zeros; built from the literal
  // alone, the string would end after its first byte.
  EXPECT_EQ(binmsg.read(12),
            std::string("\x01\x00\x00\x00\x0c\x00\x00\x00\x00\x00\x00\x00", 12));  // the binary hello, no banner
}

TEST(Orchestrator, HttpAnswersWithoutAnUpgrade) {
  SimServer server(withFront(Front::http));
  auto const ports = server.start();
  struct Case {
    std::string request;
    std::string status;
    // Decides how a body is read: set, the result must be this error; empty, it must be a
    // descriptor. A case whose answer has no body must leave it empty.
    std::optional<tolva_capnp::Orchestrator::ErrorCode> error;  // else a descriptor, when there is a body
    std::uint16_t port = 0;
  };
  // The first two cases get a descriptor instead of a switch: one sends no Upgrade header, the
  // other offers only capnp for a binmsg device. The unknown device and the malformed identifier
  // carry an error body, and the last four are refused with a status alone.
  std::vector<Case> const cases = {
      {get("/api/v1/kernel/qx?apiLevel=6", ""), "HTTP/1.1 200 OK", std::nullopt, ports.kernel("qx")},
      {get("/api/v1/kernel/devid/dev2345?interface=&autolaunch=0&api=6", "capnp"), "HTTP/1.1 200 OK", std::nullopt,
       ports.binmsg},
      {get("/api/v1/kernel/devid/dev9?interface=&autolaunch=0&api=6"), "HTTP/1.1 404 Not Found",
       tolva_capnp::Orchestrator::ErrorCode::KERNEL_NOT_FOUND},
      {get("/api/v1/kernel/devid/x%21y"), "HTTP/1.1 400 Bad Request",
       tolva_capnp::Orchestrator::ErrorCode::ILLEGAL_DEVICE_IDENTIFIER},
      {get("/api/v2/kernel/qx"), "HTTP/1.1 404 Not Found"},
      {"POST /api/v1/kernel/qx HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"hello there\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET / HTTP/1.1\r\nX: " + std::string(20000, 'x') + "\r\n\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (auto const& c : cases) {
    // Cut to 60 characters to keep the header of 20000 out of failure messages.
    SCOPED_TRACE(c.request.substr(0, 60));
    TestSocket socket(ports.orchestrator);
    auto const answer = ask(socket, c.request);
    EXPECT_EQ(answer.statusLine(), c.status);
    if (answer.body.empty()) {
      EXPECT_TRUE(answer.has("Content-Length: 0")) << answer.head;
      EXPECT_FALSE(c.error);
      continue;
    }
    EXPECT_TRUE(answer.has("Content-Type: application/capnp")) << answer.head;
    kj::ArrayInputStream input(kj::arrayPtr(reinterpret_cast<kj::byte const*>(answer.body.data()), answer.body.size()));
    // The reader takes its data from the input stream, which only views answer.body, so both must
    // outlive the message and everything read from it.
    capnp::InputStreamMessageReader message(input);
    auto const result = message.getRoot<KernelResult>();
    if (c.error) {
      ASSERT_TRUE(result.isErr());
      EXPECT_EQ(result.getErr().getCode(), *c.error);
      EXPECT_FALSE(answer.has("Tolva-Kernel-Uid: " + kernelUidText("qx")));
      continue;
    }
    ASSERT_TRUE(result.isOk());
    auto const descriptor = result.getOk();
    EXPECT_EQ(descriptor.getPort(), c.port);
    EXPECT_EQ(std::string(descriptor.getHost().cStr()), "127.0.0.1");
    // The size needs its own check, because the std::equal below runs only over the received uid
    // and would accept a shorter one that matches so far.
    EXPECT_EQ(descriptor.getUid().size(), 16u);
    auto const uid = descriptor.getUid();
    auto const expected = kernelUid(c.port == ports.binmsg ? "dev2345" : "qx");
    EXPECT_TRUE(std::equal(uid.begin(), uid.end(), expected.begin()));
  }
}

TEST(Orchestrator, LookupScriptsAreHandedOutPerLookupApartFromConnectionFaults) {
  // One script using the keys together: the message keeps its space, a header with a colon gets a
  // value, one without has none, and n=3 makes the script serve three lookups.
  auto const parsed = parseFault(
      "orchestrator:lookup:code=2,message=M e,uid=15,protocol=2,port=0,upgrade=0,status=503,body=none,"
      "header=Upgrade:Capnp,header=Tolva-Kernel-Uid,null=1,n=3");
  EXPECT_EQ(parsed.target, "orchestrator");
  auto const& script = parsed.spec.lookup;
  EXPECT_EQ(script.errorCode, 2);
  EXPECT_EQ(script.message, "M e");
  EXPECT_TRUE(script.nullResult);
  EXPECT_EQ(script.uidBytes, 15u);
  EXPECT_EQ(script.protocol, 2);
  EXPECT_EQ(script.port, 0);
  EXPECT_TRUE(script.refuseUpgrade);
  EXPECT_EQ(script.status, 503u);
  EXPECT_EQ(script.body, LookupScript::Body::none);
  ASSERT_EQ(script.headers.size(), 2u);
  EXPECT_EQ(script.headers[0].second, "Capnp");
  EXPECT_EQ(script.headers[1].second, std::nullopt);
  for (auto const* bad : {"orchestrator:lookup:body=some", "orchestrator:lookup:header=:x",
                          "orchestrator:lookup:status=42", "orchestrator:lookup:code=70000", "qx:stall:code=2"}) {
    EXPECT_THROW(parseFault(bad), std::invalid_argument) << bad;
  }

  // The lookup script is added first, yet takeNext passes over it to the stall and then reports
  // none. The three lookups are counted separately, and the plan is empty only once both kinds are
  // used up.
  FaultPlan plan;
  plan.add(parsed.spec);
  plan.add(FaultSpec{.kind = FaultKind::stall});
  EXPECT_EQ(plan.takeNext().kind, FaultKind::stall);
  EXPECT_EQ(plan.takeNext().kind, FaultKind::none);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(plan.takeLookup());
  EXPECT_FALSE(plan.takeLookup());
  EXPECT_TRUE(plan.empty());

  SimServer server(withFront(Front::capnp));
  // A lookup script is accepted only for an orchestrator that exists: a kernel as target throws,
  // and so does the orchestrator of a server without a front.
  EXPECT_THROW(server.injectFault("qx", parsed.spec), std::invalid_argument);
  SimServer without(SimOptions{});
  EXPECT_THROW(without.injectFault("orchestrator", parsed.spec), std::invalid_argument);
}

TEST(Orchestrator, AConnectionFaultStillCutsTheHello) {
  SimServer server(withFront(Front::http));
  auto const ports = server.start();
  server.injectFault("orchestrator", FaultSpec{.kind = FaultKind::shortHello});
  TestSocket socket(ports.orchestrator);
  // One byte short of the 256 of a full hello, and then the connection ends.
  EXPECT_EQ(socket.readUntilEof().size(), 255u);
}

// Cap'n Proto values carry no demodulator samples one by one: the lookup
// names a binary message kernel for the families that stream them so, a Cap'n
// Proto kernel for those whose demodulators send records, and either on
// purpose when the device says so.
TEST(Orchestrator, TheLookupNamesTheKernelOfTheFamilyUnlessTheDeviceNamesOne) {
  struct Case {
    char const* spec;
    bool binmsg;
  };
  // Specs without a suffix test the default of their family, and a capnp or binmsg suffix
  // overrides it. "samples" doesn't change the protocol: RHVLI stays with capnp.
  std::vector<Case> const cases = {
      {"dev1234:VTRLI", true},          {"dev2000:KX4LI", true},         {"dev3000:JVIA", true},
      {"dev8000:TQAWG8", true},         {"dev9100:VTRQA", true},         {"dev12000:RHVLI", false},
      {"dev12001:RHVQC", false},        {"dev22000:WRNLI", false},       {"dev1235:VTRLI:capnp", false},
      {"dev12002:RHVLI:binmsg", true},  {"dev12003:RHVLI:samples", false}, {"dev1236:VTRLI:capnp:samples", false},
  };
  SimOptions options;
  options.orchestrator.front = Front::http;
  // Keeps the devices in the order of the cases, which the index arithmetic below relies on.
  for (auto const& c : cases) options.devices.push_back(parseDeviceSpec(c.spec));
  SimServer server(options);
  auto const ports = server.start();
  for (auto const& c : cases) {
    SCOPED_TRACE(c.spec);
    // The loop variable is a reference into the vector, so its distance from the start is the
    // case's index. Iterating by value would break this.
    auto const serial = options.devices[static_cast<std::size_t>(&c - cases.data())].serial;
    TestSocket socket(ports.orchestrator);
    auto const answer = ask(socket, get("/api/v1/kernel/devid/" + serial + "?interface=&autolaunch=0&api=6", ""));
    ASSERT_EQ(answer.statusLine(), "HTTP/1.1 200 OK");
    kj::ArrayInputStream input(kj::arrayPtr(reinterpret_cast<kj::byte const*>(answer.body.data()), answer.body.size()));
    capnp::InputStreamMessageReader message(input);
    auto const descriptor = message.getRoot<KernelResult>().getOk();
    EXPECT_EQ(descriptor.getProtocol(),
              c.binmsg ? tolva_capnp::ClientWireProtocol::BINMSG : tolva_capnp::ClientWireProtocol::CAPNP);
    // Binmsg devices share the one binmsg port, while a capnp device has a kernel port of its own.
    EXPECT_EQ(descriptor.getPort(), c.binmsg ? ports.binmsg : ports.kernel(serial));
  }
  // Refused are an unknown word, two protocols at once, a repeated word and an empty part after a
  // colon.
  for (char const* refused : {"dev1:VTRLI:soap", "dev1:VTRLI:binmsg:capnp", "dev1:VTRLI:samples:samples",
                              "dev1:VTRLI:", "dev1:VTRLI:capnp:"}) {
    EXPECT_THROW(parseDeviceSpec(refused), std::invalid_argument) << refused;
  }
}

TEST(Orchestrator, KernelUidsAreCanonicalAndPerScope) {
  auto const text = kernelUidText("dev1234");
  // 16 bytes as 32 hex digits plus four dashes. The groups start with 8 and 4 digits, so index 8
  // is a dash and index 14 opens the third group, where the version stands.
  ASSERT_EQ(text.size(), 36u);
  EXPECT_EQ(text[8], '-');
  EXPECT_EQ(text[14], '8');  // version 8: a name-based uid of our own
  EXPECT_EQ(text, kernelUidText("dev1234"));
  EXPECT_NE(text, kernelUidText("dev1235"));
  EXPECT_NE(kernelUidText("qx"), kernelUidText("dev1234"));
}

}  // namespace
}  // namespace tolva::sim

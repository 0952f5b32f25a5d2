// Kernel lookups against the simulated data server, in-process on 127.0.0.1,
// port 0, on its own thread: the orchestrator's Cap'n Proto and HTTP fronts,
// the kernels they name, and the lookup scripts that make it misbehave. The
// client runs on this thread's loop.

#include <gtest/gtest.h>
#include <kj/async-io.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "async/stream.h"
#include "async/thread_local_execution_context.h"
#include "base/errors/client_exceptions.h"
#include "base/errors/exception.h"
#include "broker/broker_connection_manager.h"
#include "broker/capnp_connections_provider.h"
#include "broker/http_connections_provider.h"
#include "broker/main_connection_factory.h"
#include "connection/pre_capnp_handshake.h"
#include "sim/orchestrator/orchestrator_server.h"
#include "sim/sim_server.h"
#include "support/wait_until.h"

namespace tolva {
namespace {

using sim::Front;
using sim::LookupScript;

class CountingSink final : public CapnProtoConnection::ValueSink {
 public:
  void push(tolva_capnp::AnnotatedValue::Reader) override { ++pushed; }
  std::size_t pushed = 0;
};

// A lookup script built up in a line.
struct Script : LookupScript {
  // The setters return the script itself so that calls chain, as in Script().uid(15).refuse().
  // They write to fields of the base, and Script adds none of its own.
  Script& error(std::uint16_t code, std::string text) {
    errorCode = code;
    message = std::move(text);
    return *this;
  }
  Script& null() {
    nullResult = true;
    return *this;
  }
  Script& uid(std::uint32_t bytes) {
    uidBytes = bytes;
    return *this;
  }
  Script& protocol(std::uint16_t value) {
    // The qualification is needed: this method hides the base's field of the same name. The same
    // goes for port, status and body.
    LookupScript::protocol = value;
    return *this;
  }
  Script& port(std::uint16_t value) {
    LookupScript::port = value;
    return *this;
  }
  Script& refuse() {
    refuseUpgrade = true;
    return *this;
  }
  Script& status(unsigned code) {
    LookupScript::status = code;
    return *this;
  }
  Script& body(Body kind) {
    LookupScript::body = kind;
    return *this;
  }
  // Leaving the value out is how a case drops a header from the HTTP reply: header("Upgrade")
  // leads to the client's complaint that there is no such header, while header("Upgrade", "Capnp")
  // replaces its value. Entries add up, so one script can change several headers.
  Script& header(std::string name, std::optional<std::string> value = std::nullopt) {
    headers.emplace_back(std::move(name), std::move(value));
    return *this;
  }
};

// gtest appends this to the test's name, so it has to be unique per front and free of punctuation.
std::string frontName(::testing::TestParamInfo<Front> const& info) {
  return info.param == Front::capnp ? "capnp" : "http";
}

// A server with dev1234 behind its kernel listener and dev2345 behind the
// binary message listener, and the client's pieces on this thread's loop.
class OrchestratorSim : public ::testing::TestWithParam<Front> {
 protected:
  OrchestratorSim() {
    sim::SimOptions options;
    options.orchestrator.front = GetParam();
    options.devices = {sim::parseDeviceSpec("dev1234:VTRLI:capnp"), sim::parseDeviceSpec("dev2345:VTRLI:binmsg")};
    // The node goes into the store before start(). Once the server runs on its own thread, a test
    // reads the store inside onLoop instead. The ports are taken from start() because the
    // listeners bind port 0 and have no number earlier.
    server = std::make_unique<sim::SimServer>(options);
    server->store().add(
        sim::NodeSpec{"/dev1234/test/b", sim::NodeType::real, sim::propRead | sim::propWrite | sim::propSetting, 1.5});
    ports = server->start();
  }

  ~OrchestratorSim() noexcept override {
    // Connections go before the loop they live on, the server after them.
    manager.reset();
    provider.reset();
  }

  // Runs this thread's loop until the promise is done and returns its outcome as a value or a
  // stored exception, so that a test can examine a failure. exclusiveJoin takes whichever finishes
  // first and cancels the other. An expired watchdog is different from a failed promise: its
  // exception is thrown out of wait() and does not end up in the returned record, so a hang cannot
  // pass for an expected error.
  template <class T>
  utils::ts::ExceptionOr<T> settle(kj_asio::Hopefully<T>&& promise) {
    // The bare count is multiplied by seconds, so kPatience has to be a duration in whole seconds:
    // a count of 10 gives 10 s.
    auto const patience = testing::kPatience.count() * kj::SECONDS;
    auto watchdog = context->timer().afterDelay(patience).then([]() -> utils::ts::ExceptionOr<T> {
      KJ_FAIL_REQUIRE("the test's watchdog expired");
    });
    return std::move(promise).promise().exclusiveJoin(kj::mv(watchdog)).wait(context->waitScope());
  }

  // For steps that have to succeed; a failure surfaces in unwrap(). Tests that expect an error
  // call settle and look at the record.
  template <class T>
  T await(kj_asio::Hopefully<T>&& promise) {
    if constexpr (std::is_void_v<T>) {
      settle(std::move(promise)).unwrap();
    } else {
      return settle(std::move(promise)).unwrap();
    }
  }

  // Makes a new factory per call, since the provider it is handed to becomes its owner. The
  // network, timer and sink stay with the fixture.
  std::unique_ptr<AsyncClientConnectionFactory> factory() {
    return std::make_unique<MainAsyncClientConnectionFactory>(context->network(), context->timer(), sink);
  }

  // What the broker connection builds after the orchestrator's hello.
  std::unique_ptr<BrokerConnectionsProvider> makeProvider() {
    auto stream = await(kj_asio::connect(context->network(), "127.0.0.1", ports.orchestrator));
    // The handshake takes the stream and hands it back in hello.stream, to be used from there on.
    auto hello =
        await(PreCapnpHandshake::doClientSideHandshake(std::move(stream), PreCapnpHandshake::ServerType::orchestrator));
    // The protocol in the hello is checked with EXPECT because gtest's ASSERT macros need a
    // function that returns void.
    if (GetParam() == Front::capnp) {
      EXPECT_EQ(hello.protocol, tolva_capnp::HelloMsg::Protocol::CAPNP);
      return std::make_unique<CapnpConnectionsProvider>("127.0.0.1", std::move(hello.stream), factory());
    }
    EXPECT_EQ(hello.protocol, tolva_capnp::HelloMsg::Protocol::HTTP);
    // Unlike the Cap'n Proto provider, this one is not given the greeted stream. It gets the
    // address and the network to connect by itself, and the greeted stream goes away with hello on
    // return.
    return std::make_unique<HttpConnectionsProvider>("127.0.0.1", ports.orchestrator, context->network(),
                                                     context->timer(), factory(), std::chrono::milliseconds(5000));
  }

  // Default settings for a device lookup: no interface, no automatic launch, API level 6. For
  // dev1234 the HTTP front sees this as interface=&autolaunch=0&api=6, the Cap'n Proto front as
  // interface "none" with disableKernelAutoLaunch "true".
  static DestinationParams device(std::string const& serial) {
    return DestinationParams::deviceConnection(DeviceSerial(serial),
                                               {"", orchestrator::AutoLaunch(false), QX_API_VERSION_6});
  }

  // Asks the provider directly, without a manager, so nothing is looked up beforehand and no route
  // is remembered. The provider is built on first use and kept, so later lookups in a test go to
  // the same one. A failed lookup is returned, but a failure to build the provider is thrown.
  utils::ts::ExceptionOr<KernelConnection> lookUp(DestinationParams const& destination) {
    if (!provider) provider = makeProvider();
    return settle(provider->newConnectionFor(destination));
  }

  // Queues the script for one lookup at the orchestrator, which uses it up. Call it directly
  // before the lookup it is meant for, or another one will get it.
  void script(LookupScript lookup) {
    sim::FaultSpec spec;
    spec.kind = sim::FaultKind::lookup;
    spec.lookup = std::move(lookup);
    server->injectFault("orchestrator", std::move(spec));
  }

  // Keeps the log's order, which the tests rely on when they index the result. Calls to the
  // kernels are logged under other listener names and do not count here.
  std::vector<sim::WireRecord> lookups() const {
    std::vector<sim::WireRecord> out;
    for (auto& record : server->wireLog()) {
      if (record.listener == "orchestrator") out.push_back(record);
    }
    return out;
  }

  // Declared before the sink, server, provider and manager, and so destroyed after them.
  kj::Own<kj_asio::ThreadLocalExecutionContext> context = kj_asio::ThreadLocalExecutionContext::getThreadLocal();
  CountingSink sink;
  std::unique_ptr<sim::SimServer> server;
  sim::SimPorts ports;
  std::unique_ptr<BrokerConnectionsProvider> provider;
  std::unique_ptr<BrokerConnectionManager> manager;
};

INSTANTIATE_TEST_SUITE_P(Fronts, OrchestratorSim, ::testing::Values(Front::capnp, Front::http), frontName);

// Launching the manager causes the first lookup, for the server's own kernel, and the first path
// under dev1234 causes the second. That is why two records are expected at the end, in this order.
// The value 3.25 differs from the node's initial 1.5, so reading it back proves the write.
TEST_P(OrchestratorSim, TheManagerRoutesTheServerAndADeviceAndValuesGoBothWays) {
  manager = await(BrokerConnectionManager::launch(makeProvider(), QX_API_VERSION_6));
  auto qx = await(manager->getServersForPath(NodePath(std::string("/qx/clockbase"))));
  ASSERT_EQ(qx.size(), 1u);
  EXPECT_EQ(await(qx[0].get().getDoubleData(NodePath(std::string("/qx/clockbase")))), 60e6);

  auto servers = await(manager->getServersForPath(NodePath(std::string("/dev1234/test/b"))));
  ASSERT_EQ(servers.size(), 1u);
  auto& kernel = servers[0].get();
  // Two distinct connections: the device's path must not be served by the server's own kernel.
  EXPECT_NE(&kernel, &qx[0].get());
  await(kernel.setDoubleData(NodePath(std::string("/dev1234/test/b")), 3.25, SetValueMode(0)));
  EXPECT_EQ(await(kernel.getDoubleData(NodePath(std::string("/dev1234/test/b")))), 3.25);
  // Reads the store on the server's thread, which shows that the value arrived there,
  // independently of the client's own read.
  server->onLoop([this] { EXPECT_EQ(std::get<double>(server->store().find("/dev1234/test/b")->value), 3.25); });
  // Routed now: a second path of the device asks nobody.
  auto const before = lookups().size();
  // The addresses are compared, so this has to be the very connection found by path, not a second
  // one to the same kernel.
  EXPECT_EQ(&await(manager->getServerFor(DeviceSerial(std::string("dev1234")))).get(), &kernel);
  EXPECT_EQ(lookups().size(), before);

  auto const seen = lookups();
  if (GetParam() == Front::capnp) {
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "getSelfKernelInfo");
    EXPECT_EQ(seen[1].method, "getKernelInfo");
    // The Cap'n Proto request carries the serial in upper case, whereas the HTTP target below
    // keeps it in lower case.
    EXPECT_EQ(seen[1].field("deviceId"), "DEV1234");
    EXPECT_EQ(seen[1].field("interface"), "none");
    EXPECT_EQ(seen[1].field("disableKernelAutoLaunch"), "true");
    EXPECT_EQ(seen[1].field("apiLevel"), "6");
  } else {
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].field("target"), "/api/v1/kernel/qx?apiLevel=6");
    EXPECT_EQ(seen[1].field("target"), "/api/v1/kernel/devid/dev1234?interface=&autolaunch=0&api=6");
    EXPECT_EQ(seen[1].field("upgrade"), "capnp,binmsg");
    // The Session calls came over the upgraded orchestrator socket.
    EXPECT_EQ(ports.kernels.size(), 3u);
    // Stays false if no setValue was logged for dev1234, so a missing call fails the test too.
    // With several, the last one decides.
    bool viaUpgrade = false;
    for (auto const& record : server->wireLog()) {
      if (record.listener == "dev1234" && record.method == "setValue")
        viaUpgrade = record.connection > seen[1].connection;
    }
    EXPECT_TRUE(viaUpgrade);
  }
}

// The last check gives the first two their worth: if both scopes had the same uid, a mix-up of the
// kernels would go unnoticed.
TEST_P(OrchestratorSim, EachKernelCarriesTheUidOfItsScope) {
  auto self = lookUp(DestinationParams::qxConnection(QX_API_VERSION_6)).unwrap();
  auto dev = lookUp(device("dev1234")).unwrap();
  EXPECT_EQ(toString(self.uid), sim::kernelUidText("qx"));
  EXPECT_EQ(toString(dev.uid), sim::kernelUidText("dev1234"));
  EXPECT_NE(sim::kernelUidText("qx"), sim::kernelUidText("dev1234"));
}

TEST_P(OrchestratorSim, ABinaryMessageDeviceIsServedThroughTheBinaryListener) {
  // The Cap'n Proto front names the binary listener, which the factory
  // launches; HTTP switches the lookup's own socket, which the factory takes
  // over by duplicating it.
  auto kernel = lookUp(device("dev2345")).unwrap();
  EXPECT_EQ(toString(kernel.uid), sim::kernelUidText("dev2345"));
  auto& connection = *kernel.connection;
  EXPECT_TRUE(connection.isConnected());
  await(connection.setDoubleData(NodePath(std::string("/dev2345/oscs/0/freq")), 1250.0, SetValueMode(0)));
  EXPECT_EQ(await(connection.getDoubleData(NodePath(std::string("/dev2345/oscs/0/freq")))), 1250.0);
  // Counted by listener name, which holds for both fronts, even though over HTTP the socket began
  // at the orchestrator. The write and the read make at least two; the bound leaves room for
  // further requests.
  std::size_t binmsgRequests = 0;
  for (auto const& record : server->wireLog()) binmsgRequests += record.listener == "binmsg" ? 1 : 0;
  EXPECT_GE(binmsgRequests, 2u);
}

// Each case queues a script, looks up dev1234 and compares the error code and a fragment of the
// message. One provider serves the whole table, so this also shows that a bad reply does not spoil
// the next lookup.
TEST_P(OrchestratorSim, ScriptedLookupsReachTheClientsErrors) {
  struct Case {
    char const* name;
    LookupScript script;
    int code;
    std::string text;
  };
  // These hold for both fronts. Codes 2 and 9 have errors of their own, while 0 and 40 both end as
  // 0x8000: an error reply that claims "ok" is still an error. The short uid needs refuse() so
  // that HTTP answers with a body. Without it the uid travels in a header and fails with 0x800C,
  // as in the HTTP table below.
  std::vector<Case> cases = {
      {"kernel not found", Script().error(2, "M"), 0x801B, "M"},
      {"device in use", Script().error(9, "busy"), 0x8015, "busy"},
      {"error code ok", Script().error(0, "odd"), 0x8000, "odd"},
      {"unknown error code", Script().error(40, "new"), 0x8000, "new"},
      {"15-byte uid in the body", Script().uid(15).refuse(), 0x800F, "Failed to parse message from the server. "},
      {"protocol 2", Script().protocol(2), 0x800F, "Failed to parse message from the server. "},
  };
  if (GetParam() == Front::capnp) {
    cases.push_back({"null result", Script().null(), 0x800F, "Received non-conformant response from orchestrator."});
  } else {
    // Several cases fix the order of the client's checks. With both uid and Upgrade gone, the uid
    // is what it reports. A 503 with a descriptor is reported by its status, but a 503 without a
    // body fails earlier, on the content type. "Capnp" is refused because the protocol name is
    // matched with its case. An empty 200 body is a parse failure here, whereas the Cap'n Proto
    // front's null result has its own message and code 0x800F.
    std::vector<Case> const http = {
        {"empty 200 body", Script().null(), 0x800C, "Could not parse data-server HTTP response: "},
        {"15-byte uid header", Script().uid(15), 0x800C, "Server UUID '"},
        {"no Upgrade", Script().header("Upgrade"), 0x800C,
         "Server HTTP response does not contain an 'Upgrade' header."},
        {"other capitalisation", Script().header("Upgrade", "Capnp"), 0x800C,
         "Server requires upgrade to unsupported protocol Capnp."},
        {"no uid, no Upgrade", Script().header("Upgrade").header("Tolva-Kernel-Uid"), 0x800C,
         "Server response does not have a UUID header"},
        {"version 0.0.0", Script().header("Tolva-Kernel-Version", "0.0.0"), 0x800C,
         "Server version '0.0.0' cannot be parsed"},
        {"no version", Script().header("Tolva-Kernel-Version"), 0x800C, "Server did not provide its version"},
        {"200 without uid", Script().refuse().header("Tolva-Kernel-Uid"), 0x800C,
         "Server response does not have a UUID header"},
        {"200 port 0", Script().port(0).refuse(), 0x800C, "The client does not support protocol upgrade."},
        {"garbage body", Script().refuse().body(LookupScript::Body::garbage), 0x800C,
         "Could not parse data-server HTTP response: "},
        {"503 with a descriptor", Script().status(503), 0x800C, "The server reported HTTP status code 503"},
        {"503 without body", Script().status(503).body(LookupScript::Body::none), 0x800C,
         "Server response does not specify the content type."},
        {"text/plain", Script().refuse().header("Content-Type", "text/plain"), 0x800C,
         "unsupported content type 'text/plain'"},
    };
    cases.insert(cases.end(), http.begin(), http.end());
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    script(c.script);
    auto const record = lookUp(device("dev1234"));
    // Has to stop the test here: without a stored exception there would be nothing to rethrow
    // below.
    ASSERT_TRUE(record.hasException());
    try {
      // Rethrown to get at the code and text. The handler takes the common base because the cases
      // end in different error classes; a type outside it would leave the test and fail it.
      std::rethrow_exception(record.exception());
    } catch (Exception const& e) {
      EXPECT_EQ(e.code().value(), c.code);
      EXPECT_NE(std::string(e.what()).find(c.text), std::string::npos) << e.what();
    }
  }
  // Every script was used up by its own lookup; the next one is plain.
  EXPECT_FALSE(lookUp(device("dev1234")).hasException());
}

TEST_P(OrchestratorSim, AnUnknownDeviceIsTheOrchestratorsError) {
  manager = await(BrokerConnectionManager::launch(makeProvider(), QX_API_VERSION_6));
  auto const unknown = settle(manager->getServerFor(DeviceSerial(std::string("dev77"))));
  ASSERT_TRUE(unknown.hasException());
  try {
    std::rethrow_exception(unknown.exception());
  } catch (ApiServerException const& e) {
    // The code that the scripted error 2 gives above, this time from an unscripted lookup.
    EXPECT_EQ(e.code().value(), 0x801B);
    EXPECT_NE(std::string(e.what()).find("No kernel serves device dev77"), std::string::npos) << e.what();
  }
  // A path of a device that is not there routes nowhere, and the next lookup
  // of a real one still works on the same orchestrator.
  EXPECT_TRUE(settle(manager->getServersForPath(NodePath(std::string("/dev77/x")))).hasException());
  EXPECT_EQ(await(manager->getServersForPath(NodePath(std::string("/dev1234/test/b")))).size(), 1u);
}

TEST_P(OrchestratorSim, DeviceSettingsReachTheOrchestratorAsTheClientMeantThem) {
  // dev8 is not on the server: the lookup fails, but its request is logged.
  auto const destination =
      DestinationParams::deviceConnection(DeviceSerial(std::string("dev8")), {" usb ", orchestrator::AutoLaunch(false),
                                                                              static_cast<QXAPIVersion_enum>(5)});
  EXPECT_TRUE(lookUp(destination).hasException());
  auto const seen = lookups();
  // One record, because lookUp works without a manager and so no lookup of the server's own kernel
  // comes first.
  ASSERT_EQ(seen.size(), 1u);
  if (GetParam() == Front::capnp) {
    EXPECT_EQ(seen[0].field("deviceId"), "DEV8");
    EXPECT_EQ(seen[0].field("interface"), "usb");
    EXPECT_EQ(seen[0].field("disableKernelAutoLaunch"), "true");
    EXPECT_EQ(seen[0].field("apiLevel"), "5");
  } else {
    EXPECT_EQ(seen[0].field("target"), "/api/v1/kernel/devid/dev8?interface=+usb+&autolaunch=0&api=5");
  }
}

TEST_P(OrchestratorSim, TheManagersDisconnectionIsTheEndOfTheServersOwnKernel) {
  manager = await(BrokerConnectionManager::launch(makeProvider(), QX_API_VERSION_6));
  auto ended = manager->onDisconnect();
  // Polled before the stop, so that the promise is known to be pending and its completion below
  // can be put down to the server going away.
  EXPECT_FALSE(ended.poll(context->waitScope()));
  server->stop();
  // Disconnection is a normal completion of this promise: unwrap() would bring out an error if it
  // had ended with one.
  settle(std::move(ended)).unwrap();
}

TEST(OrchestratorSimBinmsg, AStreamWithoutASocketCannotBeTakenOver) {
  auto context = kj_asio::ThreadLocalExecutionContext::getThreadLocal();
  // This pipe lives in memory and has no file descriptor, unlike one from the I/O provider, so
  // there is nothing to duplicate for a binary message connection.
  auto pipe = kj::newTwoWayPipe();
  try {
    MainAsyncClientConnectionFactory::makeBinmsgConnection(kj::mv(pipe.ends[0]), QX_API_VERSION_6, CalVer(25, 11, 7));
    ADD_FAILURE() << "an in-memory stream was taken over";
  } catch (ApiConnectionException const& e) {
    EXPECT_NE(std::string(e.what()).find("Socket duplication failed."), std::string::npos);
  }
}

}  // namespace
}  // namespace tolva

// The client against the simulated data server, in-process on 127.0.0.1,
// port 0: handshakes, requests, polling, writes, vectors, scope shots and the
// server's faults, each over a real socket and the server's own framing.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <functional>
#include <map>
#include <numbers>
#include <thread>
#include <typeinfo>

#include <boost/json.hpp>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "base/errors/client_exceptions.h"
#include "base/errors/exception.h"
#include "base/errors/qx_io_exceptions.h"
#include "base/utils/version/meridan_version.h"
#include "binmsg/binmsg_connection.h"
#include "connection/execution_flow.h"
#include "scripted_peer.h"
#include "sim/sim_server.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace tolva {
namespace {

using sim::FaultKind;
using sim::FaultSpec;
using sim::NodeSpec;
using sim::NodeType;
using sim::SimOptions;
using sim::SimServer;
using testing::ManualClock;
using testing::contains;
using testing::newEvent;

constexpr auto level1 = static_cast<QXAPIVersion_enum>(1);
constexpr auto level6 = static_cast<QXAPIVersion_enum>(6);
// How long a poll that should bring data at once may wait for it.
constexpr std::chrono::milliseconds patience = testing::kPatience;

SimOptions options(std::uint64_t revision = sim::defaultRevision(), bool older = false,
                   std::vector<sim::DeviceSpec> devices = {}) {
  SimOptions o;
  o.revision = revision;
  o.olderServer = older;
  o.devices = std::move(devices);
  return o;
}

// A plain socket to the server, for bytes no client would send.
std::unique_ptr<testing::PeerSocket> rawConnection(std::uint16_t port) {
  int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    throw std::runtime_error("no connection to the server");
  }
  return std::make_unique<testing::PeerSocket>(fd);
}

std::vector<std::uint16_t> requestTypes(SimServer const& server) {
  std::vector<std::uint16_t> types;
  for (auto const& record : const_cast<SimServer&>(server).wireLog()) types.push_back(record.type);
  return types;
}

// A server with nodes of every kind a test writes, and a connection to it.
struct Qxsim : ::testing::Test {
  explicit Qxsim(SimOptions o = options()) : server(std::move(o)) {
    auto& store = server.store();
    store.add(NodeSpec{"/dev1234/test/real", NodeType::real, sim::propRead | sim::propWrite | sim::propSetting, 0.0});
    store.add(NodeSpec{"/dev1234/test/complex", NodeType::complex, sim::propRead | sim::propWrite | sim::propSetting,
                       std::complex<double>(1.0, -1.0)});
    store.add(NodeSpec{"/dev1234/test/text", NodeType::string, sim::propRead | sim::propWrite | sim::propSetting,
                       std::string("hello")});
    store.add(NodeSpec{"/dev1234/test/vector", NodeType::vector, sim::propRead | sim::propWrite | sim::propSetting,
                       sim::VectorValue{QX_VECTOR_ELEMENT_TYPE_DOUBLE, {}}});
    ports = server.start();
  }

  void connect(QXAPIVersion_enum level = level6) { c.connect("127.0.0.1", ports.binmsg, level); }

  // Polls until an event of the path arrives.
  QXEvent& pollFor(std::string const& path) {
    bool arrived = false;
    EXPECT_TRUE(testing::waitUntil("an event of " + path, [&] { return arrived; }, [&] {
      c.poll(*event, patience);
      arrived = event->count > 0 && path == event->path;
    }));
    return *event;
  }

  SimServer server;
  sim::SimPorts ports;
  BinmsgConnection c;
  std::unique_ptr<QXEvent> event = newEvent();
};

// ---- connecting ----

TEST(QxsimConnect, SwitchLinesAndFeaturesByServer) {
  struct Case {
    std::uint64_t revision;
    bool older;
    QXAPIVersion_enum level;
    std::string line;  // as the server logged it, "r" standing for the client's revision
    bool transactions;
    bool trusted;
  };
  std::string const revision = std::to_string(asBinary(getMeridanVersion()));
  std::vector<Case> const cases = {
      {40000, true, level1, "proto bin", false, true},
      {40000, true, static_cast<QXAPIVersion_enum>(0), "proto bin 0", false, true},
      {63299, false, level6, "proto bin v4 r" + revision, false, false},
      {220400000, false, level1, "proto bin r" + revision, true, true},
      {220400000, false, level6, "proto bin v4 r" + revision, true, true},
  };
  for (auto const& k : cases) {
    testing::LogCapture log;
    SimServer server(options(k.revision, k.older, {sim::parseDeviceSpec(k.older ? "dev12:KX4LI" : "dev1234:VTRLI")}));
    auto const ports = server.start();
    BinmsgConnection c;
    c.connect("127.0.0.1", ports.binmsg, k.level);
    EXPECT_TRUE(c.isConnected());
    EXPECT_EQ(c.isKx4Server(), k.older);
    EXPECT_EQ(c.hasTransactionSupport(), k.transactions) << k.line;
    EXPECT_EQ(c.canTrustSyncSetReplies(), k.trusted) << k.line;
    // The session answers: the switch line was one the server speaks.
    EXPECT_FALSE(c.listNodes("", 0).empty());
    auto const messages = log.messages();
    EXPECT_TRUE(contains(messages, "qxsim: binary message switch line '" + k.line + "'")) << k.line;
    bool const old = k.revision == 63299;
    EXPECT_EQ(contains(messages, "Data Server without support of transactions and high-level get."), old);
    EXPECT_EQ(contains(messages, "Data Server does not return acknowledged values for syncSet."), old);
  }
}

TEST(QxsimConnect, RefusalsLeaveTheConnectionClosed) {
  struct Case {
    std::string name;
    SimOptions options;
    std::string listener;  // "binmsg", or a kernel's
    std::optional<FaultSpec> fault;
    QXAPIVersion_enum level;
    QXResult_enum code;
  };
  std::vector<Case> const cases = {
      {"revision 26999", options(26999), "binmsg", {}, level6, QX_ERROR_CONNECTION},
      {"older family at level 4", options(40000, true, {sim::parseDeviceSpec("dev12:KX4LI")}), "binmsg", {},
       static_cast<QXAPIVersion_enum>(4), QX_ERROR_CONNECTION},
      {"stalled", options(), "binmsg", FaultSpec{FaultKind::stall}, level6, QX_ERROR_TIMEOUT},
      {"banner cut short", options(), "binmsg", FaultSpec{FaultKind::shortHello}, level6, QX_ERROR_CONNECTION},
      {"kernel port", options(), "qx", {}, level6, QX_ERROR_CONNECTION},
  };
  for (auto const& k : cases) {
    SimServer server(k.options);
    auto const ports = server.start();
    if (k.fault) server.injectFault("binmsg", *k.fault);
    // Each reading of the clock moves it a second: a wait that has to give up does so at once.
    ManualClock clock(std::chrono::seconds(1));
    BinmsgConnection c(BinmsgConnection::Options{clock.function(), {}});
    auto const port = k.listener == "binmsg" ? ports.binmsg : ports.kernel(k.listener);
    try {
      c.connect("127.0.0.1", port, k.level);
      ADD_FAILURE() << k.name << ": connected";
    } catch (ClientException const& e) {
      EXPECT_EQ(typeid(e), typeid(boost::wrapexcept<ClientException>)) << k.name;
      EXPECT_EQ(e.code().value(), k.code) << k.name << ": " << e.what();
    }
    EXPECT_FALSE(c.isConnected()) << k.name;
  }
}

TEST_F(Qxsim, UnsupportedLevelsOpenNoSocket) {
  // A planned fault waits for the next connection: the refused levels must
  // leave it planned.
  server.injectFault("binmsg", FaultSpec{FaultKind::shortHello});
  for (int level : {2, 3, 7}) {
    EXPECT_THROW(c.connect("127.0.0.1", ports.binmsg, static_cast<QXAPIVersion_enum>(level)), ApiLevelException);
    EXPECT_FALSE(c.isConnected());
  }
  EXPECT_FALSE(server.core().faultPlan("binmsg").empty());
  EXPECT_THROW(connect(), ClientException);
  EXPECT_TRUE(server.core().faultPlan("binmsg").empty());
  connect();
  EXPECT_TRUE(c.isConnected());
}

// ---- requests ----

TEST_F(Qxsim, GetsAndSetsRoundTrip) {
  connect();
  EXPECT_EQ(c.getDoubleData("/qx/clockbase"), 60e6);
  EXPECT_EQ(c.getDoubleData("/dev1234/clockbase"), server.core().instruments().clockbase("dev1234"));
  EXPECT_EQ(c.getIntegerData("/dev1234/scopes/0/length"), 4096);

  EXPECT_EQ(c.setDoubleData("/dev1234/test/real", -2.9, SetValueMode::plain), -2.9);
  EXPECT_EQ(c.getIntegerData("/dev1234/test/real"), -2);
  EXPECT_EQ(c.getDoubleData("/dev1234/test/real"), -2.9);
  // An integer node rounds a double and answers in its own type: no value.
  EXPECT_EQ(c.setDoubleData("/dev1234/scopes/0/length", 1000.6, SetValueMode::plain), std::nullopt);
  EXPECT_EQ(c.getIntegerData("/dev1234/scopes/0/length"), 1001);
  EXPECT_EQ(c.setIntegerData("/dev1234/scopes/0/length", 2048, SetValueMode::sync), 2048);
  EXPECT_EQ(c.setIntegerData("/dev1234/scopes/0/length", 512, SetValueMode::async), std::nullopt);
  EXPECT_EQ(c.getIntegerData("/dev1234/scopes/0/length"), 512);

  EXPECT_EQ(c.getComplexData("/dev1234/test/complex"), std::complex<double>(1.0, -1.0));
  EXPECT_EQ(c.setComplexData("/dev1234/test/complex", {0.5, 2.0}, SetValueMode::plain),
            std::complex<double>(0.5, 2.0));
  EXPECT_EQ(c.getComplexData("/dev1234/test/complex"), std::complex<double>(0.5, 2.0));

  auto const text = c.getBinaryData("/dev1234/test/text");
  EXPECT_EQ(std::string(text.begin(), text.end()), "hello");
  c.setStringData("/dev1234/test/text", "", SetValueMode::plain);
  EXPECT_TRUE(c.getBinaryData("/dev1234/test/text").empty());
  c.setStringData("/dev1234/test/text", "abc", SetValueMode::plain);
  EXPECT_EQ(c.getBinaryData("/dev1234/test/text"), (std::vector<std::uint8_t>{'a', 'b', 'c'}));
  EXPECT_EQ(c.listNodes("/dev1234/test/*", 2),
            (std::vector<std::string>{"/dev1234/test/real", "/dev1234/test/complex", "/dev1234/test/text",
                                      "/dev1234/test/vector"}));
  auto const json = boost::json::parse(c.listNodesJson("/dev1234/test/real", 0).str()).as_object();
  ASSERT_TRUE(json.contains("/DEV1234/TEST/REAL")) << boost::json::serialize(json);
  EXPECT_EQ(json.at("/DEV1234/TEST/REAL").at("Type").as_string(), "Double");
}

TEST_F(Qxsim, RefusedRequestsRaiseTheirErrorsAndKeepTheConnection) {
  connect();
  auto const serverCode = [&](auto&& call) -> int {
    try {
      call();
    } catch (ApiServerException const& e) {
      return e.code().value();
    }
    return 0;
  };
  EXPECT_THROW(c.getDoubleData("/dev1234/no/such/node"), ApiNotFoundException);
  EXPECT_THROW(c.setDoubleData("/dev1234/no/such/node", 1.0, SetValueMode::plain), ApiNotFoundException);
  EXPECT_THROW(c.setStringData("/dev1234/no/such/node", "x", SetValueMode::plain), ApiNotFoundException);
  EXPECT_EQ(serverCode([&] { c.setDoubleData("/dev1234/clockbase", 1.0, SetValueMode::plain); }), QX_ERROR_READONLY);
  EXPECT_EQ(serverCode([&] { c.setDoubleData("/dev1234/test/real", NAN, SetValueMode::plain); }),
            QX_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(serverCode([&] { c.setDoubleData("/dev1234/test/real", INFINITY, SetValueMode::plain); }),
            QX_ERROR_INVALID_ARGUMENT);
  EXPECT_EQ(serverCode([&] { c.setComplexData("/dev1234/test/real", {1.0, 1.0}, SetValueMode::plain); }),
            QX_ERROR_NOT_SUPPORTED);
  try {
    c.setDoubleData("/dev1234/test/complex", 1.0, SetValueMode::plain);
    ADD_FAILURE() << "a double set a complex node";
  } catch (Exception const& e) {
    EXPECT_STREQ(e.what(),
                 "Writing to the complex node '/dev1234/test/complex' with set double or integer is not supported. "
                 "Use setComplex instead.");
  }
  // Byte writes: a keyword that names no option, and bytes for a double node.
  EXPECT_THROW(c.setStringData("/dev1234/scopes/0/length", "many", SetValueMode::plain), ApiInvalidKeywordException);
  EXPECT_THROW(c.setStringData("/dev1234/test/real", "1.5", SetValueMode::plain), ApiTypeMismatchException);
  EXPECT_THROW(c.getComplexData("/dev1234/test/real"), Exception);
  EXPECT_THROW(c.connectDevice(DeviceSerial("dev9999"), UnparsedDeviceInterface("1GbE"), ""), ApiServerException);
  c.connectDevice(DeviceSerial("dev1234"), UnparsedDeviceInterface("1GbE"), "");
  c.disconnectDevice(DeviceSerial("DEV1234"));
  c.updateDevices();
  EXPECT_THROW(c.subscribe("/dev1234/no/such/node"), ApiServerException);
  EXPECT_TRUE(c.isConnected());
  EXPECT_EQ(c.getDoubleData("/dev1234/test/real"), 0.0);
}

TEST_F(Qxsim, ARefusedVectorFailsAloneAndTheNextCallsAnswer) {
  connect();
  double const clockbase = c.getDoubleData("/dev1234/clockbase");
  // An integer node takes no vector: every one of the ~2000 blocks is refused,
  // most of them after the write has failed on the first refusal.
  std::vector<std::uint8_t> const program(2'000'000);
  EXPECT_THROW(c.setVector("/dev1234/cpus/0/program", program.data(), QX_VECTOR_ELEMENT_TYPE_UINT8, program.size(),
                           SetValueMode::plain),
               ApiServerException);
  for (int i = 0; i < 30; ++i) ASSERT_EQ(c.getDoubleData("/dev1234/clockbase"), clockbase) << i;
  EXPECT_TRUE(c.isConnected());
}

TEST_F(Qxsim, GetNodesGivesEveryValueOrFailsAfterAll) {
  connect();
  c.setDoubleData("/dev1234/test/real", 4.5, SetValueMode::plain);
  auto nodes = c.getNodes("/dev1234/test/real,/dev1234/test/text", 0);
  ASSERT_EQ(nodes.size(), 2u);
  nodes[0]->populate(*event);
  EXPECT_EQ(event->valueType, QXVT_DOUBLE_DATA_TS);
  EXPECT_EQ(event->value.doubleDataTS->value, 4.5);
  nodes[1]->populate(*event);
  EXPECT_EQ(event->valueType, QXVT_BYTE_ARRAY_TS);
  EXPECT_EQ(std::string(reinterpret_cast<char const*>(event->value.byteArrayTS->bytes),
                        event->value.byteArrayTS->length),
            "hello");
  testing::LogCapture log;
  // A sample stream has no value to get: its error is logged, the call fails.
  EXPECT_THROW(c.getNodes("/dev1234/demods/0/*", 0), Exception);
  EXPECT_TRUE(contains(log.messages(), "Getting node '/dev1234/demods/0/sample' failed with error 32794."));
  EXPECT_THROW(c.getNodes("/dev1234/none", 0), ApiServerException);
  EXPECT_EQ(c.getDoubleData("/dev1234/test/real"), 4.5);
}

// ---- polling ----

TEST_F(Qxsim, StreamedSamplesArriveInOrder) {
  connect();
  auto const rate = c.getDoubleData("/dev1234/demods/0/rate");
  auto const dt = static_cast<std::uint64_t>(std::llround(c.getDoubleData("/dev1234/clockbase") / rate));
  c.subscribe("/dev1234/demods/0/sample");
  server.advance(100 * dt);
  std::vector<std::uint64_t> stamps;
  while (stamps.size() < 100) {
    auto& e = pollFor("/DEV1234/DEMODS/0/SAMPLE");
    ASSERT_FALSE(HasFailure()) << stamps.size() << " of 100 samples came";
    ASSERT_EQ(e.valueType, QXVT_DEMOD_SAMPLE);
    for (std::uint32_t i = 0; i < e.count; ++i) stamps.push_back(e.value.demodSample[i].timestamp);
  }
  EXPECT_EQ(stamps.size(), 100u);
  for (std::size_t i = 1; i < stamps.size(); ++i) ASSERT_EQ(stamps[i] - stamps[i - 1], dt) << i;

  // A changed setting comes as a stamped value; after unsubscribing, nothing.
  c.subscribe("/dev1234/test/real");
  server.setValue("/dev1234/test/real", 7.25);
  auto& changed = pollFor("/DEV1234/TEST/REAL");
  EXPECT_EQ(changed.valueType, QXVT_DOUBLE_DATA_TS);
  EXPECT_EQ(changed.value.doubleDataTS->value, 7.25);
  EXPECT_EQ(c.unsubscribe("/dev1234/*"), (std::vector<std::string>{"/dev1234/demods/0/sample", "/dev1234/test/real"}));
  server.advance(10 * dt);
  c.poll(*event, std::chrono::milliseconds(0));
  EXPECT_EQ(event->count, 0u);
}

TEST_F(Qxsim, AReplyBehindMoreStreamDataThanTheReceiveBuffersHoldArrivesAndNoSampleIsLost) {
  // The clock stands still: no time-out or watchdog ends the waits.
  ManualClock clock;
  BinmsgConnection held(BinmsgConnection::Options{clock.function(), {}});
  held.connect("127.0.0.1", ports.binmsg, level6);
  auto const clockbase = held.getDoubleData("/dev1234/clockbase");
  auto const maxRate = held.getDoubleData("/dev1234/system/properties/maxdemodrate");
  constexpr int streams = 4;
  for (int d = 0; d < streams; ++d) {
    std::string const demod = "/dev1234/demods/" + std::to_string(d) + "/";
    held.setIntegerData(demod + "enable", 1, SetValueMode::plain);
    held.setDoubleData(demod + "rate", maxRate, SetValueMode::plain);
    held.subscribe(demod + "sample");
  }
  auto const rate = held.getDoubleData("/dev1234/demods/0/rate");
  // 48 MiB of samples that nobody polls, then a request: its reply comes
  // after them, and they stay in the receive buffers that a poll would free.
  constexpr std::uint64_t samples = 196608;
  server.advance(static_cast<std::uint64_t>(std::llround(samples * clockbase / rate)));
  server.setValue("/dev1234/test/real", 2.5);
  EXPECT_EQ(held.getDoubleData("/dev1234/test/real"), 2.5);
  // Everything before the reply is in: polls that never wait get it all.
  // The clock moves from now on, so that a poll's time-out of 0 ends it.
  // No stream misses a sample: each one's timestamps follow without a gap.
  clock.setStep(std::chrono::seconds(1));
  auto const dt = static_cast<std::uint64_t>(std::llround(clockbase / rate));
  std::map<std::string, std::uint64_t> last;
  std::uint64_t got = 0;
  while (true) {
    held.poll(*event, std::chrono::milliseconds(0));
    if (event->valueType == 0) break;
    ASSERT_EQ(event->valueType, QXVT_DEMOD_SAMPLE);
    auto [previous, first] = last.try_emplace(event->path, event->value.demodSample[0].timestamp - dt);
    for (std::uint32_t i = 0; i < event->count; ++i) {
      ASSERT_EQ(event->value.demodSample[i].timestamp - previous->second, dt) << event->path << " " << got;
      previous->second = event->value.demodSample[i].timestamp;
    }
    got += event->count;
  }
  EXPECT_EQ(last.size(), static_cast<std::size_t>(streams));
  // The streams may have started a little before the clock was moved.
  EXPECT_GE(got, streams * samples);
}

// Counts how a poll waits, and runs `release` (once) when it first does.
class ReleasingFlow final : public ExecutionFlow {
 public:
  explicit ReleasingFlow(std::function<void()> release) : release_(std::move(release)) {}
  void suspendFor(std::chrono::milliseconds) const override {
    ++pauses;
    releaseOnce();
  }
  bool mayBlockThread() const override {
    ++waits;
    releaseOnce();
    return true;
  }
  mutable int pauses = 0;
  mutable int waits = 0;

 private:
  void releaseOnce() const {
    if (!released_) {
      released_ = true;
      release_();
    }
  }
  std::function<void()> release_;
  mutable bool released_ = false;
};

// A wake from another thread (a module's caller with a request for the module thread) ends a poll that waits
// for data that does not come; one that comes while no poll waits makes the next poll end without waiting. The
// polls would wait longer than the patience of the waits for them, so a wake that does nothing fails the test.
TEST_F(Qxsim, AWakeFromAnotherThreadEndsAPollThatWaits) {
  connect();
  constexpr auto longerThanThePatience = 2 * testing::kPatience;
  for (bool const wakeFirst : {false, true}) {
    SCOPED_TRACE(wakeFirst ? "woken before the poll" : "woken while it waits");
    if (wakeFirst) c.wakePoll();
    std::atomic<bool> returned{false};
    std::thread poller([&] {
      c.poll(*event, std::chrono::duration_cast<std::chrono::milliseconds>(longerThanThePatience));
      returned = true;
    });
    EXPECT_TRUE(testing::waitUntil("the poll's end", [&] {
      if (!wakeFirst) c.wakePoll();
      return returned.load();
    }));
    poller.join();
    EXPECT_EQ(event->valueType, 0u);  // nothing is subscribed
  }
}

TEST_F(Qxsim, APollWaitsOnTheSocketUntilDataArrives) {
  connect();
  auto const rate = c.getDoubleData("/dev1234/demods/0/rate");
  auto const dt = static_cast<std::uint64_t>(std::llround(c.getDoubleData("/dev1234/clockbase") / rate));
  c.subscribe("/dev1234/demods/0/sample");

  // A time-out of 0 looks once and never waits.
  ReleasingFlow idle([] {});
  EXPECT_FALSE(c.pollWithYield(*event, std::chrono::milliseconds(0), idle));
  EXPECT_EQ(idle.waits + idle.pauses, 0);

  // The samples are released only once the poll waits; a thread that may
  // block waits on the socket (no fixed pauses) and the poll ends with them,
  // long before its time-out.
  ReleasingFlow flow([&] { server.advance(10 * dt); });
  ASSERT_TRUE(c.pollWithYield(*event, std::chrono::hours(1), flow));
  EXPECT_EQ(event->valueType, QXVT_DEMOD_SAMPLE);
  EXPECT_GT(event->count, 0u);
  EXPECT_GE(flow.waits, 1);
  EXPECT_EQ(flow.pauses, 0);
}

TEST_F(Qxsim, ValuesAsPollDataAndAsynchronousRequests) {
  connect();
  c.getValueAsPollData("/dev1234/test/real");
  EXPECT_EQ(pollFor("/DEV1234/TEST/REAL").value.doubleDataTS->value, 0.0);
  EXPECT_THROW(c.getValueAsPollData("/dev1234/no/such/node"), ApiNotFoundException);

  EXPECT_TRUE(c.asyncSubscribe("/dev1234/test/real", true, 77));
  auto& subscribed = pollFor("/DEV1234/TEST/REAL");
  ASSERT_EQ(subscribed.valueType, QXVT_ASYNC_REPLY);
  EXPECT_EQ(subscribed.value.asyncReply->tag, 77u);
  EXPECT_EQ(subscribed.value.asyncReply->resultcode, QX_SUCCESS);
  EXPECT_TRUE(c.asyncGetValueAsPollData("/dev1234/test/text", 78));
  EXPECT_EQ(pollFor("/DEV1234/TEST/TEXT").value.asyncReply->tag, 78u);
  auto& text = pollFor("/DEV1234/TEST/TEXT");
  ASSERT_EQ(text.valueType, QXVT_BYTE_ARRAY_TS);
  EXPECT_EQ(std::string(reinterpret_cast<char const*>(text.value.byteArrayTS->bytes)), "hello");
}

TEST_F(Qxsim, SyncLeavesOnlyWhatCameAfterIt) {
  connect();
  c.subscribe("/dev1234/test/real");
  c.setDoubleData("/dev1234/test/real", 1.0, SetValueMode::async);
  c.setDoubleData("/dev1234/test/real", 2.0, SetValueMode::async);
  c.sync();
  server.setValue("/dev1234/test/real", 3.0);
  c.poll(*event, patience);
  EXPECT_EQ(event->value.doubleDataTS->value, 3.0);
  c.poll(*event, std::chrono::milliseconds(0));
  EXPECT_EQ(event->count, 0u);
}

TEST_F(Qxsim, TransactionsEndWithOneReply) {
  connect();
  server.clearWireLog();
  c.beginTransaction();
  c.setDoubleData("/dev1234/test/real", 5.0, SetValueMode::transactional);
  c.setIntegerData("/dev1234/scopes/0/length", 300, SetValueMode::transactional);
  // Nothing has left yet: the end of the transaction sends it all.
  EXPECT_TRUE(requestTypes(server).empty());
  c.endTransaction();
  EXPECT_EQ(requestTypes(server), (std::vector<std::uint16_t>{52, 8, 7, 53}));
  EXPECT_EQ(c.getDoubleData("/dev1234/test/real"), 5.0);
  EXPECT_EQ(c.getIntegerData("/dev1234/scopes/0/length"), 300);
  // The replies the sets drew are not mistaken for values.
  c.poll(*event, std::chrono::milliseconds(0));
  EXPECT_EQ(event->count, 0u);
}

TEST(QxsimOlderFamily, SyncByEchoAndPlainValues) {
  SimServer server(options(40000, true, {sim::parseDeviceSpec("dev12:KX4LI")}));
  auto const ports = server.start();
  BinmsgConnection c;
  c.connect("127.0.0.1", ports.binmsg, level1);
  c.sync();
  c.echoDevice(DeviceSerial("DEV12"));
  std::vector<std::uint16_t> types;
  std::int64_t echoed = 0;
  for (auto const& record : server.wireLog()) {
    types.push_back(record.type);
    if (record.type == 7) std::memcpy(&echoed, record.payload.data() + record.payload.size() - 8, 8);
  }
  // Sync lists the devices; each echo subscribes, writes and unsubscribes.
  EXPECT_EQ(types, (std::vector<std::uint16_t>{2, 11, 7, 13, 11, 7, 13}));
  EXPECT_EQ(c.getIntegerData("/dev12/status/echoread"), echoed);
  auto event = newEvent();
  c.subscribe("/dev12/sigouts/0/on");
  server.setValue("/dev12/sigouts/0/on", std::int64_t{1});
  c.poll(*event, patience);
  EXPECT_EQ(event->valueType, QXVT_INTEGER_DATA);
  EXPECT_EQ(event->value.integerData[0], 1);
}

// ---- vectors and scope shots ----

TEST_F(Qxsim, VectorsGoInBlocksAndComeBackInFrames) {
  connect();
  std::vector<double> values(100000);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = 0.5 * static_cast<double>(i);
  c.subscribe("/dev1234/test/vector");
  c.setVector("/dev1234/test/vector", values.data(), QX_VECTOR_ELEMENT_TYPE_DOUBLE, values.size(),
              SetValueMode::plain);
  auto const stored = server.store().find("/dev1234/test/vector");
  ASSERT_TRUE(stored);
  auto const& vector = std::get<sim::VectorValue>(stored->value);
  ASSERT_EQ(vector.bytes.size(), values.size() * sizeof(double));
  EXPECT_EQ(std::memcmp(vector.bytes.data(), values.data(), vector.bytes.size()), 0);

  // The subscriber gets the vector back in frames of 65472 bytes.
  std::vector<double> received(values.size(), -1.0);
  std::uint64_t elements = 0;
  std::uint32_t frames = 0;
  bool last = false;
  while (!last) {
    auto& e = pollFor("/DEV1234/TEST/VECTOR");
    ASSERT_EQ(e.valueType, QXVT_VECTOR_DATA);
    auto const& v = *e.value.vectorData;
    ASSERT_EQ(v.blockNumber, frames);
    EXPECT_EQ(v.totalElements, values.size());
    ASSERT_LE(v.blockOffset + v.blockElements, values.size());
    std::memcpy(received.data() + v.blockOffset, v.data, v.blockElements * sizeof(double));
    elements += v.blockElements;
    last = (v.flags & QX_VECTOR_LAST_FRAME) != 0;
    ++frames;
  }
  EXPECT_EQ(frames, (values.size() * sizeof(double) + 65471) / 65472);
  EXPECT_EQ(elements, values.size());
  EXPECT_EQ(received, values);

  // An empty vector is one block of none, and one frame of none.
  c.setVector("/dev1234/test/vector", nullptr, QX_VECTOR_ELEMENT_TYPE_DOUBLE, 0, SetValueMode::plain);
  auto& empty = pollFor("/DEV1234/TEST/VECTOR");
  EXPECT_EQ(empty.value.vectorData->totalElements, 0u);
  EXPECT_EQ(empty.value.vectorData->flags, QX_VECTOR_LAST_FRAME);
  // A block for a node that takes none is refused while the connection stays.
  EXPECT_THROW(c.setVector("/dev1234/test/real", values.data(), QX_VECTOR_ELEMENT_TYPE_DOUBLE, 10,
                           SetValueMode::plain),
               ApiServerException);
  EXPECT_EQ(c.getDoubleData("/dev1234/test/real"), 0.0);
}

TEST_F(Qxsim, ScopeShotsArriveWhole) {
  connect();
  c.setIntegerData("/dev1234/scopes/0/length", 5000, SetValueMode::plain);  // not a whole number of frames
  c.setIntegerData("/dev1234/scopes/0/enable", 1, SetValueMode::plain);
  c.subscribe("/dev1234/scopes/0/wave");
  double seconds = 0;
  for (std::uint32_t channels : {1u, 2u}) {
    c.setIntegerData("/dev1234/scopes/0/channel", channels == 2 ? 3 : 1, SetValueMode::plain);
    c.sync();
    server.advanceToSeconds(seconds += 0.15);
    auto& e = pollFor("/DEV1234/SCOPES/0/WAVE");
    ASSERT_EQ(e.valueType, QXVT_SCOPE_WAVE_EX);
    auto const& shot = *e.value.scopeWaveEx;
    EXPECT_EQ(shot.totalsamples, 5000u);
    ASSERT_EQ(shot.samplecount, 5000u);
    EXPECT_EQ(shot.blockmarker, 1);
    EXPECT_EQ(shot.flags, 0);
    EXPECT_EQ(shot.channelenable[1], channels == 2 ? 1 : 0);
    // Channel 1 has a period of 64 samples, channel 2 of 32, interleaved in the record.
    for (std::size_t i = 0; i < shot.samplecount; ++i) {
      for (std::uint32_t ch = 0; ch < channels; ++ch) {
        double const period = ch == 0 ? 64.0 : 32.0;
        auto const expected =
            static_cast<std::int16_t>(16000.0 * std::sin(2 * std::numbers::pi * static_cast<double>(i) / period));
        ASSERT_EQ(shot.wave.int16[i * channels + ch], expected) << i;
      }
    }
    // The frames carry the full-scale gain: the record's scaling is 1/32768.
    EXPECT_EQ(shot.channelscaling[0], 1.0f / 32768.0f);
  }
}

// ---- what the server does wrong, and what a client sends wrong ----

TEST_F(Qxsim, AServerThatDropsTheConnectionClosesTheSession) {
  server.injectFault("binmsg", FaultSpec{FaultKind::disconnect, 2});
  connect();
  EXPECT_EQ(c.getDoubleData("/dev1234/test/real"), 0.0);
  EXPECT_THROW(c.getDoubleData("/dev1234/test/real"), QXIOConnectionResetException);
  EXPECT_FALSE(c.isConnected());
  EXPECT_THROW(c.getDoubleData("/dev1234/test/real"), ApiConnectionException);
  connect();
  EXPECT_EQ(c.getDoubleData("/dev1234/test/real"), 0.0);
}

TEST_F(Qxsim, AServerRestartEndsTheSessionAndKeepsTheNodes) {
  connect();
  c.setDoubleData("/dev1234/test/real", 3.5, SetValueMode::plain);
  server.stop();
  EXPECT_THROW(c.getDoubleData("/dev1234/test/real"), QXIOException);
  EXPECT_FALSE(c.isConnected());
  ports = server.start();
  connect();
  EXPECT_EQ(c.getDoubleData("/dev1234/test/real"), 3.5);
}

TEST_F(Qxsim, GarbageInsteadOfAReplyIsNotTakenForOne) {
  server.injectFault("binmsg", FaultSpec{FaultKind::garbage, 2, 4096, 9});
  connect();
  EXPECT_EQ(c.getDoubleData("/dev1234/test/real"), 0.0);
  try {
    c.getDoubleData("/dev1234/test/real");
    ADD_FAILURE() << "garbage gave a value";
  } catch (std::exception const&) {
  }
  EXPECT_FALSE(c.isConnected());
}

TEST_F(Qxsim, AStalledServerTimesTheRequestOut) {
  server.injectFault("binmsg", FaultSpec{FaultKind::stall, 1});
  ManualClock clock;
  BinmsgConnection stalled(BinmsgConnection::Options{clock.function(), {}});
  stalled.connect("127.0.0.1", ports.binmsg, level6);
  clock.setStep(std::chrono::seconds(1));
  try {
    stalled.getDoubleData("/dev1234/test/real");
    ADD_FAILURE() << "no time-out";
  } catch (ApiTimeoutException const& e) {
    // It names the server that did not answer.
    EXPECT_EQ(std::string(e.what()), "QXAPITimeoutException with status code: 32781 - Command timed out. Extended "
                                     "information: No reply from the data server at 127.0.0.1:" +
                                         std::to_string(ports.binmsg) + " within 15 s.");
  }
  EXPECT_TRUE(stalled.isConnected());
}

// A server that sends what its lengths do not describe.
TEST(QxsimFaults, LengthsThatDoNotMatchAndMessagesCutShort) {
  using testing::Payload;
  using testing::frame;
  auto const script = [](std::vector<std::vector<std::uint8_t>> const& blocks) {
    std::vector<std::uint8_t> out = frame(1, 0, {});  // the binary hello
    for (auto const& b : blocks) out.insert(out.end(), b.begin(), b.end());
    return out;
  };
  auto const good = frame(15, 0, testing::valuePayload(QXVT_DOUBLE_DATA, 1, "/dev1234/a").put(1.5).bytes());
  {
    // Four integers announced over the bytes of three: refused, and the next value still comes.
    SimServer server;
    auto const ports = server.start();
    auto const liar = testing::valuePayload(QXVT_INTEGER_DATA, 4, "/dev1234/a")
                          .put(std::int64_t{1}).put(std::int64_t{2}).put(std::int64_t{3}).bytes();
    server.injectFault("binmsg", FaultSpec{FaultKind::script, {}, 0, 0, script({frame(15, 0, liar), good})});
    BinmsgConnection c;
    c.connect("127.0.0.1", ports.binmsg, level6);
    auto event = newEvent();
    try {
      c.poll(*event, patience);
      ADD_FAILURE() << "a short value was taken";
    } catch (Exception const& e) {
      EXPECT_STREQ(e.what(),
                   "Corrupted data detected in the communication between an API session and the data server.");
    }
    c.poll(*event, patience);
    EXPECT_STREQ(event->path, "/DEV1234/A");
    EXPECT_EQ(event->value.doubleData[0], 1.5);
  }
  {
    // A block shorter than its own header: the stream cannot be trusted past it.
    SimServer server;
    auto const ports = server.start();
    auto broken = frame(15, 0, {});
    broken[4] = 5;
    server.injectFault("binmsg", FaultSpec{FaultKind::script, {}, 0, 0, script({broken, good})});
    BinmsgConnection c;
    auto event = newEvent();
    // The handshake may already have read it along with the hello.
    try {
      c.connect("127.0.0.1", ports.binmsg, level6);
      c.poll(*event, patience);
      ADD_FAILURE() << "a block of length 5 was taken";
    } catch (Exception const& e) {
      EXPECT_STREQ(e.what(),
                   "Corrupted data detected in the communication between an API session and the data server.");
    }
    EXPECT_FALSE(c.isConnected());
    EXPECT_THROW(c.poll(*event, patience), ApiConnectionException);
  }
  {
    // The server goes away in the middle of a reply.
    SimServer server;
    auto const ports = server.start();
    auto const banner = sim::binmsgBanner(server.core().options().revision, false);
    server.injectFault("binmsg", FaultSpec{FaultKind::disconnect, {}, banner.size() + 12 + 16 + 10});
    BinmsgConnection c;
    c.connect("127.0.0.1", ports.binmsg, level6);
    EXPECT_THROW(c.getDoubleData("/dev1234/clockbase"), QXIOConnectionResetException);
    EXPECT_FALSE(c.isConnected());
  }
}

TEST_F(Qxsim, AServerThatStopsReadingEndsALongWrite) {
  // The server reads 64 bytes (the switch line among them) and then no more.
  server.injectFault("binmsg", FaultSpec{FaultKind::slowReader, {}, 64});
  ManualClock clock;
  BinmsgConnection stalled(BinmsgConnection::Options{clock.function(), {}});
  stalled.connect("127.0.0.1", ports.binmsg, level6);
  clock.setStep(std::chrono::milliseconds(100));
  // More than the socket buffers of both ends hold.
  std::vector<double> values((std::size_t{32} << 20) / sizeof(double), 1.0);
  EXPECT_THROW(stalled.setVector("/dev1234/test/vector", values.data(), QX_VECTOR_ELEMENT_TYPE_DOUBLE, values.size(),
                                 SetValueMode::plain),
               QXIOInternalException);
  EXPECT_FALSE(stalled.isConnected());
}

TEST_F(Qxsim, ASecondThreadIsTurnedAwayWhileTheFirstWaits) {
  server.injectFault("binmsg", FaultSpec{FaultKind::stall, 1});
  ManualClock clock;
  BinmsgConnection shared(BinmsgConnection::Options{clock.function(), {}});
  shared.connect("127.0.0.1", ports.binmsg, level6);
  server.clearWireLog();
  std::atomic<bool> firstIsOut{false};
  std::thread first([&] {
    EXPECT_THROW(shared.getDoubleData("/dev1234/test/real"), ApiTimeoutException);
    firstIsOut = true;
  });
  // The first thread's request has reached the server: it now waits for a reply that never comes.
  ASSERT_TRUE(
      testing::waitUntil("the first thread's request at the server", [&] { return !server.wireLog().empty(); }));
  try {
    shared.getDoubleData("/dev1234/test/real");
    ADD_FAILURE() << "two threads were inside one connection";
  } catch (Exception const& e) {
    EXPECT_STREQ(e.what(), "The connection is in use by another thread. A connection serves one thread at a time.");
  }
  EXPECT_THROW(shared.disconnect(), Exception);
  // The first thread may not have started its reply timer yet when the clock moves: keep moving it until the
  // timer has run out (a single step taken before the timer starts would leave the thread waiting for ever).
  ASSERT_TRUE(testing::waitUntil("the first thread's time-out", [&] { return firstIsOut.load(); }, [&] {
    clock.advance(std::chrono::seconds(16));
    std::this_thread::yield();
  }));
  first.join();
  // The first thread is out: the connection is anyone's again, and still open.
  EXPECT_TRUE(shared.isConnected());
  shared.disconnect();
  EXPECT_FALSE(shared.isConnected());
}

// Raw blocks that lie about their lengths: the server closes that connection
// and no other.
TEST_F(Qxsim, MalformedRequestsCloseOnlyTheirConnection) {
  connect();
  auto const raw = [&](std::string const& bytes) {
    auto socket = rawConnection(ports.binmsg);
    socket->readLine();
    socket->send("proto bin r1\n");
    auto const hello = socket->readBlock();
    EXPECT_TRUE(hello && hello->type == 1);
    socket->send(bytes);
    return socket->readBlock();
  };
  auto const block = [](std::uint16_t type, std::string const& payload, std::uint32_t lengthOffset = 0) {
    std::string out(12, '\0');
    std::uint32_t const length = static_cast<std::uint32_t>(12 + payload.size()) + lengthOffset;
    std::memcpy(out.data(), &type, 2);
    std::memcpy(out.data() + 4, &length, 4);
    out[8] = 1;
    return out + payload;
  };
  // A length below the header, a path longer than its block, a byte count
  // beyond the block, a vector count beyond the block.
  EXPECT_FALSE(raw(block(4, "", static_cast<std::uint32_t>(-5))));
  EXPECT_FALSE(raw(block(4, std::string("\x20\x00/dev", 6))));
  EXPECT_FALSE(raw(block(9, std::string("\x01\x00x\xff\xff\xff\x7f", 7))));
  EXPECT_FALSE(raw(block(31, std::string("\x01\x00x", 3) + std::string(16, '\0') + "\xff\xff\xff\x0f\x05")));
  // A type nobody knows is answered with an error, and the session goes on.
  auto const unknown = raw(block(99, ""));
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->type, 16);
  EXPECT_EQ(c.getDoubleData("/dev1234/test/real"), 0.0);
}

}  // namespace
}  // namespace tolva

// The session facade against the simulated data server, in-process on
// 127.0.0.1, port 0: over the binary message listener and over each
// orchestrator front, which the automatic connection reaches through the
// broker.

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"
#include "nodes/vector/rhv_vector_data.h"
#include "session/api_session.h"
#include "sim/sim_server.h"
#include "support/sim_roads.h"
#include "support/wait_until.h"

namespace tolva {
namespace {

using namespace std::chrono_literals;

using testing::optionsFor;
using testing::Road;
using testing::roadName;

class FacadeOnSim : public ::testing::TestWithParam<Road> {
 protected:
  void start() {
    server = std::make_unique<sim::SimServer>(optionsFor(GetParam()));
    ports = server->start();
  }
  std::uint16_t port() const { return GetParam() == Road::binmsg ? ports.binmsg : ports.orchestrator; }
  void init() { session->init("127.0.0.1", port(), QX_API_VERSION_6, AdditionalSessionConfig{}, ""); }

  std::unique_ptr<sim::SimServer> server;
  sim::SimPorts ports;
  // Goes before the server it is connected to.
  std::unique_ptr<ApiSession> session = std::make_unique<ApiSession>();

 public:
  ~FacadeOnSim() override { session.reset(); }
};

INSTANTIATE_TEST_SUITE_P(Roads, FacadeOnSim, ::testing::Values(Road::binmsg, Road::capnp, Road::http), roadName);

TEST_P(FacadeOnSim, ValuesSubscriptionsPollsAndSnapshots) {
  start();
  init();
  EXPECT_EQ(session->connectionApiLevel(), QX_API_VERSION_6);

  session->setDouble("/DEV1234/Oscs/0/Freq", 1250.0);
  EXPECT_EQ(session->getDouble("/dev1234/oscs/0/freq"), 1250.0);

  constexpr char const* demod = "/dev1234/demods/0/sample";
  session->subscribe("/dev1234/Demods/0/Sample");
  double const clockbase = session->getDouble("/dev1234/clockbase");
  double const rate = session->getDouble("/dev1234/demods/0/rate");
  server->advance(static_cast<std::uint64_t>(50 * clockbase / rate));
  std::size_t samples = 0;
  EXPECT_TRUE(testing::waitUntil(std::string("samples of ") + demod, [&] { return samples > 0; }, [&] {
    auto const tree = session->poll(Seconds(0), 200ms, 0);
    auto found = tree.find(demod);
    if (found == tree.end()) return;
    // Through the broker a Cap'n Proto kernel sends demodulator records.
    if (auto const* records = dynamic_cast<QxData<RhvDemodulatorVectorData> const*>(found->second.get())) {
      for (auto const& chunk : *records) samples += chunk->data.size();
    } else {
      for (auto const& chunk : dynamic_cast<QxData<CoreDemodSample> const&>(*found->second)) {
        samples += chunk->data.size();
      }
    }
  }));
  session->unsubscribe(demod);

  // Settings only: the oscillator frequencies.
  auto const nodes = session->getNodes("/DEV1234/Oscs", 8);
  std::set<std::string> names;
  for (auto const& node : nodes) names.insert(node->getName());
  EXPECT_TRUE(names.contains("/dev1234/oscs/0/freq")) << nodes.size();
  for (auto const& name : names) EXPECT_EQ(name.rfind("/dev1234/oscs/", 0), 0u) << name;

  session->disconnect();
  EXPECT_FALSE(session->apiSessionState().session.isConnected());
  session->connect();
  EXPECT_EQ(session->getDouble("/dev1234/oscs/0/freq"), 1250.0);
}

// The revision node is read only where the server reports a revision: over
// the binary message protocol, never through the broker. (The banner keeps a
// revision that the binary message protocol itself accepts.)
TEST_P(FacadeOnSim, AnOldServerIsRefusedWhereItsRevisionIsKnown) {
  start();
  server->setValue("/qx/about/revision", sim::NodeValue(std::int64_t{15728}));
  if (GetParam() == Road::binmsg) {
    try {
      init();
      FAIL() << "accepted";
    } catch (Exception const& e) {
      EXPECT_STREQ(e.what(),
                   "The Data Server version is below 0.0.15729. Please update the Quenvar Data Server.");
    }
  } else {
    EXPECT_NO_THROW(init());
  }
  // Either way the connection stays up for whoever wants to go on.
  EXPECT_TRUE(session->apiSessionState().session.isConnected());
}

// The values of the nodes that a get returned, by path: every value that the node holds, in order.
std::map<std::string, std::vector<double>> valuesOf(std::vector<std::unique_ptr<QxNode>> const& nodes) {
  std::map<std::string, std::vector<double>> out;
  for (auto const& node : nodes) {
    auto& values = out[node->getName()];
    if (auto const* integers = dynamic_cast<QxData<CoreInteger> const*>(node.get())) {
      for (auto const& chunk : *integers) {
        for (auto const& element : chunk->data) values.push_back(static_cast<double>(element.value));
      }
    } else if (auto const* doubles = dynamic_cast<QxData<CoreDouble> const*>(node.get())) {
      for (auto const& chunk : *doubles) {
        for (auto const& element : chunk->data) values.push_back(element.value);
      }
    } else {
      ADD_FAILURE() << node->getName() << " holds neither integers nor doubles";
    }
  }
  return out;
}

// Every way a client reads a node runs the server's read hooks, once a read,
// on every road to a device: its binary message listener, a binary message
// kernel behind the orchestrator, a Cap'n Proto kernel. Each read returns the
// value that its own hook run left, and the value of the other node is the one
// the session's own typed get reads. And a get of a path that names a leaf as
// it is gives that leaf whatever the flags.
TEST(ReadsOnSim, EveryGetRunsTheReadHooksAndALiteralLeafIgnoresTheFlags) {
  constexpr char const* kTime = "/dev1234/status/time";  // readable, no setting
  constexpr char const* kFreq = "/dev1234/oscs/0/freq";
  using Values = std::map<std::string, std::vector<double>>;
  struct Front {
    char const* name;
    char const* device;  // none: the binary message listener
  };
  struct Read {
    char const* name;
    std::function<Values(ApiSession&)> read;
    bool withFreq;  // the frequency beside the time
  };
  constexpr std::uint32_t settingsOnly = 8;
  std::vector<Read> const reads{
      {"single get", [&](ApiSession& s) { return Values{{kTime, {static_cast<double>(s.getInt(kTime))}}}; }, false},
      {"literal, settings only", [&](ApiSession& s) { return valuesOf(s.getNodes(kTime, settingsOnly)); }, false},
      {"two literal paths",
       [&](ApiSession& s) { return valuesOf(s.getNodes(std::string(kTime) + "," + kFreq, settingsOnly)); }, true},
      {"wildcard", [&](ApiSession& s) { return valuesOf(s.getNodes("/dev1234/status/ti*", 0)); }, false},
  };
  for (auto const& front : {Front{"binary message listener", nullptr}, Front{"binary message kernel", "dev1234:VTRLI"},
                            Front{"Cap'n Proto kernel", "dev1234:VTRLI:capnp"}}) {
    sim::SimOptions options;
    if (front.device != nullptr) {
      options.orchestrator.front = sim::Front::capnp;
      options.devices = {sim::parseDeviceSpec(front.device)};
    }
    sim::SimServer server(options);
    std::atomic<int> hooked{0};
    // Each read finds the number of its own hook run, offset from anything the device holds by itself.
    server.store().onRead(kTime, [&hooked](sim::NodeStore& store, std::string const&) {
      store.set(kTime, std::int64_t{7000 + ++hooked});
    });
    auto const ports = server.start();
    ApiSession session;
    session.init("127.0.0.1", front.device != nullptr ? ports.orchestrator : ports.binmsg, QX_API_VERSION_6,
                 AdditionalSessionConfig{}, "");
    session.setDouble(kFreq, 1234.5);
    double const freq = session.getDouble(kFreq);
    EXPECT_EQ(freq, 1234.5) << front.name;
    for (auto const& read : reads) {
      int const before = hooked;
      Values expected{{kTime, {7000.0 + before + 1}}};
      if (read.withFreq) expected[kFreq] = {freq};
      EXPECT_EQ(read.read(session), expected) << front.name << ", " << read.name;
      EXPECT_EQ(hooked - before, 1) << front.name << ", " << read.name;
    }
  }
}

}  // namespace
}  // namespace tolva

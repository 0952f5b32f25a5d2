// Loss flags of a polled demodulator stream against the simulated data server,
// in-process on 127.0.0.1, port 0, through the binary message front (samples)
// and the orchestrator front (demodulator records): a lossless stream is never
// flagged, one that lost samples is, at the default rate (records of many
// samples, and of one where a clock step brings one), at a rate whose period
// is no whole number of the device's sample periods (records of one sample
// each) and at the highest rate; the stretch after a loss is clean again.

#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include <boost/algorithm/string/predicate.hpp>

#include "base/errors/client_exceptions.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"
#include "nodes/vector/rhv_vector_data.h"
#include "session/client_session.h"
#include "session/main_client_connection_factory.h"
#include "session/session_poll_node_data.h"
#include "sim/sim_server.h"
#include "support/wait_until.h"

// A namespace of its own: the unity batches put this file beside others with
// helpers of the same names.
namespace tolva::loss_flags {
namespace {

using namespace std::chrono_literals;

constexpr char const* kDemod = "/dev1234/demods/0/sample";

enum class Front { binmsg, orchestrator };
enum class Rate { standard, unexpressible, highest };

// What the polls of one stretch of the stream brought.
struct Stretch {
  std::vector<TickType> stamps;
  bool dataLoss = false;
  bool blockLoss = false;
  bool rateChange = false;
  std::vector<std::string> raised;
};

template <class T>
void collect(QxNode const& node, Stretch& out) {
  auto const& data = dynamic_cast<QxData<T> const&>(node);
  for (auto const& chunk : data) {
    out.dataLoss = out.dataLoss || chunk->continuousTime.dataLoss;
    out.blockLoss = out.blockLoss || chunk->continuousTime.blockLoss;
    out.rateChange = out.rateChange || chunk->continuousTime.rateChange;
    if constexpr (std::is_same_v<T, CoreDemodSample>) {
      for (auto const& s : chunk->data) out.stamps.push_back(s.timestamp);
    } else {
      for (auto const& s : detail::toSamples(chunk->data)) out.stamps.push_back(s.timestamp);
    }
  }
}

struct LossFlags : ::testing::Test {
  static sim::SimOptions options() {
    sim::SimOptions o;
    o.orchestrator.front = sim::Front::capnp;
    o.devices = {sim::parseDeviceSpec("dev1234:VTRLI:capnp")};  // the kernel's records and its queue cap
    return o;
  }

  std::unique_ptr<ClientSession> connect(Front front) {
    auto session = front == Front::binmsg
                       ? std::make_unique<ClientSession>("127.0.0.1", ports.binmsg, QX_API_VERSION_6,
                                                         AdditionalSessionConfig{})
                       : std::make_unique<ClientSession>(
                             "127.0.0.1", ports.orchestrator,
                             makeClientConnection(DataServerKind::broker, AdditionalSessionConfig{}),
                             QX_API_VERSION_6);
    session->connect();
    return session;
  }

  // Moves the clock by the steps of a clock that follows the wall clock
  // unevenly: steps of one sample among longer ones, `samples` in all.
  void advance(std::uint64_t dt, std::size_t samples) {
    static constexpr std::size_t steps[] = {1, 9, 1, 1, 6, 11, 1, 8, 3, 700, 1, 2};
    for (std::size_t done = 0, i = 0; done < samples; ++i) {
      auto const step = std::min(steps[i % std::size(steps)], samples - done);
      server.advance(step * dt);
      done += step;
    }
  }

  // Polls with `flags` until `samples` samples have come or a loss was raised.
  Stretch poll(ClientSession& session, Front front, std::size_t samples, PollFlags flags) {
    Stretch out;
    auto const step = [&] {
      std::optional<CoreNodeTree> tree;
      try {
        tree = tolva::poll(session, Seconds(0), 1000ms, flags);
      } catch (ApiSampleLossException const& e) {
        out.raised.emplace_back(e.what());
        return;
      }
      auto found = tree->find(kDemod);
      if (found == tree->end()) return;
      if (front == Front::binmsg) {
        collect<CoreDemodSample>(*found->second, out);
      } else {
        collect<RhvDemodulatorVectorData>(*found->second, out);
      }
    };
    EXPECT_TRUE(testing::waitUntil(std::to_string(samples) + " samples of " + kDemod + " or a loss raised",
                                   [&] { return out.stamps.size() >= samples || !out.raised.empty(); }, step));
    return out;
  }

  sim::SimServer server{options()};
  sim::SimPorts ports = server.start();
};

TEST_F(LossFlags, OnlyAStreamThatLostSamplesIsFlagged) {
  struct Case {
    Front front;
    Rate rate;
    PollFlags flags;
    bool lossy;
  };
  std::vector<Case> cases;
  for (auto front : {Front::binmsg, Front::orchestrator}) {
    for (auto rate : {Rate::standard, Rate::unexpressible, Rate::highest}) {
      for (auto flags : {DETECT, static_cast<PollFlags>(DETECT | THROW)}) {
        for (bool lossy : {false, true}) cases.push_back({front, rate, flags, lossy});
      }
    }
  }
  double const defaultRate = connect(Front::binmsg)->getDouble("/dev1234/demods/0/rate");
  constexpr std::size_t kStretch = 800;
  constexpr std::uint64_t kLost = 5;
  for (auto const& c : cases) {
    std::string const name = std::string(c.front == Front::binmsg ? "binmsg" : "orchestrator") +
                             (c.rate == Rate::standard        ? " at the default rate"
                              : c.rate == Rate::unexpressible ? " at 2000 Sa/s"
                                                              : " at the highest rate") +
                             " flags " + std::to_string(c.flags) + (c.lossy ? " lossy" : " lossless");
    SCOPED_TRACE(name);
    auto session = connect(c.front);
    double const rate = c.rate == Rate::standard        ? defaultRate
                        : c.rate == Rate::unexpressible ? 2000.0
                                                        : session->getDouble("/dev1234/system/properties/maxdemodrate");
    session->setDouble("/dev1234/demods/0/rate", rate);
    double const clockbase = session->getDouble("/dev1234/clockbase");
    auto const dt = static_cast<std::uint64_t>(std::llround(clockbase / session->getDouble("/dev1234/demods/0/rate")));
    ASSERT_GT(dt, 0u);
    session->subscribe(kDemod);

    advance(dt, kStretch);
    auto const before = poll(*session, c.front, kStretch, c.flags);
    ASSERT_EQ(before.stamps.size(), kStretch);
    EXPECT_TRUE(before.raised.empty());
    EXPECT_FALSE(before.dataLoss || before.blockLoss || before.rateChange);

    if (c.lossy) server.addGap(kDemod, kLost);
    advance(dt, kStretch);
    auto const after = poll(*session, c.front, c.lossy ? kStretch - kLost : kStretch, c.flags);
    bool const raise = c.lossy && (c.flags & THROW) != 0;
    if (raise) {
      ASSERT_EQ(after.raised.size(), 1u);
      EXPECT_TRUE(boost::icontains(after.raised.front(), std::string("Sample loss in '") + kDemod + "' detected."))
          << after.raised.front();
    } else {
      EXPECT_TRUE(after.raised.empty());
      ASSERT_EQ(after.stamps.size(), c.lossy ? kStretch - kLost : kStretch);
      // The stream shows the loss, or its absence, in its timestamps.
      std::size_t gaps = 0;
      std::vector<TickType> stamps = before.stamps;
      stamps.insert(stamps.end(), after.stamps.begin(), after.stamps.end());
      for (std::size_t i = 1; i < stamps.size(); ++i) {
        auto const spacing = stamps[i] - stamps[i - 1];
        if (spacing != dt) {
          EXPECT_EQ(spacing, (kLost + 1) * dt) << i;
          ++gaps;
        }
      }
      EXPECT_EQ(gaps, c.lossy ? 1u : 0u);
      EXPECT_EQ(after.dataLoss, c.lossy);
      EXPECT_EQ(after.blockLoss, c.lossy);
      EXPECT_FALSE(after.rateChange);
    }

    // A loss is reported with the data that shows it, never again with the
    // lossless data that follows, nor raised with it.
    advance(dt, kStretch);
    auto const later = poll(*session, c.front, kStretch, c.flags);
    EXPECT_TRUE(later.raised.empty()) << later.raised.front();
    EXPECT_GE(later.stamps.size(), kStretch);  // and what a raise left of the stretch before
    EXPECT_FALSE(later.dataLoss || later.blockLoss || later.rateChange);
    session->unsubscribe(kDemod);
    session->disconnect();
  }
}

}  // namespace
}  // namespace tolva::loss_flags

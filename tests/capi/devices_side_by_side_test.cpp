// Four lock-ins behind binary message kernels beside one on its Cap'n Proto
// kernel, streamed by one handle over the orchestrator's fronts, with waiting
// polls and polls that do not wait: every poll succeeds, and every device's
// samples arrive once, one sample step after the other. The devices' clock
// moves by hand, a step at a time while the handle polls, so that the
// kernels have values for the same polls.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim_fixture.h"
#include "support/wait_until.h"

// A namespace of its own: the suite is compiled in unity batches.
namespace tolva::testing::side_by_side {

constexpr char const* kCapnpDevice = "dev1234";
char const* const kBinaryDevices[] = {"dev2001", "dev2002", "dev2003", "dev2004"};
// At the default rate, about 6 ms: a clock step of qxsim.
constexpr std::uint64_t kSamplesPerStep = 10;
constexpr std::uint64_t kSteps = 300;
constexpr std::uint32_t kTimeoutsMs[] = {1, 0, 5, 0, 20, 0};

struct EventDeleter {
  void operator()(QXEvent* event) const { qxAPIDeallocateEventEx(event); }
};

// The samples of a demodulator record: its header (as many 32-bit words as
// the low half of extraHeaderInfo says), then 16 bytes per sample.
std::uint64_t demodRecordSamples(QXVectorData const& frame) {
  std::uint64_t const bytes = std::uint64_t{frame.blockElements} * 8;
  std::uint64_t const header = 4 * std::uint64_t{frame.extraHeaderInfo & 0xffffu};
  return bytes > header ? (bytes - header) / 16 : 0;
}

sim::SimOptions rackOptions(Road road) {
  auto options = optionsFor(road);  // the orchestrator's front, dev1234 on its Cap'n Proto kernel
  for (auto const* device : kBinaryDevices) {
    options.devices.push_back(sim::parseDeviceSpec(device + std::string(":VTRLI")));
  }
  return options;
}

class DevicesSideBySide : public ::testing::TestWithParam<Road> {
 protected:
  DevicesSideBySide() : server(rackOptions(GetParam())), ports(server.start()) {
    EXPECT_EQ(qxAPIInit(&conn), QX_SUCCESS);
  }
  ~DevicesSideBySide() override { qxAPIDestroy(conn); }

  // What the polls brought of one device.
  struct Stream {
    std::uint64_t samples = 0;
    std::vector<std::uint64_t> stamps;  // of the samples that come one by one
  };

  // Polls once, the next of the time-outs; a sample stream's stamps and a
  // record stream's sample count go to their device.
  void pollOnce() {
    auto const timeout = kTimeoutsMs[polls++ % std::size(kTimeoutsMs)];
    auto const result = qxAPIPollDataEx(conn, event.get(), timeout);
    EXPECT_EQ(result, QX_SUCCESS) << lastError(conn);
    if (result != QX_SUCCESS) ++failedPolls;
    if (event->valueType == QXVT_NONE) return;
    std::string const path = event->path;
    auto const device = path.substr(1, path.find('/', 1) - 1);
    auto& stream = streams[device];
    if (event->valueType == QXVT_DEMOD_SAMPLE) {
      for (std::uint32_t i = 0; i < event->count; ++i) stream.stamps.push_back(event->value.demodSample[i].timestamp);
      stream.samples += event->count;
    } else if (event->valueType == QXVT_RHV_DEMODULATOR_VECTOR_DATA) {
      stream.samples += demodRecordSamples(*event->value.vectorData);
    } else {
      ADD_FAILURE() << "unexpected value type " << event->valueType << " of " << path;
    }
  }

  // A stream that came one by one misses a sample or has one twice.
  bool brokenStamps() const {
    for (auto const& [device, stream] : streams) {
      for (std::size_t i = 1; i < stream.stamps.size(); ++i) {
        if (stream.stamps[i] - stream.stamps[i - 1] != step) return true;
      }
    }
    return false;
  }

  sim::SimServer server;
  sim::SimPorts ports;
  QXConnectionProxy* conn = nullptr;
  std::unique_ptr<QXEvent, EventDeleter> event{qxAPIAllocateEventEx()};
  std::map<std::string, Stream> streams;
  std::uint64_t step = 0;
  std::uint64_t polls = 0;
  std::uint64_t failedPolls = 0;
};

INSTANTIATE_TEST_SUITE_P(Fronts, DevicesSideBySide, ::testing::Values(Road::capnp, Road::http), roadName);

TEST_P(DevicesSideBySide, EverySampleOfEveryDeviceArrivesOnceAndEveryPollSucceeds) {
  ASSERT_EQ(qxAPIConnectEx(conn, "127.0.0.1", ports.orchestrator, QX_API_VERSION_6, "qxAPI_Core"), QX_SUCCESS)
      << lastError(conn);
  std::vector<std::string> devices(std::begin(kBinaryDevices), std::end(kBinaryDevices));
  devices.emplace_back(kCapnpDevice);
  for (auto const& device : devices) {
    std::string const demod = "/" + device + "/demods/0/";
    QXDoubleData clockbase = 0, rate = 0;
    ASSERT_EQ(qxAPIGetValueD(conn, ("/" + device + "/clockbase").c_str(), &clockbase), QX_SUCCESS);
    ASSERT_EQ(qxAPIGetValueD(conn, (demod + "rate").c_str(), &rate), QX_SUCCESS);
    auto const deviceStep = static_cast<std::uint64_t>(std::llround(clockbase / rate));
    if (step == 0) step = deviceStep;
    ASSERT_EQ(deviceStep, step) << device;  // one clock moves them all alike
  }
  for (auto const& device : devices) {
    ASSERT_EQ(qxAPISubscribe(conn, ("/" + device + "/demods/0/sample").c_str()), QX_SUCCESS) << lastError(conn);
  }

  // The devices stream while the handle polls: their clock moves on one
  // step at a time from a thread of its own, as a data server's does, and
  // keeps two steps ahead of the slowest device's samples that came.
  std::atomic<std::uint64_t> slowest{0};
  std::atomic<bool> stop{false};
  std::thread clock([&] {
    for (std::uint64_t done = 0; done < kSteps && !stop; ++done) {
      while (!stop && slowest.load() + 2 * kSamplesPerStep < done * kSamplesPerStep) std::this_thread::yield();
      server.advance(kSamplesPerStep * step);
    }
  });
  auto const due = kSteps * kSamplesPerStep;
  auto const allCame = [&] {
    if (brokenStamps()) return true;  // no wait for what will not come
    for (auto const& device : devices) {
      if (streams[device].samples < due) return false;
    }
    return true;
  };
  EXPECT_TRUE(waitUntil("every device's samples", allCame, [&] {
    pollOnce();
    auto least = streams[devices.front()].samples;
    for (auto const& device : devices) least = std::min(least, streams[device].samples);
    slowest = least;
  }));
  stop = true;
  clock.join();
  EXPECT_FALSE(brokenStamps());
  EXPECT_EQ(failedPolls, 0u);
  for (auto const* device : kBinaryDevices) {
    auto const& stream = streams[device];
    EXPECT_EQ(stream.samples, stream.stamps.size()) << device;
    EXPECT_GE(stream.samples, kSteps * kSamplesPerStep) << device;
  }
  EXPECT_GE(streams[kCapnpDevice].samples, kSteps * kSamplesPerStep);
}

}  // namespace tolva::testing::side_by_side

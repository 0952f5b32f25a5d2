// Polling through a session: 28 events of 65,536 demodulator samples
// (1,835,008 samples, 117 MB) on 8 paths from a connection that hands out
// prepared events, into a new node tree per iteration, beside a memcpy of the
// same bytes into buffers sized and touched once before timing, then reused.
// Both write into warm memory: the process keeps the memory it frees (no
// block is handed back to the system, none is mapped afresh) and one untimed
// iteration comes first, so that the figure is the pipeline's and not the
// page faults of fresh memory, whose cost on this machine changes many times
// over with what other processes left of it. Both repeat for the same minimum
// time, and each names its memory in its label. Samples per second are
// reported for each; the ratio poll / memcpy is what the poll pipeline costs
// on top of moving the bytes.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "warm_memory.h"
#include "session/client_session.h"

namespace {

using namespace tolva;
using namespace std::chrono_literals;

constexpr int kPaths = 8;
constexpr int kEvents = 28;
constexpr std::uint32_t kPerEvent = 65536;
constexpr std::int64_t kSamples = std::int64_t{kEvents} * kPerEvent;

struct PreparedEvent {
  std::string path;
  std::vector<QXDemodSample> records;
};

std::vector<PreparedEvent> makeEvents() {
  std::vector<PreparedEvent> events;
  std::vector<std::uint64_t> next(kPaths, 1000);
  for (int e = 0; e < kEvents; ++e) {
    int const p = e % kPaths;
    PreparedEvent event{"/dev8/demods/" + std::to_string(p) + "/sample", std::vector<QXDemodSample>(kPerEvent)};
    for (auto& r : event.records) {
      r.timestamp = next[p];
      r.x = 1.0;
      r.y = -1.0;
      next[p] += 16;
    }
    events.push_back(std::move(event));
  }
  return events;
}

// Copies the prepared events into the poll buffer, as a connection copies
// what it received.
class PreparedConnection final : public ClientConnection {
 public:
  explicit PreparedConnection(std::vector<PreparedEvent> const& events) : events_(events) {}
  void rewind() { next_ = 0; }

  std::unique_ptr<ClientConnection> doClone() const override { return std::make_unique<PreparedConnection>(events_); }
  void connect(std::string const&, std::uint16_t, QXAPIVersion_enum) override {}
  bool isConnected() const override { return true; }
  std::int64_t getIntegerData(NodePath const&) override { return 0; }
  void disconnect() override {}
  bool isKx4Server() const override { return false; }
  void setCancelCallback(std::weak_ptr<CancelCallback>) override {}
  void setProgressCallback(std::weak_ptr<ProgressCallback>) override {}
  QXAPIVersion_enum connectionApiLevel() const override { return QX_API_VERSION_6; }
  void updateDevices() override {}
  void disconnectDevice(DeviceSerial const&) override {}
  void sync() override {}
  void echoDevice(DeviceSerial const&) override {}
  void connectDevice(DeviceSerial const&, UnparsedDeviceInterface const&, std::string const&) override {}
  std::vector<std::string> listNodes(NodePaths const&, std::uint32_t) override { return {}; }
  JsonString listNodesJson(NodePaths const&, std::uint32_t) override { return {}; }
  bool hasNewGetSupport() const override { return true; }
  std::vector<std::unique_ptr<LazyNodeEvent>> getNodes(NodePaths const&, std::uint32_t) override { return {}; }
  void getSample(NodePath const&, void*, std::size_t, std::uint16_t) override {}
  double getDoubleData(NodePath const&) override { return 1.0 / 1.8e9; }
  std::complex<double> getComplexData(NodePath const&) override { return {}; }
  std::vector<std::uint8_t> getBinaryData(NodePath const&) override { return {}; }
  std::optional<double> setDoubleData(NodePath const&, double, SetValueMode) override { return {}; }
  std::optional<std::complex<double>> setComplexData(NodePath const&, std::complex<double> const&,
                                                     SetValueMode) override {
    return {};
  }
  std::optional<std::int64_t> setIntegerData(NodePath const&, std::int64_t, SetValueMode) override { return {}; }
  void setBinaryData(NodePath const&, std::vector<std::uint8_t> const&, SetValueMode) override {}
  void setStringData(NodePath const&, std::string const&, SetValueMode) override {}
  bool hasTransactionSupport() const override { return false; }
  void beginTransaction() override {}
  void endTransaction() override {}
  void poll(QXEvent& event, std::chrono::milliseconds) override {
    event.valueType = 0;
    event.count = 0;
    if (next_ >= events_.size()) return;
    auto const& prepared = events_[next_++];
    std::strncpy(event.path, prepared.path.c_str(), sizeof(event.path) - 1);
    event.valueType = QXVT_DEMOD_SAMPLE;
    event.count = static_cast<std::uint32_t>(prepared.records.size());
    event.value.untyped = event.data;
    std::memcpy(event.data, prepared.records.data(), prepared.records.size() * sizeof(QXDemodSample));
  }
  bool pollWithYield(QXEvent& event, std::chrono::milliseconds timeout, ExecutionFlow const&) override {
    poll(event, timeout);
    return true;
  }
  void setVector(NodePath const&, void const*, QXVectorElementType_enum, std::size_t, SetValueMode) override {}
  void subscribe(NodePath const&) override {}
  std::vector<std::string> unsubscribe(NodePath const&) override { return {}; }
  bool asyncSubscribe(NodePath const&, bool, std::uint32_t) override { return true; }
  void getValueAsPollData(NodePath const&) override {}
  bool asyncGetValueAsPollData(NodePath const&, std::uint32_t) override { return true; }
  bool isServerRevisionAvailable() const override { return true; }

 private:
  std::vector<PreparedEvent> const& events_;
  std::size_t next_ = 0;
};

std::vector<PreparedEvent> const& events() {
  static auto const prepared = makeEvents();
  return prepared;
}

constexpr double kMinSeconds = 2.0;


void pollEvents(benchmark::State& state, PollFlags flags) {
  bench::keepFreedMemory();
  auto connection = std::make_unique<PreparedConnection>(events());
  auto& prepared = *connection;
  ClientSession session("127.0.0.1", 8004, std::move(connection), QX_API_VERSION_6);
  auto const pollAll = [&] {
    prepared.rewind();
    session.commandProcessor().releasePollBuffers();
    CoreNodeTree tree;
    for (int e = 0; e < kEvents; ++e) pollAndAppend(session, Seconds(0), 0ms, tree, flags);
    benchmark::DoNotOptimize(tree.begin()->second.get());
  };
  pollAll();
  for (auto _ : state) pollAll();
  state.SetLabel("new node tree per iteration, warm memory");
  state.SetItemsProcessed(state.iterations() * kSamples);
  state.SetBytesProcessed(state.iterations() * kSamples * static_cast<std::int64_t>(sizeof(QXDemodSample)));
}

void BM_PollDemod(benchmark::State& state) { pollEvents(state, DEFAULT); }
void BM_PollDemodDetect(benchmark::State& state) { pollEvents(state, DETECT); }

// The same bytes, event by event, into a buffer per path, each sized to all
// of its path's bytes and written once before timing.
void BM_MemcpyDemodWarm(benchmark::State& state) {
  bench::keepFreedMemory();
  auto const& prepared = events();
  std::vector<std::vector<unsigned char>> buffers(kPaths);
  for (int e = 0; e < kEvents; ++e) {
    auto& buffer = buffers[e % kPaths];
    buffer.resize(buffer.size() + prepared[e].records.size() * sizeof(QXDemodSample), 1);
  }
  auto const copyAll = [&] {
    std::vector<std::size_t> at(kPaths, 0);
    for (int e = 0; e < kEvents; ++e) {
      auto& buffer = buffers[e % kPaths];
      std::size_t const bytes = prepared[e].records.size() * sizeof(QXDemodSample);
      std::memcpy(buffer.data() + at[e % kPaths], prepared[e].records.data(), bytes);
      at[e % kPaths] += bytes;
    }
    benchmark::DoNotOptimize(buffers[0].data());
    benchmark::ClobberMemory();
  };
  copyAll();
  for (auto _ : state) copyAll();
  state.SetLabel("warm memory, buffers reused");
  state.SetItemsProcessed(state.iterations() * kSamples);
  state.SetBytesProcessed(state.iterations() * kSamples * static_cast<std::int64_t>(sizeof(QXDemodSample)));
}

}  // namespace

BENCHMARK(BM_MemcpyDemodWarm)->Unit(benchmark::kMillisecond)->MinTime(kMinSeconds);
BENCHMARK(BM_PollDemod)->Unit(benchmark::kMillisecond)->MinTime(kMinSeconds);
BENCHMARK(BM_PollDemodDetect)->Unit(benchmark::kMillisecond)->MinTime(kMinSeconds);
BENCHMARK_MAIN();

// One million double reads through the session facade, which turns the
// caller's text into a node path on every call, beside the same reads on the
// client session with a node path built once: the ratio is what path
// handling and the facade cost per call. A third run builds the path from the
// text on every call without the facade, to tell the two apart. The connection answers at once from
// memory, so nothing else is measured; memory is warm after the first reads.
// Goal: the facade's read at most 20 times the read by a prebuilt path, in CPU
// time of the benchmark's thread.
#include <benchmark/benchmark.h>

#include "goals.h"

#include <memory>
#include <string>

#include "session/api_session.h"

namespace {

using namespace tolva;

constexpr char const* kPath = "/DEV1234/Demods/0/Rate";

class ConstantConnection final : public ClientConnection {
 public:
  std::unique_ptr<ClientConnection> doClone() const override { return std::make_unique<ConstantConnection>(); }
  void connect(std::string const&, std::uint16_t, QXAPIVersion_enum) override { connected_ = true; }
  bool isConnected() const override { return connected_; }
  std::int64_t getIntegerData(NodePath const&) override { return 0; }
  void disconnect() override { connected_ = false; }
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
  double getDoubleData(NodePath const& path) override { return static_cast<double>(path.string().size()); }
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
  bool isServerRevisionAvailable() const override { return false; }

 private:
  bool connected_ = false;
};

class ConstantFactory final : public ClientConnectionFactory {
 public:
  std::unique_ptr<ClientConnectionFactory> doClone() const override { return std::make_unique<ConstantFactory>(); }
  std::unique_ptr<ClientConnection> makeClientConnection(DataServerKind, AdditionalSessionConfig const&) override {
    return std::make_unique<ConstantConnection>();
  }
  std::unique_ptr<ClientConnection> makeClientConnection(ClientWireProtocol, AdditionalSessionConfig const&) override {
    return std::make_unique<ConstantConnection>();
  }
};

void BM_ClientSessionGetDouble(benchmark::State& state) {
  ClientSession session("127.0.0.1", 8004, std::make_unique<ConstantConnection>(), QX_API_VERSION_6);
  session.connect();
  NodePath const path(kPath);
  for (auto _ : state) benchmark::DoNotOptimize(session.getDouble(path));
  state.SetItemsProcessed(state.iterations());
}

// The path built from the text on every call, without the facade.
void BM_NodePathAndClientSessionGetDouble(benchmark::State& state) {
  ClientSession session("127.0.0.1", 8004, std::make_unique<ConstantConnection>(), QX_API_VERSION_6);
  session.connect();
  std::string const text(kPath);
  for (auto _ : state) benchmark::DoNotOptimize(session.getDouble(NodePath(text)));
  state.SetItemsProcessed(state.iterations());
}

void BM_ApiSessionGetDouble(benchmark::State& state) {
  ApiSession session;
  session.init("127.0.0.1", 8004, QX_API_VERSION_6, AdditionalSessionConfig{}, "",
               std::make_unique<ConstantFactory>());
  std::string const path(kPath);
  for (auto _ : state) benchmark::DoNotOptimize(session.getDouble(path));
  state.SetItemsProcessed(state.iterations());
}

}  // namespace

BENCHMARK(BM_ClientSessionGetDouble)->Iterations(1'000'000);
BENCHMARK(BM_NodePathAndClientSessionGetDouble)->Iterations(1'000'000);
BENCHMARK(BM_ApiSessionGetDouble)->Iterations(1'000'000);

namespace {

void goals(bench::Runs const& runs) {
  bench::timeRatioGoal(runs, "ApiSession::getDouble(text) / ClientSession::getDouble(prebuilt path)",
                       "BM_ApiSessionGetDouble", "BM_ClientSessionGetDouble", "<=", 20, bench::Measure::cpu,
                       "a call with the prebuilt path");
}

}  // namespace

TOLVA_BENCH_MAIN_WITH_GOALS(goals)

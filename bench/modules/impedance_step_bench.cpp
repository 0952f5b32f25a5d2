// The impedance module's two operations that talk to the instrument, each beside the same work written by hand
// with the session and a sweeper, against the simulated JVIA (dev7000) in-process, in the same run:
//
// - A compensation step: the load step of an SOL compensation, which sweeps the three current ranges of the
//   user list (kPoints points each, low precision) and fills the ranges' traces from the sweeps. The
//   simulated instrument runs in real time and the module sleeps as it does on an instrument (the ranges'
//   settling, the looks at the sweep's progress). The reference sets each range's nodes as the step does,
//   waits the same settling time, runs a sweeper with the step's sweep settings and reads its result. Each
//   iteration runs one step and one reference, in turns first. Goal: the median of the iterations' ratios
//   step / reference at most 1.1 in wall time (no bound was given; what the step adds to the plain sweeps of
//   its ranges, its settings reads and writes and its looks every 100 ms, should stay within a tenth).
// - A transfer of a measured compensation to the instrument (three ranges of kTransferPoints points): the
//   derived data, the blob and its vector write, the unit switched to the compensation. The module's thread
//   is not started; the benchmark's thread calls the transfer. The reference writes the same blob to the
//   same node and sets the same nodes (the blob made beforehand). Interleaved as above, 100 pairs; goal: the
//   median of the ratios transfer / writes at most 1.1 in wall time.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/threading/exception_carrier.h"
#include "goals.h"
#include "connection/additional_session_config.h"
#include "modules/impedance/calib_conditions.h"
#include "modules/impedance/impedance_module.h"
#include "modules/sweeper/sweeper.h"
#include "nodes/core_node_tree.h"
#include "session/client_session.h"
#include "sim/device_profiles.h"
#include "sim/sim_server.h"
#include "tolva/qx_records.h"

namespace tolva::detail {

// The module's state that a transfer works on, set by the benchmark as a measured compensation leaves it.
struct ImpedanceModuleInspector {
  static ImpedanceParams& params(ImpedanceModule& m) { return m.params; }
  static CalibTraces& traces(ImpedanceModule& m) { return m.traces; }
  static bool& transferPrepared(ImpedanceModule& m) { return m.transferPrepared; }
  static void setDevice(ImpedanceModule& m, std::string const& device) {
    m.params.device = device;
    m.onChangeDevice();
  }
};

}  // namespace tolva::detail

namespace {

using namespace tolva;
using Inspect = detail::ImpedanceModuleInspector;
using Clock = std::chrono::steady_clock;

constexpr char const* kDevice = "dev7000";
constexpr std::int64_t kPoints = 4;
constexpr std::size_t kTransferPoints = 1500;
constexpr double kLoadResistance = 1000.0;  // the module's default load 2

double seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

double median(std::vector<double> values) {
  if (values.empty()) return NAN;
  auto const middle = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
  std::nth_element(values.begin(), middle, values.end());
  return *middle;
}

struct Sides {
  std::vector<double> subject;
  std::vector<double> reference;

  // The median of the pairs' ratios subject / reference.
  double ratio() const {
    std::vector<double> ratios;
    for (std::size_t i = 0; i < subject.size() && i < reference.size(); ++i) {
      ratios.push_back(subject[i] / reference[i]);
    }
    return median(ratios);
  }
};

// The subject and the reference once each per iteration, in turns first, each timed on its own in wall
// seconds: the two sides of a pair meet the same load of the machine. `prepare` runs untimed before each
// subject. A side returns the error that ends the benchmark, or an empty text.
template <class Prepare, class Subject, class Reference>
Sides interleaved(benchmark::State& state, Prepare&& prepare, Subject&& subject, Reference&& reference) {
  Sides sides;
  bool subjectFirst = true;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      bool const isSubject = (turn == 0) == subjectFirst;
      if (isSubject) prepare();
      auto const start = Clock::now();
      std::string const error = isSubject ? subject() : reference();
      auto const end = Clock::now();
      if (!error.empty()) state.SkipWithError(error.c_str());
      (isSubject ? sides.subject : sides.reference).push_back(seconds(start, end));
    }
    subjectFirst = !subjectFirst;
  }
  return sides;
}

sim::SimOptions options(bool realTime) {
  sim::SimOptions o;
  o.devices.push_back(sim::parseDeviceSpec("dev7000:JVIA"));
  o.realTime = realTime;
  return o;
}

ClientSession& connected(std::unique_ptr<ClientSession>& session, std::uint16_t port) {
  session = std::make_unique<ClientSession>("127.0.0.1", port, QX_API_VERSION_6, AdditionalSessionConfig{});
  session->connect();
  return *session;
}

// ---- the compensation step

struct StepSetup {
  StepSetup() : server(options(true)) {
    auto const ports = server.start();
    auto& s = connected(setup, ports.binmsg);
    connected(moduleSession, ports.binmsg);
    connected(referenceSession, ports.binmsg);
    connected(sweeperSession, ports.binmsg);
    s.setDouble(NodePath("/dev7000/imps/0/demod/rate"), 1000.0);
    for (char const* demod : {"/dev7000/demods/0", "/dev7000/demods/2"}) {
      s.setInt(NodePath(std::string(demod) + "/enable"), 1);
      s.setDouble(NodePath(std::string(demod) + "/rate"), 1000.0);
    }
    s.setDouble(NodePath("/dev7000/sigouts/0/amplitudes/0"), 0.5);
    server.setImpedanceLoad(kDevice, sim::ImpedanceLoad{sim::ImpedanceLoad::Kind::parallelRC, kLoadResistance, 1e-12, 0.0});

    module = ImpedanceModule::makeShared(carrier, *moduleSession, "/tmp", "");
    module->start();
    module->set("device", std::string(kDevice));
    module->set("mode", std::int64_t{7});
    module->set("freq/start", 1000.0);
    module->set("freq/stop", 100000.0);
    module->set("freq/samplecount", kPoints);
    module->execute();

    sweeper = Sweeper::makeShared(carrier, *sweeperSession, "/tmp", "");
    sweeper->start();
    sweeper->set("sweep/device", std::string(kDevice));
    sweeper->set("sweep/gridnode", std::string("oscs/0/freq"));
    sweeper->set("sweep/start", 1000.0);
    sweeper->set("sweep/stop", 100000.0);
    sweeper->set("sweep/samplecount", kPoints);
    sweeper->set("sweep/loopcount", std::int64_t{1});
    sweeper->set("sweep/xmapping", std::int64_t{1});
    sweeper->set("sweep/scan", std::int64_t{0});
    sweeper->set("sweep/bandwidth", 0.0);
    sweeper->set("sweep/maxbandwidth", 10.0);
    sweeper->set("sweep/bandwidthoverlap", std::int64_t{1});
    sweeper->set("sweep/omegasuppression", 160.0);
    sweeper->set("sweep/settling/time", 0.001);
    sweeper->set("sweep/settling/inaccuracy", 4.5e-5);
    sweeper->set("sweep/averaging/tc", 20.0);
    sweeper->set("sweep/averaging/sample", std::int64_t{20});
    sweeper->set("sweep/averaging/time", 0.1);
    for (char const* node : {"/dev7000/imps/0/sample", "/dev7000/demods/0/sample", "/dev7000/demods/2/sample"}) {
      sweeper->subscribe(node);
    }
    for (auto const& range : detail::jvUserCalibRanges()) {
      if (range.isStepCalibrated4T(2)) ranges.push_back(range);
    }
  }
  ~StepSetup() {
    module->stop();
    sweeper->stop();
  }

  // One load step of the module; false when it did not succeed.
  bool step() {
    module->set("step", std::int64_t{2});
    module->set("calibrate", std::int64_t{1});
    while (module->getInt("calibrate") != 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return (module->getInt("status") & 4) != 0;
  }

  // The same ranges by hand: each range's nodes as the step sets them, its settling time, a sweep, its result.
  bool sweeps() {
    auto& s = *referenceSession;
    NodePath const amplitudeNode("/dev7000/sigouts/0/amplitudes/0");
    double const userAmplitude = s.getDouble(amplitudeNode);
    bool ok = true;
    for (auto const& range : ranges) {
      double amplitude = std::min(userAmplitude, 0.9 * (100.0 + kLoadResistance) * range.currentRange);
      amplitude = std::min(amplitude, 0.9 * range.voltageRange * (100.0 + kLoadResistance) / kLoadResistance);
      s.setDouble(NodePath("/dev7000/currins/0/range"), range.currentRange);
      s.setDouble(NodePath("/dev7000/sigins/0/range"), range.voltageRange);
      s.setDouble(amplitudeNode, amplitude);
      s.setDouble(NodePath("/dev7000/sigouts/0/range"), amplitude / 0.9);
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
      sweeper->execute();
      while (!sweeper->finished()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      CoreNodeTree results;
      sweeper->readNodes(results);
      ok = ok && results.find("/dev7000/imps/0/sample") != results.end();
    }
    s.setDouble(amplitudeNode, userAmplitude);
    return ok;
  }

  sim::SimServer server;
  threading::ExceptionCarrier carrier{8};
  std::unique_ptr<ClientSession> setup;
  std::unique_ptr<ClientSession> moduleSession;
  std::unique_ptr<ClientSession> referenceSession;
  std::unique_ptr<ClientSession> sweeperSession;
  std::shared_ptr<ImpedanceModule> module;
  std::shared_ptr<Sweeper> sweeper;
  std::vector<detail::CalibRange> ranges;
};

void BM_StepBesideSweeps(benchmark::State& state) {
  StepSetup s;
  auto const times = interleaved(
      state, [] {}, [&] { return s.step() ? "" : "the step failed"; },
      [&] { return s.sweeps() ? "" : "a sweep brought no result"; });
  state.counters["step_s"] = median(times.subject);
  state.counters["sweeps_s"] = median(times.reference);
  state.counters["ranges"] = static_cast<double>(s.ranges.size());
  state.counters["ratio"] = times.ratio();
}
BENCHMARK(BM_StepBesideSweeps)->Iterations(3)->Unit(benchmark::kSecond)->UseRealTime();

// ---- the transfer

// A measured SOL compensation of the three user ranges: every list of every range over kTransferPoints points.
CalibTraces measuredSet() {
  CalibTraces set;
  set.header.mode = ImpedanceCalibMode::sol;
  set.header.device = kDevice;
  set.writeDefaultFreqLimitsMinimumCurrentRange();
  for (int t = 0; t < 3; ++t) {
    CalibTraces::CalibTrace trace("", kTransferPoints);
    trace.shortRL = {0.0, 0.0};
    trace.openRC = trace.open2TRC = {1e18, 0.0};
    trace.loadRC = trace.load2TRC = {kLoadResistance, 1e-12};
    for (std::size_t p = 0; p < kTransferPoints; ++p) {
      double const f = 1000.0 * std::pow(100.0, static_cast<double>(p) / (kTransferPoints - 1));
      std::complex<double> const y(1.0 / kLoadResistance, 2 * M_PI * f * 1e-12);
      trace.frequency[p] = f;
      trace.shortData[p] = {0.01 * (t + 1), 1e-6 * f};
      trace.openData[p] = {1e9, -1.0 / (2 * M_PI * f * 3e-13)};
      trace.loadData[p] = 1.0 / y;
      trace.commonModeData[p] = {1e-3, 1e-4};
      trace.short2PtData[p] = {0.02, 1e-6 * f};
      trace.load2PtData[p] = 1.0 / y;
    }
    set.traces.push_back(trace);
  }
  return set;
}

struct TransferSetup {
  TransferSetup() : server(options(false)) {
    auto const ports = server.start();
    auto& s = connected(session, ports.binmsg);
    module = ImpedanceModule::makeShared(carrier, s, "/tmp", "");
    Inspect::setDevice(*module, kDevice);
    auto& p = Inspect::params(*module);
    p.mode = ImpedanceCalibMode::sol;
    p.frequencyStart = 1000.0;
    p.frequencyStop = 100000.0;
    p.sampleCount = static_cast<std::int64_t>(kTransferPoints);
    measured = measuredSet();
    // The blob the transfer writes, for the reference.
    Inspect::traces(*module) = measured;
    Inspect::transferPrepared(*module) = false;
    if (!module->toDevice()) throw std::runtime_error("the transfer failed");
    auto const node = server.store().find("/dev7000/raw/impedance/calib/user/binarydata");
    blob = std::get<sim::VectorValue>(node->value).bytes;
  }

  bool transfer() { return module->toDevice(); }
  // The set the next transfer starts from, as the last step left it (outside the timing).
  void prepare() {
    Inspect::traces(*module) = measured;
    Inspect::transferPrepared(*module) = false;
  }

  void writes() {
    auto& s = *session;
    s.setVector(NodePath("/dev7000/raw/impedance/calib/user/binarydata"), blob.data(), QX_VECTOR_ELEMENT_TYPE_UINT8,
                blob.size());
    for (char const* node : {"/dev7000/imps/0/enable", "/dev7000/imps/0/calib/internal/enable",
                             "/dev7000/imps/0/calib/user/enable", "/dev7000/imps/0/auto/inputrange",
                             "/dev7000/imps/0/auto/bw"}) {
      s.setInt(NodePath(node), 1);
    }
  }

  sim::SimServer server;
  threading::ExceptionCarrier carrier{4};
  std::unique_ptr<ClientSession> session;
  std::shared_ptr<ImpedanceModule> module;
  CalibTraces measured;
  std::vector<std::uint8_t> blob;
};

void BM_TransferBesideWrites(benchmark::State& state) {
  TransferSetup s;
  auto const times = interleaved(
      state, [&] { s.prepare(); }, [&] { return s.transfer() ? "" : "the transfer failed"; },
      [&] {
        s.writes();
        return "";
      });
  state.counters["transfer_ms"] = 1e3 * median(times.subject);
  state.counters["writes_ms"] = 1e3 * median(times.reference);
  state.counters["blob_MB"] = 1e-6 * static_cast<double>(s.blob.size());
  state.counters["ratio"] = times.ratio();
}
BENCHMARK(BM_TransferBesideWrites)->Iterations(100)->Unit(benchmark::kMillisecond)->UseRealTime();

void goals(bench::Runs const& runs) {
  bench::goal("impedance compensation step, 3 ranges: step / sweeps of its ranges by hand",
              runs.counter("BM_StepBesideSweeps", "ratio"), "<=", 1.1,
              bench::si(runs.counter("BM_StepBesideSweeps", "step_s"), "s") + " beside " +
                  bench::si(runs.counter("BM_StepBesideSweeps", "sweeps_s"), "s"));
  bench::goal("impedance transfer to the device: transfer / plain writes",
              runs.counter("BM_TransferBesideWrites", "ratio"), "<=", 1.1,
              bench::si(1e-3 * runs.counter("BM_TransferBesideWrites", "transfer_ms"), "s") + " beside " +
                  bench::si(1e-3 * runs.counter("BM_TransferBesideWrites", "writes_ms"), "s"));
}

}  // namespace

TOLVA_BENCH_MAIN_WITH_GOALS(goals)

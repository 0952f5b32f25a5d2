// The device settings module's "save" of one VTRLI (the file merged and
// rewritten, every settings node read, the entry built) beside the plain
// settings calls doing the same work (readDeviceSettings, the device type,
// the entry, ptreeToFile), on the same session against the simulated server
// in-process, in the same run. The module's thread is never started: the
// benchmark's thread runs the command. The parse of the file that a save
// merges into is timed on its own, as the save reads it and whole.
//
// Goal: save / plain at most 1.1 in the CPU time of the benchmark's thread,
// from BM_SaveBesidePlainCalls: one save and one plain pass in each iteration,
// in turns first, each timed on its own, so that both sides of a pair meet the
// same load (two identical runs of the one-second benchmarks differ by a
// quarter on a shared machine); the figure is the ratio of the two sides'
// medians. The one-second runs of each side alone stay for comparison.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/property_tree/ptree.hpp>

#include "base/threading/exception_carrier.h"
#include "base/utils/version/meridan_version.h"
#include "connection/additional_session_config.h"
#include "device/device_type_lookup.h"
#include "files/settings/device_settings.h"
#include "goals.h"
#include "modules/devicesettings/device_settings_save.h"
#include "pair_clocks.h"
#include "session/client_session.h"
#include "sim/sim_server.h"

namespace {

using namespace tolva;

class BenchSettingsModule : public DeviceSettingsSave {
 public:
  using DeviceSettingsSave::DeviceSettingsSave;
  using DeviceSettingsSave::readAndSaveDeviceSettings;
};

struct SettingsBenchSetup {
  SettingsBenchSetup() {
    sim::SimOptions options;
    options.devices = {sim::DeviceSpec{}};
    server = std::make_unique<sim::SimServer>(options);
    auto const ports = server->start();
    session = std::make_unique<ClientSession>("127.0.0.1", ports.binmsg, QX_API_VERSION_6, AdditionalSessionConfig{});
    session->connect();
    dir = std::filesystem::temp_directory_path() / ("tolva_bench_settings_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    module = std::make_shared<BenchSettingsModule>(carrier, *session, "", "");
    module->set("path", dir.string());
    module->set("device", std::string("dev1234"));
    module->handleExternalRequests();
    plain = std::make_unique<ClientSettingsSession>(*session);
  }
  ~SettingsBenchSetup() {
    module.reset();
    session.reset();
    server.reset();
    std::filesystem::remove_all(dir);
  }

  threading::ExceptionCarrier carrier{4};
  std::unique_ptr<sim::SimServer> server;
  std::unique_ptr<ClientSession> session;
  std::filesystem::path dir;
  std::shared_ptr<BenchSettingsModule> module;
  std::unique_ptr<ClientSettingsSession> plain;
};

SettingsBenchSetup& settingsSetup() {
  static SettingsBenchSetup instance;
  return instance;
}

void BM_DeviceSettingsSave(benchmark::State& state) {
  auto& s = settingsSetup();
  std::vector<std::string> const devices{"dev1234"};
  for (auto _ : state) s.module->readAndSaveDeviceSettings(devices);
  if (s.module->getString("errortext") != "") state.SkipWithError("the save failed");
}

// What a save does, by the plain settings calls: the tree read, the entry
// built, the document written over the file of the pass before.
void plainSave(SettingsBenchSetup& s, std::filesystem::path const& file) {
  CoreNodeTree tree;
  readDeviceSettings(*s.plain, tree, "dev1234");
  boost::property_tree::ptree document;
  auto& entry = insertSettings(document, getMeridanVersion()).add_child("deviceSettings", {});
  appendDeviceOptions(entry, getDeviceType(*s.plain, "dev1234"), "dev1234");
  appendDeviceSettings(entry, tree, "dev1234");
  ptreeToFile(document, file);
}

void BM_PlainSettingsCalls(benchmark::State& state) {
  auto& s = settingsSetup();
  auto const file = s.dir / "plain.xml";
  for (auto _ : state) plainSave(s, file);
}

// One save by the module and one plain pass in each iteration, in turns
// first, each timed on its own (thread CPU and wall). Reports the medians of
// both sides (ms) and the ratios save / plain of the medians.
void BM_SaveBesidePlainCalls(benchmark::State& state) {
  auto& s = settingsSetup();
  auto const file = s.dir / "plain.xml";
  std::vector<std::string> const devices{"dev1234"};
  std::vector<double> cpu[2];
  std::vector<double> wall[2];
  bool saveFirst = false;
  for (auto _ : state) {
    for (int turn = 0; turn < 2; ++turn) {
      bool const isSave = (turn == 0) == saveFirst;
      double const startWall = bench::wallSeconds();
      double const startCpu = bench::threadCpuSeconds();
      if (isSave) {
        s.module->readAndSaveDeviceSettings(devices);
      } else {
        plainSave(s, file);
      }
      double const endCpu = bench::threadCpuSeconds();
      double const endWall = bench::wallSeconds();
      cpu[isSave ? 1 : 0].push_back(endCpu - startCpu);
      wall[isSave ? 1 : 0].push_back(endWall - startWall);
    }
    saveFirst = !saveFirst;
  }
  if (s.module->getString("errortext") != "") state.SkipWithError("the save failed");
  double const plainCpu = bench::medianOf(cpu[0]);
  double const saveCpu = bench::medianOf(cpu[1]);
  double const plainWall = bench::medianOf(wall[0]);
  double const saveWall = bench::medianOf(wall[1]);
  state.counters["plain_thread_ms"] = 1e3 * plainCpu;
  state.counters["save_thread_ms"] = 1e3 * saveCpu;
  state.counters["ratio_thread"] = plainCpu > 0 ? saveCpu / plainCpu : 0;
  state.counters["plain_wall_ms"] = 1e3 * plainWall;
  state.counters["save_wall_ms"] = 1e3 * saveWall;
  state.counters["ratio_wall"] = plainWall > 0 ? saveWall / plainWall : 0;
  state.SetLabel("pairs in turns; medians");
}

// The part of a save that the plain calls do not do: parsing the file the
// save merges into (the module's file of one VTRLI entry), as the save reads
// it (its device entries never built) and whole.
void BM_LoadSettingsFile(benchmark::State& state, boost::property_tree::ptree (*load)(boost::filesystem::path const&)) {
  auto& s = settingsSetup();
  s.module->readAndSaveDeviceSettings({"dev1234"});
  auto const file = s.module->makeFullPathAndFilename();
  for (auto _ : state) {
    benchmark::DoNotOptimize(load(file));
  }
}

BENCHMARK(BM_PlainSettingsCalls)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK_CAPTURE(BM_LoadSettingsFile, ForSave, &loadXmlFileWithoutDeviceEntries)
    ->Unit(benchmark::kMillisecond)
    ->MinTime(1.0);
BENCHMARK_CAPTURE(BM_LoadSettingsFile, Whole, &loadXmlFile)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_DeviceSettingsSave)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_PlainSettingsCalls)->Unit(benchmark::kMillisecond)->MinTime(1.0);
BENCHMARK(BM_SaveBesidePlainCalls)->Unit(benchmark::kMillisecond)->MinTime(3.0);

void goals(bench::Runs const& runs) {
  std::string const pairs = "BM_SaveBesidePlainCalls";
  double const plain = runs.counter(pairs, "plain_thread_ms");
  double const save = runs.counter(pairs, "save_thread_ms");
  bench::goal("device settings save of one device: save / plain calls, thread CPU (pairs in turns)",
              runs.counter(pairs, "ratio_thread"), "<=", 1.1,
              bench::si(1e-3 * save, "s") + " beside " + bench::si(1e-3 * plain, "s") + " plain; merge read alone " +
                  bench::si(runs.cpuSeconds("BM_LoadSettingsFile/ForSave"), "s"));
}

}  // namespace

TOLVA_BENCH_MAIN_WITH_GOALS(goals)

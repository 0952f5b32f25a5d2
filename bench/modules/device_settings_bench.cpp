// The device settings module's "save" of one VTRLI (the file merged and
// rewritten, every settings node read, the entry built) beside the plain
// settings calls doing the same work (readDeviceSettings, the device type,
// the entry, ptreeToFile), on the same session against the simulated server
// in-process, in the same run. The module's thread is never started: the
// benchmark's thread runs the command. Goal: save / plain at most 1.1. The
// parse of the file that a save merges into is timed on its own, as the save
// reads it and whole.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>

#include <boost/property_tree/ptree.hpp>

#include "base/threading/exception_carrier.h"
#include "base/utils/version/meridan_version.h"
#include "connection/additional_session_config.h"
#include "device/device_type_lookup.h"
#include "files/settings/device_settings.h"
#include "modules/devicesettings/device_settings_save.h"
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

void BM_PlainSettingsCalls(benchmark::State& state) {
  auto& s = settingsSetup();
  auto const file = s.dir / "plain.xml";
  for (auto _ : state) {
    CoreNodeTree tree;
    readDeviceSettings(*s.plain, tree, "dev1234");
    boost::property_tree::ptree document;
    auto& entry = insertSettings(document, getMeridanVersion()).add_child("deviceSettings", {});
    appendDeviceOptions(entry, getDeviceType(*s.plain, "dev1234"), "dev1234");
    appendDeviceSettings(entry, tree, "dev1234");
    ptreeToFile(document, file);
  }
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

}  // namespace

BENCHMARK_MAIN();

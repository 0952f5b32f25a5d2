#pragma once

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/threading/exception_carrier.h"
#include "modules/awg/awg_module.h"
#include "session/client_session.h"
#include "sim/awg_cores.h"
#include "sim/sim_server.h"
#include "support/sim_roads.h"
#include "support/wait_until.h"

namespace tolva::testing {

// The module with its device-group view open to the test, read once the
// module idles.
class InspectableAwgModule : public AwgModule {
 public:
  using AwgModule::AwgModule;
  detail::AwgParams const& view() const { return params; }
};

inline std::string readBytes(std::filesystem::path const& path) {
  std::ifstream file(path, std::ios::binary);
  std::ostringstream text;
  text << file.rdbuf();
  return text.str();
}

inline std::vector<std::string> linesOf(std::string const& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A simulated server with the test's instruments, a session on the road of
// the test, and a started AWG module whose directory is a fresh folder. The
// module's sleeps do not wait, except the 50 ms polls of an upload while
// `holdUploadPolls` is set: those wait until the test releases them, so that
// the test can act while an upload is under way.
class AwgModuleTest : public ::testing::Test {
 protected:
  static constexpr char const* program = "var x = 1;\nx = x + 1;";

  void SetUp() override {
    // One folder, whose removal leaves nothing: a parameterised test's name
    // holds a slash, which would make the folder a subfolder of another.
    std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::replace(name.begin(), name.end(), '/', '_');
    dir = std::filesystem::temp_directory_path() / ("tolva_awg_" + std::to_string(::getpid()) + "_" + name);
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
  }

  void TearDown() override {
    releaseUploadPolls();
    if (module) module->stop();
    module.reset();
    session.reset();
    moduleSession.reset();
    server.reset();
    std::filesystem::remove_all(dir);
  }

  void start(std::vector<sim::DeviceSpec> devices, Road road = Road::binmsg) {
    auto options = optionsFor(road);
    options.devices = std::move(devices);
    server = std::make_unique<sim::SimServer>(options);
    auto const ports = server->start();
    auto const port = road == Road::binmsg ? ports.binmsg : ports.orchestrator;
    moduleSession = std::make_unique<ClientSession>("127.0.0.1", port, QX_API_VERSION_6, AdditionalSessionConfig{});
    moduleSession->connect();
    session = std::make_unique<ClientSession>("127.0.0.1", port, QX_API_VERSION_6, AdditionalSessionConfig{});
    session->connect();
    module = std::make_shared<InspectableAwgModule>(carrier, *moduleSession, dir.string(), "");
    module->setSleepFunction([this](std::chrono::milliseconds duration) { sleep(duration); });
    module->start();
  }

  static sim::DeviceSpec device(std::string serial, DeviceTypeCode model) {
    sim::DeviceSpec spec;
    spec.serial = std::move(serial);
    spec.model = model;
    return spec;
  }

  // Waits until the compilation asked for and its upload ended: the module
  // resets its start flags last.
  void waitCompiled() {
    ASSERT_TRUE(waitUntil(
        "the end of the compilation",
        [&] {
          return module->getString("compiler/sourcestring").empty() && module->getInt("compiler/start") == 0 &&
                 module->getInt("compiler/status") != -1;
        },
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }));
  }
  void waitUploaded() {
    ASSERT_TRUE(waitUntil(
        "the end of the upload", [&] { return module->getInt("elf/upload") == 0; },
        [] { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }));
  }
  void compileString(std::string const& source = program) {
    module->set("compiler/sourcestring", source);
    waitCompiled();
  }
  std::string status() { return module->getString("compiler/statusstring"); }
  std::filesystem::path elfDir() const { return dir / "awg" / "elf"; }

  void sleep(std::chrono::milliseconds duration) {
    if (duration != std::chrono::milliseconds(50) || !holdUploadPolls) {
      std::this_thread::yield();
      return;
    }
    std::unique_lock lock(holdMutex);
    ++heldPolls;
    holdChanged.notify_all();
    holdChanged.wait_for(lock, kPatience, [&] { return !holdUploadPolls; });
  }
  // Waits until an upload poll is held.
  ::testing::AssertionResult waitForHeldPoll() {
    std::unique_lock lock(holdMutex);
    if (holdChanged.wait_for(lock, kPatience, [&] { return heldPolls > 0; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no upload poll was held";
  }
  void releaseUploadPolls() {
    std::lock_guard lock(holdMutex);
    holdUploadPolls = false;
    holdChanged.notify_all();
  }

  std::filesystem::path dir;
  std::unique_ptr<sim::SimServer> server;
  // The module's session serves its thread alone; the test reaches the
  // server through its own.
  std::unique_ptr<ClientSession> moduleSession;
  std::unique_ptr<ClientSession> session;
  threading::ExceptionCarrier carrier{16};
  std::shared_ptr<InspectableAwgModule> module;
  std::atomic<bool> holdUploadPolls{false};
  std::mutex holdMutex;
  std::condition_variable holdChanged;
  int heldPolls = 0;
};

}  // namespace tolva::testing

#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/threading/exception_carrier.h"
#include "modules/mds/mds_module.h"
#include "session/client_session.h"
#include "sim/sim_server.h"
#include "support/wait_until.h"

namespace tolva::testing {

// A strategy whose answers the test scripts; it counts its calls. Called on
// the module thread while the test waits for a round to end.
class ScriptedStrategy : public MultiDeviceSyncModule::MultiDeviceSyncStrategyBase {
 public:
  using MultiDeviceSyncStrategyBase::MultiDeviceSyncStrategyBase;

  std::int32_t synchronize() override {
    ++synchronizeCalls;
    return onSynchronize ? onSynchronize(*module) : synchronizeResult.load();
  }
  bool monitor() override {
    ++monitorCalls;
    return monitorResult;
  }
  void disable() override { ++disableCalls; }
  void init() override { ++initCalls; }
  void syncOscPhases() override { ++phaseCalls; }

  std::function<std::int32_t(MultiDeviceSyncModule&)> onSynchronize;
  std::atomic<std::int32_t> synchronizeResult{1};
  std::atomic<bool> monitorResult{true};
  std::atomic<int> synchronizeCalls{0};
  std::atomic<int> monitorCalls{0};
  std::atomic<int> disableCalls{0};
  std::atomic<int> initCalls{0};
  std::atomic<int> phaseCalls{0};
};

// Runs a module round by round: each 100 ms sleep at the end of a round waits
// until the test lets the next round run. Every other sleep (the idle passes
// of a finished module, the lock polls, the wait for another session) returns
// at once.
class RoundGate {
 public:
  void sleep(MultiDeviceSyncModule const& module, std::chrono::milliseconds duration) {
    if (duration != std::chrono::milliseconds(100)) {
      std::this_thread::yield();
      return;
    }
    std::unique_lock lock(mutex_);
    ++completed_;
    changed_.notify_all();
    while (completed_ >= allowed_ && !module.stopPending()) {
      changed_.wait_for(lock, std::chrono::milliseconds(5));
    }
  }
  // Lets `rounds` more rounds run and waits until they ended.
  ::testing::AssertionResult step(int rounds = 1) {
    std::unique_lock lock(mutex_);
    allowed_ = completed_ + rounds;
    changed_.notify_all();
    if (changed_.wait_for(lock, kPatience, [&] { return completed_ >= allowed_; })) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the module did not end its round";
  }
  // Lets `rounds` more rounds run without waiting for them.
  void allow(int rounds) {
    std::lock_guard lock(mutex_);
    allowed_ = completed_ + rounds;
    changed_.notify_all();
  }
  // Waits for the first gated round (after execute) to end.
  ::testing::AssertionResult firstRound() {
    std::unique_lock lock(mutex_);
    if (changed_.wait_for(lock, kPatience, [&] { return completed_ >= 1; })) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "no round ended";
  }
  int completed() {
    std::lock_guard lock(mutex_);
    return completed_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int completed_ = 0;
  int allowed_ = 0;
};

// A simulated server with the test's instruments, a module whose strategies
// are scripted, and a session of the test's own.
class MdsTest : public ::testing::Test {
 protected:
  struct Instance {
    std::unique_ptr<ClientSession> session;
    std::shared_ptr<MultiDeviceSyncModule> module;
    std::shared_ptr<ScriptedStrategy> strategy;
    std::unique_ptr<RoundGate> gate = std::make_unique<RoundGate>();
    int strategiesMade = 0;
  };

  void TearDown() override {
    for (auto& instance : instances) {
      if (instance->module) instance->module->stop();
    }
    instances.clear();
    session.reset();
    server.reset();
  }

  void startServer(std::vector<sim::DeviceSpec> devices) {
    sim::SimOptions options;
    options.devices = std::move(devices);
    server = std::make_unique<sim::SimServer>(options);
    port = server->start().binmsg;
    session = connect();
  }
  std::unique_ptr<ClientSession> connect() {
    auto client = std::make_unique<ClientSession>("127.0.0.1", port, QX_API_VERSION_6, AdditionalSessionConfig{});
    client->connect();
    return client;
  }
  // The sleeps of a module, given the module; the gate of its rounds unless a test gives its own.
  using Sleep = std::function<void(MultiDeviceSyncModule const&, std::chrono::milliseconds)>;

  // A started module on a session of its own; unless `scripted` is false (the
  // family strategies of the build), every device check makes a new scripted
  // strategy, which `strategy` of the instance then holds.
  Instance& addModule(bool scripted = true, Sleep sleep = {}) {
    auto instance = std::make_unique<Instance>();
    instance->session = connect();
    instance->module = std::make_shared<MultiDeviceSyncModule>(carrier, *instance->session, "", "");
    auto* raw = instance.get();
    if (!sleep) {
      sleep = [raw](MultiDeviceSyncModule const& module, std::chrono::milliseconds duration) {
        raw->gate->sleep(module, duration);
      };
    }
    instance->module->setSleepFunction(
        [raw, sleep = std::move(sleep)](std::chrono::milliseconds duration) { sleep(*raw->module, duration); });
    if (scripted) {
      instance->module->setStrategyMaker([raw, this](MultiDeviceSyncModule& module, DeviceFamily) {
        auto made = std::make_shared<ScriptedStrategy>(&module);
        if (prepareStrategy) prepareStrategy(*made);
        raw->strategy = made;
        ++raw->strategiesMade;
        return made;
      });
    }
    instance->module->start();
    instances.push_back(std::move(instance));
    return *instances.back();
  }

  static sim::DeviceSpec device(std::string serial, DeviceTypeCode model = DeviceTypeCode::VTRLI) {
    sim::DeviceSpec spec;
    spec.serial = std::move(serial);
    spec.model = model;
    return spec;
  }

  // A module of group 1 over `devices` with the build's strategies, started;
  // its first round has ended.
  Instance& startedWith(std::string const& devices) {
    auto& instance = addModule(false);
    instance.module->set("group", std::int64_t{1});
    instance.module->set("devices", devices);
    instance.module->set("start", std::int64_t{1});
    instance.module->execute();
    EXPECT_TRUE(instance.gate->firstRound());
    return instance;
  }
  // Runs rounds one by one until `done` holds, at most `rounds`; true when it held.
  template <class Pred>
  static bool runUntil(Instance& instance, Pred done, int rounds) {
    for (int i = 0; i < rounds; ++i) {
      if (done()) return true;
      if (!instance.gate->step()) return false;
    }
    return done();
  }
  static std::string message(Instance& instance) { return instance.module->getString("message"); }
  bool reaches(Instance& mds, std::string const& text, int rounds = 300) {
    return runUntil(mds, [&] { return message(mds) == text; }, rounds);
  }
  std::int64_t deviceInt(std::string const& serial, std::string const& leaf) {
    return session->getInt("/" + serial + "/" + leaf);
  }

  std::int64_t groupInt(char const* leaf, int group = 1) {
    return session->getInt("/qx/mds/groups/" + std::to_string(group) + "/" + leaf);
  }

  std::unique_ptr<sim::SimServer> server;
  std::uint16_t port = 0;
  std::unique_ptr<ClientSession> session;
  threading::ExceptionCarrier carrier{16};
  std::vector<std::unique_ptr<Instance>> instances;
  std::function<void(ScriptedStrategy&)> prepareStrategy;
};

}  // namespace tolva::testing

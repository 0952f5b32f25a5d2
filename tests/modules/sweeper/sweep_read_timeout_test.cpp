// A read of either sweep engine while its thread is held in a pass: it gives up after the engine's transfer
// time-out with the engine's own error, and the read after the thread goes on gets the results.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

#include "modules/sweeper/general_sweep_fixture.h"
#include "support/failure_of.h"
#include "support/wait_until.h"
#include "tests/modules/sweeper/lockin_sweep_fixture.h"

namespace tolva::testing {
namespace {

constexpr char const* kGeneralDemod = "/dev1234/demods/0/sample";

// The lock-in engine on the RF lock-in, held in any pass once its three-point sweep is finished.
struct LockinEngine {
  using Fixture = LockinSweepFixture;

  static auto start(Fixture& f, std::function<void()> const& pass) {
    auto engine = f.makeEngine(pass);
    engine->setTransferTimeout(std::chrono::milliseconds(200));
    engine->subscribe(kLockinDemod);
    engine->flushSetQueue();
    engine->execute();
    return engine;
  }
  static bool runToTheHold(Fixture& f, detail::LockinSweeper& engine) {
    return f.stepUntil([&] { return Fixture::api(engine).finished(); });
  }
  static std::string failureOfRead(detail::LockinSweeper& engine, CoreNodeTree& tree) {
    return lockinFailure([&] { engine.readNodes(tree); });
  }
  static constexpr char const* kTimeout = "Timeout while reading the sweep results.";
  static void expectTheResults(CoreNodeTree const& next) {
    EXPECT_EQ(Fixture::recordings(next, kLockinDemod).size(), 1u);
  }
};

// The general engine on the lock-in, held in an idle pass (a poll that found nothing) once it swept 40 %.
struct GeneralEngine {
  using Fixture = GeneralSweepFixture;

  static auto start(Fixture& f, std::function<void()> const& pass) {
    auto engine = f.makeEngine([&f, pass](detail::GeneralSweeper& e) {
      e.setSleepFunction([&f, pass](std::chrono::milliseconds) {
        ++f.idlePasses;
        pass();
      });
    });
    engine->setTransferTimeout(std::chrono::milliseconds(200));
    engine->subscribe(kGeneralDemod);
    engine->execute();
    return engine;
  }
  static bool runToTheHold(Fixture& f, detail::GeneralSweeper& engine) {
    return f.stepUntil(
        engine, [&] { return engine.progress() >= 0.4; }, 2000, kTicksPerSample);
  }
  static std::string failureOfRead(detail::GeneralSweeper& engine, CoreNodeTree& tree) {
    return failureOf([&] { engine.readNodes(tree); });
  }
  static constexpr char const* kTimeout = "Timeout during read.";
  static void expectTheResults(CoreNodeTree const& next) { EXPECT_FALSE(Fixture::waves(next, kGeneralDemod).empty()); }
};

template <class Engine>
struct SweepReadTimeout : Engine::Fixture {
  // The engines stop before the hold's state goes, and a held thread is let go first, whatever an assertion
  // left undone.
  ~SweepReadTimeout() override {
    release();
    for (auto const& engine : this->engines) engine->stop();
  }

  // What the engine's thread runs in each pass: it waits there while the test holds it.
  void pass() {
    std::unique_lock lock(mutex);
    if (hold) held = true;
    cv.wait(lock, [&] { return !hold; });
    held = false;
  }
  void holdTheThread() {
    std::lock_guard lock(mutex);
    hold = true;
  }
  void release() {
    {
      std::lock_guard lock(mutex);
      hold = false;
    }
    cv.notify_all();
  }

  std::mutex mutex;
  std::condition_variable cv;
  bool hold = false;
  std::atomic<bool> held{false};
};

struct EngineNames {
  template <class Engine>
  static std::string GetName(int) {
    return std::is_same_v<Engine, LockinEngine> ? "Lockin" : "General";
  }
};

using Engines = ::testing::Types<LockinEngine, GeneralEngine>;
TYPED_TEST_SUITE(SweepReadTimeout, Engines, EngineNames);

TYPED_TEST(SweepReadTimeout, AReadWhileTheThreadIsHeldTimesOutAndTheNextReadGetsTheResults) {
  auto engine = TypeParam::start(*this, [this] { this->pass(); });
  ASSERT_TRUE(TypeParam::runToTheHold(*this, *engine));
  this->holdTheThread();
  ASSERT_TRUE(waitUntil("the engine to wait in its pass", [&] { return this->held.load(); }));
  CoreNodeTree tree;
  EXPECT_EQ(TypeParam::failureOfRead(*engine, tree), TypeParam::kTimeout);
  // The next read waits for a thread that has to wake first: give it the
  // default time, as a loaded machine may need more than the short one.
  engine->setTransferTimeout(std::chrono::milliseconds(8000));
  this->release();
  CoreNodeTree next;
  engine->readNodes(next);
  TypeParam::expectTheResults(next);
  engine->stop();
  CoreNodeTree stopped;
  engine->readNodes(stopped);  // a thread that ended: at once, nothing
  EXPECT_TRUE(stopped.empty());
}

}  // namespace
}  // namespace tolva::testing

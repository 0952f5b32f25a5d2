// The sweeper facade: the placeholder before a device is known, the engine it installs from a device list, a
// grid node or a subscription, and its life across threads, stops and restarts.

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "modules/sweeper/sweeper.h"
#include "modules/sweeper/sweeper_fixture.h"
#include "support/wait_until.h"

namespace tolva::testing {
namespace {

// Tests compare this with the whole exception text, so a change to the wording in the module has
// to be repeated here.
constexpr char const* kNoDevice =
    "Device has not been set. The parameter 'device' must be set to a device ID in order for the sweeper module to "
    "work.";

// The base fixture is built first, so carrier and session exist when the sweeper is made. The
// destructor body stops the sweeper before the base tears down the session and the server it uses.
struct SweeperFacade : SweeperFixture {
  SweeperFacade() : sweeper(Sweeper::makeShared(carrier, session, "/tmp", "")) { sweeper->start(); }
  ~SweeperFacade() override { sweeper->stop(); }

  std::shared_ptr<Sweeper> sweeper;
};

TEST_F(SweeperFacade, PlaceholderListsAndRefuses) {
  auto const all = sweeper->listNodes("sweep/*", 1);
  ASSERT_EQ(all.size(), 37u);
  EXPECT_EQ(all.front(), "sweep/averaging/sample");
  EXPECT_EQ(all.back(), "sweep/xmapping");
  for (auto const* readOnly : {"sweep/remainingtime", "sweep/save/status"}) {
    EXPECT_NE(sweeper->listNodesJson(readOnly, 0).find("\"Properties\": \"Read\""), std::string::npos) << readOnly;
  }
  EXPECT_EQ(failureOf([&] { sweeper->finished(); }), kNoDevice);
  EXPECT_EQ(failureOf([&] { sweeper->progress(); }), kNoDevice);
  EXPECT_EQ(failureOf([&] { sweeper->set("start", 1.0); }), kNoDevice);
  EXPECT_EQ(failureOf([&] { sweeper->set("gridnode", "oscs/1/freq"); }), kNoDevice);
  EXPECT_FALSE(sweeper->isRunning());
  // None of the refused calls above may have installed an engine, which would show up as a child.
  EXPECT_EQ(sweeper->numChildren(), 0u);
}

TEST_F(SweeperFacade, FailedChoicesKeepThePlaceholder) {
  // The wildcard matches simulated instruments of several families, and one sweep cannot mix them.
  EXPECT_EQ(failureOf([&] { sweeper->subscribe("/dev*/demods/0/sample"); }),
            "The sweep cannot sweep simultaneously a set of {KX4,VTR,RHV} devices.");
  EXPECT_EQ(failureOf([&] { sweeper->subscribe("/qx/about/revision"); }), "Ill-formed path: /qx/about/revision.");
  EXPECT_EQ(failureOf([&] { sweeper->set("device", "dev4000"); }), "The sweep cannot sweep BQTR devices.");
  EXPECT_NE(failureOf([&] { sweeper->set("device", "dev9999"); }), "<no exception>");
  // Still the placeholder's own message: none of the four failures left a half-installed engine
  // behind. The valid device that follows must then work as on a fresh facade.
  EXPECT_EQ(failureOf([&] { sweeper->getInt("samplecount"); }), kNoDevice);
  sweeper->set("device", "dev1234");
  EXPECT_EQ(sweeper->getString("device"), "dev1234");
}

TEST_F(SweeperFacade, AGridNodeWithADeviceInstallsTheEngine) {
  sweeper->set("gridnode", "/dev1234/oscs/0/freq");
  // The device was never set directly; it is taken from the first part of the grid node's path.
  EXPECT_EQ(sweeper->getString("device"), "dev1234");
  EXPECT_EQ(sweeper->getString("gridnode"), "/dev1234/oscs/0/freq");
  // The engine runs in its own thread, so its start is polled for, not expected at once.
  EXPECT_TRUE(waitUntil("the engine thread", [&] { return sweeper->isRunning(); }));
}

TEST_F(SweeperFacade, ASubscriptionInstallsAnEngineThatWantsADeviceFirst) {
  // The text differs from kNoDevice, which shows that it comes from the engine: the subscription
  // installed one, and that engine then refused because its device list is still empty.
  EXPECT_EQ(failureOf([&] { sweeper->subscribe("/dev1234/demods/0/sample"); }),
            "One or more device serials in device list '' is ill-formed");
  sweeper->set("device", "dev1234");
  sweeper->subscribe("/dev1234/demods/0/sample");
  EXPECT_EQ(sweeper->getString("device"), "dev1234");
  EXPECT_EQ(sweeper->numChildren(), 1u);
}

TEST_F(SweeperFacade, TwoThreadsNamingADeviceInstallOneEngine) {
  std::atomic<int> failures{0};
  auto name = [&](char const* devices) {
    try {
      sweeper->set("device", devices);
    } catch (...) {
      // An exception that left the thread function would terminate the whole test program, so it
      // is counted and checked after the joins.
      ++failures;
    }
  };
  std::thread a(name, "dev1234");
  std::thread b(name, "dev5678");
  a.join();
  b.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(sweeper->numChildren(), 1u);
  auto const device = sweeper->getString("device");
  // Either thread may come last, so both names are valid outcomes; what matters is that one engine
  // serves both calls.
  EXPECT_TRUE(device == "dev1234" || device == "dev5678") << device;
  // A later family the engine does not serve is its refusal, not a second engine.
  sweeper->set("device", "dev4000");
  // The set above returns without an error because the engine handles it later; the refusal
  // reaches the caller with the next read.
  EXPECT_EQ(failureOf([&] { sweeper->getString("device"); }),
            "The sweep does not support changing the set of device families from {VTR} to {BQTR}. A new sweep must "
            "be instantiated.");
  EXPECT_EQ(sweeper->numChildren(), 1u);
}

TEST_F(SweeperFacade, AStoppedFacadeStartsItsEngineAgain) {
  sweeper->set("device", "dev1234");
  ASSERT_TRUE(waitUntil("the engine thread", [&] { return sweeper->isRunning(); }));
  sweeper->stop();
  // No polling here: once stop() has returned, the engine must no longer be running.
  EXPECT_FALSE(sweeper->isRunning());
  sweeper->start();
  ASSERT_TRUE(waitUntil("the engine thread again", [&] { return sweeper->isRunning(); }));
  sweeper->set("start", 2000.0);
  // The restarted engine has to process new parameters, not just report that it is running.
  EXPECT_EQ(sweeper->getDouble("start"), 2000.0);
}

}  // namespace
}  // namespace tolva::testing

#include "broker/broker_connection_manager.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kj/async.h>

#include "async/destructor_catcher.h"
#include "base/errors/client_exceptions.h"
#include "connection/stub_connections.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

KernelUid uidFor(std::uint8_t n) {
  boost::uuids::uuid raw{};
  raw.data[0] = n;
  return KernelUid(raw);
}

struct Lookup {
  std::string destination;  // "qx" or the serial in lower case
  std::string interface;
  bool autoLaunch = false;
  QXAPIVersion_enum apiLevel = QX_API_VERSION_0;
};

// Answers every lookup at once: the data server's paths with kernel 0xC0,
// each device with the kernel `kernelOf` names, failing serials with an error.
// `end(kernel)` ends the connections handed out for a kernel.
struct ProviderScript {
  std::vector<Lookup> lookups;
  std::map<std::string, std::uint8_t> kernelOf;
  std::map<std::string, std::string> failing;
  std::map<std::uint8_t, std::vector<kj::Own<kj::PromiseFulfiller<utils::ts::ExceptionOr<void>>>>> ends;

  void end(std::uint8_t kernel) {
    for (auto& fulfiller : ends[kernel]) fulfiller->fulfill(utils::ts::ok());
    ends.erase(kernel);
  }
};

// A kernel connection that ends when the script says so.
class EndingConnection : public testing::PendingAsyncConnection {
 public:
  explicit EndingConnection(kj::Promise<utils::ts::ExceptionOr<void>> ended) : ended_(kj::mv(ended)) {}
  ~EndingConnection() noexcept override {}
  Hopefully<void> onDisconnect() override { return Hopefully<void>(kj::mv(ended_)); }

 private:
  kj::Promise<utils::ts::ExceptionOr<void>> ended_;
};

class ScriptedProvider : public BrokerConnectionsProvider {
 public:
  explicit ScriptedProvider(ProviderScript& script) : script_(script) {}
  kj_asio::Hopefully<KernelConnection> newConnectionFor(DestinationParams const& destination) override {
    using Record = utils::ts::ExceptionOr<KernelConnection>;
    Lookup lookup;
    lookup.apiLevel = destination.apiLevel();
    if (auto const* device = std::get_if<DeviceConnectionParams>(&destination.destination())) {
      lookup.destination = device->serial.toStringLowerCase();
      lookup.interface = device->connectionSettings.interface;
      lookup.autoLaunch = device->connectionSettings.autoLaunch.get();
    } else {
      lookup.destination = "qx";
    }
    script_.lookups.push_back(lookup);
    if (auto const failure = script_.failing.find(lookup.destination); failure != script_.failing.end()) {
      return kj::Promise<Record>(Record(utils::ts::wrapException(ApiConnectionException(failure->second)).exception()));
    }
    auto const kernel = lookup.destination == "qx" ? std::uint8_t(0xC0) : script_.kernelOf[lookup.destination];
    auto ended = kj::newPromiseAndFulfiller<utils::ts::ExceptionOr<void>>();
    script_.ends[kernel].push_back(kj::mv(ended.fulfiller));
    return kj::Promise<Record>(
        Record(KernelConnection{uidFor(kernel), std::make_unique<EndingConnection>(kj::mv(ended.promise))}));
  }

 private:
  ProviderScript& script_;
};

class BrokerConnectionManagerTest : public ::testing::Test {
 protected:
  BrokerConnectionManagerTest() {
    script.kernelOf = {{"dev8123", 0x10}, {"dev8124", 0x10}, {"dev2", 0x20}};
    manager = BrokerConnectionManager::launch(std::make_unique<ScriptedProvider>(script), QX_API_VERSION_6)
                  .wait(waitScope)
                  .unwrap();
    script.lookups.clear();
  }
  std::size_t count(kj_asio::Hopefully<BrokerConnectionManager::Connections>&& pending) {
    return std::move(pending).wait(waitScope).unwrap().size();
  }

  std::unique_ptr<kj::EventLoop> loopHolder = std::make_unique<kj::EventLoop>();
  std::unique_ptr<kj::WaitScope> scopeHolder = std::make_unique<kj::WaitScope>(*loopHolder);
  kj::WaitScope& waitScope = *scopeHolder;
  ProviderScript script;
  std::unique_ptr<BrokerConnectionManager> manager;
};

TEST_F(BrokerConnectionManagerTest, DataServerPathsNeedNoLookup) {
  EXPECT_EQ(count(manager->getServersForPath(NodePath("/qx/devices/connected"))), 1u);
  EXPECT_TRUE(script.lookups.empty());
}

TEST_F(BrokerConnectionManagerTest, UnroutedDeviceIsLookedUpOnce) {
  EXPECT_EQ(count(manager->getServersForPath(NodePath("/dev8123/demods/0/sample"))), 1u);
  ASSERT_EQ(script.lookups.size(), 1u);
  EXPECT_EQ(script.lookups[0].destination, "dev8123");
  EXPECT_EQ(script.lookups[0].interface, "");
  EXPECT_FALSE(script.lookups[0].autoLaunch);
  EXPECT_EQ(script.lookups[0].apiLevel, QX_API_VERSION_6);
  EXPECT_EQ(count(manager->getServersForPath(NodePath("/dev8123/sigouts/0/on"))), 1u);
  EXPECT_EQ(script.lookups.size(), 1u);
  EXPECT_EQ(manager->getAllServers().size(), 2u);
}

TEST_F(BrokerConnectionManagerTest, PathSets) {
  // Two paths of one unrouted device: two lookups, one connection.
  EXPECT_EQ(count(manager->getServersForPaths(NodePaths("/dev8123/a,/dev8123/b"), SkipEmptyPaths(false))), 1u);
  EXPECT_EQ(script.lookups.size(), 2u);
  EXPECT_EQ(manager->getAllServers().size(), 2u);
  EXPECT_EQ(count(manager->getServersForPaths(NodePaths(std::vector<NodePath>{}), SkipEmptyPaths(false))), 0u);
  EXPECT_EQ(count(manager->getServersForPaths(NodePaths("/"), SkipEmptyPaths(true))), 0u);
  EXPECT_EQ(count(manager->getServersForPaths(NodePaths("/"), SkipEmptyPaths(false))), 2u);
  // Neither routed nor a device serial: nothing, no lookup.
  EXPECT_EQ(count(manager->getServersForPaths(NodePaths("/zzz/x"), SkipEmptyPaths(false))), 0u);
  EXPECT_EQ(script.lookups.size(), 2u);
}

TEST_F(BrokerConnectionManagerTest, FirstFailingPathDecides) {
  script.failing = {{"dev3", "three failed"}, {"dev4", "four failed"}};
  testing::LogCapture capture;
  auto const record =
      manager->getServersForPaths(NodePaths("/dev2/x,/dev3/x,/dev4/x"), SkipEmptyPaths(false)).wait(waitScope);
  try {
    record.unwrap();
    FAIL();
  } catch (ApiConnectionException const& e) {
    EXPECT_NE(std::string(e.what()).find("three failed"), std::string::npos);
  }
  bool dropped = false;
  for (auto const& m : capture.messages()) dropped = dropped || m.find("four failed") != std::string::npos;
  EXPECT_TRUE(dropped);
}

TEST_F(BrokerConnectionManagerTest, DeviceRequests) {
  auto& first = std::move(manager->getServerFor(DeviceSerial(std::string("dev2")))).wait(waitScope).unwrap().get();
  EXPECT_EQ(script.lookups.size(), 1u);
  auto& again = std::move(manager->getServerFor(DeviceSerial(std::string("dev2")))).wait(waitScope).unwrap().get();
  EXPECT_EQ(&again, &first);
  EXPECT_EQ(script.lookups.size(), 1u);
  auto& connected = std::move(manager->connectDevice(DeviceSerial(std::string("dev2")), UnparsedDeviceInterface("1GbE")))
                        .wait(waitScope)
                        .unwrap()
                        .get();
  EXPECT_EQ(&connected, &first);  // the kept connection of that kernel
  ASSERT_EQ(script.lookups.size(), 2u);
  EXPECT_EQ(script.lookups[1].interface, "1GbE");
  EXPECT_TRUE(script.lookups[1].autoLaunch);
}

TEST_F(BrokerConnectionManagerTest, ALostDeviceKernelIsNotLookedUpAgainUntilTheDeviceIsConnected) {
  count(manager->getServersForPaths(NodePaths("/dev8123/a,/dev8124/a,/dev2/a"), SkipEmptyPaths(false)));
  script.lookups.clear();
  script.end(0x10);  // dev8123 and dev8124's kernel closes
  waitScope.poll();
  auto& lost = manager->lostDevices();
  EXPECT_TRUE(lost.isLost(DeviceSerial(std::string("dev8124"))));
  EXPECT_FALSE(lost.isLost(DeviceSerial(std::string("dev2"))));
  EXPECT_TRUE(lost.hasUntold());

  auto const refused = [&](auto&& pending) {
    try {
      std::move(pending).wait(waitScope).unwrap();
    } catch (QXIOConnectionResetException const& e) {
      return std::string(e.what());
    }
    return std::string("no failure");
  };
  auto const text = "Lost connection to the kernel of DEV8123. Connect the device again to use it.";
  EXPECT_EQ(refused(manager->getServersForPath(NodePath("/dev8123/demods/0/rate"))), text);
  EXPECT_EQ(refused(manager->getServersForPaths(NodePaths("/dev2/x,/dev8123/x"), SkipEmptyPaths(false))), text);
  EXPECT_EQ(refused(manager->getServerFor(DeviceSerial(std::string("dev8123")))), text);
  EXPECT_TRUE(script.lookups.empty());
  EXPECT_EQ(count(manager->getServersForPaths(NodePaths("/"), SkipEmptyPaths(false))), 2u);  // qx and dev2

  // Connected again, the device is served; its sibling stays lost.
  std::move(manager->connectDevice(DeviceSerial(std::string("dev8123")), UnparsedDeviceInterface("1GbE")))
      .wait(waitScope)
      .unwrap();
  EXPECT_EQ(count(manager->getServersForPath(NodePath("/dev8123/demods/0/rate"))), 1u);
  EXPECT_FALSE(lost.isLost(DeviceSerial(std::string("dev8123"))));
  EXPECT_EQ(refused(manager->getServersForPath(NodePath("/dev8124/x"))),
            "Lost connection to the kernel of DEV8124. Connect the device again to use it.");
  EXPECT_EQ(script.lookups.size(), 1u);
}

// The data server's own kernel and a device's end together (the server
// stopped): whichever end is seen first, the polls tell the data server's loss
// alone, and requests for the device still fail as for a lost one.
TEST(BrokerConnectionManagerServerLoss, TakesInTheDeviceLossesInEitherOrder) {
  for (bool const selfFirst : {true, false}) {
    kj::EventLoop loop;
    kj::WaitScope waitScope(loop);
    ProviderScript script;
    script.kernelOf = {{"dev8123", 0x10}};
    auto manager = BrokerConnectionManager::launch(std::make_unique<ScriptedProvider>(script), QX_API_VERSION_6)
                       .wait(waitScope)
                       .unwrap();
    std::move(manager->getServerFor(DeviceSerial(std::string("dev8123")))).wait(waitScope).unwrap();
    auto const order = selfFirst ? std::vector<std::uint8_t>{0xC0, 0x10} : std::vector<std::uint8_t>{0x10, 0xC0};
    for (std::uint8_t const kernel : order) {
      script.end(kernel);
      waitScope.poll();
    }
    auto& lost = manager->lostDevices();
    EXPECT_FALSE(lost.hasUntold()) << "the data server's kernel ended " << (selfFirst ? "first" : "last");
    EXPECT_TRUE(lost.isLost(DeviceSerial(std::string("dev8123")))) << selfFirst;
    EXPECT_TRUE(manager->onDisconnect().promise().poll(waitScope)) << selfFirst;
  }
}

TEST(BrokerConnectionManagerLaunch, FailedSelfLookupFailsTheLaunch) {
  kj::EventLoop loop;
  kj::WaitScope waitScope(loop);
  ProviderScript script;
  script.failing = {{"qx", "no data server kernel"}};
  auto const record =
      BrokerConnectionManager::launch(std::make_unique<ScriptedProvider>(script), QX_API_VERSION_5).wait(waitScope);
  EXPECT_THROW(record.unwrap(), ApiConnectionException);
  ASSERT_EQ(script.lookups.size(), 1u);
  EXPECT_EQ(script.lookups[0].apiLevel, QX_API_VERSION_5);
}

}  // namespace
}  // namespace tolva

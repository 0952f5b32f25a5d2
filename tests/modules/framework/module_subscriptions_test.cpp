// Subscriptions of node paths through the module thread, against the
// simulated data server, and of the module's own parameters.

#include "base/paths/node_path.h"
#include "module_fixture.h"

namespace tolva::testing {
namespace {

using ModuleSubscriptions = ModuleFixture;

constexpr char const* kSample = "/dev1234/demods/0/sample";

std::vector<std::string> keys(std::unordered_map<std::string, PathSubscriptionInfo> const& table) {
  std::vector<std::string> out;
  for (auto const& entry : table) out.push_back(entry.first);
  std::sort(out.begin(), out.end());
  return out;
}

TEST_F(ModuleSubscriptions, ASignalIsRecordedUnderItsLowerCasePath) {
  module->subscribe("/DEV1234/DEMODS/0/SAMPLE.x");
  // The module idles between passes; the table is read once its request was served.
  auto const& table = module->table();
  ASSERT_EQ(keys(table), std::vector<std::string>{kSample});
  auto const& record = table.at(kSample);
  EXPECT_EQ(record.device, "dev1234");
  EXPECT_TRUE(record.external);
  EXPECT_FALSE(record.internal);
  EXPECT_EQ(record.signalTable.at("x").state, subscribedExternal);
  EXPECT_EQ(module->detailLog(), std::vector<std::string>{"sub /dev1234/demods/0/sample x"});

  module->execute();
  module->subscribe("m/dev1234/demods/0/sample.x");  // the same again: asked, nothing changes
  EXPECT_EQ(module->detailLog().size(), 2U);
  EXPECT_EQ(module->resetCount(), 1U);
  module->subscribe("/dev1234/demods/0/sample.y");  // a new signal restarts the running module
  EXPECT_EQ(module->resetCount(), 2U);
}

TEST_F(ModuleSubscriptions, AWildcardRecordsEverySubscribedNodeAndTheBlanketRemovesAll) {
  module->subscribe("/dev1234/demods/*/sample");
  auto expected = session.listNodes(NodePaths("/dev1234/demods/*/sample"), 0x22);
  for (auto& path : expected) std::transform(path.begin(), path.end(), path.begin(), ::tolower);
  std::sort(expected.begin(), expected.end());
  ASSERT_GT(expected.size(), 1U);
  EXPECT_EQ(keys(module->table()), expected);
  module->unsubscribe("m/*");  // the module's name and "/*": every node
  EXPECT_TRUE(module->table().empty());
  EXPECT_EQ(module->detailLog().back(), "unsub /* ");
}

TEST_F(ModuleSubscriptions, TheLastSignalsUnsubscriptionDropsThePath) {
  module->subscribe("/dev1234/demods/0/sample.x");
  module->subscribe("/dev1234/demods/0/sample.y");
  module->unsubscribe("/dev1234/demods/0/sample.x");
  ASSERT_EQ(keys(module->table()), std::vector<std::string>{kSample});
  EXPECT_TRUE(module->table().at(kSample).external);
  module->unsubscribe("/dev1234/demods/0/sample.y");
  EXPECT_TRUE(module->table().empty());
  auto const log = module->detailLog();
  ASSERT_GE(log.size(), 2U);
  EXPECT_EQ(log[log.size() - 2], "unsub /dev1234/demods/0/sample y");
  EXPECT_EQ(log.back(), "unsub /dev1234/demods/0/sample ");
  EXPECT_TRUE(session.listNodes(NodePaths(kSample), 0x22).empty());
}

TEST_F(ModuleSubscriptions, CallerAndModuleCannotTakeAwayEachOthersSignal) {
  module->subscribe("/dev1234/demods/0/sample.x");
  // The test thread plays the module's own part; the module thread has no
  // request to serve meanwhile and leaves the table alone.
  module->subscribeInternally("/dev1234/demods/0/sample.x");
  EXPECT_EQ(module->table().at(kSample).signalTable.at("x").state, subscribedExternal | subscribedInternal);
  module->unsubscribeInternally("/dev1234/demods/0/sample.x");
  EXPECT_EQ(module->table().at(kSample).signalTable.at("x").state, subscribedExternal);
  module->subscribeInternally("/dev1234/demods/0/sample.z");
  module->unsubscribe("/dev1234/demods/0/sample.z");  // the module's own: it stays
  EXPECT_EQ(module->table().at(kSample).signalTable.at("z").state, subscribedInternal);
}

TEST_F(ModuleSubscriptions, ARejectedPathIsLoggedAndSkipped) {
  LogCapture log;
  module->rejectAll = true;
  module->subscribe("/dev1234/demods/0/sample.x");
  EXPECT_TRUE(logged(log, "Subscription to /dev1234/demods/0/sample.x rejected by the module."));
  ASSERT_EQ(keys(module->table()), std::vector<std::string>{kSample});
  EXPECT_TRUE(module->table().at(kSample).signalTable.empty());
}

// A refused subscription reaches the caller and takes back what it began: the nodes it alone brought in and the
// session's subscription, so that no stream keeps arriving that nothing records. Nodes that were subscribed
// before keep their signals and their stream.
TEST_F(ModuleSubscriptions, ARefusedSignalIsRaisedAndLeavesNothingSubscribed) {
  struct Case {
    char const* before;  // subscribed first, or nullptr
    char const* refused;
  };
  for (auto const& c : {Case{nullptr, "/dev1234/demods/0/sample.bad"}, Case{nullptr, "/dev1234/demods/*/sample.bad"},
                        Case{"/dev1234/demods/0/sample.x", "/dev1234/demods/0/sample.bad"}}) {
    SCOPED_TRACE(c.refused);
    module->unsubscribe("m/*");
    if (c.before != nullptr) module->subscribe(c.before);
    EXPECT_THROW(
        {
          try {
            module->subscribe(c.refused);
          } catch (std::exception const& e) {
            EXPECT_NE(std::string(e.what()).find("No such signal: "), std::string::npos) << e.what();
            throw;
          }
        },
        std::exception);
    auto const subscribed = session.listNodes(NodePaths("/dev1234/demods/*/sample"), 0x22);
    if (c.before == nullptr) {
      EXPECT_TRUE(module->table().empty());
      EXPECT_TRUE(subscribed.empty());
    } else {
      ASSERT_EQ(keys(module->table()), std::vector<std::string>{kSample});
      EXPECT_EQ(module->table().at(kSample).signalTable.size(), 1U);
      EXPECT_EQ(subscribed.size(), 1U);
    }
  }
}

TEST_F(ModuleSubscriptions, ModuleParametersAreSubscribedWithoutAHandshake) {
  module->setHandshakeTimeout(std::chrono::milliseconds(50));
  module->serving = false;  // a handshake would time out
  module->unsubscribe("m/x");
  CoreNodeTree tree;
  module->readNodes(tree);
  EXPECT_FALSE(tree.contains("/x"));
  module->subscribe("m/x");
  EXPECT_TRUE(module->paramMap().at("/x")->hasSubscribers());
  module->serving = true;
  module->subscribe("m/nothing");  // names no parameter: ignored
}

TEST_F(ModuleSubscriptions, ASessionFailingMidSubscriptionReachesTheCaller) {
  server.stop();
  EXPECT_THROW(module->subscribe("/dev1234/demods/0/sample.x"), std::exception);
  // The module goes on serving.
  module->set("x", 2.0);
  EXPECT_EQ(module->getDouble("x"), 2.0);
}

}  // namespace
}  // namespace tolva::testing

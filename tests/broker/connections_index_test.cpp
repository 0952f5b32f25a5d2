/*
 * Checks how ConnectionsIndex stores kernel connections by uid, routes first path tokens to them
 * and drops both when a connection ends. A test hands the index a WatchedConnection and keeps the
 * Probe shared with it, through which it ends the connection and sees its destruction. Removal
 * runs on the KJ event loop, so a test ends a connection, polls the wait scope and then looks at
 * the index. Connections have to be added before tokens are routed to them.
 */
#include "broker/connections_index.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <kj/async.h>
#include <kj/debug.h>

#include "connection/stub_connections.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

// What a test sees of a connection after handing it to the index.
struct Probe {
  // Completes the promise that onDisconnect() gave out: ok for a clean end, a wrapped exception
  // for a failed one, reject() for a broken promise.
  kj::Own<kj::PromiseFulfiller<utils::ts::ExceptionOr<void>>> end;
  bool destroyed = false;
};

// Operations come from the stub base class; this class adds an end the test controls and a trace
// of its destruction.
class WatchedConnection : public testing::PendingAsyncConnection {
 public:
  // Splits one promise in two: the connection keeps the waiting side and the probe gets the
  // fulfiller, so the test can still end the connection once the index owns it.
  explicit WatchedConnection(std::shared_ptr<Probe> probe) : probe_(std::move(probe)) {
    auto paf = kj::newPromiseAndFulfiller<utils::ts::ExceptionOr<void>>();
    *ended_ = std::move(paf.promise);
    probe_->end = std::move(paf.fulfiller);
  }
  ~WatchedConnection() override { probe_->destroyed = true; }
  // Moves the promise out, so it can be called once per connection.
  Hopefully<void> onDisconnect() override { return Hopefully<void>(std::move(*ended_)); }

 private:
  // Shared with the test, so the destructor has somewhere to write and the flag can be read after
  // the connection is gone.
  std::shared_ptr<Probe> probe_;
  // A KJ promise has a destructor declared as able to throw; the wrapper keeps that from this
  // class's overriding destructor.
  utils::DestructorCatcher<kj::Promise<utils::ts::ExceptionOr<void>>> ended_{nullptr};
};

// With the fixed last byte, uid(0x90) prints as 90000000-0000-0000-0000-000000000042, the text
// expected in the log messages below.
KernelUid uid(std::uint8_t first) {
  boost::uuids::uuid raw{};
  raw.data[0] = first;
  raw.data[15] = 0x42;
  return KernelUid(raw);
}

class ConnectionsIndexTest : public ::testing::Test {
 protected:
  // Stores a watched connection under the uid; its probe tells what became of it.
  std::shared_ptr<Probe> add(KernelUid const& id) {
    auto probe = std::make_shared<Probe>();
    index.addConnection(KernelConnection{id, std::make_unique<WatchedConnection>(probe)});
    return probe;
  }
  // Keeps the order of the map, so the comparisons below check the ordering as well as the
  // content.
  std::vector<KernelUid> uids(ConnectionsIndex::ConnectionMap const& found) {
    std::vector<KernelUid> result;
    for (auto const& [id, connection] : found) result.push_back(id);
    return result;
  }

  // Loop, scope and index are declared in this order so that the index, with the promises it still
  // waits on, is destroyed while the loop exists.
  std::unique_ptr<kj::EventLoop> loopHolder = std::make_unique<kj::EventLoop>();
  std::unique_ptr<kj::WaitScope> scopeHolder = std::make_unique<kj::WaitScope>(*loopHolder);
  kj::WaitScope& waitScope = *scopeHolder;
  std::unique_ptr<ConnectionsIndex> indexHolder = std::make_unique<ConnectionsIndex>();
  ConnectionsIndex& index = *indexHolder;
  KernelUid const a = uid(0x90);  // ordered by bytes as unsigned: c < b < a
  KernelUid const b = uid(0x20);
  KernelUid const c = uid(0x01);
};

TEST_F(ConnectionsIndexTest, RoutesByFirstTokenOneEntryPerKernelInUidOrder) {
  add(a);
  add(b);
  add(c);
  index.addRouting(DeviceSerial(std::string("DEV1")), a);
  index.addRouting(DeviceSerial(std::string("dev2")), a);
  index.addRouting(DeviceSerial(std::string("dev3")), b);
  index.addRouting(PathTokenView("qx"), c);

  // Three tokens match, but dev1 and dev2 both lead to a, so the result has two entries. b comes
  // first because 0x20 is less than 0x90.
  EXPECT_EQ(uids(index.find(NodePath("/dev*/demods"))), (std::vector<KernelUid>{b, a}));
  EXPECT_EQ(uids(index.find(NodePath("/"))), (std::vector<KernelUid>{c, b, a}));
  EXPECT_EQ(uids(index.find(NodePath("/*"))), (std::vector<KernelUid>{c, b, a}));
  EXPECT_TRUE(index.find(NodePath("/dev9/x")).empty());
  // Only the first token, "qx", decides; the rest of the path plays no part in routing.
  EXPECT_EQ(uids(index.find(NodePath("/qx/devices/connected"))), (std::vector<KernelUid>{c}));
  // The route was added as "DEV1", so the letter case of a serial does not matter.
  EXPECT_EQ(uids(index.find(NodePath("/dev1/demods/0/sample"))), (std::vector<KernelUid>{a}));
  EXPECT_EQ(index.find(DeviceSerial(std::string("dev1"))), index.find(a));
  EXPECT_EQ(index.find(DeviceSerial(std::string("dev9"))), nullptr);

  auto const all = index.all();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(&all[0].get(), index.find(c));
  EXPECT_EQ(&all[2].get(), index.find(a));
}

TEST_F(ConnectionsIndexTest, RoutingToAnUnknownKernelIsLoggedAndIgnored) {
  testing::LogCapture capture;
  index.addRouting(DeviceSerial(std::string("dev1234")), a);
  EXPECT_EQ(index.find(DeviceSerial(std::string("dev1234"))), nullptr);
  auto const records = capture.records();
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].severity, logging::Severity::debug);
  EXPECT_EQ(records[0].message,
            "Cannot route requests for dev1234 to 90000000-0000-0000-0000-000000000042. There's no kernel with such id.");
}

TEST_F(ConnectionsIndexTest, RerouteMovesTheTokenAndSurvivesTheOldKernel) {
  auto probeA = add(a);
  // b must be stored before the reroute, since a route to an unknown kernel is ignored.
  add(b);
  index.addRouting(DeviceSerial(std::string("dev1234")), a);
  index.addRouting(DeviceSerial(std::string("dev1234")), b);
  EXPECT_EQ(index.find(DeviceSerial(std::string("dev1234"))), index.find(b));
  // When a goes, the index may remove only routes that still lead to a. dev1234 now leads to b and
  // has to stay.
  probeA->end->fulfill(utils::ts::ok());
  waitScope.poll();
  EXPECT_TRUE(probeA->destroyed);
  EXPECT_EQ(index.find(DeviceSerial(std::string("dev1234"))), index.find(b));
}

TEST_F(ConnectionsIndexTest, UnroutedConnectionIsStoredButServesNoPath) {
  add(a);
  EXPECT_NE(index.find(a), nullptr);
  EXPECT_EQ(index.all().size(), 1u);
  // Path lookups go through the routes, so even "/" finds nothing here, while find(uid) and all()
  // see the stored connection.
  EXPECT_TRUE(index.find(NodePath("/")).empty());
}

// Ends a in three ways, with b as a bystander, and expects the same removal each time; only the
// number of log records differs.
TEST_F(ConnectionsIndexTest, DisconnectionIsLoggedOnceAndRemovesConnectionAndRoutes) {
  struct Case {
    char const* name;
    bool failed;
    bool brokenPromise;
  };
  std::vector<std::vector<std::string>> lost;
  index.onLoss([&lost](std::vector<std::string> const& tokens) { lost.push_back(tokens); });
  std::vector<std::shared_ptr<Probe>> others;  // never end on their own
  for (auto const& c : {Case{"clean", false, false}, Case{"failed", true, false}, Case{"broken", false, true}}) {
    SCOPED_TRACE(c.name);
    lost.clear();
    // Reuses the uid of the previous round, which works because that connection was removed.
    auto probe = add(a);
    // The probe is kept beyond the erase below because a KJ fulfiller destroyed unused rejects its
    // promise, which would look like b ending on its own.
    others.push_back(add(b));
    index.addRouting(DeviceSerial(std::string("dev1")), a);
    index.addRouting(DeviceSerial(std::string("dev2")), a);
    index.addRouting(PathTokenView("qx"), a);
    index.addRouting(DeviceSerial(std::string("dev3")), b);
    // Starts after the setup, so the records counted below come from the disconnection and the
    // erase.
    testing::LogCapture capture;
    if (c.brokenPromise) {
      probe->end->reject(KJ_EXCEPTION(DISCONNECTED, "peer went away"));
    } else if (c.failed) {
      probe->end->fulfill(utils::ts::wrapException(Exception("cable pulled")));
    } else {
      probe->end->fulfill(utils::ts::ok());
    }
    waitScope.poll();

    EXPECT_TRUE(probe->destroyed);
    EXPECT_EQ(index.find(a), nullptr);
    EXPECT_EQ(index.find(DeviceSerial(std::string("dev1"))), nullptr);
    EXPECT_EQ(uids(index.find(NodePath("/"))), std::vector<KernelUid>{b});
    // The handler learns the routes that went, once, after they went.
    EXPECT_EQ(lost, (std::vector<std::vector<std::string>>{{"dev1", "dev2", "qx"}}));
    // Makes room for the next round's b, which would otherwise be discarded as a duplicate. As the
    // records are read afterwards, their count also shows that erase() logs nothing.
    index.erase(b);
    auto const records = capture.records();
    // A clean end gives just the closing message; the other two add a debug record with the
    // reason.
    ASSERT_EQ(records.size(), c.failed || c.brokenPromise ? 2u : 1u);
    EXPECT_EQ(records[0].severity, logging::Severity::info);
    EXPECT_EQ(records[0].message, "Closing connection to data server 90000000-0000-0000-0000-000000000042");
    if (records.size() == 2) {
      EXPECT_EQ(records[1].severity, logging::Severity::debug);
      // rfind with position 0 can match only at the start, so a result of 0 means the message has
      // this prefix.
      EXPECT_EQ(records[1].message.rfind("The wait for data-server 90000000-0000-0000-0000-000000000042 disconnection "
                                         "completed with an exception. Will assume the data-server disconnected "
                                         "anyway. The exception was: ",
                                         0),
                0u);
      EXPECT_NE(records[1].message.find(c.failed ? "cable pulled" : "peer went away"), std::string::npos);
    }
  }
}

TEST_F(ConnectionsIndexTest, SecondConnectionUnderAStoredUidIsDiscardedSilently) {
  auto first = add(a);
  auto* stored = index.find(a);
  auto second = std::make_shared<Probe>();
  testing::LogCapture capture;
  auto& returned = index.addConnection(KernelConnection{a, std::make_unique<WatchedConnection>(second)});
  // The caller gets the connection stored first, not the one it passed in, which is already
  // destroyed by now.
  EXPECT_EQ(&returned, stored);
  EXPECT_TRUE(second->destroyed);
  EXPECT_FALSE(first->destroyed);
  // Gives a watcher of the discarded connection, had one been started, the chance to log
  // something.
  waitScope.poll();
  EXPECT_TRUE(capture.records().empty());
}

TEST_F(ConnectionsIndexTest, EraseOfUnknownUidChangesNothingAndUidCanReturn) {
  std::size_t losses = 0;
  index.onLoss([&losses](std::vector<std::string> const&) { ++losses; });
  auto first = add(a);
  index.addRouting(DeviceSerial(std::string("dev1")), a);
  // b was never added; the route of a must survive.
  index.erase(b);
  EXPECT_NE(index.find(DeviceSerial(std::string("dev1"))), nullptr);
  index.erase(a);
  EXPECT_EQ(index.find(a), nullptr);
  // Erased, not ended on its own: its watcher ending later tells nothing.
  first->end->fulfill(utils::ts::ok());
  waitScope.poll();
  EXPECT_EQ(losses, 0u);
  auto again = add(a);
  again->end->fulfill(utils::ts::ok());
  waitScope.poll();
  EXPECT_TRUE(again->destroyed);
  // The count went from 0 to 1: an explicit erase is not reported as a loss, while the new
  // connection under the same uid is watched and reported.
  EXPECT_EQ(losses, 1u);
}

TEST_F(ConnectionsIndexTest, GuardedOperationEndsWithResetWhenTheConnectionGoes) {
  auto probe = add(a);
  // This operation never completes by itself, so what ends it must be the guard.
  auto operation = index.guard(a, testing::PendingAsyncConnection::pending<double>());
  auto unguardedUid = index.guard(b, testing::PendingAsyncConnection::pending<double>());
  probe->end->fulfill(utils::ts::ok());
  waitScope.poll();
  EXPECT_TRUE(probe->destroyed);
  EXPECT_THROW(std::move(operation).wait(waitScope).unwrap(), QXIOConnectionResetException);
  // b has no connection, and its operation ends in the same reset instead of hanging.
  EXPECT_THROW(std::move(unguardedUid).wait(waitScope).unwrap(), QXIOConnectionResetException);
}

TEST_F(ConnectionsIndexTest, GuardedOperationPassesItsResult) {
  add(a);
  // The result is ready at once and the connection stays up, so the guard has to pass 2.5 through
  // unchanged.
  auto operation = index.guard(a, kj_asio::Hopefully<double>(kj::Promise<utils::ts::ExceptionOr<double>>(2.5)));
  EXPECT_EQ(std::move(operation).wait(waitScope).unwrap(), 2.5);
}

}  // namespace
}  // namespace tolva

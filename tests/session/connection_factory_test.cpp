// The connection factory and the automatic connection: which connection a
// session gets, and how a failed binary message connect falls back to the
// broker.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "base/errors/client_exceptions.h"
#include "base/errors/exception.h"
#include "base/errors/qx_io_exceptions.h"
#include "binmsg/binmsg_connection.h"
#include "session/auto_connection.h"
#include "session/main_client_connection_factory.h"
#include "session_fakes.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace tolva {
namespace {

using ::testing::HasSubstr;
using testing::FakeConnection;

// The threads of this process named "capnp_conn".
int loopThreads() {
  // Linux lists each thread of the process as a directory under /proc/self/task, and its comm file
  // holds the thread's name followed by a newline, which getline drops. A thread that ends between
  // the listing and the open leaves the name empty and is not counted.
  int count = 0;
  for (auto const& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    std::getline(comm, name);
    if (name == "capnp_conn") ++count;
  }
  return count;
}

// Waits until `expected` loop threads are listed: a thread that a loop thread starts (the inbox's waker) carries
// the loop thread's name until it names itself, and a joined thread may be listed for a moment.
::testing::AssertionResult loopThreadsAre(int expected) {
  return tolva::testing::waitUntil(std::to_string(expected) + " loop threads",
                                   [&] { return loopThreads() == expected; });
}

// Hands out scripted connections and remembers the kinds asked for.
class FakeFactory final : public ClientConnectionFactory {
 public:
  // Shared by the test, the factory and the factory's clones. The connection under test takes
  // ownership of the factory, so this is how a test still sets failures and reads the requests
  // afterwards.
  struct Script {
    std::vector<DataServerKind> asked;
    std::shared_ptr<FakeConnection::State> binmsg = std::make_shared<FakeConnection::State>();
    std::shared_ptr<FakeConnection::State> broker = std::make_shared<FakeConnection::State>();
    // Makes creating the broker connection throw, as opposed to a broker that is created and then
    // fails to connect.
    bool brokerUnavailable = false;
  };
  explicit FakeFactory(std::shared_ptr<Script> s) : script(std::move(s)) {}
  std::shared_ptr<Script> script;

  // The clone gets the same script, so whatever it is asked for lands in the same list as the
  // original's requests.
  std::unique_ptr<ClientConnectionFactory> doClone() const override { return std::make_unique<FakeFactory>(script); }
  std::unique_ptr<ClientConnection> makeClientConnection(DataServerKind kind,
                                                         AdditionalSessionConfig const&) override {
    // Recorded before the throw below, so a request for a broker that cannot be made counts too.
    script->asked.push_back(kind);
    if (kind == DataServerKind::broker) {
      if (script->brokerUnavailable) BOOST_THROW_EXCEPTION(Exception("no loop for the broker"));
      return std::make_unique<FakeConnection>(script->broker);
    }
    return std::make_unique<FakeConnection>(script->binmsg);
  }
  // Only the overload by kind is scripted; this one records nothing and returns no connection.
  std::unique_ptr<ClientConnection> makeClientConnection(ClientWireProtocol, AdditionalSessionConfig const&) override {
    return nullptr;
  }
};

struct Fallback : ::testing::Test {
  // Has to be declared before the connection: members are initialised in declaration order, and
  // the connection's factory is built from this script.
  std::shared_ptr<FakeFactory::Script> script = std::make_shared<FakeFactory::Script>();
  AutoConnection connection{std::make_unique<FakeFactory>(script), AdditionalSessionConfig{}};
  testing::LogCapture log;

  bool logged(std::string const& text) const {
    for (auto const& m : log.messages()) {
      if (m.find(text) != std::string::npos) return true;
    }
    return false;
  }
};

TEST_F(Fallback, ABinmsgServerIsUsedWithoutTheBroker) {
  connection.connect("127.0.0.1", 8004, QX_API_VERSION_6);
  // Comparing the whole vector checks number and order at once: one request, and no broker made in
  // reserve.
  EXPECT_EQ(script->asked, std::vector<DataServerKind>{DataServerKind::binmsg});
  EXPECT_TRUE(connection.isConnected());
  EXPECT_TRUE(script->binmsg->connected);
  EXPECT_FALSE(logged("Attempting with the capnp protocol"));
}

TEST_F(Fallback, AClientErrorSwitchesToTheBrokerOnce) {
  script->binmsg->connectFailure = [] { BOOST_THROW_EXCEPTION(ApiConnectionException()); };
  connection.connect("127.0.0.1", 8004, QX_API_VERSION_6);
  EXPECT_TRUE(logged("Attempt to connect to 127.0.0.1:8004 using the binmsg protocol failed. Attempting with the "
                     "capnp protocol"));
  EXPECT_EQ(script->asked, (std::vector<DataServerKind>{DataServerKind::binmsg, DataServerKind::broker}));
  EXPECT_TRUE(script->broker->connected);
  // From now on the broker serves every operation, also a later connect and a clone.
  connection.sync();
  EXPECT_EQ(script->broker->ops().back(), "sync");
  connection.disconnect();
  connection.connect("127.0.0.1", 8004, QX_API_VERSION_6);
  // Still the two requests from the first connect. Going back to binmsg through the factory would
  // have made this three, and the scripted binmsg failure is still set.
  EXPECT_EQ(script->asked.size(), 2u);
  auto const clone = connection.clone();
  EXPECT_EQ(script->asked.size(), 2u);
  // The original is connected at this point, so a clone takes over the choice of broker but not
  // the connected state.
  EXPECT_FALSE(clone->isConnected());
}

TEST_F(Fallback, AnUnsupportedLevelIsThrownOnWithoutTheBroker) {
  // A client error as well, but one that must reach the caller: a different exception type decides
  // between falling back and giving up.
  script->binmsg->connectFailure = [] { BOOST_THROW_EXCEPTION(ApiLevelException()); };
  EXPECT_THROW(connection.connect("127.0.0.1", 8004, QX_API_VERSION_5), ApiLevelException);
  EXPECT_TRUE(logged("Attempt to connect to 127.0.0.1:8004 using the binmsg protocol with the unsupported API level 5 "
                     "failed."));
  EXPECT_EQ(script->asked, std::vector<DataServerKind>{DataServerKind::binmsg});
}

TEST_F(Fallback, ASocketErrorIsThrownOnWithoutTheBroker) {
  // An error of the standard library rather than one of the client exceptions, so it does not
  // trigger the fallback.
  script->binmsg->connectFailure = [] { throw std::system_error(ECONNRESET, std::generic_category()); };
  EXPECT_THROW(connection.connect("127.0.0.1", 8004, QX_API_VERSION_6), std::system_error);
  EXPECT_EQ(script->asked.size(), 1u);
}

TEST_F(Fallback, BothFailingGiveThePlainBrokerFailure) {
  script->binmsg->connectFailure = [] { BOOST_THROW_EXCEPTION(ApiConnectionException()); };
  script->broker->connectFailure = [] {
    BOOST_THROW_EXCEPTION(QXIOInternalException("Connection failed due to inaccessible port 1"));
  };
  // Handlers are tried in order, so the narrower class has to come first. The last handler
  // compares only the text and could not tell the two classes apart.
  try {
    connection.connect("127.0.0.1", 8004, QX_API_VERSION_6);
    FAIL() << "connected";
  } catch (QXIOException const&) {
    FAIL() << "the broker's class reached the caller";
  } catch (Exception const& e) {
    EXPECT_STREQ(e.what(), "Connection failed due to inaccessible port 1");
  }
  EXPECT_TRUE(logged("Connection to 127.0.0.1:8004 failed with both the capnp and binmsg protocol. Reason: "));
  // The broker connection stays in use.
  EXPECT_FALSE(script->broker->connected);
  connection.sync();
  // The sync arrives at the broker's state although its connect failed, which shows that the
  // switch is not undone.
  EXPECT_EQ(script->broker->ops().back(), "sync");
}

TEST_F(Fallback, ABrokerThatCannotBeMadeLeavesTheBinmsgConnection) {
  script->binmsg->connectFailure = [] { BOOST_THROW_EXCEPTION(ApiConnectionException()); };
  script->brokerUnavailable = true;
  EXPECT_THROW(connection.connect("127.0.0.1", 8004, QX_API_VERSION_6), Exception);
  connection.sync();
  // The exception came from making the replacement, so the connection in use must still be the
  // binmsg one and must still take calls.
  EXPECT_EQ(script->binmsg->ops().back(), "sync");
}

TEST(ConnectionFactory, UnknownKindsAndProtocolsAreRefused) {
  // Counts are compared with this baseline, so loop threads that were already running do not
  // matter.
  int const before = loopThreads();
  try {
    makeClientConnection(static_cast<DataServerKind>(3), AdditionalSessionConfig{});
    FAIL();
  } catch (Exception const& e) {
    EXPECT_STREQ(e.what(), "Cannot create connection. Unknown server kind.");
  }
  EXPECT_TRUE(loopThreadsAre(before));
  MainClientConnectionFactory factory;
  try {
    factory.makeClientConnection(static_cast<ClientWireProtocol>(2), AdditionalSessionConfig{});
    FAIL();
  } catch (Exception const& e) {
    EXPECT_STREQ(e.what(), "Cannot create connection. Unknown wire protocol.");
  }
  // The factory is still alive here, so this also shows that it holds no loop thread of its own.
  EXPECT_TRUE(loopThreadsAre(before));
}

TEST(ConnectionFactory, EachFreeAutomaticConnectionHasItsOwnLoopThread) {
  int const before = loopThreads();
  {
    auto first = makeClientConnection(DataServerKind::automatic, AdditionalSessionConfig{});
    auto second = makeClientConnection(DataServerKind::automatic, AdditionalSessionConfig{});
    EXPECT_TRUE(loopThreadsAre(before + 2));
    // A clone shares the thread of its original.
    auto clone = first->clone();
    // A clone with a loop of its own would bring the count to before + 3, and the wait would fail.
    EXPECT_TRUE(loopThreadsAre(before + 2));
    EXPECT_NE(dynamic_cast<AutoConnection*>(first.get()), nullptr);
    // Before any connect the inner connection is already the binmsg one. The cast to a reference
    // throws std::bad_cast if the outer type is wrong.
    EXPECT_NE(dynamic_cast<BinmsgConnection*>(&dynamic_cast<AutoConnection&>(*first).inner()), nullptr);
  }
  // The block has destroyed the clone and both originals, so both threads must be gone.
  EXPECT_TRUE(loopThreadsAre(before));
  // A plain binary message connection needs no thread.
  auto binmsg = makeClientConnection(DataServerKind::binmsg, AdditionalSessionConfig{});
  EXPECT_TRUE(loopThreadsAre(before));
}

}  // namespace
}  // namespace tolva

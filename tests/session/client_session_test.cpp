// The client session over a scripted connection: connecting and its messages,
// server and device operations, the typed reads and writes with their
// command-log records, and request tags.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/errors/client_exceptions.h"
#include "base/errors/exception.h"
#include "base/errors/qx_io_exceptions.h"
#include "session/client_session.h"
#include "session/missing_sample_handler.h"
#include "session/session_poll_node_data.h"
#include "session_fakes.h"

namespace tolva {
namespace {

using ::testing::ElementsAre;
using testing::Call;
using testing::FakeConnection;
using testing::RecordingSink;

struct Session : ::testing::Test {
  Session() {
    auto fake = std::make_unique<FakeConnection>();
    state = fake->state;
    session = std::make_unique<ClientSession>("127.0.0.1", 8004, std::move(fake), QX_API_VERSION_6);
    session->setApiCommandInfoSink(&sink);
  }

  std::string connectMessage(std::function<void()> failure) {
    state->connectFailure = std::move(failure);
    try {
      session->connect();
    } catch (QXAPIException const& e) {
      return e.what();
    }
    return "connected";
  }

  std::shared_ptr<FakeConnection::State> state;
  RecordingSink sink;
  std::unique_ptr<ClientSession> session;
};

TEST_F(Session, ConnectsOnceAndKeepsItsTimestamps) {
  session->connect();
  EXPECT_EQ(sink.kinds(), std::vector<std::string>{"connect server"});
  EXPECT_EQ(sink.entries[0].value, "127.0.0.1:8004");
  session->timestampManager().storeCurrentTimestamp(std::string("/dev8/demods/0/sample"), 500);
  session->connect();
  EXPECT_EQ(sink.entries.size(), 1u);
  EXPECT_EQ(session->currentTimestamp("dev8"), 500u);
  EXPECT_EQ(state->ops(), std::vector<std::string>{"connect"});

  EXPECT_THROW(session->connect("localhost", 1, QX_API_VERSION_5), QXAPIException);
  EXPECT_EQ(session->host(), "127.0.0.1");

  // A new connection after a disconnect starts without device timestamps.
  session->disconnect();
  session->disconnect();
  EXPECT_EQ(state->ops(), (std::vector<std::string>{"connect", "disconnect"}));
  session->connect("localhost", 8005, QX_API_VERSION_5);
  EXPECT_TRUE(session->currentTimestamps().empty());
  EXPECT_EQ(session->apiLevel(), QX_API_VERSION_5);
  EXPECT_EQ(sink.entries.back().value, "localhost:8005");
}

TEST_F(Session, FailedConnectsNameHostPortAndLevel) {
  std::string const server = "Could not connect to a Quenvar data server on host '127.0.0.1' and port 8004";
  EXPECT_EQ(connectMessage([] { BOOST_THROW_EXCEPTION(ApiLevelException()); }),
            "Unsupported API level for specified server on host '127.0.0.1' and port 8004. Make sure that the "
            "selected API level 6 is supported.");
  EXPECT_EQ(connectMessage([] { BOOST_THROW_EXCEPTION(QXIOInternalException("Port 8004 is closed.")); }),
            server + " due to a connection error. Please make sure all required ports are accessible. Port 8004 is "
                     "closed.");
  EXPECT_EQ(connectMessage([] { BOOST_THROW_EXCEPTION(ApiConnectionException()); }),
            server + ". Make sure that the server is running, host / port names are correct, API / DataServer "
                     "versions match.");
  EXPECT_EQ(connectMessage([] { BOOST_THROW_EXCEPTION(Exception("both protocols failed")); }),
            server + ". Make sure that the server is running, host / port names are correct, API / DataServer "
                     "versions match. both protocols failed");
  // Nothing is recorded for a failed connect, yet a disconnect still closes.
  EXPECT_TRUE(sink.entries.empty());
  session->disconnect();
  EXPECT_EQ(state->ops().back(), "disconnect");
}

// Without a data server the device operations do not reach the connection
// and fail with the connection error, as every other request does.
TEST_F(Session, DisconnectedSessionsRefuseDeviceOperationsButEchoAndSync) {
  session->disconnect();
  EXPECT_THROW(session->update(), ApiConnectionException);
  EXPECT_THROW(session->connectDevice("dev8", "1GbE", ""), ApiConnectionException);
  EXPECT_THROW(session->disconnectDevice("dev8"), ApiConnectionException);
  EXPECT_TRUE(sink.entries.empty());
  EXPECT_TRUE(state->calls.empty());
  session->echoDevice("dev8");
  session->sync();
  EXPECT_EQ(sink.kinds(), (std::vector<std::string>{"echo device", "sync"}));
  EXPECT_EQ(state->ops(), (std::vector<std::string>{"echoDevice", "sync"}));

  session->connect();
  session->update();
  session->connectDevice("dev8", "1GbE", "");
  EXPECT_EQ(sink.kinds().back(), "connect device");
  // A malformed serial fails after its record.
  EXPECT_THROW(session->disconnectDevice("device 8"), Exception);
  EXPECT_EQ(sink.kinds().back(), "disconnect device");
  EXPECT_EQ(state->ops().back(), "connectDevice");
}

TEST_F(Session, AClonedSessionIsUnconnectedAndUnrecorded) {
  session->connect();
  auto clone = session->doClone();
  EXPECT_FALSE(clone->isConnected());
  EXPECT_EQ(clone->host(), "127.0.0.1");
  EXPECT_EQ(clone->port(), 8004);
  clone->sync();
  EXPECT_EQ(sink.entries.size(), 1u);
}

TEST_F(Session, WithoutTransactionsTheBracketsVanish) {
  session->beginTransaction();
  session->setDoubleT("/dev8/sigouts/0/amplitude", 0.5);
  session->endTransaction();
  EXPECT_THAT(state->calls, ElementsAre(Call{"setDouble", "/dev8/sigouts/0/amplitude", 0}));
  EXPECT_EQ(sink.kinds(), std::vector<std::string>{"set double"});

  state->calls.clear();
  double const data[2] = {1.0, 2.0};
  session->setVectorT("/dev8/awgs/0/userregs", data, QXVET_DOUBLE, 2);
  session->setIntT("/dev8/sigouts/0/on", 1);
  EXPECT_THAT(state->calls, ElementsAre(Call{"setVector", "/dev8/awgs/0/userregs", 1}, Call{"setInt", "/dev8/sigouts/0/on", 0}));

  state->transactions = true;
  state->calls.clear();
  sink.entries.clear();
  session->beginTransaction();
  session->setDoubleT("/dev8/sigouts/0/amplitude", 0.5);
  session->setVectorT("/dev8/awgs/0/userregs", data, QXVET_DOUBLE, 2);
  session->setByteT("/dev8/a", {1, 2});
  session->endTransaction();
  EXPECT_EQ(state->ops(), (std::vector<std::string>{"beginTransaction", "setDouble", "setVector", "setBinary",
                                                      "endTransaction"}));
  for (std::size_t i = 1; i < 4; ++i) EXPECT_EQ(state->calls[i].mode, 3);
  EXPECT_EQ(sink.kinds(), (std::vector<std::string>{"begin transaction", "transactional set double",
                                                    "transactional set vector", "transactional set byte",
                                                    "end transaction"}));
}

TEST_F(Session, WritesUseTheirModes) {
  struct Case {
    std::function<void()> write;
    std::string op;
    int mode;
    std::string record;
  };
  std::vector<std::uint8_t> const bytes{1, 2, 3};
  std::vector<Case> const cases{
      {[&] { session->setInt("/dev8/a", 1); }, "setInt", 0, "set int"},
      {[&] { session->setComplex("/dev8/a", {1, 2}); }, "setComplex", 0, "set complex"},
      {[&] { session->asyncSetInt("/dev8/a", 1); }, "setInt", 2, "set int"},
      {[&] { session->asyncSetDouble("/dev8/a", 1); }, "setDouble", 2, "set double"},
      {[&] { session->asyncSetString("/dev8/a", "x"); }, "setString", 2, "set string"},
      {[&] { session->asyncSetByte("/dev8/a", bytes); }, "setBinary", 2, "set byte"},
      {[&] { session->syncSetString("/dev8/a", "x"); }, "setString", 1, "set string"},
      {[&] { session->syncSetByte("/dev8/a", bytes); }, "setBinary", 1, "set byte"},
      {[&] { session->syncSetDouble("/dev8/a", 1); }, "setDouble", 1, "sync set double"},
      {[&] { session->setVector("/dev8/a", bytes.data(), QXVET_UINT8, 3); }, "setVector", 1, "set vector"},
  };
  for (auto const& c : cases) {
    state->calls.clear();
    sink.entries.clear();
    c.write();
    ASSERT_EQ(state->calls.size(), 1u) << c.op;
    EXPECT_EQ(state->calls[0].op, c.op);
    EXPECT_EQ(state->calls[0].mode, c.mode) << c.op;
    EXPECT_EQ(sink.kinds(), std::vector<std::string>{c.record});
  }
}

TEST_F(Session, SyncSetsReturnTheAppliedValueOrTheirArgument) {
  EXPECT_EQ(session->syncSetInt("/dev8/a", 7), 7);
  EXPECT_EQ(session->syncSetDouble("/dev8/a", 0.5), 0.5);
  state->appliedInt = 6;
  state->appliedDouble = 0.25;
  EXPECT_EQ(session->syncSetInt("/dev8/a", 7), 6);
  EXPECT_EQ(session->syncSetDouble("/dev8/a", 0.5), 0.25);
  EXPECT_EQ(sink.kinds().front(), "sync set int");
}

TEST_F(Session, TheFeatureCodeIsMaskedInTheLogOnly) {
  std::string const masked = "XXXXXXXX-XXXXXXXX-XXXXXXXX-XXXXXXXX-XXXXXXXX-XXXXXXXX-XXXXXXXX-XXXXXXXX-XXXXXXXX";
  ASSERT_EQ(masked.size(), 80u);
  session->setString("/dev8/features/code", "SECRET-CODE");
  EXPECT_EQ(sink.entries.back().value, masked);
  EXPECT_EQ(state->lastString, "SECRET-CODE");
  session->setByte("/DEV1234/FEATURES/CODE", {'A', 'B'});
  EXPECT_EQ(sink.entries.back().value, masked);
  EXPECT_EQ(state->lastBytes, (std::vector<std::uint8_t>{'A', 'B'}));
  state->transactions = true;
  session->setByteT("/dev8/features/code", {'A'});
  EXPECT_EQ(sink.entries.back().value, masked);
  session->setString("/dev8/features/codes", "plain");
  EXPECT_EQ(sink.entries.back().value, "plain");
}

TEST(ByteWrites, VectorsOfFourGibibytesAreRefused) {
  EXPECT_NO_THROW(detail::checkByteVectorLength((std::size_t{1} << 32) - 1));
  EXPECT_THROW(detail::checkByteVectorLength(std::size_t{1} << 32), ApiLengthException);
}

TEST_F(Session, SamplesAreReadIntoZeroedRecords) {
  EXPECT_EQ(session->getSample("/dev8/demods/0/sample").timestamp, 77u);
  EXPECT_EQ(state->calls.back().mode, QXVT_DEMOD_SAMPLE);
  session->getDioSample("/dev8/dios/0/input");
  EXPECT_EQ(state->calls.back().mode, QXVT_DIO_SAMPLE);
  session->getAuxInSample("/dev8/auxins/0/sample");
  EXPECT_EQ(state->calls.back().mode, QXVT_AUXIN_SAMPLE);
  auto const calls = state->calls.size();
  try {
    session->getSample("/dev8/auxins/0/sample");
    FAIL();
  } catch (QXAPIException const& e) {
    EXPECT_STREQ(e.what(), "getSample is only supported for demod samples.");
  }
  EXPECT_EQ(state->calls.size(), calls);
  EXPECT_EQ(sink.kinds().back(), "get demod");
}

TEST_F(Session, ReadsGoThroughWithTheirRecords) {
  state->strings["/dev8/features/devtype"] = std::string("VTR\0LI", 6);
  EXPECT_EQ(session->getString("/dev8/features/devtype"), std::string("VTR\0LI", 6));
  EXPECT_THROW(session->getDouble("/dev8/none"), ApiNotFoundException);
  EXPECT_EQ(sink.kinds(), (std::vector<std::string>{"get string", "get double"}));
}

TEST_F(Session, UnsubscribingReleasesThePollStateOfTheReturnedPaths) {
  auto& processor = session->commandProcessor();
  // A poll stage and a handler with state for two paths.
  processor.sessionPollNodeData();
  std::vector<CoreDemodSample> samples(1);
  detail::NodeDataHolder<CoreDemodSample> a("/dev8/demods/0/sample", samples);
  detail::NodeDataHolder<CoreDemodSample> b("/dev8/demods/1/sample", samples);
  processor.missingSampleHandler().process(a, DEFAULT);
  processor.missingSampleHandler().process(b, DEFAULT);

  state->unsubscribed = {"/DEV8/DEMODS/0/SAMPLE"};
  session->unsubscribe("/dev8/demods/*/sample");
  EXPECT_FALSE(processor.missingSampleHandler().contains("/dev8/demods/0/sample"));
  EXPECT_TRUE(processor.missingSampleHandler().contains("/dev8/demods/1/sample"));
  EXPECT_EQ(sink.kinds(), std::vector<std::string>{"unsubscribe"});
}

TEST_F(Session, AutomaticTagsAreTrackedOnlyWhenTheRequestWasSent) {
  session->asyncGetAsEvent("/dev8/a", 40);
  EXPECT_TRUE(session->asyncRequests().empty());
  session->asyncGetAsEvent("/dev8/a");
  session->asyncSubscribe("/dev8/b");
  session->asyncUnsubscribe("/dev8/c");
  EXPECT_EQ(session->asyncRequests().size(), 3u);
  EXPECT_EQ(session->asyncRequests().getByTag(1).command, ApiAsyncCommand{6});
  EXPECT_EQ(session->asyncRequests().getByTag(2).command, ApiAsyncCommand{4});
  EXPECT_EQ(session->asyncRequests().getByTag(3).path, "/dev8/c");
  EXPECT_EQ(state->calls.back(), (Call{"asyncUnsubscribe", "/dev8/c", 3}));
  state->asyncAccepted = false;
  session->asyncGetAsEvent("/dev8/d");
  EXPECT_EQ(session->asyncRequests().size(), 3u);
  EXPECT_EQ(sink.kinds(), (std::vector<std::string>{"get as event", "get as event", "subscribe", "unsubscribe",
                                                    "get as event"}));
}

TEST_F(Session, AfterTheLastTagComesOne) {
  EXPECT_EQ(session->nextAutoAsyncTag(), 1u);
  EXPECT_EQ(session->nextAutoAsyncTag(), 2u);
  EXPECT_EQ(detail::nextAsyncTag(0xFFFFFFFEu), 0xFFFFFFFFu);
  EXPECT_EQ(detail::nextAsyncTag(0xFFFFFFFFu), 1u);
}

}  // namespace
}  // namespace tolva

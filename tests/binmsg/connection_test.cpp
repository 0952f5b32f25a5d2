/*
 * Runs BinmsgConnection against a scripted server on the loopback address and checks what the
 * client returns or throws as well as the blocks it sends. A peer script runs alongside the test
 * body and has to read and answer requests in the order in which the client makes them. Served
 * bundles peer, connection and recorded blocks; the record may be read only after finish(), which
 * closes the client and joins the peer. Where time matters, a ManualClock decides when it passes,
 * and promises order steps that one side cannot see of the other.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <typeinfo>

#include "base/errors/client_exceptions.h"
#include "base/errors/exception.h"
#include "base/errors/qx_io_exceptions.h"
#include "base/utils/id_generator.h"
#include "base/utils/null_mutex.h"
#include "base/utils/version/meridan_version.h"
#include "binmsg/binmsg_connection.h"
#include "scripted_peer.h"
#include "support/log_capture.h"
#include "support/wait_until.h"

namespace tolva {
namespace {

using testing::Block;
using testing::contains;
using testing::newEvent;
using testing::ManualClock;
using testing::Payload;
using testing::PeerSocket;
using testing::ScriptedPeer;
using testing::valuePayload;

constexpr auto level1 = static_cast<QXAPIVersion_enum>(1);
constexpr auto level6 = static_cast<QXAPIVersion_enum>(6);
// Revision 22.4.0: transactions with time-out, trusted sync-set replies.
std::string const currentBanner = "qxDataServer V22.4 revision 220400000 build 1\n";

// The server side of the greeting; returns the switch line it got.
std::string handshake(PeerSocket& socket, std::string const& banner) {
  // The order is fixed by the client: it answers the banner with its switch line and then waits
  // for the hello, a block of type 1 with reference 0. Without that block connect() ends in a
  // time-out.
  socket.send(banner);
  auto line = socket.readLine();
  socket.sendBlock(1, 0);
  return line.value_or("");
}

// Serves a connection with a script after the greeting, recording every
// block it reads until the client goes away.
class Served {
 public:
  using Script = std::function<void(PeerSocket&, std::vector<Block>&)>;

  // The peer is started before connect(), which returns only once the greeting is through. When
  // the script is done, the loop keeps reading, so blocks that no script line expected end up in
  // received too and show in the counts that tests make after finish().
  explicit Served(Script script, BinmsgConnection::Options options = {}, std::string banner = currentBanner,
                  QXAPIVersion_enum level = level6)
      : connection(std::move(options)) {
    peer.run([this, script = std::move(script), banner](PeerSocket& socket) {
      switchLine = handshake(socket, banner);
      script(socket, received);
      while (auto block = socket.readBlock()) received.push_back(*block);
    });
    connection.connect("127.0.0.1", peer.port(), level);
  }
  // The peer's script writes to members of this object, so it must have ended before they are
  // destroyed, also when a test leaves early through a failed assertion or an exception. After an
  // explicit finish() this is a second call, so disconnect() and join() have to bear repetition.
  ~Served() { finish(); }

  // Closes the client side and waits for the peer to see it.
  std::vector<Block> const& finish() {
    // This must come before join(): the peer leaves its read loop when the client closes, so
    // joining first would wait for an end that cannot come. The returned reference is valid as
    // long as this object lives.
    connection.disconnect();
    peer.join();
    return received;
  }

  ScriptedPeer peer;
  BinmsgConnection connection;
  std::string switchLine;
  std::vector<Block> received;
};

// Reads the next block and returns it, so that the script can answer with its reference. The block
// is recorded before its type is checked, which keeps an unexpected one visible in received. The
// exception ends the script at this point, and later requests get no answer from it.
Block expectBlock(PeerSocket& socket, std::vector<Block>& received, std::uint16_t type) {
  auto block = socket.readBlock();
  if (!block) throw std::runtime_error("client went away");
  received.push_back(*block);
  if (block->type != type) throw std::runtime_error("unexpected block " + std::to_string(block->type));
  return *block;
}

// ---- connecting ----

TEST(BinmsgConnect, SwitchLineAndFeaturesByBanner) {
  struct Case {
    std::string banner;
    QXAPIVersion_enum level;
    std::string line;
    bool kx4, transactions, trusted;
  };
  // The switch line carries the client's own release, packed as by asBinary() and printed as a
  // decimal number.
  auto const rev = std::to_string(asBinary(getMeridanVersion()));
  // The server family decides the switch line. A qxServer gets "proto bin", with a "0" added at
  // level 0; a qxDataServer gets the client's revision after an "r", and at level 6 a "v4" before
  // it. Revision 63299 still connects but lacks transactions and trusted replies.
  for (auto const& c : std::vector<Case>{Case{"qxServer V1.0 revision 40000\n", level1, "proto bin\n", true, false, true},
                        Case{"qxServer V1.0 revision 40000\n", static_cast<QXAPIVersion_enum>(0), "proto bin 0\n",
                             true, false, true},
                        Case{currentBanner, level1, "proto bin r" + rev + "\n", false, true, true},
                        Case{currentBanner, level6, "proto bin v4 r" + rev + "\n", false, true, true},
                        Case{"qxDataServer V1.0 revision 63299\n", level6, "proto bin v4 r" + rev + "\n", false,
                             false, false}}) {
    testing::LogCapture log;
    ScriptedPeer peer;
    std::string line;
    peer.run([&](PeerSocket& socket) {
      line = handshake(socket, c.banner);
      // Blocks until the client disconnects, which keeps the session open while the getters are
      // checked.
      socket.readBlock();
    });
    BinmsgConnection connection;
    connection.connect("127.0.0.1", peer.port(), c.level);
    EXPECT_TRUE(connection.isConnected());
    EXPECT_EQ(connection.connectionApiLevel(), c.level);
    EXPECT_EQ(connection.isKx4Server(), c.kx4) << c.banner;
    EXPECT_EQ(connection.hasTransactionSupport(), c.transactions) << c.banner;
    EXPECT_EQ(connection.hasNewGetSupport(), c.transactions) << c.banner;
    EXPECT_EQ(connection.canTrustSyncSetReplies(), c.trusted) << c.banner;
    connection.disconnect();
    peer.join();
    // The peer's script writes this string, so it may be compared only after join().
    EXPECT_EQ(line, c.line);
    auto const messages = log.messages();
    // Both notices belong to the one old revision; for the other banners they must be absent from
    // the log.
    bool const old = c.banner.find("63299") != std::string::npos;
    EXPECT_EQ(contains(messages, "Data Server without support of transactions and high-level get."), old);
    EXPECT_EQ(contains(messages, "Data Server does not return acknowledged values for syncSet."), old);
  }
}

TEST(BinmsgConnect, RefusedHandshakesLeaveTheConnectionClosed) {
  struct Case {
    std::string name;
    std::function<void(PeerSocket&)> peer;
    QXAPIVersion_enum level;
    QXResult_enum code;
    bool stalls = false;  // only then may the clock run on
  };
  std::string json = R"({"kind":2,"schema":"1.11.0","mrVer":"26.12.0"})";
  // Zero bytes fill the hello up to 256 bytes. It contains no line end, so the client gets no
  // complete banner line and runs into its time-out.
  json.resize(256, '\0');
  // Where a time-out is expected, the script ends in readBlock() to stay silent with the socket
  // open. Closing it would give QX_ERROR_CONNECTION instead, as in the case "closed before the
  // banner".
  std::vector<Case> const cases = {
      {"old revision", [](PeerSocket& s) { s.send("qxDataServer V1.0 revision 26999\n"); }, level6,
       QX_ERROR_CONNECTION},
      {"older family at level 4", [](PeerSocket& s) { s.send("qxServer V1.0 revision 40000\n"); },
       static_cast<QXAPIVersion_enum>(4), QX_ERROR_CONNECTION},
      {"unknown banner", [](PeerSocket& s) { s.send("HTTP/1.1 400 Bad Request\n"); }, level6, QX_ERROR_CONNECTION},
      {"closed before the banner", [](PeerSocket& s) { s.close(); }, level6, QX_ERROR_CONNECTION},
      {"stalled", [](PeerSocket& s) { s.readBlock(); }, level6, QX_ERROR_TIMEOUT, true},
      {"kernel hello", [&](PeerSocket& s) { s.send(json); s.readBlock(); }, level6, QX_ERROR_TIMEOUT, true},
      {"no binary hello", [](PeerSocket& s) { s.send(currentBanner); s.readLine(); s.readBlock(); }, level6,
       QX_ERROR_TIMEOUT, true},
      {"error instead of hello",
       [](PeerSocket& s) {
         s.send(currentBanner);
         s.readLine();
         // A block of type 16 carries a 16-bit error code, and connect() has to hand on this very
         // number as the code of its exception.
         s.sendBlock(16, 0, Payload().put(std::uint16_t{0x8011}));
         s.readBlock();
       },
       level6, static_cast<QXResult_enum>(0x8011)},
  };
  for (auto const& c : cases) {
    testing::LogCapture log;
    ScriptedPeer peer;
    peer.run(c.peer);
    // With a step of zero the clock stands still, so a slow machine cannot turn a peer that does
    // answer into a time-out. Peers that stall need the running clock to reach it.
    ManualClock clock(c.stalls ? std::chrono::seconds(1) : std::chrono::seconds(0));
    BinmsgConnection connection(BinmsgConnection::Options{clock.function(), {}});
    try {
      connection.connect("127.0.0.1", peer.port(), c.level);
      FAIL() << c.name << ": connected";
    } catch (ClientException const& e) {
      // The base class itself: the refusal's own class is not kept.
      EXPECT_EQ(typeid(e), typeid(boost::wrapexcept<ClientException>)) << c.name;
      EXPECT_EQ(e.code().value(), c.code) << c.name << ": " << e.what();
    }
    EXPECT_FALSE(connection.isConnected()) << c.name;
    // The requested level must not stick after a refusal; level 1 is also what an unconnected
    // clone reports.
    EXPECT_EQ(connection.connectionApiLevel(), level1);
    peer.join();
    // As a decimal revision 26999 has year 0, month 0 and build 26999, which is why the log calls
    // it v0.0.26999.
    if (c.name == "old revision") {
      auto const messages = log.messages();
      EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](auto const& m) {
        // A prefix test: rfind() may match at position 0 only, and what follows "API " is left
        // open.
        return m.rfind("Data Server v0.0.26999 is below minimum v0.0.27000 required by API ", 0) == 0;
      }));
    }
  }
}

TEST(BinmsgConnect, UnsupportedLevelsFailBeforeASocketOpens) {
  for (int level : {2, 3, 7}) {
    BinmsgConnection connection;
    // Port 1 has no listener: reaching the socket would fail differently.
    EXPECT_THROW(connection.connect("127.0.0.1", 1, static_cast<QXAPIVersion_enum>(level)), ApiLevelException);
    EXPECT_FALSE(connection.isConnected());
  }
  BinmsgConnection connection;
  // The counterpart to the loop: a supported level gets as far as the socket and fails there with
  // another exception class, so the loop's exceptions do come from the level check.
  EXPECT_THROW(connection.connect("127.0.0.1", 1, level6), ApiConnectionException);
}

TEST(BinmsgConnect, FreshAndClonedConnectionsAreUnconnected) {
  Served served([](PeerSocket&, std::vector<Block>&) {});
  // The clone does not take over the session: it starts unconnected at level 1, and requests on it
  // fail, while the original stays connected.
  auto clone = served.connection.clone();
  EXPECT_FALSE(clone->isConnected());
  EXPECT_EQ(clone->connectionApiLevel(), level1);
  EXPECT_TRUE(clone->isServerRevisionAvailable());
  EXPECT_FALSE(clone->hasTransactionSupport());
  EXPECT_TRUE(served.connection.isConnected());
  EXPECT_THROW(clone->getDoubleData("/dev1/x"), ApiConnectionException);
}

// ---- requests ----

TEST(References, RunFromOneToTheTopAndSkipZero) {
  // Reference 0 marks blocks that answer no request, such as the streamed values in the scripts
  // below, so the 16-bit counter has to go from 65535 straight to 1.
  IdGenerator<std::uint16_t, SkipZero, utils::detail::NullMutex> ids;
  EXPECT_EQ(ids.next(), 1);
  // Consumes the values 2 to 65534, so that the next call returns the last one before the wrap.
  for (int i = 2; i < 65535; ++i) ids.next();
  EXPECT_EQ(ids.next(), 65535);
  EXPECT_EQ(ids.next(), 1);
}

// Answers one get with a double value message.
void answerGet(PeerSocket& socket, std::vector<Block>& received, double value, std::uint16_t type = QXVT_DOUBLE_DATA) {
  // A get, type 4, is answered by two blocks that repeat its reference: one of type 6, then the
  // value in one of type 15.
  auto const request = expectBlock(socket, received, 4);
  socket.sendBlock(6, request.reference, Payload().put(std::uint32_t{1}));
  auto p = valuePayload(type, 1, "/dev1/x");
  // This value type has a 64-bit timestamp in front of the value, so it must be put before the
  // double.
  if (type == QXVT_DOUBLE_DATA_TS) p.put(std::uint64_t{9});
  socket.sendBlock(15, request.reference, p.put(value));
}

TEST(BinmsgRequests, IntegerGetsOfDoublesTruncateAndSaturate) {
  // One value per call below: 2.9 and -2.9 lose their fraction, NaN becomes 0, and 1e300 and
  // -1e300 stop at the 64-bit limits. The script reads the vector by reference, so it must be
  // declared before served, whose destructor joins the peer.
  std::vector<double> const values = {2.9, -2.9, std::nan(""), 1e300, -1e300, 5.5};
  Served served([&](PeerSocket& socket, std::vector<Block>& received) {
    for (std::size_t i = 0; i < values.size(); ++i) {
      // The last answer uses the timestamped type, so getDoubleData() must skip the timestamp 9 to
      // return 5.5.
      answerGet(socket, received, values[i], i + 1 == values.size() ? QXVT_DOUBLE_DATA_TS : QXVT_DOUBLE_DATA);
    }
  });
  auto& c = served.connection;
  EXPECT_EQ(c.getIntegerData("/dev1/x"), 2);
  EXPECT_EQ(c.getIntegerData("/dev1/x"), -2);
  EXPECT_EQ(c.getIntegerData("/dev1/x"), 0);
  EXPECT_EQ(c.getIntegerData("/dev1/x"), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(c.getIntegerData("/dev1/x"), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(c.getDoubleData("/dev1/x"), 5.5);
  auto const& received = served.finish();
  ASSERT_FALSE(received.empty());
  // References count the requests of a session from 1, and the payload of a get is just the path.
  EXPECT_EQ(received[0].reference, 1);
  EXPECT_EQ(received[1].reference, 2);
  EXPECT_EQ(received[0].payload, Payload().str("/dev1/x").bytes());
}

TEST(BinmsgRequests, OverlongPathIsRefusedBeforeAnythingIsSent) {
  Served served([](PeerSocket& socket, std::vector<Block>& received) {
    auto const request = expectBlock(socket, received, 11);
    socket.sendBlock(12, request.reference);
  });
  // A slash and 65535 letters are 65536 bytes, one more than the path's 16-bit length can express.
  // The path in the next call has exactly 65535 bytes and must pass.
  EXPECT_THROW(served.connection.subscribe(NodePath("/" + std::string(65535, 'a'))), ApiLengthException);
  served.connection.subscribe(NodePath("/" + std::string(65534, 'b')));
  auto const& received = served.finish();
  ASSERT_EQ(received.size(), 1u);
  EXPECT_EQ(received[0].payload.size(), 2u + 65535u);
  // The refused call used up no reference: the one block that was sent still carries the first.
  EXPECT_EQ(received[0].reference, 1);
}

// Searches debug records only, so the same text logged at another severity does not count as
// found.
bool loggedDebug(testing::LogCapture const& log, std::string const& text) {
  for (auto const& r : log.records()) {
    if (r.severity == logging::Severity::debug && r.message.find(text) != std::string::npos) return true;
  }
  return false;
}

TEST(BinmsgRequests, LateRepliesOfATimedOutRequestAreDropped) {
  ManualClock clock;
  // Holds the replies back until the client has given up on the get; sent earlier, they could
  // still complete it.
  std::promise<void> timedOut;
  Served served(
      [&](PeerSocket& socket, std::vector<Block>& received) {
        auto const first = expectBlock(socket, received, 4);
        timedOut.get_future().wait();
        // The late replies are sent only after this request has arrived. They then reach the
        // client while listNodes() waits for its answer, which is when they could be mistaken for
        // it.
        auto const second = expectBlock(socket, received, 2);
        socket.sendBlock(16, first.reference, Payload().put(std::uint16_t{0x4003}));
        socket.sendBlock(6, first.reference, Payload().put(std::uint32_t{1}));
        socket.sendBlock(3, second.reference, Payload().raw(std::string("/a\n/b") + '\0'));
        // An error without a reference is nobody's reply.
        socket.sendBlock(16, 0, Payload().put(std::uint16_t{0x8000}));
        auto const third = expectBlock(socket, received, 2);
        // The two lists differ in separator and case, but both must come back as "/a" and "/b":
        // names are split at line ends or commas and put in lower case.
        socket.sendBlock(3, third.reference, Payload().raw(std::string("/A,/b") + '\0'));
      },
      BinmsgConnection::Options{clock.function(), {}});
  // The clock starts running only now, after Served has connected, so the time-out can hit nothing
  // but the get.
  clock.setStep(std::chrono::seconds(1));
  EXPECT_THROW(served.connection.getDoubleData("/dev1/x"), ApiTimeoutException);
  clock.setStep(std::chrono::seconds(0));  // from here on only the peer decides
  timedOut.set_value();
  testing::LogCapture log;
  // The timed-out get has ended: its late replies fail nobody else.
  EXPECT_EQ(served.connection.listNodes("/", 0), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_TRUE(loggedDebug(log, "late replies of ended requests (the last with reference 1)."));
  // The error with reference 0 lies ahead of this reply in the stream, so the call also shows that
  // such an error fails no request.
  EXPECT_EQ(served.connection.listNodes("/", 0), (std::vector<std::string>{"/a", "/b"}));
}

TEST(BinmsgRequests, RefusalsOfAVectorsBlocksStillInFlightFailOnlyTheWrite) {
  // Lets the peer send the remaining refusals only after setVector() has thrown.
  std::promise<void> refused;
  constexpr int gets = 3;
  Served served([&](PeerSocket& socket, std::vector<Block>& received) {
    std::vector<Block> blocks;
    // The script reads all four blocks before it answers one, so the client must send them without
    // waiting for a reply to each. 4096 bytes in blocks of 1024 make four.
    for (int i = 0; i < 4; ++i) blocks.push_back(expectBlock(socket, received, 31));
    socket.sendBlock(16, blocks[0].reference, Payload().put(std::uint16_t{0x801A}));
    refused.get_future().wait();
    // These refusals arrive ahead of the first get's answer. They belong to the write that has
    // already failed, and the get has to pass over them.
    for (int i = 1; i < 4; ++i) socket.sendBlock(16, blocks[i].reference, Payload().put(std::uint16_t{0x801A}));
    for (int i = 0; i < gets; ++i) {
      auto const get = expectBlock(socket, received, 4);
      socket.sendBlock(6, get.reference, Payload().put(std::uint32_t{1}));
      socket.sendBlock(15, get.reference, valuePayload(QXVT_DOUBLE_DATA, 1, "/dev1/x").put(2.5));
    }
  });
  std::vector<std::uint8_t> const bytes(4096);
  try {
    served.connection.setVector("/dev1/program", bytes.data(), QX_VECTOR_ELEMENT_TYPE_UINT8, bytes.size(),
                                SetValueMode::plain);
    FAIL() << "the refused write succeeded";
  } catch (ApiServerException const& e) {
    EXPECT_EQ(e.code().value(), 0x801A);
  }
  refused.set_value();
  // Each get must return its own value, with no error left over from the write. The peer uses the
  // same constant and answers exactly this many.
  for (int i = 0; i < gets; ++i) EXPECT_EQ(served.connection.getDoubleData("/dev1/x"), 2.5) << i;
}

TEST(BinmsgRequests, ListingOneExpressionOnly) {
  Served served([](PeerSocket&, std::vector<Block>&) {});
  try {
    served.connection.listNodes("/dev1/a,/dev1/b", 0);
    FAIL();
  } catch (QXAPIException const& e) {
    EXPECT_STREQ(e.what(), "Multiple path expressions are not allowed in listNodes().");
    EXPECT_EQ(e.code().value(), QX_ERROR_NOT_SUPPORTED);
  }
  // The recorded list is empty, so the comma was refused in the client before anything was sent.
  EXPECT_TRUE(served.finish().empty());
}

TEST(BinmsgRequests, GetNodesCollectsValuesAndFailsAfterAnError) {
  testing::LogCapture log;
  // Plays one full getNodes() reply: an announcement, the values, optionally an error between
  // them, and block 39 as the end. The first call below gets it without the error, the second with
  // it.
  auto const serve = [](PeerSocket& socket, std::vector<Block>& received, bool withError) {
    auto const request = expectBlock(socket, received, 37);
    socket.sendBlock(38, request.reference, Payload().put(std::uint32_t{0xFFFFFFFF}));  // only a hint
    socket.sendBlock(15, request.reference, valuePayload(QXVT_DOUBLE_DATA, 1, "/dev1/a").put(1.5));
    if (withError) {
      // The error names its node in upper case, whereas the log line expected below has it in
      // lower case and writes the code 0x4003 as 16387.
      socket.sendBlock(16, request.reference, Payload().put(std::uint16_t{0x4003}).str("/DEV1/B"));
    }
    socket.sendBlock(15, request.reference, valuePayload(QXVT_INTEGER_DATA, 1, "/dev1/c").put(std::int64_t{7}));
    // This block ends the reply. The client must go by it and not by the announced number, which
    // is far above the two values sent.
    socket.sendBlock(39, request.reference);
  };
  Served served([&](PeerSocket& socket, std::vector<Block>& received) {
    serve(socket, received, false);
    serve(socket, received, true);
  });
  auto nodes = served.connection.getNodes("/dev1/*", 0);
  ASSERT_EQ(nodes.size(), 2u);
  auto event = newEvent();
  nodes[1]->populate(*event);
  // The node held a single value, so nothing is left after one populate().
  EXPECT_FALSE(nodes[1]->hasMoreData());
  EXPECT_STREQ(event->path, "/dev1/c");
  EXPECT_EQ(event->value.integerData[0], 7);
  try {
    served.connection.getNodes("/dev1/*", 0);
    FAIL();
  } catch (Exception const& e) {
    EXPECT_STREQ(e.what(),
                 "Getting one or more nodes from the data server failed. Refer to the log file for details.");
  }
  EXPECT_TRUE(contains(log.messages(), "Getting node '/dev1/b' failed with error 16387."));
  served.finish();
  // The values outlived their session: they say so instead of reading freed memory.
  EXPECT_THROW(nodes[0]->populate(*event), ApiConnectionException);
}

// ---- polling ----

TEST(BinmsgPolling, StreamedValuesInOrderWithUpperCasePaths) {
  Served served([](PeerSocket& socket, std::vector<Block>& received) {
    auto const request = expectBlock(socket, received, 11);
    socket.sendBlock(12, request.reference);
    socket.sendBlock(6, 0, Payload().put(std::uint32_t{1}));  // nobody waits for it
    socket.sendBlock(15, 0, valuePayload(QXVT_DOUBLE_DATA, 1, "/dev1/demods/0/rate").put(1.0));
    socket.sendBlock(15, 0, valuePayload(QXVT_DOUBLE_DATA, 1, "/dev1/demods/1/rate").put(2.0));
  });
  served.connection.subscribe("/dev1/demods/*/rate");
  auto event = newEvent();
  std::vector<std::string> paths;
  ASSERT_TRUE(testing::waitUntil("both rates", [&] { return paths.size() >= 2; }, [&] {
    served.connection.poll(*event, testing::kPatience);
    // A poll that finds nothing leaves the count at 0. Skipping it lets the loop bear values that
    // arrive late or one at a time.
    if (event->count > 0) paths.emplace_back(event->path);
  }));
  EXPECT_EQ(paths, (std::vector<std::string>{"/DEV1/DEMODS/0/RATE", "/DEV1/DEMODS/1/RATE"}));
  // With a wait of zero nothing may turn up any more, so the stray block of type 6 has not become
  // an event.
  served.connection.poll(*event, std::chrono::milliseconds(0));
  EXPECT_EQ(event->count, 0u);
}

TEST(BinmsgPolling, WatchdogDropsValuesNobodyPolledForTenSeconds) {
  testing::LogCapture log;
  ManualClock clock;
  Served served(
      [&](PeerSocket& socket, std::vector<Block>& received) {
        auto const request = expectBlock(socket, received, 11);
        // Both values go out before the acknowledgement of the subscription, so they are already
        // pending when subscribe() returns.
        socket.sendBlock(15, 0, valuePayload(QXVT_DOUBLE_DATA, 1, "/dev1/a").put(1.0));
        socket.sendBlock(15, 0, valuePayload(QXVT_DOUBLE_DATA, 1, "/dev1/b").put(2.0));
        socket.sendBlock(12, request.reference);
        answerGet(socket, received, 3.0);
        socket.sendBlock(15, 0, valuePayload(QXVT_DOUBLE_DATA, 1, "/dev1/c").put(4.0));
        answerGet(socket, received, 5.0);
      },
      BinmsgConnection::Options{clock.function(), {}});
  auto& c = served.connection;
  c.subscribe("/dev1/*");
  // Eleven seconds without a poll exceed the limit of ten. The gets that follow make the client
  // read on and notice this, although they are not polls themselves.
  clock.advance(std::chrono::seconds(11));
  EXPECT_EQ(c.getDoubleData("/dev1/x"), 3.0);
  EXPECT_EQ(c.getDoubleData("/dev1/x"), 5.0);
  auto const messages = log.messages();
  // The warning comes once. The second get finds the clock unchanged but drops nothing more, so
  // /dev1/c is still there for the poll below.
  EXPECT_EQ(std::count(messages.begin(), messages.end(),
                       "No poll within 10 sec. Dropped pending data to avoid memory overflow."),
            1);
  // The log names the paths as the server sent them, while events carry them in upper case.
  EXPECT_TRUE(contains(messages, "Dropped pending data for paths: /dev1/a, /dev1/b"));
  auto event = newEvent();
  c.poll(*event, std::chrono::milliseconds(0));
  EXPECT_STREQ(event->path, "/DEV1/C");
  EXPECT_EQ(event->value.doubleData[0], 4.0);
}

TEST(BinmsgPolling, PathsTooLongForAnEventAreRefusedWithTheLimit) {
  for (std::uint16_t const type : {std::uint16_t{QXVT_SCOPE_WAVE}, std::uint16_t{QXVT_DOUBLE_DATA}}) {
    Served served([type](PeerSocket& socket, std::vector<Block>&) {
      // A slash and 300 letters make the 301 bytes quoted in the message, above the 255 that an
      // event's path can take.
      Payload value = valuePayload(type, 1, "/" + std::string(300, 's'));
      if (type == QXVT_SCOPE_WAVE) {
        value.put(std::uint16_t{2});
      } else {
        value.put(1.0);
      }
      socket.sendBlock(15, 0, value);
      socket.sendBlock(15, 0, valuePayload(QXVT_DOUBLE_DATA, 1, "/dev1/after").put(1.0));
    });
    auto event = newEvent();
    std::string refused;
    // Polls that run before the value has arrived return without an exception, so the loop goes on
    // until the refusal has been seen.
    ASSERT_TRUE(testing::waitUntil("the refusal of the long path", [&] { return !refused.empty(); }, [&] {
      try {
        served.connection.poll(*event, testing::kPatience);
      } catch (ApiLengthException const& e) {
        refused = e.what();
      }
    }));
    EXPECT_NE(refused.find("is too long (301 bytes, max allowed is 255 bytes)"), std::string::npos)
        << "value type " << type << ": " << refused;
    // The refused value must have left the queue, or this poll would throw again instead of
    // delivering the value behind it.
    served.connection.poll(*event, testing::kPatience);
    EXPECT_STREQ(event->path, "/DEV1/AFTER");
  }
}

// ---- writing ----

TEST(BinmsgWrites, SetModesAndTransactions) {
  Served served([](PeerSocket& socket, std::vector<Block>& received) {
    auto const plain = expectBlock(socket, received, 8);
    socket.sendBlock(10, plain.reference, Payload().put(std::uint32_t{1}));
    socket.sendBlock(15, plain.reference, valuePayload(QXVT_DOUBLE_DATA, 1, "/dev1/x").put(0.25));
    expectBlock(socket, received, 8);  // asynchronous: no reply
    // Blocks 52 and 53 enclose the transaction. Neither its start nor the set inside it is
    // answered; block 51 confirms the end, so the client may wait only there.
    expectBlock(socket, received, 52);
    expectBlock(socket, received, 8);
    auto const end = expectBlock(socket, received, 53);
    socket.sendBlock(51, end.reference);
  });
  auto& c = served.connection;
  // A plain set returns the value that the server reports back, 0.25 here, and not the requested
  // 0.3.
  EXPECT_EQ(c.setDoubleData("/dev1/x", 0.3, SetValueMode::plain), 0.25);
  EXPECT_EQ(c.setDoubleData("/dev1/x", 1.0, SetValueMode::async), std::nullopt);
  c.beginTransaction();
  EXPECT_EQ(c.setDoubleData("/dev1/x", 2.0, SetValueMode::transactional), std::nullopt);
  c.endTransaction();
  auto const& received = served.finish();
  ASSERT_EQ(received.size(), 5u);
  EXPECT_EQ(received[1].payload, Payload().str("/dev1/x").put(1.0).bytes());
  // The asynchronous set uses up a reference although no reply will come, while the start of the
  // transaction goes out with reference 0.
  EXPECT_EQ(received[1].reference, 2);
  EXPECT_EQ(received[2].reference, 0);
  EXPECT_TRUE(received[2].payload.empty());
  EXPECT_EQ(received[4].payload, Payload().put(std::int64_t{60}).bytes());
}

TEST(BinmsgWrites, RealSetsMeetingComplexNodes) {
  Served served([](PeerSocket& socket, std::vector<Block>& received) {
    // Four writes in a row: a double set refused by a complex node, an integer set echoed as a
    // complex value, a complex set refused, and a complex set echoed as a double.
    auto const a = expectBlock(socket, received, 8);
    socket.sendBlock(16, a.reference, Payload().put(std::uint16_t{QX_ERROR_NOT_SUPPORTED}));
    auto const b = expectBlock(socket, received, 7);
    socket.sendBlock(10, b.reference, Payload().put(std::uint32_t{1}));
    socket.sendBlock(15, b.reference,
                     valuePayload(QXVT_COMPLEX_DATA, 1, "/dev1/z").put(std::uint64_t{1}).put(1.0).put(2.0));
    auto const c = expectBlock(socket, received, 48);
    socket.sendBlock(16, c.reference, Payload().put(std::uint16_t{QX_ERROR_NOT_SUPPORTED}));
    auto const d = expectBlock(socket, received, 48);
    socket.sendBlock(10, d.reference, Payload().put(std::uint32_t{1}));
    socket.sendBlock(15, d.reference, valuePayload(QXVT_DOUBLE_DATA, 1, "/dev1/r").put(1.0));
  });
  auto& c = served.connection;
  // The server sends just an error code; the client replaces it with advice that names the node
  // and the call to use.
  try {
    c.setDoubleData("/dev1/z", 1.0, SetValueMode::plain);
    FAIL();
  } catch (QXAPIException const& e) {
    EXPECT_STREQ(e.what(),
                 "Writing to the complex node '/dev1/z' with set double or integer is not supported. Use setComplex "
                 "instead.");
  }
  // The write itself went through, but a complex echo does not fit an integer result, so the call
  // returns no value instead of failing.
  EXPECT_EQ(c.setIntegerData("/dev1/z", 1, SetValueMode::plain), std::nullopt);
  // The same code in answer to a complex set stays a plain server error, since the advice to use
  // setComplex would make no sense here.
  EXPECT_THROW(c.setComplexData("/dev1/r", {1.0, 2.0}, SetValueMode::plain), ApiServerException);
  // The mirror image of the integer case: a double echoed to a complex set also yields no value.
  EXPECT_EQ(c.setComplexData("/dev1/r", {1.0, 2.0}, SetValueMode::plain), std::nullopt);
}

TEST(BinmsgWrites, ByteSetStatusesAndEchoes) {
  struct Case {
    std::uint32_t status;
    std::int64_t echo;
    std::string expected;
  };
  // Status 1 is success and the only one followed by an echo, which must repeat the number of
  // bytes written. "abc" has 3, so an echo of 2 is an internal error despite the good status. Of
  // the others, 3 means a bad keyword, 4 a wrong type and 0 a missing node, while 7 is reported as
  // internal.
  std::vector<Case> const cases = {{1, 3, ""},          {3, 3, "keyword"},  {4, 3, "type"},
                                   {7, 3, "internal"},  {0, 3, "notfound"}, {1, 2, "internal"}};
  Served served([&](PeerSocket& socket, std::vector<Block>& received) {
    for (auto const& c : cases) {
      auto const request = expectBlock(socket, received, 9);
      socket.sendBlock(10, request.reference, Payload().put(c.status));
      if (c.status == 1) {
        socket.sendBlock(15, request.reference, valuePayload(QXVT_INTEGER_DATA, 1, "/dev1/s").put(c.echo));
      }
    }
  });
  for (auto const& c : cases) {
    // Stays empty when the call succeeds, which matches the empty expectation in the first case.
    std::string thrown;
    try {
      served.connection.setStringData("/dev1/s", "abc", SetValueMode::plain);
    } catch (ApiInvalidKeywordException const& e) {
      thrown = "keyword";
      EXPECT_NE(std::string(e.what()).find("Keyword 'abc'"), std::string::npos) << e.what();
    } catch (ApiTypeMismatchException const&) {
      thrown = "type";
    } catch (ApiInternalException const&) {
      thrown = "internal";
    } catch (ApiNotFoundException const&) {
      thrown = "notfound";
    }
    EXPECT_EQ(thrown, c.expected) << c.status;
  }
  auto const& received = served.finish();
  // The text follows its 32-bit length and is sent without a terminator.
  EXPECT_EQ(received[0].payload, Payload().str("/dev1/s").put(std::uint32_t{3}).raw("abc").bytes());
}

TEST(BinmsgWrites, VectorBlocks) {
  Served served([](PeerSocket& socket, std::vector<Block>& received) {
    for (int call = 0; call < 3; ++call) {
      std::uint64_t total = 0;
      std::uint64_t sent = 0;
      // The test comes at the end of the loop because an empty vector still sends one block, with
      // total and count both 0; it has to be read and answered too.
      do {
        auto const block = expectBlock(socket, received, 31);
        socket.sendBlock(32, block.reference);
        // The payload starts with a two-byte length and the seven bytes of "/dev1/v". Then come
        // the 64-bit total, the 64-bit offset and the 32-bit count, so the total lies at byte 9
        // and the count at byte 25. memcpy is needed because neither position is aligned.
        std::memcpy(&total, block.payload.data() + 2 + 7, 8);
        std::uint32_t n = 0;
        std::memcpy(&n, block.payload.data() + 2 + 7 + 16, 4);
        sent += n;
      } while (sent < total);
    }
  });
  auto& c = served.connection;
  // A null pointer is allowed as long as the length is 0.
  c.setVector("/dev1/v", nullptr, QX_VECTOR_ELEMENT_TYPE_DOUBLE, 0, SetValueMode::plain);
  // The array has ten bytes, but for this element type the text ends at its terminator: three
  // bytes are sent, as the second block shows.
  char const text[10] = "abc";
  c.setVector("/dev1/v", text, QX_VECTOR_ELEMENT_TYPE_ASCIIZ, 10, SetValueMode::plain);
  // 1000 doubles are 8000 bytes. Blocks of 1024 bytes hold 128 doubles, so seven full blocks cover
  // 896 and an eighth carries the other 104.
  std::vector<double> values(1000);
  for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<double>(i);
  c.setVector("/dev1/v", values.data(), QX_VECTOR_ELEMENT_TYPE_DOUBLE, values.size(), SetValueMode::plain);
  EXPECT_THROW(c.setVector("/dev1/v", values.data(), static_cast<QXVectorElementType_enum>(9), 1, SetValueMode::plain),
               ApiLengthException);
  auto const& received = served.finish();
  // One block for the empty vector, one for the text and eight for the doubles. The call with the
  // unknown element type adds none, so it was refused before sending.
  ASSERT_EQ(received.size(), 1u + 1u + 8u);
  EXPECT_EQ(received[0].payload, Payload()
                                     .str("/dev1/v")
                                     .put(std::uint64_t{0})
                                     .put(std::uint64_t{0})
                                     .put(std::uint32_t{0})
                                     .put(std::uint8_t{QX_VECTOR_ELEMENT_TYPE_DOUBLE})
                                     .bytes());
  EXPECT_EQ(received[1].payload, Payload()
                                     .str("/dev1/v")
                                     .put(std::uint64_t{3})
                                     .put(std::uint64_t{0})
                                     .put(std::uint32_t{3})
                                     .put(std::uint8_t{QX_VECTOR_ELEMENT_TYPE_ASCIIZ})
                                     .raw("abc")
                                     .bytes());
  auto const& last = received.back().payload;
  std::uint64_t offset = 0;
  std::uint32_t n = 0;
  std::memcpy(&offset, last.data() + 2 + 7 + 8, 8);
  std::memcpy(&n, last.data() + 2 + 7 + 16, 4);
  EXPECT_EQ(offset, 896u);
  EXPECT_EQ(n, 104u);
  // The eight blocks of one vector share a single reference.
  for (std::size_t i = 2; i < received.size(); ++i) EXPECT_EQ(received[i].reference, received[2].reference);
}

TEST(BinmsgWrites, SyncDropsWhatCameBeforeItsReply) {
  Served served([](PeerSocket& socket, std::vector<Block>& received) {
    auto const request = expectBlock(socket, received, 26);
    EXPECT_TRUE(request.payload.empty());
    // Lies ahead of the reply in the stream, so sync() must discard it. The value sent behind the
    // reply has to survive, and the poll below must return it first.
    socket.sendBlock(15, 0, valuePayload(QXVT_DOUBLE_DATA, 1, "/dev1/old").put(1.0));
    socket.sendBlock(27, request.reference);
    socket.sendBlock(15, 0, valuePayload(QXVT_DOUBLE_DATA, 1, "/dev1/new").put(2.0));
  });
  served.connection.sync();
  auto event = newEvent();
  served.connection.poll(*event, testing::kPatience);
  EXPECT_STREQ(event->path, "/DEV1/NEW");
}

// ---- a broken transport closes the session ----

TEST(BinmsgTransport, FailuresCloseTheSession) {
  struct Case {
    std::string name;
    std::function<void(PeerSocket&)> peer;
  };
  auto badHeader = testing::frame(6, 1, {});
  // Sets the block's length to 11, less than the header itself takes up, so the client cannot find
  // where the next block starts.
  badHeader[4] = 11;
  // Both peers first read a request, so the failure strikes while a get is waiting for its answer.
  std::vector<Case> const cases = {
      {"peer closes", [](PeerSocket& s) {
         s.readBlock();
         s.close();
       }},
      {"block shorter than its header", [&](PeerSocket& s) {
         s.readBlock();
         s.send(badHeader);
         // Keeps the socket open, so that the bad header alone, and not a close by the peer, ends
         // the session.
         s.readBlock();
       }}};
  for (auto const& c : cases) {
    ScriptedPeer peer;
    peer.run([&](PeerSocket& socket) {
      handshake(socket, currentBanner);
      c.peer(socket);
    });
    BinmsgConnection connection;
    connection.connect("127.0.0.1", peer.port(), level6);
    // The loop ends with the first exception, whichever call notices the failure.
    EXPECT_THROW(
        {
          for (int i = 0; i < 100000; ++i) connection.getDoubleData("/dev1/x");
        },
        Exception)
        << c.name;
    EXPECT_FALSE(connection.isConnected()) << c.name;
    // Once the session is closed, a request fails for want of a connection and no longer with the
    // transport's own error.
    EXPECT_THROW(connection.getDoubleData("/dev1/x"), ApiConnectionException);
    peer.join();
  }
}

}  // namespace
}  // namespace tolva

namespace tolva {
namespace {

// ---- sessions opened elsewhere, and the older family's echo ----

TEST(BinmsgConnect, AcceptedSocketsReadNoBanner) {
  ScriptedPeer peer;
  std::string line;
  peer.run([&](PeerSocket& socket) {
    line = socket.readLine().value_or("");  // the switch line comes first
    socket.sendBlock(1, 0);
    std::vector<Block> received;
    auto const request = expectBlock(socket, received, 26);
    socket.sendBlock(27, request.reference);
    // Keeps the peer's end open until the client disconnects.
    socket.readBlock();
  });
  // The test opens the connection itself, as a server that accepts a caller would already have
  // one, and hands over the bare descriptor.
  int const fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(peer.port());
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  // A client that waited for a banner would give up after two seconds.
  BinmsgConnection::Options options;
  options.session.lineTimeout = std::chrono::milliseconds(2000);
  BinmsgConnection connection(options);
  // AutoCloseFd takes over the descriptor, so the test must not close it as well. With no banner
  // to read, the server's version has to be passed in, and the features checked below follow from
  // it.
  connection.accept(kj::AutoCloseFd(fd), level6, CalVer(22, 4, 0));
  EXPECT_TRUE(connection.hasTransactionSupport());
  EXPECT_FALSE(connection.isKx4Server());
  connection.sync();
  connection.disconnect();
  peer.join();
  EXPECT_EQ(line, "proto bin v4 r" + std::to_string(asBinary(getMeridanVersion())) + "\n");
}

TEST(BinmsgWrites, OlderFamilySynchronisesByEcho) {
  Served served(
      [](PeerSocket& socket, std::vector<Block>& received) {
        // Servers of the older family get no sync block. The client lists the devices, subscribes
        // to an echo node, writes a number to it, waits for that number to come back and
        // unsubscribes.
        auto const list = expectBlock(socket, received, 2);
        // Of the two names only DEV12 is used for the echo; the blocks checked below contain no
        // subscription for ZI.
        socket.sendBlock(3, list.reference, Payload().raw(std::string("DEV12\nZI\n") + '\0'));
        auto const subscribe = expectBlock(socket, received, 11);
        socket.sendBlock(12, subscribe.reference);
        // The write gets no acknowledgement of its own from this script, so the client must wait
        // for the echo alone.
        auto const write = expectBlock(socket, received, 7);
        std::int64_t value = 0;
        // The written number is the last eight bytes of the payload, behind the path.
        std::memcpy(&value, write.payload.data() + write.payload.size() - 8, 8);
        // A wrong number comes first: with 7 written, 8 would arrive before 7. sync() has to pass
        // over it and wait for its own. The path is in upper case although the subscription used
        // lower case, so the two must match regardless of case.
        socket.sendBlock(15, 0, valuePayload(QXVT_INTEGER_DATA, 1, "/DEV12/STATUS/ECHOREAD").put(value + 1));
        socket.sendBlock(15, 0, valuePayload(QXVT_INTEGER_DATA, 1, "/DEV12/STATUS/ECHOREAD").put(value));
        auto const unsubscribe = expectBlock(socket, received, 13);
        socket.sendBlock(14, unsubscribe.reference);
      },
      {}, "qxServer V1.0 revision 40000\n", level1);
  served.connection.sync();
  auto const& received = served.finish();
  // List, subscribe, write and unsubscribe: the subscription must not outlive the call.
  ASSERT_EQ(received.size(), 4u);
  EXPECT_EQ(received[1].payload, Payload().str("/dev12/status/echoread").bytes());
  EXPECT_EQ(received[2].reference, received[1].reference + 1);
  EXPECT_EQ(received[3].payload, Payload().str("/dev12/status/echoread").bytes());
}

}  // namespace
}  // namespace tolva

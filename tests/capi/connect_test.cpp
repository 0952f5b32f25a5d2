// Connecting, the connection's information, node listings and the device
// functions against the simulated data server.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <memory>
#include <string>
#include <vector>

#include "sim_fixture.h"
#include "support/wait_until.h"

namespace tolva::testing {
namespace {

// Each test below runs once for each of the three roads, so the six tests make 18 cases.
INSTANTIATE_TEST_SUITE_P(Roads, CapiOnSim, ::testing::Values(Road::binmsg, Road::capnp, Road::http), roadName);

TEST_P(CapiOnSim, AFailedConnectLeavesItsTextAndTheNextConnectStartsAfresh) {
  EXPECT_NE(qxAPIConnect(conn, "127.0.0.1", closedPort()), QX_SUCCESS);
  EXPECT_NE(lastError(conn), "");
  QXAPIVersion_enum level = QX_API_VERSION_0;
  // The half-built session went with the failure.
  EXPECT_EQ(qxAPIGetConnectionAPILevel(conn, &level), QX_ERROR_GENERAL);

  ASSERT_EQ(connect(), QX_SUCCESS) << lastError(conn);
  // A successful connect also clears the text the failed one left.
  EXPECT_EQ(lastError(conn), "");
  ASSERT_EQ(qxAPIGetConnectionAPILevel(conn, &level), QX_SUCCESS);
  EXPECT_EQ(level, QX_API_VERSION_6);
  char buffer[4] = "###";
  // A size of 0 has no room even for the terminator, so the call is refused and the buffer must
  // keep its marks.
  EXPECT_EQ(qxAPIGetLastError(conn, buffer, 0), QX_ERROR_LENGTH);
  EXPECT_STREQ(buffer, "###");
}

TEST_P(CapiOnSim, ConnectAtLevelOneAndWithoutAnImplementationName) {
  // This form takes no API level, and the session is expected to get level 1.
  ASSERT_EQ(qxAPIConnect(conn, "127.0.0.1", port()), QX_SUCCESS) << lastError(conn);
  QXAPIVersion_enum level = QX_API_VERSION_0;
  ASSERT_EQ(qxAPIGetConnectionAPILevel(conn, &level), QX_SUCCESS);
  EXPECT_EQ(level, QX_API_VERSION_1);
  // A later connect replaces the session state.
  ASSERT_EQ(qxAPIConnectEx(conn, "127.0.0.1", port(), QX_API_VERSION_5, nullptr), QX_SUCCESS) << lastError(conn);
  ASSERT_EQ(qxAPIGetConnectionAPILevel(conn, &level), QX_SUCCESS);
  EXPECT_EQ(level, QX_API_VERSION_5);
}

TEST_P(CapiOnSim, DisconnectAndConnectAgain) {
  ASSERT_EQ(connect(), QX_SUCCESS) << lastError(conn);
  EXPECT_EQ(qxAPIDisconnect(conn), QX_SUCCESS);
  double value = 0;
  EXPECT_EQ(qxAPIGetValueD(conn, "/dev1234/oscs/0/freq", &value), QX_ERROR_CONNECTION) << lastError(conn);
  // Disconnecting a handle that is already disconnected succeeds too.
  EXPECT_EQ(qxAPIDisconnect(conn), QX_SUCCESS);
  ASSERT_EQ(connect(), QX_SUCCESS) << lastError(conn);
  // A sync needs a working session, so this checks more than the status of the second connect.
  EXPECT_EQ(qxAPISync(conn), QX_SUCCESS) << lastError(conn);
}

TEST_P(CapiOnSim, ListNodesJoinsThePathsAndNeedsRoomForTheTerminator) {
  ASSERT_EQ(connect(), QX_SUCCESS) << lastError(conn);
  std::vector<char> big(1 << 20);
  ASSERT_EQ(qxAPIListNodes(conn, "/dev1234/oscs/0", big.data(), big.size(), QX_LIST_NODES_RECURSIVE |
                                                                                QX_LIST_NODES_ABSOLUTE),
            QX_SUCCESS)
      << lastError(conn);
  std::string const text = big.data();
  EXPECT_NE(text.find("/dev1234/oscs/0/freq"), std::string::npos) << text;
  // Newlines stand between the paths only: none after the last, and no empty line.
  EXPECT_NE(text.back(), '\n');
  EXPECT_EQ(text.find("\n\n"), std::string::npos);

  // Filled with marks and longer than needed, to show what is written. For a text of 20
  // characters, a size of 20 is refused with nothing written; 21 succeeds, puts the terminator at
  // index 20 and leaves the mark at index 21.
  std::vector<char> exact(text.size() + 8, '#');
  EXPECT_EQ(qxAPIListNodes(conn, "/dev1234/oscs/0", exact.data(), static_cast<uint32_t>(text.size()),
                           QX_LIST_NODES_RECURSIVE | QX_LIST_NODES_ABSOLUTE),
            QX_ERROR_LENGTH);
  EXPECT_EQ(exact[0], '#');
  EXPECT_EQ(qxAPIListNodes(conn, "/dev1234/oscs/0", exact.data(), static_cast<uint32_t>(text.size() + 1),
                           QX_LIST_NODES_RECURSIVE | QX_LIST_NODES_ABSOLUTE),
            QX_SUCCESS);
  EXPECT_EQ(std::string(exact.data()), text);
  EXPECT_EQ(exact[text.size() + 1], '#');

  ASSERT_EQ(qxAPIListNodesJSON(conn, "/dev1234/oscs/0/freq", big.data(), big.size(), 0), QX_SUCCESS)
      << lastError(conn);
  // Over the binary message protocol the server names nodes in upper case.
  std::string json = big.data();
  // The parameter is unsigned char because tolower() is undefined for negative values other than
  // EOF, which a plain char could give it.
  std::transform(json.begin(), json.end(), json.begin(), [](unsigned char c) { return std::tolower(c); });
  // The quotes are part of the search, so the path has to be a whole JSON string and not the start
  // of a longer one.
  EXPECT_NE(json.find("\"/dev1234/oscs/0/freq\""), std::string::npos) << json;
}

// The device functions fail as every other request does once the session has
// no data server: after a disconnect, and after the server went away.
TEST_P(CapiOnSim, DeviceFunctionsWithoutADataServerGiveTheConnectionCode) {
  // Run for both ways of losing the server; the trace tells which one a failed check belongs to.
  auto const deviceFunctions = [&](char const* when) {
    SCOPED_TRACE(when);
    EXPECT_EQ(qxAPIUpdateDevices(conn), QX_ERROR_CONNECTION) << lastError(conn);
    EXPECT_EQ(qxAPIConnectDevice(conn, "dev1234", "1GbE", nullptr), QX_ERROR_CONNECTION) << lastError(conn);
    EXPECT_EQ(qxAPIDisconnectDevice(conn, "dev1234"), QX_ERROR_CONNECTION) << lastError(conn);
    EXPECT_NE(lastError(conn), "");
  };
  ASSERT_EQ(connect(), QX_SUCCESS) << lastError(conn);
  // The same handle is used for both cases, so the connect that follows also has to recover from
  // this disconnect.
  ASSERT_EQ(qxAPIDisconnect(conn), QX_SUCCESS);
  deviceFunctions("after a disconnect");

  ASSERT_EQ(connect(), QX_SUCCESS) << lastError(conn);
  server.stop();
  double value = 0;
  // Any failure will do here, since which loss the session notices first is not fixed.
  EXPECT_NE(qxAPIGetValueD(conn, "/dev1234/oscs/0/freq", &value), QX_SUCCESS);
  // A device's kernel may be seen to go before the data server's own: a poll
  // ends with the data server's loss once the session has seen it.
  std::unique_ptr<QXEvent, void (*)(QXEvent*)> event(qxAPIAllocateEventEx(), qxAPIDeallocateEventEx);
  // Polls until the session itself has noticed the loss, because the checks after it expect
  // exactly the connection code. A poll may report the loss by that code or by another failure
  // whose text names the data server; other failures, such as that of a device's kernel, keep the
  // wait going.
  ASSERT_TRUE(waitUntil("the data server's loss", [&] {
    QXResult_enum const code = qxAPIPollDataEx(conn, event.get(), 100);
    return code == QX_ERROR_CONNECTION ||
           (code != QX_SUCCESS && lastError(conn).find("Lost connection to the data server") != std::string::npos);
  })) << lastError(conn);
  deviceFunctions("after the server went away");
}

// The counterpart with the server up: requests refused above, or close to them, succeed, and the
// session still syncs afterwards.
TEST_P(CapiOnSim, DeviceFunctions) {
  ASSERT_EQ(connect(), QX_SUCCESS) << lastError(conn);
  EXPECT_EQ(qxAPIUpdateDevices(conn), QX_SUCCESS) << lastError(conn);
  EXPECT_EQ(qxAPIEchoDevice(conn, "dev1234"), QX_SUCCESS) << lastError(conn);
  EXPECT_EQ(qxAPISync(conn), QX_SUCCESS) << lastError(conn);
}

}  // namespace
}  // namespace tolva::testing

// The discovery functions: argument and handle checks, the texts the handle
// keeps for the caller, and lookup failures. Searches with the fixed
// discovery ports run alone in a private network namespace.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "discovery/discovery_messages.h"
#include "discovery/private_network.h"
#include "discovery/udp_responder.h"
#include "tolva/qxapi.h"

namespace tolva::testing {
namespace {

// Exercises the discovery calls of the C interface on handles that are created but never connected
// to a server. A find or a find-all records devices in the handle, and the get calls read from
// what was recorded, so the tests search first and read afterwards. Returned texts belong to the
// handle: the tests compare them but free none, and read none of them again after a later find.
// lastErrorOf supplies the handle's error text for checks and failure messages, and yields a
// marker instead of failing when that text can't be read.
std::string lastErrorOf(QXConnectionProxy* conn) {
  char buffer[1024];
  if (qxAPIGetLastError(conn, buffer, sizeof buffer) != QX_SUCCESS) return "<unreadable>";
  return buffer;
}

// Gives each test a handle of its own, so no device recorded by one test is known in the next. The
// search tests at the end don't use it and manage their handles themselves.
class DiscoveryFunctions : public ::testing::Test {
 protected:
  // EXPECT rather than ASSERT, because GoogleTest's fatal assertions return from the function and
  // do not compile in a constructor.
  DiscoveryFunctions() { EXPECT_EQ(qxAPIInit(&conn), QX_SUCCESS); }
  ~DiscoveryFunctions() override { qxAPIDestroy(conn); }

  // Finds `address` and expects `id`.
  void find(char const* address, std::string const& id) {
    char const* found = nullptr;
    // A fatal failure here leaves only this helper; the calling test goes on with its next line.
    ASSERT_EQ(qxAPIDiscoveryFind(conn, address, &found), QX_SUCCESS) << lastErrorOf(conn);
    ASSERT_NE(found, nullptr);
    // One side is a std::string, so this compares the characters and not the pointers.
    EXPECT_EQ(found, id);
  }

  QXConnectionProxy* conn = nullptr;
};

TEST_F(DiscoveryFunctions, RequiredArgumentsAndTheHandle) {
  // Not a handle: its first word is not the magic word.
  std::uint32_t notAHandle[4] = {0x12345678, 0, 0, 0};
  auto* const bogus = reinterpret_cast<QXConnectionProxy*>(notAHandle);
  char buffer[64] = "untouched";
  char const* text = nullptr;
  std::int64_t value = 0;
  // The expected codes differ by function. For a null or bogus handle, find, get and the string
  // read report an invalid argument, while find-all and the integer read report a connection
  // error. The rows that pass both a null handle and a null buffer or out pointer expect the
  // invalid argument, which fixes the order: pointers are checked before the handle.
  struct Case {
    char const* what;
    std::function<QXResult_enum()> call;
    QXResult_enum code;
  } const cases[] = {
      {"find, null handle", [&] { return qxAPIDiscoveryFind(nullptr, "a", &text); }, QX_ERROR_INVALID_ARGUMENT},
      {"find, bogus handle", [&] { return qxAPIDiscoveryFind(bogus, "a", &text); }, QX_ERROR_INVALID_ARGUMENT},
      {"find, null address", [&] { return qxAPIDiscoveryFind(conn, nullptr, &text); }, QX_ERROR_INVALID_ARGUMENT},
      {"find, null out", [&] { return qxAPIDiscoveryFind(conn, "a", nullptr); }, QX_ERROR_INVALID_ARGUMENT},
      {"get, null handle", [&] { return qxAPIDiscoveryGet(nullptr, "DEV1", &text); }, QX_ERROR_INVALID_ARGUMENT},
      {"get, bogus handle", [&] { return qxAPIDiscoveryGet(bogus, "DEV1", &text); }, QX_ERROR_INVALID_ARGUMENT},
      {"get, null id", [&] { return qxAPIDiscoveryGet(conn, nullptr, &text); }, QX_ERROR_INVALID_ARGUMENT},
      {"get, null out", [&] { return qxAPIDiscoveryGet(conn, "DEV1", nullptr); }, QX_ERROR_INVALID_ARGUMENT},
      {"value s, null handle", [&] { return qxAPIDiscoveryGetValueS(nullptr, "DEV1", "owner", &text); },
       QX_ERROR_INVALID_ARGUMENT},
      {"value s, null name", [&] { return qxAPIDiscoveryGetValueS(conn, "DEV1", nullptr, &text); },
       QX_ERROR_INVALID_ARGUMENT},
      {"value s, null out", [&] { return qxAPIDiscoveryGetValueS(conn, "DEV1", "owner", nullptr); },
       QX_ERROR_INVALID_ARGUMENT},
      {"find all, null handle", [&] { return qxAPIDiscoveryFindAll(nullptr, buffer, 64); }, QX_ERROR_CONNECTION},
      {"find all, bogus handle", [&] { return qxAPIDiscoveryFindAll(bogus, buffer, 64); }, QX_ERROR_CONNECTION},
      {"find all, null buffer", [&] { return qxAPIDiscoveryFindAll(nullptr, nullptr, 64); },
       QX_ERROR_INVALID_ARGUMENT},
      {"value i, null handle", [&] { return qxAPIDiscoveryGetValueI(nullptr, "DEV1", "serverport", &value); },
       QX_ERROR_CONNECTION},
      {"value i, null id", [&] { return qxAPIDiscoveryGetValueI(conn, nullptr, "serverport", &value); },
       QX_ERROR_INVALID_ARGUMENT},
      {"value i, null out", [&] { return qxAPIDiscoveryGetValueI(nullptr, "DEV1", "serverport", nullptr); },
       QX_ERROR_INVALID_ARGUMENT},
  };
  // The lambdas capture by reference and run only here, all writing to the same text, value and
  // buffer. The checks after the loop therefore cover every row at once: one call that stored
  // something despite its error would show there.
  for (auto const& c : cases) {
    EXPECT_EQ(c.call(), c.code) << c.what;
  }
  EXPECT_EQ(text, nullptr);
  EXPECT_EQ(value, 0);
  EXPECT_STREQ(buffer, "untouched");
  // The memory behind the bogus handle is the test's own, so a call that wrote to its first word
  // before refusing it would be noticed.
  EXPECT_EQ(notAHandle[0], 0x12345678u);
}

TEST_F(DiscoveryFunctions, TextsAreKeptPerDevice) {
  // Addresses with host and port are recorded without asking the network.
  find("10.0.0.2:8005", "10.0.0.2");
  find("10.0.0.1:8004", "10.0.0.1");

  char const* first = nullptr;
  ASSERT_EQ(qxAPIDiscoveryGet(conn, "10.0.0.1", &first), QX_SUCCESS) << lastErrorOf(conn);
  // The document shows the port as quoted text, although the property itself is read as an integer
  // further down.
  EXPECT_NE(std::string(first).find(R"("serverport": "8004")"), std::string::npos) << first;
  char const* second = nullptr;
  ASSERT_EQ(qxAPIDiscoveryGet(conn, "10.0.0.2", &second), QX_SUCCESS) << lastErrorOf(conn);
  EXPECT_NE(std::string(second).find(R"("serverport": "8005")"), std::string::npos) << second;
  EXPECT_NE(std::string(second).find(R"("deviceid": "10.0.0.2")"), std::string::npos) << second;
  // Asked again, a device's document is the text handed out before.
  char const* again = nullptr;
  ASSERT_EQ(qxAPIDiscoveryGet(conn, "10.0.0.1", &again), QX_SUCCESS);
  // Both sides are char pointers, so this compares addresses: the second call must hand out the
  // very same text, not an equal copy. The next line compares the characters.
  EXPECT_EQ(again, first);
  EXPECT_STREQ(first, again);

  char const* address1 = nullptr;
  char const* address2 = nullptr;
  char const* address1Again = nullptr;
  ASSERT_EQ(qxAPIDiscoveryGetValueS(conn, "10.0.0.1", "serveraddress", &address1), QX_SUCCESS);
  ASSERT_EQ(qxAPIDiscoveryGetValueS(conn, "10.0.0.2", "serveraddress", &address2), QX_SUCCESS);
  ASSERT_EQ(qxAPIDiscoveryGetValueS(conn, "10.0.0.1", "serveraddress", &address1Again), QX_SUCCESS);
  EXPECT_STREQ(address1, "10.0.0.1");
  EXPECT_STREQ(address2, "10.0.0.2");
  EXPECT_EQ(address1Again, address1);
  // A property named like the JSON entry is still a property.
  char const* named = nullptr;
  // The JSON document was already handed out for this device, so a text store that mixed documents
  // and properties under one name could answer here. The call must fail instead and leave the out
  // pointer null.
  EXPECT_EQ(qxAPIDiscoveryGetValueS(conn, "10.0.0.1", "reserved/json", &named), QX_ERROR_COMMAND);
  EXPECT_EQ(named, nullptr);

  std::int64_t port = 0;
  ASSERT_EQ(qxAPIDiscoveryGetValueI(conn, "10.0.0.2", "serverport", &port), QX_SUCCESS);
  EXPECT_EQ(port, 8005);
  ASSERT_EQ(qxAPIDiscoveryGetValueI(conn, "10.0.0.1", "apilevel", &port), QX_SUCCESS);
  EXPECT_EQ(port, 6);
  // The failed read of "reserved/json" left an error behind; the successful reads since then have
  // cleared it.
  EXPECT_EQ(lastErrorOf(conn), "");

  // The texts still read as they were handed out (no find came between).
  EXPECT_NE(std::string(first).find(R"("serverport": "8004")"), std::string::npos);
  EXPECT_STREQ(address2, "10.0.0.2");
}

TEST_F(DiscoveryFunctions, FailuresKeepTheirTextAndCacheNothing) {
  find("10.0.0.1:8004", "10.0.0.1");
  char const* text = nullptr;
  // Twice: a failed read leaves no entry that the second call could hand out.
  for (int round = 0; round < 2; ++round) {
    // The property exists, but as an integer: the String read fails on the type, and the error
    // text names the type that was asked for.
    EXPECT_EQ(qxAPIDiscoveryGetValueS(conn, "10.0.0.1", "serverport", &text), QX_ERROR_COMMAND);
    EXPECT_EQ(lastErrorOf(conn), "Property 'serverport' of type String not found.");
    EXPECT_EQ(text, nullptr);
    EXPECT_EQ(qxAPIDiscoveryGet(conn, "DEV9", &text), QX_ERROR_DEVICE_NOT_FOUND);
    EXPECT_EQ(lastErrorOf(conn), "Device not found.");
    EXPECT_EQ(text, nullptr);
  }
  std::int64_t value = -1;
  // Property names are case-sensitive: "ServerPort" is not found although "serverport" is.
  EXPECT_EQ(qxAPIDiscoveryGetValueI(conn, "10.0.0.1", "ServerPort", &value), QX_ERROR_COMMAND);
  EXPECT_EQ(lastErrorOf(conn), "Property 'ServerPort' of type Integer not found.");
  EXPECT_EQ(qxAPIDiscoveryGetValueI(conn, "10.0.0.9", "serverport", &value), QX_ERROR_DEVICE_NOT_FOUND);
  // Neither the wrong name nor the unknown device may write to the out value, so it keeps its
  // starting -1.
  EXPECT_EQ(value, -1);

  // A find that fails has dropped what the earlier find recorded texts for,
  // and records nothing itself.
  EXPECT_EQ(qxAPIDiscoveryFind(conn, "1.2.3.4", &text), QX_ERROR_DEVICE_NOT_FOUND);
  EXPECT_EQ(lastErrorOf(conn), "Plain IP should be provided with explicit port number.");
  EXPECT_EQ(qxAPIDiscoveryFind(conn, "", &text), QX_ERROR_DEVICE_NOT_FOUND);
  EXPECT_EQ(qxAPIDiscoveryFind(conn, "host:99999", &text), QX_ERROR_DEVICE_NOT_FOUND);
  EXPECT_EQ(lastErrorOf(conn), "Port 99999 is out of range (0 to 65535).");
  // The pointer has been null since the start of the test, so this covers the failed finds
  // together.
  EXPECT_EQ(text, nullptr);
  // The lookup itself still knows the device.
  ASSERT_EQ(qxAPIDiscoveryGetValueS(conn, "10.0.0.1", "serveraddress", &text), QX_SUCCESS);
  EXPECT_STREQ(text, "10.0.0.1");
  EXPECT_EQ(lastErrorOf(conn), "");
}

// Searches with the fixed ports and every local interface.

TEST(DiscoveryFunctionsNetwork, NothingAnswers) {
  TOLVA_IN_PRIVATE_NETWORK();
  QXConnectionProxy* conn = nullptr;
  ASSERT_EQ(qxAPIInit(&conn), QX_SUCCESS);
  char buffer[8] = "#######";
  EXPECT_EQ(qxAPIDiscoveryFindAll(conn, buffer, sizeof buffer), QX_SUCCESS) << lastErrorOf(conn);
  // Compares all eight bytes, not just up to the first NUL. With nothing found the call succeeds
  // and clears the whole buffer, so none of the seven marks may remain.
  EXPECT_EQ(std::string(buffer, sizeof buffer), std::string(sizeof buffer, '\0'));

  char const* id = nullptr;
  // Success does not prove that a device is present. With no answer the find still records one
  // under the upper-case id, with an address made from the lower-case name: "dev3005" gives
  // "DEV3005" and "jv-dev3005".
  ASSERT_EQ(qxAPIDiscoveryFind(conn, "dev3005", &id), QX_SUCCESS) << lastErrorOf(conn);
  EXPECT_STREQ(id, "DEV3005");
  char const* address = nullptr;
  ASSERT_EQ(qxAPIDiscoveryGetValueS(conn, id, "serveraddress", &address), QX_SUCCESS);
  EXPECT_STREQ(address, "jv-dev3005");
  char const* interfaces = nullptr;
  ASSERT_EQ(qxAPIDiscoveryGetValueS(conn, id, "interfaces", &interfaces), QX_SUCCESS);
  EXPECT_STREQ(interfaces, "PCIe");
  EXPECT_EQ(qxAPIDestroy(conn), QX_SUCCESS);
}

TEST(DiscoveryFunctionsNetwork, FindAllRecordsWhatItLists) {
  TOLVA_IN_PRIVATE_NETWORK();
  // DEV2 is offered twice, with owner "bo" over 1GbE and owner "ann" over PCIe. The list must name
  // it once, and the reads below must see ann's entry.
  UdpResponder responder(
      {
          R"({"request":"qx-discovery-answer","version":"3","id":"$ID","servers":[
              {"uid":"west","type":"DataServer","devices":[
                {"serial":"DEV10","type":"VTRLI","interfaces":["1GbE"]},
                {"serial":"DEV2","type":"JVLI","interfaces":["1GbE"],"owner":"bo"}]}]})",
          R"({"request":"qx-discovery-answer","version":"3","id":"$ID","servers":[
              {"uid":"east","type":"DataServer","devices":[
                {"serial":"DEV2","type":"JVLI","interfaces":["PCIe"],"owner":"ann"}]}]})",
          // Serials that would cut the list or read as two ids in it, and entries that name no serial.
          R"({"request":"qx-discovery-answer","version":"3","id":"$ID","servers":[
              {"uid":"odd","type":"DataServer","devices":[{"serial":"DEV3\u0000X"},{"serial":"DEV4\nDEV5"},
                {"serial":{"serial":"DEV6"}},{"serial":7},{"serial":null},{"serial":""},{"type":"JVLI"}]}]})",
      },
      allDevicesDiscoveryPorts.front());
  QXConnectionProxy* conn = nullptr;
  ASSERT_EQ(qxAPIInit(&conn), QX_SUCCESS);
  char const* owner = nullptr;
  // The responder is already running, yet the device is unknown: reading a value does not start a
  // search.
  EXPECT_EQ(qxAPIDiscoveryGetValueS(conn, "DEV2", "owner", &owner), QX_ERROR_DEVICE_NOT_FOUND);

  // "DEV2\nDEV10" and its NUL need 11 bytes; the odd serials are left out.
  std::vector<char> small(10, '#');
  // Ten bytes would hold the characters but not the terminator. The call then writes nothing at
  // all, not even a shortened list, and sets no error text.
  EXPECT_EQ(qxAPIDiscoveryFindAll(conn, small.data(), static_cast<std::uint32_t>(small.size())), QX_ERROR_LENGTH);
  EXPECT_EQ(std::string(small.begin(), small.end()), std::string(10, '#'));
  EXPECT_EQ(lastErrorOf(conn), "");
  char buffer[11];
  ASSERT_EQ(qxAPIDiscoveryFindAll(conn, buffer, sizeof buffer), QX_SUCCESS) << lastErrorOf(conn);
  // DEV2 comes first although DEV10 was listed first in the answer and would also come first in
  // plain character order.
  EXPECT_STREQ(buffer, "DEV2\nDEV10");

  // The failed read before the search cached nothing.
  ASSERT_EQ(qxAPIDiscoveryGetValueS(conn, "DEV2", "owner", &owner), QX_SUCCESS) << lastErrorOf(conn);
  EXPECT_STREQ(owner, "ann");
  std::int64_t discoverable = 0;
  // Device ids are matched without regard to case, and the listing alone was enough to record the
  // device; no find came before this read.
  ASSERT_EQ(qxAPIDiscoveryGetValueI(conn, "dev10", "discoverable", &discoverable), QX_SUCCESS);
  EXPECT_EQ(discoverable, 1);
  EXPECT_EQ(qxAPIDestroy(conn), QX_SUCCESS);
  EXPECT_GE(responder.requests(2).size(), 2u);
}

}  // namespace
}  // namespace tolva::testing

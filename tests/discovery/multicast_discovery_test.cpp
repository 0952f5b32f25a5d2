/*
 * Runs discovery searches over the loopback interface against UdpResponder peers that play back
 * scripted answers, then checks which devices and servers were kept, in which order and with which
 * addresses. A responder has to be built first, as the system picks its port and the search is
 * then pointed at that port. What the search rejects or finds odd shows in the log, so those tests
 * set up a LogCapture before they search. The results in a discovery object belong to its latest
 * search, which lets some tests search several times with one object.
 */
#include "discovery/multicast_discovery.h"

#include <algorithm>

#include <boost/asio/io_context.hpp>
#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/regex.hpp>
#include <gtest/gtest.h>

#include "binmsg/local_addresses.h"
#include "discovery/host_address.h"
#include "discovery/multicast_discovery_interface.h"
#include "support/log_capture.h"
#include "private_network.h"
#include "udp_responder.h"

namespace tolva {
namespace {

using testing::UdpResponder;
using namespace std::chrono_literals;

// Long enough for a loaded machine to let the responder answer; the search
// always waits the whole window.
constexpr auto window = 800ms;

// Writes the version as a JSON string, so a test that needs a numeric version spells out its own
// datagram. `body` holds further members without braces and gets a comma only when it is not
// empty: `"a":1` gives `..."id":"$ID","a":1}`. The default id stays a placeholder until the
// responder puts in the id of the request; any other id makes an answer to somebody else's
// request.
std::string answer(char const* version, char const* body, char const* id = "$ID") {
  return std::string(R"({"request":"qx-discovery-answer","version":")") + version + R"(","id":")" + id + "\"" +
         (*body != 0 ? "," : "") + body + "}";
}

// Keeps the order of the devices, so comparing the result also checks the order in which the
// search lists them.
std::vector<std::string> serials(std::vector<DiscoveredDevice> const& devices) {
  std::vector<std::string> result;
  for (auto const& device : devices) result.push_back(device.serial());
  return result;
}

std::vector<std::string> uids(std::vector<DiscoveredServer> const& servers) {
  std::vector<std::string> result;
  for (auto const& server : servers) result.push_back(server.uid());
  return result;
}

// Matches only the start of a message, so callers can leave out a tail that varies, such as the
// detail a parser adds.
std::size_t count(std::vector<std::string> const& messages, std::string const& prefix) {
  return static_cast<std::size_t>(
      std::count_if(messages.begin(), messages.end(), [&](auto const& m) { return m.starts_with(prefix); }));
}

MulticastDiscovery loopbackDiscovery(std::vector<std::uint16_t> ports) {
  return MulticastDiscovery(interfaceLoopback, std::move(ports), 1);
}

// The responder sends DEV1 and server A first, yet they are expected last. The addresses written
// in the top-level records ("elsewhere", "x", "y") must give way to the address the datagram came
// from.
TEST(MulticastDiscovery, NewestAnswerFirstAndAddressesFromTheSource) {
  UdpResponder responder({
      answer("3", R"("devices":[{"serial":"DEV1","address":"elsewhere"}],"servers":[{"uid":"A","addresses":["x","y"]}])"),
      answer("3", R"("devices":[{"serial":"DEV2"}],"servers":[{"uid":"B","devices":[{"serial":"DEV7","address":"n"}]}])"),
  });
  auto discovery = loopbackDiscovery({responder.port()});
  discovery.discoverAll(window);

  EXPECT_EQ(serials(discovery.devicesFound()), (std::vector<std::string>{"DEV2", "DEV1"}));
  EXPECT_EQ(uids(discovery.serversFound()), (std::vector<std::string>{"B", "A"}));
  for (auto const& device : discovery.devicesFound()) {
    EXPECT_EQ(device.address(), "127.0.0.1");
  }
  for (auto const& server : discovery.serversFound()) {
    EXPECT_EQ(server.addresses(), std::vector<std::string>{"127.0.0.1"});
  }
  // Index 0 is server B from the later answer, the one server here that lists a device.
  EXPECT_EQ(discovery.serversFound()[0].devices()[0].address(), "n") << "nested devices keep their own address";

  // Waits for the request to be recorded. The size is asserted, not just expected, because the
  // next lines index the first element.
  auto const requests = responder.requests(1);
  ASSERT_EQ(requests.size(), 1u);
  auto const request = boost::json::parse(requests[0]).as_object();
  EXPECT_EQ(request.at("request"), "qx-discovery-request");
  EXPECT_EQ(request.at("version"), "3");
  // The host name, a hyphen and a random (version 4) UUID: its third group starts with 4 and its
  // fourth with 8, 9, a or b.
  boost::regex const idForm("^" + getHostName() +
                            "-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  EXPECT_TRUE(boost::regex_match(std::string(request.at("id").as_string()), idForm)) << requests[0];
}

// Only the last of nine datagrams may count. Before it come plain text, an answer with a foreign
// id, an empty datagram, a message of another kind, an unterminated object, one with a uid of 5000
// characters, an array, and an object followed by text. Each must be dropped without ending the
// search.
TEST(MulticastDiscovery, KeepsOnlyAnswersToItsOwnRequest) {
  testing::LogCapture log;
  UdpResponder responder({
      "x",
      answer("3", R"("servers":[{"uid":"other"}])", "someone-else"),
      "",
      R"({"request":"qx-discovery-identify","version":"3","id":"$ID","devices":["dev1"]})",
      R"({"request":"qx-discovery-answer","version":"3","id":"$ID","servers":[{"uid":"broken"})",
      "{\"request\":\"qx-discovery-answer\",\"id\":\"$ID\",\"servers\":[{\"uid\":\"" + std::string(5000, 'z') + "\"}]}",
      "[1]",
      R"({"request":"qx-discovery-answer","id":"$ID"} trailing)",
      answer("3", R"("servers":[{"uid":"mine","serverVersion":"line one
line two"}])"),
  });
  auto discovery = loopbackDiscovery({responder.port()});
  discovery.discoverServers(window);

  // The stray "x" first must not stop reception of what follows it.
  ASSERT_EQ(uids(discovery.serversFound()), std::vector<std::string>{"mine"});
  // The script has a real line feed inside the JSON string, which strict JSON forbids. The answer
  // must be accepted all the same and the line feed kept in the value.
  EXPECT_EQ(discovery.serversFound()[0].serverVersion(), "line one\nline two");
  // The unterminated object, the cut-off one and the trailing text; the
  // array is not even kept.
  EXPECT_EQ(count(log.messages(), "Error parsing discovery JSON: "), 3u);
}

// One answer carries both a device and a server record, and one discovery object searches three
// times. So the test shows which record each kind of search takes, and that the results of the
// search before are gone.
TEST(MulticastDiscovery, KindDecidesWhichRecordsAreTaken) {
  UdpResponder responder({
      answer("3", R"("origin":"10.1.2.3","devices":[{"serial":"DEV1"}],)"
                  R"("servers":[{"uid":"S","addresses":["a"],"devices":[{"serial":"DEV5"}]}])"),
  });
  auto discovery = loopbackDiscovery({responder.port()});

  testing::LogCapture log;
  discovery.discoverDevices(window);
  ASSERT_EQ(serials(discovery.devicesFound()), std::vector<std::string>{"DEV1"});
  EXPECT_TRUE(discovery.serversFound().empty());
  EXPECT_EQ(discovery.devicesFound()[0].address(), "10.1.2.3");
  EXPECT_EQ(count(log.messages(), "Discovery answer from 127.0.0.1 names 10.1.2.3 as its origin"), 1u);

  // Asks in lower case for DEV5, which is listed only inside server S, and the server is still
  // found. The top-level DEV1 is not taken, and the device from the first search has been cleared.
  discovery.discoverServersForDevice("dev5", window);
  EXPECT_TRUE(discovery.devicesFound().empty());
  ASSERT_EQ(uids(discovery.serversFound()), std::vector<std::string>{"S"});
  EXPECT_EQ(discovery.serversFound()[0].addresses(), std::vector<std::string>{"10.1.2.3"});
  EXPECT_EQ(serials(discovery.serversFound()[0].devices()), std::vector<std::string>{"DEV5"});

  discovery.discoverServers(window);
  // Requests are recorded in the order they arrive: 0 is the devices search, 1 the search for dev5
  // and 2 the servers search.
  auto const requests = responder.requests(3);
  ASSERT_EQ(requests.size(), 3u);
  // Each request has an id of its own, so the id must go before two requests can be compared as
  // text.
  auto withoutId = [](std::string const& text) {
    auto object = boost::json::parse(text).as_object();
    object.erase("id");
    return boost::json::serialize(object);
  };
  EXPECT_EQ(withoutId(requests[1]), withoutId(requests[2])) << "a device name does not travel with a servers request";
  EXPECT_NE(boost::json::parse(requests[1]).at("id"), boost::json::parse(requests[2]).at("id"));
}

// An address that an answer names for a server must be one a connection can
// be made to; an answer naming anything else is not used at all.
TEST(MulticastDiscovery, AnswersNamingAnInvalidAddressAreIgnored) {
  testing::LogCapture log;
  // The first three answers each carry one bad address: control characters, a label that starts
  // with a hyphen, and a blank in a nested device's address. The third shows that one bad nested
  // address costs the whole answer, although DEV1 beside it is fine. The last two are kept: an
  // empty nested address is no error, and an IPv6 origin is allowed.
  UdpResponder responder({
      answer("3", R"("origin":"evil.example\n\u0000","servers":[{"uid":"origin"}])"),
      answer("3", R"("origin":"-lab.example","servers":[{"uid":"hyphen"}])"),
      answer("3", R"("servers":[{"uid":"nested","devices":[{"serial":"DEV1"},{"serial":"DEV2","address":"a b"}]}])"),
      answer("3", R"("origin":"Lab-7.example","servers":[{"uid":"name","devices":[{"serial":"DEV3","address":""}]}])"),
      answer("3", R"("origin":"fe80::1","servers":[{"uid":"v6","devices":[{"serial":"DEV4","address":"10.0.0.4"}]}])"),
  });
  auto discovery = loopbackDiscovery({responder.port()});
  discovery.discoverAll(window);
  EXPECT_EQ(uids(discovery.serversFound()), (std::vector<std::string>{"v6", "name"}));
  EXPECT_EQ(discovery.serversFound()[1].addresses(), std::vector<std::string>{"Lab-7.example"});
  // Newest first, each address escaped as a JSON string.
  std::string const ignored = "Discovery answer from 127.0.0.1 ignored: ";
  std::vector<std::string> named;
  for (auto const& message : log.messages()) {
    if (message.starts_with(ignored)) named.push_back(message.substr(ignored.size()));
  }
  // These are raw strings, so the backslashes are part of the logged text: the line feed in the
  // first answer's origin appears as the two characters \n, not as a line break.
  EXPECT_EQ(named, (std::vector<std::string>{
                       R"("a b" is not a host name or IP address)",
                       R"("-lab.example" is not a host name or IP address)",
                       R"("evil.example\n\u0000" is not a host name or IP address)",
                   }));
}

// A device whose serial names no device is left out of the devices found;
// the answer's other devices stay.
TEST(MulticastDiscovery, DevicesWhoseSerialIsNoDeviceSerialAreLeftOut) {
  testing::LogCapture log;
  // Of the six records, four have a serial that is empty, holds a line feed, holds a zero
  // character or looks like a path; each of them is logged once. The lower-case "dev7" is a valid
  // serial.
  UdpResponder responder({
      answer("3", R"("devices":[{"serial":""},{"serial":"DEV21\nDEV666"},{"serial":"DEV3\u0000x"},)"
                  R"({"serial":"../../etc/passwd"},{"serial":"DEV42"},{"serial":"dev7"}])"),
  });
  auto discovery = loopbackDiscovery({responder.port()});
  discovery.discoverDevices(window);
  // Within one answer the devices keep their listed order; only whole answers are put newest
  // first.
  EXPECT_EQ(serials(discovery.devicesFound()), (std::vector<std::string>{"DEV42", "dev7"}));
  EXPECT_EQ(count(log.messages(), "Discovery answer from 127.0.0.1: a device listed as "), 4u);
}

TEST(DiscoveryAddress, HostNamesAndNumericAddresses) {
  // 63 + 1 + 63 + 1 + 63 + 1 + 61 = 253 characters, the longest name accepted, with three labels
  // at their own limit of 63. Below, one more "d" makes 254 and fails, and a single label of 64
  // fails although that name is short.
  std::string const longest = std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
                              std::string(61, 'd');
  // The text is a std::string because one case holds a zero byte: its explicit length of 13 keeps
  // the literal from ending after "evil". The last case is split into two literals so that the "e"
  // is not read as part of the hex escape.
  struct Case {
    std::string text;
    bool valid;
  } const cases[] = {
      {"localhost", true},
      {"Lab-7.example.org", true},
      {"10.0.0.1", true},
      {"3com.example", true},
      {"::1", true},
      {"fe80::1:2", true},
      {"::ffff:10.0.0.1", true},
      {longest, true},
      {longest + "d", false},
      {std::string(64, 'a') + ".example", false},
      {"", false},
      {"-lab.example", false},
      {"lab-.example", false},
      {"lab..example", false},
      {".example", false},
      {"example.", false},
      {"evil.example\n", false},
      {std::string("evil\0.example", 13), false},
      {"a b", false},
      {"under_score", false},
      {"host:8004", false},
      {"fe80::1%eth0", false},
      {"[::1]", false},
      {"f\xc3\xa9" "e.example", false},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(isValidHostAddress(c.text), c.valid) << c.text;
  }
}

TEST(MulticastDiscovery, OutdatedAndNewerAnswersAreUsedAndLogged) {
  testing::LogCapture log;
  // The first version is the number 3, not the string "3", and is expected to count as outdated
  // just like "2". That makes two messages for outdated servers, one for the newer "4" and none
  // for "3", while all four answers are used.
  UdpResponder responder({
      R"({"request":"qx-discovery-answer","version":3,"id":"$ID","servers":[{"uid":"number"}]})",
      answer("2", R"("servers":[{"uid":"two"}])"),
      answer("3", R"("servers":[{"uid":"three"}])"),
      answer("4", R"("servers":[{"uid":"four"}])"),
  });
  auto discovery = loopbackDiscovery({responder.port()});
  discovery.discoverServers(window);
  EXPECT_EQ(uids(discovery.serversFound()), (std::vector<std::string>{"four", "three", "two", "number"}));
  EXPECT_EQ(count(log.messages(), "Discovery answer sent by an outdated server"), 2u);
  EXPECT_EQ(count(log.messages(), "Discovery answer sent by a newer server. Please upgrade client."), 1u);
}

// Both peers report the same uid, and the server is listed once for each answer. The request text
// on both ports carries the same id, since it belongs to one search.
TEST(MulticastDiscovery, OneSocketPerPortSharingOneId) {
  UdpResponder first({answer("3", R"("servers":[{"uid":"S"}])")});
  UdpResponder second({answer("3", R"("servers":[{"uid":"S"}])")});
  auto discovery = loopbackDiscovery({first.port(), second.port()});
  discovery.discoverServers(window);
  EXPECT_EQ(uids(discovery.serversFound()), (std::vector<std::string>{"S", "S"})) << "not merged";
  EXPECT_EQ(boost::json::parse(first.requests(1).at(0)).at("id"), boost::json::parse(second.requests(1).at(0)).at("id"));
}

TEST(MulticastDiscovery, NoWaitCollectsNothing) {
  UdpResponder responder({answer("3", R"("servers":[{"uid":"S"}])")});
  auto discovery = loopbackDiscovery({responder.port()});
  discovery.discoverServers(window);
  ASSERT_EQ(discovery.serversFound().size(), 1u);

  // The request goes out, but the answer is never read.
  discovery.discoverServers(0ms);
  // The count covers all requests since the responder started: one from the first search and one
  // from the search without a wait.
  EXPECT_EQ(responder.requests(2).size(), 2u);
  EXPECT_TRUE(discovery.serversFound().empty());

  discovery.discoverServers(window);
  // Exactly one server again: the unread answer to the search before must not turn up here as a
  // second one.
  ASSERT_EQ(discovery.serversFound().size(), 1u);
  // stop() is called before the search begins and still takes away its wait. The request goes out
  // nevertheless, which makes it the fourth.
  discovery.stop();
  discovery.discoverAll();  // would wait 2 s and collect the answer without stop()
  EXPECT_EQ(responder.requests(4).size(), 4u);
  EXPECT_TRUE(discovery.serversFound().empty());
}

TEST(MulticastDiscovery, WithoutALocalAddressNothingIsSent) {
  // In the parent process this line returns or skips, so the search on the fixed port below runs
  // only in the child.
  TOLVA_IN_PRIVATE_NETWORK();
  // Host-name addresses are never listed for a search.
  MulticastDiscovery discovery(interfaceHostName, {8019}, 1);
  testing::LogCapture log;
  discovery.discoverAll();
  EXPECT_TRUE(discovery.serversFound().empty());
  EXPECT_EQ(count(log.messages(), "No local adresses to discover on"), 1u);
}

TEST(MulticastDiscoveryInterface, AnUnbindableAddressIsNotConnected) {
  testing::LogCapture log;
  boost::asio::io_context context;
  DiscoveryRequest const request(3, "id", DiscoveryType::all, {}, {});
  // A documentation address: no interface of this machine holds it.
  auto const socket =
      MulticastDiscoveryInterface::makeShared(context, boost::asio::ip::make_address("192.0.2.1"), 4, request);
  EXPECT_FALSE(socket->isLoopback());
  // A failed bind does not come out of connect() as an exception; it shows in isConnected() and in
  // the log. The port 0 in the message is the one given to bind, which leaves the choice of port
  // to the system.
  socket->connect();
  EXPECT_FALSE(socket->isConnected());
  EXPECT_EQ(count(log.messages(), "Failed to bind socket for discovery on interface 192.0.2.1:0: "), 1u);
}

TEST(MulticastDiscovery, IdsAreFreshPerMessage) {
  auto discovery = loopbackDiscovery({});
  auto const a = discovery.generateId();
  auto const b = discovery.generateId();
  EXPECT_NE(a, b);
  // The last 36 characters are the UUID, and what stands before them must not change. With a host
  // named "lab" an id has 3 + 1 + 36 = 40 characters, and "lab-" is compared.
  EXPECT_EQ(a.substr(0, a.size() - 36), b.substr(0, b.size() - 36));
}

}  // namespace
}  // namespace tolva

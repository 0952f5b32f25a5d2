#include "discovery/discovery_messages.h"

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

namespace tolva {
namespace {

boost::json::object parsed(std::string const& json) { return boost::json::parse(json).as_object(); }

TEST(DiscoveryMessages, RequestWireForm) {
  EXPECT_EQ(DiscoveryRequest(3, "host-1", DiscoveryType::all, {}, {}).toJson(),
            R"({"request":"qx-discovery-request","version":"3","id":"host-1","devices":[],"servers":[]})");

  DiscoveryRequest request(3, "i", DiscoveryType::all, {"dev1", "", "dev2"}, {"", "srv"});
  request.header().setMinDiscoveryVersion(5);
  EXPECT_EQ(request.toJson(), R"({"request":"qx-discovery-request","version":"3","id":"i",)"
                              R"("minDiscoveryVersion":"5","devices":["dev1","dev2"],"servers":["srv"]})");

  EXPECT_EQ(DiscoveryRequest(3, "i", DiscoveryType::servers, {"dev3005"}, {}).toJson(),
            R"({"request":"qx-discovery-request","version":"3","id":"i","servers":[]})");
  EXPECT_EQ(DiscoveryRequest(3, "i", DiscoveryType::devices, {}, {"s"}).toJson(),
            R"({"request":"qx-discovery-request","version":"3","id":"i","devices":[]})");
  EXPECT_EQ(DiscoveryRequest(3, "i", {"d"}, {}).type(), DiscoveryType::all);
}

TEST(DiscoveryMessages, HeaderReadingIsTolerant) {
  struct Case {
    char const* json;
    DiscoveryMessageType type;
    std::uint32_t version;
  };
  Case const cases[] = {
      {R"({"request":"qx-discovery-answer","version":"3"})", DiscoveryMessageType::answer, 3},
      {R"({"request":"QX-DISCOVERY-ANSWER","version":"3"})", DiscoveryMessageType::none, 3},
      {R"({"request":"qx-discovery-identify","version":3})", DiscoveryMessageType::identify, 0},
      {R"({"request":"qx-discovery-request","version":" 4x"})", DiscoveryMessageType::request, 4},
      {R"({"request":7,"version":"4294967298"})", DiscoveryMessageType::none, 2},
      {R"({"request":"","version":"99999999999999999999"})", DiscoveryMessageType::none, 0},
      {R"({"version":"v3"})", DiscoveryMessageType::none, 0},
  };
  for (auto const& c : cases) {
    DiscoveryHeader const header(parsed(c.json));
    EXPECT_EQ(header.messageType(), c.type) << c.json;
    EXPECT_EQ(header.version(), c.version) << c.json;
  }

  DiscoveryHeader const header(parsed(
      R"({"request":"qx-discovery-answer","version":"3","id":"x","minDiscoveryVersion":"5","origin":"10.1.2.3"})"));
  EXPECT_EQ(header.id(), "x");
  EXPECT_EQ(header.minDiscoveryVersion(), 5u);
  EXPECT_EQ(header.origin(), "10.1.2.3");
  EXPECT_TRUE(header.isValidForType(DiscoveryMessageType::answer));
  EXPECT_FALSE(header.isValidForType(DiscoveryMessageType::request));
  EXPECT_EQ(boost::json::serialize(header.toJsonObject()),
            R"({"request":"qx-discovery-answer","version":"3","id":"x","minDiscoveryVersion":"5"})")
      << "the origin is never written";
  EXPECT_FALSE(DiscoveryHeader(parsed(R"({"request":"qx-discovery-answer","id":5})"))
                   .isValidForType(DiscoveryMessageType::answer));
}

TEST(DiscoveryMessages, RequestReadBackByAResponder) {
  DiscoveryRequest const request(parsed(R"({"request":"qx-discovery-request","version":"3","id":"h-1",)"
                                        R"("devices":["dev1",2],"servers":"srv"})"));
  EXPECT_TRUE(request.isValid());
  // Off an instrument a request never asks for devices, whatever it holds.
  EXPECT_EQ(request.type(), DiscoveryType::servers);
  EXPECT_EQ(request.devices(), (std::vector<std::string>{"dev1", ""}));
  EXPECT_TRUE(request.servers().empty());
  EXPECT_FALSE(DiscoveryRequest(parsed(R"({"request":"qx-discovery-request"})")).isValid());
}

TEST(DiscoveryMessages, AnswerWrittenByKindReadWhole) {
  DiscoveryRequest const request(3, "h-1", DiscoveryType::devices, {}, {});
  DiscoveredDevice device(parsed(R"({"serial":"DEV1"})"));
  DiscoveredServer server("srv", "dataserver", {"a"}, 8004, 0, "", 0, {});
  DiscoveryAnswer const answer(request, {device}, {server});
  auto const written = parsed(answer.toJson());
  EXPECT_EQ(written.at("request"), "qx-discovery-answer");
  EXPECT_EQ(written.at("version"), "3");
  EXPECT_EQ(written.at("id"), "h-1");
  EXPECT_TRUE(written.contains("devices"));
  EXPECT_FALSE(written.contains("servers"));

  DiscoveryAnswer const read(parsed(R"({"request":"qx-discovery-answer","version":"3","id":"h-1",)"
                                    R"("devices":[{"serial":"DEV1"},[],"DEV9",null],"servers":[1,{"uid":"s"}]})"));
  EXPECT_TRUE(read.isValid());
  ASSERT_EQ(read.devices().size(), 1u) << "elements that are not objects are skipped";
  EXPECT_EQ(read.devices()[0].serial(), "DEV1");
  ASSERT_EQ(read.servers().size(), 1u);
  EXPECT_EQ(read.servers()[0].uid(), "s");

  DiscoveryAnswer const serversOnly(
      parsed(R"({"request":"qx-discovery-answer","id":"x","devices":"DEV1","servers":[{"uid":"s"}]})"));
  EXPECT_TRUE(serversOnly.isValid());
  EXPECT_TRUE(serversOnly.devices().empty());
  EXPECT_FALSE(DiscoveryAnswer(parsed(R"({"request":"qx-discovery-answer","id":"x","devices":"DEV1"})")).isValid());
  EXPECT_FALSE(DiscoveryAnswer().isValid());
}

TEST(DiscoveryMessages, Identify) {
  DiscoveryIdentify const identify(3, "h-2", {"dev8", ""});
  EXPECT_EQ(identify.toJson(), R"({"request":"qx-discovery-identify","version":"3","id":"h-2","devices":["dev8"]})");
  DiscoveryIdentify const read(parsed(identify.toJson()));
  EXPECT_TRUE(read.isValid());
  EXPECT_EQ(read.devices(), std::vector<std::string>{"dev8"});
  EXPECT_FALSE(DiscoveryIdentify(3, "h-3", {}).isValid());
}

TEST(DiscoveryMessages, PortLists) {
  EXPECT_EQ(allDevicesDiscoveryPorts, (std::vector<std::uint16_t>{8019, 8017, 8018}));
  EXPECT_EQ(jvDevicesDiscoveryPorts, (std::vector<std::uint16_t>{8017, 8018}));
}

}  // namespace
}  // namespace tolva

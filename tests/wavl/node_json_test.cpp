/*
 * Checks that nodes survive being written to JSON and read back, and that bad input is refused.
 * Reading takes two steps: fromJson fills a node's own fields, then installPointers turns the
 * written ids back into links, for which the target nodes must already exist. The links next, loop
 * and branches own their targets while parent and play are weak, so a cycle of owning links has to
 * be refused.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/json.hpp>

#include "wavl/backend/node.h"

namespace tolva {
namespace {

using Type = Node::NodeType;
using Ptr = Node::Ptr;

// A valid node object whose keys a case then spoils one at a time.
boost::json::object validObject() {
  auto node = std::make_shared<Node>(Type::play, 3, 1);
  // toJson looks the node's asm id up in this map and throws if it is absent, so the 3 here must
  // match the one above.
  return node->toJson({{3, 0}});
}

// Sends the nodes through real JSON text and returns the restored ones in the same order. Going
// through text matters because the parser picks the number kinds anew, so a value may come back as
// another kind than the one toJson stored.
std::vector<Ptr> roundTrip(std::vector<Ptr> const& nodes, Node::IdMap const& ids) {
  std::vector<boost::json::value> texts;
  for (auto const& n : nodes) texts.push_back(boost::json::parse(boost::json::serialize(n->toJson(ids))));
  Node::NodeMap restored;
  std::vector<Ptr> result;
  for (auto const& json : texts) {
    result.push_back(Node::fromJson(json));
    restored[result.back()->nodeId] = result.back();
  }
  // Links are installed in a second pass because a node may point to one later in the list; the
  // map has to be full first.
  for (std::size_t i = 0; i < result.size(); ++i) result[i]->installPointers(restored, texts[i]);
  return result;
}

TEST(NodeJson, KeysAndPlaySettingsInTheirOrder) {
  auto node = std::make_shared<Node>(Type::sync_alvek, 4, 2);
  auto const obj = node->toJson({{4, 1}});
  std::vector<std::string> keys;
  for (auto const& kv : obj) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"nodeId", "asmId", "wavesPerDev", "deviceIndex", "type", "length",
                                            "lengthReg", "indexOffsetReg", "tableIndex", "play", "next", "branches",
                                            "loop", "parent", "globalRate", "defaultPrecompFlags",
                                            "loopBodyRunsAtLeastOnce", "branchMaySkipAllBodies", "trig", "config",
                                            "currentCwvf"}));
  EXPECT_EQ(obj.at("type").as_string(), "sync_alvek");
  // The written asmId is what the map gives for the node's own id: 4 becomes 1.
  EXPECT_EQ(obj.at("asmId").as_int64(), 1);
  EXPECT_EQ(boost::json::serialize(obj.at("wavesPerDev")), R"(["",""])");
  EXPECT_EQ(boost::json::serialize(obj.at("config")),
            R"({"channelMask":4294967295,"rate":0,"suppress":0,"is4Channel":false,"markerBits":0,)"
            R"("trigger":0,"precompFlags":0,"now":false,"hold":false,"dummy":false})");
  EXPECT_EQ(Node::str2type("sync_alvek"), Type::sync_alvek);
}

TEST(NodeJson, RoundTripKeepsFieldsAndLinks) {
  auto load = std::make_shared<Node>(Type::load, 10, 2);
  auto br = std::make_shared<Node>(Type::branch, 11, 2);
  auto play = std::make_shared<Node>(Type::play, 12, 2);
  auto gone = std::make_shared<Node>(Type::play, 13, 2);
  load->next = br;
  br->parent = load;
  br->branches = {play, nullptr};
  play->parent = br;
  load->play = {play, gone};
  // The play list holds weak references, so this frees the node. Its entry must still come back as
  // an expired one, keeping the list at two.
  gone.reset();
  play->assignedLoad = load;
  play->wavesPerDev[0] = "w0";
  play->deviceIndex = 0;
  play->config.channelMask = 3;
  play->config.rate = -1;
  play->config.hold = true;
  play->currentCwvf.markerBits = 13;
  play->indexOffsetReg = AsmRegister(5);
  play->length = 64;
  play->tableIndex = 2;
  play->globalRate = 4;
  play->defaultPrecompFlags = 0xFFFFFFFFu;
  play->trig = 7;
  br->branchMaySkipAllBodies = true;

  // Asm ids 10, 11 and 12 are written as 0, 1 and 2, which is why the restored play node is
  // expected to carry 2.
  auto const back = roundTrip({load, br, play}, {{10, 0}, {11, 1}, {12, 2}});
  auto const& [rLoad, rBr, rPlay] = std::tie(back[0], back[1], back[2]);
  EXPECT_EQ(rLoad->nodeId, load->nodeId);
  EXPECT_EQ(rPlay->asmId, 2);
  EXPECT_EQ(rLoad->next, rBr);
  EXPECT_EQ(rBr->parent.lock(), rLoad);
  EXPECT_EQ(rBr->branches, (std::vector<Ptr>{rPlay, nullptr}));
  EXPECT_EQ(rPlay->parent.lock(), rBr);
  ASSERT_EQ(rLoad->play.size(), 2u);
  EXPECT_EQ(rLoad->play[0].lock(), rPlay);
  EXPECT_TRUE(rLoad->play[1].expired());
  EXPECT_TRUE(rBr->branchMaySkipAllBodies);
  // Planner state is not written.
  EXPECT_TRUE(rPlay->assignedLoad.expired());

  EXPECT_EQ(rPlay->wavesPerDev, (std::vector<std::optional<std::string>>{"w0", std::nullopt}));
  EXPECT_EQ(rPlay->deviceIndex, 0);
  // PlayConfig is compared through its inequality, which ignores hold at rate -1. The checks of
  // rate and hold below are therefore needed on their own.
  EXPECT_FALSE(rPlay->config != play->config);
  EXPECT_EQ(rPlay->config.rate, -1);
  EXPECT_TRUE(rPlay->config.hold);
  EXPECT_EQ(rPlay->currentCwvf.markerBits, 13u);
  EXPECT_EQ(rPlay->indexOffsetReg, AsmRegister(5));
  EXPECT_FALSE(rPlay->lengthReg.isValid());
  EXPECT_EQ(rPlay->length, 64);
  EXPECT_EQ(rPlay->tableIndex, 2);
  EXPECT_EQ(rPlay->globalRate, 4);
  EXPECT_EQ(rPlay->defaultPrecompFlags, 0xFFFFFFFFu);
  EXPECT_EQ(rPlay->trig, 7);
}

TEST(NodeJson, ValuesAcceptedAndRefused) {
  struct Case {
    char const* what;
    std::function<void(boost::json::object&)> spoil;
    bool accepted;
  };
  // Returns a reference into the object, so an edit through it changes the object the case is
  // about to read.
  auto config = [](boost::json::object& o) -> boost::json::object& { return o["config"].as_object(); };
  // Number kinds are not treated alike: channelMask and defaultPrecompFlags accept a double with a
  // whole value, such as 3.0, while rate refuses 4.0 although it is whole.
  std::vector<Case> const cases = {
      {"channelMask 3.0", [&](auto& o) { config(o)["channelMask"] = 3.0; }, true},
      {"channelMask 3.5", [&](auto& o) { config(o)["channelMask"] = 3.5; }, false},
      {"channelMask -1", [&](auto& o) { config(o)["channelMask"] = -1; }, false},
      {"rate 4.0", [&](auto& o) { config(o)["rate"] = 4.0; }, false},
      {"no now", [&](auto& o) { config(o).erase("now"); }, false},
      {"nodeId text", [](auto& o) { o["nodeId"] = "1"; }, false},
      {"wavesPerDev number", [](auto& o) { o["wavesPerDev"] = boost::json::array{1}; }, false},
      {"no trig", [](auto& o) { o.erase("trig"); }, false},
      {"flags 2.0", [](auto& o) { o["defaultPrecompFlags"] = 2.0; }, true},
  };
  for (auto const& c : cases) {
    // Each case starts from a fresh object, so one spoiled key can't hide the effect of another.
    auto obj = validObject();
    c.spoil(obj);
    if (c.accepted) {
      EXPECT_NO_THROW(Node::fromJson(obj)) << c.what;
    } else {
      EXPECT_THROW(Node::fromJson(obj), boost::system::system_error) << c.what;
    }
  }
  auto obj = validObject();
  config(obj)["channelMask"] = 3.0;
  EXPECT_EQ(Node::fromJson(obj)->config.channelMask, 3u);
  try {
    // A play configuration is an object too, so it gets past the type check and fails on a missing
    // key; the error has to name wavesPerDev.
    Node::fromJson(obj.at("config"));
    ADD_FAILURE() << "a play configuration read as a node";
  } catch (boost::system::system_error const& e) {
    EXPECT_EQ(e.code(), boost::json::error::not_found);
    EXPECT_NE(std::string(e.what()).find("wavesPerDev"), std::string::npos) << e.what();
  }
  EXPECT_THROW(Node::fromJson(boost::json::value(3)), boost::system::system_error);
  EXPECT_THROW(PlayConfig::fromJson(boost::json::array{}), boost::system::system_error);
}

TEST(NodeJson, UnknownNamesAndEntriesFailWithTheLookupText) {
  // The exact text is compared, not just the exception type, so replacing the lookup with one that
  // words its failure differently breaks these tests.
  auto expectLookupFailure = [](std::function<void()> const& call) {
    try {
      call();
      ADD_FAILURE() << "nothing thrown";
    } catch (std::out_of_range const& e) {
      EXPECT_STREQ(e.what(), "unordered_map::at: key not found");
    }
  };
  expectLookupFailure([] { Node::str2type("unknown"); });
  expectLookupFailure([] {
    auto obj = validObject();
    obj["type"] = "Play";
    Node::fromJson(obj);
  });
  // The node has asm id 3 but the map only knows 4, so writing fails as well as reading.
  expectLookupFailure([] { std::make_shared<Node>(Type::play, 3, 1)->toJson({{4, 0}}); });
}

TEST(NodeJson, LinkToAMissingNodeIsReportedAndLeftEmpty) {
  auto obj = validObject();
  obj["next"] = 42;
  auto node = Node::fromJson(obj);
  ::testing::internal::CaptureStdout();
  // The map is empty, so id 42 can't be found. That is reported on standard output and does not
  // throw, unlike a cycle.
  node->installPointers({}, obj);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "attempting to install ptr to  node 42 which is not present.\n");
  EXPECT_EQ(node->next, nullptr);
}

// Owning links that lead back to their node would keep it alive for ever and
// give its chain no end; one such link refuses the dump, whatever the order
// the nodes are installed in, and leaves nothing behind.
TEST(NodeJson, OwningLinksThatLeadBackAreRefused) {
  // A link between two of the three nodes, given by their positions 0 to 2; the JSON uses 100 plus
  // the position as node id.
  struct Link {
    int from;
    char const* key;
    int to;
  };
  struct Case {
    char const* what;
    std::vector<Link> links;
  };
  std::vector<Case> const cases = {
      {"next to itself", {{0, "next", 0}}},
      {"loop to itself", {{1, "loop", 1}}},
      {"branch to itself", {{2, "branches", 2}}},
      {"loop body whose chain returns", {{0, "loop", 1}, {1, "next", 2}, {2, "next", 0}}},
      {"branch body whose loop returns", {{0, "next", 1}, {1, "branches", 2}, {2, "loop", 0}}},
  };
  for (auto const& c : cases) {
    for (bool const reverse : {false, true}) {
      SCOPED_TRACE(std::string(c.what) + (reverse ? ", reverse order" : ""));
      std::vector<boost::json::object> texts;
      Node::NodeMap nodes;
      // Weak pointers, so that watching the nodes does not itself keep them alive.
      std::vector<std::weak_ptr<Node>> watched;
      for (int i = 0; i < 3; ++i) {
        auto obj = validObject();
        // Replaces the id the node drew from its counter, so the links can name their targets
        // before the nodes are read.
        obj["nodeId"] = 100 + i;
        texts.push_back(obj);
      }
      for (auto const& link : c.links) {
        if (std::string(link.key) == "branches") {
          // branches takes a list of ids, the other two keys a single id.
          texts[link.from][link.key] = boost::json::array{100 + link.to};
        } else {
          texts[link.from][link.key] = 100 + link.to;
        }
      }
      for (auto const& text : texts) {
        auto node = Node::fromJson(text);
        nodes[node->nodeId] = node;
        watched.push_back(node);
      }
      std::vector<int> order{0, 1, 2};
      if (reverse) std::reverse(order.begin(), order.end());
      int refused = 0;
      for (int i : order) {
        try {
          nodes.at(100 + i)->installPointers(nodes, texts[i]);
        } catch (boost::system::system_error const& e) {
          EXPECT_EQ(e.code(), boost::json::error::too_deep);
          ++refused;
        }
      }
      // The link that would close the cycle is the one refused, and which one that is depends on
      // the order. For the loop body case, forward order refuses 2 to 0; in reverse order that
      // link is already in place and 0 to 1 is refused.
      EXPECT_EQ(refused, 1);
      nodes.clear();
      // With the closing link left out, nothing holds the nodes once the map is empty. A node
      // still alive here would mean that a cycle was built.
      for (auto const& w : watched) EXPECT_TRUE(w.expired());
    }
  }
  // A chain whose nodes are installed back to front is no cycle.
  auto const back = roundTrip([] {
    // The three nodes share asm id 1, so a map with one entry is enough to write them all.
    auto a = std::make_shared<Node>(Type::loop, 1, 1);
    auto b = std::make_shared<Node>(Type::play, 1, 1);
    auto c = std::make_shared<Node>(Type::play, 1, 1);
    a->loop = b;
    b->next = c;
    return std::vector<Ptr>{c, b, a};
  }(), {{1, 0}});
  EXPECT_EQ(back[2]->loop, back[1]);
  EXPECT_EQ(Node::last(back[2]->loop), back[0]);
}

TEST(PlayConfigTest, InequalityIgnoresNowAndHoldAtTheDefaultRate) {
  struct Case {
    int rate;
    bool differsInHold;
    bool differsInNow;
    bool unequal;
  };
  // At rate 2 a differing hold makes the configurations unequal, at 0 and -1 it does not. A
  // differing now is ignored even at rate 2.
  for (auto const& c : std::vector<Case>{{2, true, false, true},
                                         {0, true, false, false},
                                         {-1, true, false, false},
                                         {2, false, true, false}}) {
    PlayConfig a, b;
    a.rate = b.rate = c.rate;
    b.hold = c.differsInHold;
    b.now = c.differsInNow;
    EXPECT_EQ(a != b, c.unequal) << c.rate;
  }
  PlayConfig a, b;
  b.dummy = true;
  EXPECT_TRUE(a != b);
}

}  // namespace
}  // namespace tolva

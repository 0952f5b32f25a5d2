/*
 * Checks the tables that map node paths to registers for each target, and the conversions of
 * phases and frequencies into register words. A table entry combines an address, either direct or
 * a register name with indices, a value kind that fixes its size in words, and an optional fast
 * address. The row counts catch added or lost entries, while sampled rows check the contents and
 * near-miss paths the limits of each index.
 */
#include <gtest/gtest.h>

#include <set>
#include <unordered_set>

#include <boost/json/serialize.hpp>

#include "wavl/nodemaps/node_map.h"

namespace tolva {
namespace {

struct Row {
  char const* path;
  std::uint32_t address;
  NodeValueType kind;
  // No value means the row has no fast address; 0 is a real one, as oscs/0/freq shows.
  std::optional<std::uint32_t> fast;
};

void expectRow(NodeMap const& map, Row const& row) {
  auto item = map.retrieve(row.path);
  ASSERT_TRUE(item) << row.path;
  // The cast gives null for an entry addressed by register name, so such a row fails here before
  // its address is read.
  auto const* data = dynamic_cast<DirectAddrNodeMapData const*>(item->data.get());
  ASSERT_NE(data, nullptr) << row.path;
  EXPECT_EQ(data->address, row.address) << row.path;
  EXPECT_EQ(item->valueType, row.kind) << row.path;
  EXPECT_EQ(item->fastAddr, row.fast) << row.path;
}

std::size_t withFastAddress(NodeMap const& map) {
  std::size_t count = 0;
  // Adds one for each entry that has a fast address, including a fast address of 0.
  for (auto const& [path, item] : map.entries()) count += item.fastAddr.has_value();
  return count;
}

TEST(NodeMaps, SizesOfEveryTarget) {
  EXPECT_EQ(GetNodeMap<AwgDeviceTypeAlvek>::get()->size(), 566u);
  EXPECT_EQ(GetNodeMap<AwgDeviceTypeDorvel>::get()->size(), 209u);
  EXPECT_EQ(GetNodeMap<AwgDeviceTypeBrenik>::get()->size(), 186u);
  EXPECT_EQ(GetNodeMap<AwgDeviceTypeCeldraQa>::get()->size(), 4u);
  EXPECT_EQ(GetNodeMap<AwgDeviceTypeCeldraSg>::get()->size(), 72u);
  EXPECT_EQ(getNodeMap(AwgDeviceTypeCeldraQcSg)->size(), 72u);
  EXPECT_EQ(getNodeMap(AwgDeviceTypeNone), nullptr);
}

TEST(NodeMaps, AlvekRows) {
  auto const map = GetNodeMap<AwgDeviceTypeAlvek>::get();
  EXPECT_EQ(withFastAddress(*map), 24u);
  using enum NodeValueType;
  // Neighbouring rows reveal the spacing: oscs/7/freq lies at 0x1400 + 7 * 8 = 0x1438, eight bytes
  // per oscillator because a frequency takes two words. Its fast address, 0x38, follows the same
  // step from 0.
  Row const rows[] = {
      {"demods/7/phaseshift", 0x1898, Integer, 0x3000024C}, {"demods/0/oscselect", 0x1510, Integer, 0x30000040},
      {"demods/3/phaseshift", 0x1698, Integer, 0x3000014C}, {"demods/3/rate", 0x168C, Float, std::nullopt},
      {"oscs/0/freq", 0x1400, Frequency, 0u},              {"oscs/7/freq", 0x1438, Frequency, 0x38u},
      {"scopes/0/channels/1/limitlower", 0x1AAC, Float, std::nullopt},
      {"scopes/0/channels/1/bwlimit", 0x1A34, Integer, std::nullopt},
      {"mods/1/carrier/phaseshift", 0x236C, Float, std::nullopt}, {"pids/2/center", 0x4A74, Double, std::nullopt},
      {"pids/3/pll/automode", 0x4B94, Integer, std::nullopt},
      {"outputpwas/1/samplecount", 0x43A0, Long, std::nullopt},
      {"triggers/in/2/level", 0xD944, Integer, std::nullopt}, {"triggers/out/3/delay", 0xDA74, Float, std::nullopt},
      {"auxouts/3/preoffset", 0xD7C0, Double, std::nullopt}, {"aupolars/1/reserved1", 0xEA4C, Integer, std::nullopt},
      {"aupolars/1/flags", 0xEA74, Integer, std::nullopt},  {"sigouts/1/enables/7", 0x2078, Integer, std::nullopt},
      {"sigouts/1/amplitudes/7", 0x207C, Float, std::nullopt}, {"_/dios/0/output", 0x1C0C, Integer, std::nullopt},
  };
  for (auto const& row : rows) expectRow(*map, row);
  // Paths match exactly: another case, a leading zero in the index or a trailing slash finds
  // nothing, and the dios row exists only with its "_/" prefix.
  for (char const* absent : {"dios/0/output", "/dios/0/output", "awgs/1/enable", "sigouts/2/on", "demods/8/rate",
                             "oscs/8/freq", "scopes/1/enable", "Demods/0/rate", "demods/00/rate", "demods/0/rate/",
                             "mods/0/carrier/mode", "inputpwas/0/status", "inputpwas/1/progress",
                             "aucarts/0/reserved1"}) {
    EXPECT_FALSE(map->retrieve(absent)) << absent;
  }
  // No two rows share an address, and no row lies inside a two-word row.
  std::set<std::uint32_t> used;
  for (auto const& [path, item] : map->entries()) {
    auto const address = dynamic_cast<DirectAddrNodeMapData const&>(*item.data).address;
    // Size counts words of four bytes, so oscs/0/freq at 0x1400 claims 0x1400 and 0x1404. A second
    // claim on either makes the insert fail.
    for (std::uint32_t word = 0; word < item.size(); ++word) {
      EXPECT_TRUE(used.insert(address + 4 * word).second) << path;
    }
  }
}

TEST(NodeMaps, DorvelSharesRowsWithAlvek) {
  auto const map = GetNodeMap<AwgDeviceTypeDorvel>::get();
  auto const alvek = GetNodeMap<AwgDeviceTypeAlvek>::get();
  EXPECT_EQ(withFastAddress(*map), 2u);
  using enum NodeValueType;
  expectRow(*map, {"qas/0/integration/length", 0x673C, Integer, 0x34u});
  expectRow(*map, {"auxouts/2/preoffset", 0xD780, Double, std::nullopt});
  expectRow(*map, {"awgs/0/userregs/15", 0x509C, Integer, std::nullopt});
  expectRow(*map, {"scopes/0/stream/rate", 0xEC08, Integer, std::nullopt});
  for (char const* absent : {"oscs/1/freq", "demods/0/rate", "pids/0/center", "_/dios/0/output", "mods/0/enable",
                             "qas/1/integration/length"}) {
    EXPECT_FALSE(map->retrieve(absent)) << absent;
  }
  for (auto const& [path, item] : map->entries()) {
    // Paths that alvek lacks are skipped; for a shared path the address, value kind and fast
    // address must all agree.
    if (auto shared = alvek->retrieve(path)) {
      EXPECT_EQ(*shared, item) << path;
    }
  }
}

TEST(NodeMaps, VirtualAddressesOfTheNewerTargets) {
  auto const brenik = GetNodeMap<AwgDeviceTypeBrenik>::get();
  auto const phase = brenik->retrieve("sines/5/phaseshift");
  ASSERT_TRUE(phase);
  EXPECT_EQ(boost::json::serialize(phase->toJson()), R"({"name":"SINEPHASE","index":[5],"size":1})");
  EXPECT_EQ(phase->fastAddr, 172u);
  EXPECT_EQ(boost::json::serialize(brenik->retrieve("oscs/phasereset")->toJson()),
            R"({"name":"OSCPHASERST","index":[],"size":1})");
  // The indices follow the path from left to right: awg 2, output 1, carrier 3.
  EXPECT_EQ(boost::json::serialize(brenik->retrieve("awgs/2/outputs/1/modulation/carriers/3/oscselect")->toJson()),
            R"({"name":"AWGMODOSCSEL","index":[2,1,3],"size":1})");
  EXPECT_EQ(brenik->retrieve("oscs/11/freq")->fastAddr, 88u);
  // The two rows share a register name, so the index has to take part in the comparison.
  EXPECT_NE(*brenik->retrieve("sines/0/phaseshift"), *brenik->retrieve("sines/2/phaseshift"));
  for (char const* absent : {"sines/8/phaseshift", "oscs/16/freq", "awgs/4/outputs/0/gains/0", "dios/0/output",
                             "awgs/0/outputs/0/modulation/carriers/4/harmonic", "sines/0/enables/2"}) {
    EXPECT_FALSE(brenik->retrieve(absent)) << absent;
  }
  auto const qa = GetNodeMap<AwgDeviceTypeCeldraQa>::get();
  EXPECT_EQ(boost::json::serialize(qa->retrieve("qachannels/3/oscs/0/freq")->toJson()),
            R"({"name":"QAOSCFREQ","index":[3,0],"size":2})");
  EXPECT_FALSE(qa->retrieve("qachannels/0/oscs/1/freq"));
  auto const sg = GetNodeMap<AwgDeviceTypeCeldraSg>::get();
  EXPECT_EQ(boost::json::serialize(sg->retrieve("sgchannels/2/sines/0/phaseshift")->toJson()),
            R"({"name":"SGSINEPHASE","index":[2,0],"size":1})");
  EXPECT_FALSE(sg->retrieve("sgchannels/8/oscs/0/freq"));
  EXPECT_TRUE(sg->retrieve("sgchannels/7/oscs/7/freq"));
  // Directly addressed entries write a decimal address instead of name and index: 5128 is 0x1408,
  // eight bytes after oscs/0/freq.
  EXPECT_EQ(boost::json::serialize(GetNodeMap<AwgDeviceTypeAlvek>::get()->retrieve("oscs/1/freq")->toJson()),
            R"({"directAddress":5128,"size":2})");
}

TEST(NodeMapItem, EqualityAndHashing) {
  auto item = [](std::vector<std::int32_t> index, NodeValueType kind, std::optional<std::uint32_t> fast) {
    return NodeMapItem(std::make_unique<VirtAddrNodeMapData>("REG", std::move(index)), kind, fast);
  };
  NodeMapItem const a = item({1}, NodeValueType::Integer, std::nullopt);
  NodeMapItem const copy = a;
  EXPECT_EQ(copy, a);
  // A copy owns its own address data, yet must be equal to the original and hash alike.
  EXPECT_NE(copy.data.get(), a.data.get());
  EXPECT_EQ(std::hash<NodeMapItem>{}(copy), std::hash<NodeMapItem>{}(a));
  // A fast address of 0 differs from having none, so the two must not be merged.
  EXPECT_NE(a, item({1}, NodeValueType::Integer, 0u));
  EXPECT_NE(item({1}, NodeValueType::Integer, 4u), item({2}, NodeValueType::Integer, 4u));
  EXPECT_NE(a, item({1}, NodeValueType::Phase, std::nullopt));
  EXPECT_NE(a, NodeMapItem(std::make_unique<DirectAddrNodeMapData>(1), NodeValueType::Integer));

  std::unordered_set<NodeMapItem> written;
  written.insert(a);
  written.insert(copy);
  written.insert(item({1}, NodeValueType::Integer, 0u));
  // The copy equals the first item and is dropped, while the item with fast address 0 stays.
  EXPECT_EQ(written.size(), 2u);

  // The first entry spells out std::pair because the bare braces after it give the compiler no
  // type to deduce. Value 9 names no kind and falls back to one word.
  for (auto [kind, words] : {std::pair{NodeValueType::Long, 2u}, {NodeValueType::Float, 1u},
                             {NodeValueType::Double, 2u}, {NodeValueType::Frequency, 2u},
                             {NodeValueType::Integer, 1u}, {NodeValueType::Phase, 1u}, {NodeValueType{9}, 1u}}) {
    EXPECT_EQ(item({}, kind, std::nullopt).size(), words);
  }
  EXPECT_EQ(NodeMapItem().fastAddress(), 0u);
}

TEST(NodeMap, PhaseWords) {
  struct Case {
    float degrees;
    std::uint32_t word;
  };
  // A full turn is 0x800000 steps, so 90 degrees give 0x200000, and 1 degree, 23301.7 steps,
  // rounds to 0x5b06. Angles above 180 wrap to negative words: 270 becomes -90, or 0xffe00000.
  // Exactly 180 stays positive and -180 stays negative, so the same angle has two words.
  Case const cases[] = {{0, 0},          {1, 0x5b06},           {45, 0x100000},         {90, 0x200000},
                        {180, 0x400000}, {180.01f, 0xffc000e9}, {-180, 0xffc00000},     {270, 0xffe00000},
                        {-90, 0xffe00000}, {360, 0},            {450, 0x200000}};
  for (auto const& c : cases) {
    EXPECT_EQ(NodeMap::toPhase(c.degrees), c.word) << c.degrees;
  }
  // Wrapping starts just above half a turn: 0x400000 is kept, while 0x400001 loses 0x800000 and
  // becomes 0xffc00001. A word that is already negative, such as 0xffffffff, passes unchanged.
  for (auto [in, out] : {std::pair{0x400000u, 0x400000u}, {0x400001u, 0xffc00001u}, {0x3fffffu, 0x3fffffu},
                         {0x800000u, 0u}, {0xffffffffu, 0xffffffffu}}) {
    EXPECT_EQ(NodeMap::pauPoffIwrap(in), out);
  }
}

TEST(NodeMap, FrequencyWordsTruncate) {
  // The word is the frequency divided by the sample rate, times 2^48, cut towards zero. For 1 Hz
  // at 1.8 GHz that is 156374.99, which gives 156374 and not 156375; a negative frequency gives
  // the exact negative of its positive counterpart.
  EXPECT_EQ(NodeMap::toFrequency(1e6, 2.4e9), 117281240296);
  EXPECT_EQ(NodeMap::toFrequency(-1e6, 2.4e9), -117281240296);
  EXPECT_EQ(NodeMap::toFrequency(100e6, 2e9), 14073748835532);
  EXPECT_EQ(NodeMap::toFrequency(1, 1.8e9), 156374);
  EXPECT_EQ(NodeMap::toFrequency(0, 1.8e9), 0);
}

}  // namespace
}  // namespace tolva

/*
 * Exercises the simulator's node store by calling it directly, with no server or client in
 * between. The fixture tests share a setup of one core with default options, while tests that need
 * other models build their own cores from parsed device texts. Listings, writes, subscriptions and
 * vector blocks go through the store. The core itself is used only to build the devices and to
 * move the clock. Checks read back the returned status, the value held by the node, or the number
 * of values a sink was given.
 */
#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/json.hpp>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "device/device_type_lookup.h"
#include "sim/sim_core.h"
#include "store_reader.h"

namespace tolva::sim {
namespace {

using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;

// Counts delivered values and ignores stream batches, so a test can tell whether a write reached
// its subscriber.
class NullSink : public StreamSink {
 public:
  void deliver(StreamBatch const& batch) override { values += batch.isValue ? 1 : 0; }
  int values = 0;
};

// GoogleTest builds a new fixture for each test, so writes, subscriptions and clock steps made in
// one test do not show up in another.
class NodeStoreTest : public ::testing::Test {
 protected:
  SimCore core{SimOptions{}};
  // Refers into core, so it must stay declared after it: members are initialized in declaration
  // order.
  NodeStore& store = core.store();
};

TEST_F(NodeStoreTest, LeafListingOfADemodulatorFollowsTheFlags) {
  auto const all = store.listNodes("/dev1234/demods/0", listRecursive | listAbsolute | listLeavesOnly);
  EXPECT_EQ(all.size(), 13u);
  EXPECT_THAT(all, Contains("/dev1234/demods/0/sample"));
  EXPECT_THAT(all, Contains("/dev1234/demods/0/rate"));
  for (auto const& path : all) EXPECT_TRUE(path.starts_with("/dev1234/demods/0/")) << path;

  // Of the 13 leaves, sample, freq and phaseadjust drop out, which leaves 10 settings.
  auto const settings = store.listNodes("/dev1234/demods/0", 7 | listSettingsOnly);
  EXPECT_THAT(settings, Not(Contains("/dev1234/demods/0/sample")));
  // freq reads what the oscillator makes; phaseadjust is write-only.
  EXPECT_EQ(settings.size(), all.size() - 3);
  EXPECT_THAT(settings, Not(Contains("/dev1234/demods/0/freq")));

  EXPECT_THAT(store.listNodes("/dev1234/demods/0", 7 | listStreamingOnly), ElementsAre("/dev1234/demods/0/sample"));
  EXPECT_THAT(store.listNodes("/dev1234/demods/0", 7 | listExcludeStreaming), Not(Contains("/dev1234/demods/0/sample")));
}

// Subscriptions are kept per subscriber id. Two session ids and one made from a client's 16 bytes
// share a sink here, so only the id can tell their listings apart.
TEST_F(NodeStoreTest, SubscribedOnlyShowsWhatThatSubscriberHolds) {
  auto sink = std::make_shared<NullSink>();
  auto const first = SubscriberId::forSession(1);
  auto const second = SubscriberId::forSession(2);
  std::uint8_t uuid[16] = {0x12, 0x34, 0, 0, 0, 0, 0x40, 0, 0x80};
  auto const client = SubscriberId::fromClientId(uuid);
  EXPECT_THAT(store.subscribe(first, "/dev1234/demods/0/sample", sink), ElementsAre("/dev1234/demods/0/sample"));
  // Paths match without regard to case, and the wildcard takes in all eight demodulators. That
  // gives the 8 leaves listed for this client below.
  store.subscribe(client, "/DEV1234/demods/*/rate", sink);

  auto const flags = 7 | listSubscribedOnly;
  EXPECT_THAT(store.listNodes("/dev1234/demods/0", flags, &first), ElementsAre("/dev1234/demods/0/sample"));
  EXPECT_THAT(store.listNodes("/dev1234/demods/0", flags, &second), IsEmpty());
  EXPECT_EQ(store.listNodes("/dev1234", flags, &client).size(), 8u);
  // Without a subscriber the flag matches nothing; it does not fall back to listing every leaf.
  EXPECT_THAT(store.listNodes("/dev1234", flags, nullptr), IsEmpty());

  // Unsubscribing from a branch drops what this subscriber holds beneath it and returns the leaf
  // paths that were dropped.
  EXPECT_THAT(store.unsubscribe(first, "/dev1234/demods"), ElementsAre("/dev1234/demods/0/sample"));
  EXPECT_THAT(store.listNodes("/dev1234/demods/0", flags, &first), IsEmpty());
  store.unsubscribeAll(client);
  // The client was the only holder of this leaf, reached through the wildcard, so nobody is left
  // once all its subscriptions are gone.
  EXPECT_FALSE(store.hasSubscribers("/dev1234/demods/3/rate"));
}

TEST_F(NodeStoreTest, NamesAreRelativeToTheListedNodeWithoutAbsolute) {
  // The top level: what a client that looks for its devices lists.
  EXPECT_THAT(store.listNodes("", 0), ElementsAre("dev1234", "qx"));
  EXPECT_THAT(store.listNodes("/", 0, nullptr, PathCase::upper), ElementsAre("DEV1234", "QX"));
  // Without the leaves-only flag the branches are listed too, each ahead of its own children.
  EXPECT_THAT(store.listNodes("/dev1234/scopes/0/channels", listRecursive),
              ElementsAre("0", "0/inputselect", "0/bwlimit", "1", "1/inputselect", "1/bwlimit"));
  // A leaf has nothing beneath it, so listing it gives its own last name and not an empty result.
  EXPECT_THAT(store.listNodes("/dev1234/demods/0/rate", 0), ElementsAre("rate"));
  // With a wildcard the relative name starts at the part the wildcard matched. The bare name
  // "rate" would be the same for every demodulator.
  EXPECT_THAT(store.listNodes("/dev1234/demods/*/rate", 0), Contains("3/rate"));
  EXPECT_THAT(store.listNodes("/dev1234/demods/0/rate", listAbsolute, nullptr, PathCase::upper),
              ElementsAre("/DEV1234/DEMODS/0/RATE"));
}

TEST_F(NodeStoreTest, ExpressionsTakeWildcardsCommasAndOtherFlags) {
  // Comma-separated expressions are answered in the order given, and wildcard matches come in
  // channel order.
  EXPECT_THAT(store.listNodes("/dev1234/demods/*/enable,/qx/about/revision", listAbsolute),
              ElementsAre("/dev1234/demods/0/enable", "/dev1234/demods/1/enable", "/dev1234/demods/2/enable",
                          "/dev1234/demods/3/enable", "/dev1234/demods/4/enable", "/dev1234/demods/5/enable",
                          "/dev1234/demods/6/enable", "/dev1234/demods/7/enable", "/qx/about/revision"));
  // An unknown path gives an empty list, not an error.
  EXPECT_THAT(store.listNodes("/dev1234/nothing", 7), IsEmpty());
  // Keeps channel 0 and drops its siblings, here demodulator 1.
  auto const base = store.listNodes("/dev1234/demods", 7 | listBaseChannel);
  EXPECT_THAT(base, Contains("/dev1234/demods/0/rate"));
  EXPECT_THAT(base, Not(Contains("/dev1234/demods/1/rate")));
  auto const gettable = store.listNodes("/dev1234/awgs,/dev1234/demods/0", 7 | listGetOnly);
  EXPECT_THAT(gettable, Not(Contains("/dev1234/demods/0/sample")));
  EXPECT_THAT(gettable, Not(Contains("/dev1234/demods/0/phaseadjust")));
  // This node accepts bytes in a write but holds an integer, so excluding vectors does not remove
  // it. The elf/data node below does hold a vector and is removed.
  EXPECT_THAT(store.listNodes("/dev1234", 7 | listExcludeVectors), Contains("/dev1234/cpus/0/program"));

  SimCore awg(SimOptions{.devices = {parseDeviceSpec("dev8:TQAWG8")}});
  EXPECT_THAT(awg.store().listNodes("/dev8/awgs/0", 7), Contains("/dev8/awgs/0/elf/data"));
  EXPECT_THAT(awg.store().listNodes("/dev8/awgs/0", 7 | listExcludeVectors), Not(Contains("/dev8/awgs/0/elf/data")));
}

TEST_F(NodeStoreTest, JsonListingDescribesEachLeaf) {
  // The keys are absolute paths although no flag asks for that. The path case applies to the keys,
  // while the texts inside keep their own spelling.
  auto const text = store.listNodesJson("/dev1234/demods/0/adcselect,/dev1234/demods/0/rate", 0, nullptr,
                                        PathCase::upper);
  auto const json = boost::json::parse(text).as_object();
  ASSERT_EQ(json.size(), 2u);
  auto const& adc = json.at("/DEV1234/DEMODS/0/ADCSELECT").as_object();
  EXPECT_EQ(adc.at("Description").as_string(), "Selects the input signal for the demodulator.");
  EXPECT_EQ(adc.at("Properties").as_string(), "Read, Write, Setting");
  EXPECT_EQ(adc.at("Type").as_string(), "Integer (64 bit)");
  EXPECT_TRUE(adc.contains("Unit"));
  auto const& options = adc.at("Options").as_object();
  // An option's text gives its quoted keywords first and then the description. These keywords are
  // what a string write to the node may use.
  EXPECT_EQ(options.at("0").as_string(), "\"sigin0\", \"signal_input0\": Signal Input 1");
  EXPECT_FALSE(json.at("/DEV1234/DEMODS/0/RATE").as_object().contains("Options"));

  // Leaves only, whatever the flags say.
  auto const branch = boost::json::parse(store.listNodesJson("/dev1234/demods/0", 0)).as_object();
  EXPECT_EQ(branch.size(), 13u);
  // When nothing matches, the text is still valid JSON: an empty object.
  EXPECT_EQ(boost::json::parse(store.listNodesJson("/nothing", 0)).as_object().size(), 0u);
}

TEST_F(NodeStoreTest, WritesConvertCheckAndRefuse) {
  // One write and what the node must hold afterwards. For a refused write, stored is the node's
  // default.
  struct Case {
    char const* path;
    NodeValue value;
    WriteStatus status;
    NodeValue stored;
  };
  double const nan = std::numeric_limits<double>::quiet_NaN();
  // The default rate: 1.8 GHz over 128 clock periods a sample, decimated by 8190.
  double const rate = 1.8e9 / (128.0 * 8190.0);
  // A fraction is rounded, not truncated: 2.6 is stored as 3. An integer written to a double node
  // becomes a double, and a keyword becomes its number. The program cases mark the size limit:
  // 65535 bytes are accepted, 65536 are not.
  Case const cases[] = {
      {"/dev1234/demods/0/order", std::int64_t{3}, WriteStatus::ok, std::int64_t{3}},
      {"/dev1234/demods/0/order", 2.6, WriteStatus::ok, std::int64_t{3}},
      {"/dev1234/demods/0/order", nan, WriteStatus::invalidValue, std::int64_t{4}},
      {"/dev1234/demods/0/rate", std::int64_t{200}, WriteStatus::ok, 200.0},
      {"/dev1234/demods/0/rate", std::numeric_limits<double>::infinity(), WriteStatus::invalidValue, rate},
      {"/dev1234/demods/0/rate", std::complex<double>(1, 2), WriteStatus::typeMismatch, rate},
      {"/dev1234/demods/0/adcselect", std::string("sigin1"), WriteStatus::ok, std::int64_t{1}},
      {"/dev1234/demods/0/adcselect", std::string("nonsense"), WriteStatus::invalidKeyword, std::int64_t{0}},
      {"/dev1234/demods/0/freq", 5.0, WriteStatus::readOnly, 10e6},
      {"/dev1234/demods/0/sample", 5.0, WriteStatus::readOnly, NodeValue{}},
      {"/dev1234/features/devtype", std::string("X"), WriteStatus::readOnly, std::string("VTRLI")},
      {"/dev1234/nothing", 5.0, WriteStatus::notFound, NodeValue{}},
      {"/dev1234/cpus/0/program", Bytes(65535, 1), WriteStatus::ok, std::int64_t{65535}},
      {"/dev1234/cpus/0/program", Bytes(65536, 1), WriteStatus::tooLarge, std::int64_t{65535}},
  };
  for (auto const& c : cases) {
    // A new core for each case keeps an earlier accepted write from hiding the default that a
    // refused one must leave, such as order 4 after the NaN.
    SimCore fresh{SimOptions{}};
    auto const result = fresh.store().write(c.path, c.value);
    EXPECT_EQ(result.status, c.status) << c.path << ": " << toString(result.status);
    if (auto node = fresh.store().find(c.path)) {
      // Compares the type held as well as the number, so an integer 3 would not equal a double
      // 3.0. An unknown path has no node and skips this check.
      EXPECT_EQ(node->value, c.stored) << c.path;
    }
  }
}

TEST_F(NodeStoreTest, WritesTellSubscribersAndCarryTheDeviceTime) {
  auto sink = std::make_shared<NullSink>();
  store.subscribe(SubscriberId::forSession(1), "/dev1234/oscs/0/freq", sink);
  core.advance(12345);
  auto const result = store.write("/dev1234/oscs/0/freq", 1e6);
  ASSERT_TRUE(result.ok());
  EXPECT_EQ(result.node.timestamp, 12345u);
  // Exactly one value means that neither subscribing nor advancing the clock sent one for this
  // leaf; only the write did.
  EXPECT_EQ(sink->values, 1);
  store.write("/dev1234/oscs/1/freq", 1e6);
  EXPECT_EQ(sink->values, 1);
}

// The arguments after the type are the total element count, the offset in elements and the block's
// bytes. The 16-byte block holds four 32-bit elements.
TEST_F(NodeStoreTest, VectorBlocksFromAPeerAreCheckedBeforeUse) {
  SimCore awg(SimOptions{.devices = {parseDeviceSpec("dev8:TQAWG8")}});
  auto& s = awg.store();
  std::vector<std::uint8_t> block(16, 7);
  auto const type = QX_VECTOR_ELEMENT_TYPE_UINT32;
  // Offset 2 plus 4 elements ends at 6, past the total of 4.
  EXPECT_EQ(s.writeVectorBlock("/dev8/awgs/0/elf/data", type, 4, 2, block).status, WriteStatus::invalidValue);
  // 2^62 elements of 4 bytes come to 2^64 bytes, which wraps to 0 in 64 bits. The size therefore
  // has to be checked without relying on that product.
  EXPECT_EQ(s.writeVectorBlock("/dev8/awgs/0/elf/data", type, 1ull << 62, 0, block).status,
            WriteStatus::invalidValue);
  // Six bytes are one and a half elements, so the block cannot be split into whole ones.
  EXPECT_EQ(s.writeVectorBlock("/dev8/awgs/0/elf/data", type, 8, 0, std::span(block).first(6)).status,
            WriteStatus::invalidValue);
  EXPECT_EQ(s.writeVectorBlock("/dev8/awgs/0/elf/data", static_cast<QXVectorElementType_enum>(99), 8, 0, block).status,
            WriteStatus::invalidValue);
  // From here the block itself fits, four elements at offset 0 of 4, so the refusal comes from the
  // node: one is read-only, the other holds no vector.
  EXPECT_EQ(s.writeVectorBlock("/dev8/awgs/0/elf/progress", type, 4, 0, block).status, WriteStatus::readOnly);
  EXPECT_EQ(s.writeVectorBlock("/dev8/awgs/0/enable", type, 4, 0, block).status, WriteStatus::typeMismatch);
}

using test::StoreReader;

TEST(DeviceProfiles, DeviceTypeOverTheStoreGivesTheProfile) {
  struct Case {
    char const* device;
    DeviceTypeCode model;
    DeviceOption option;
  };
  // The upper-case serial shows that device texts are read without regard to case. Only one option
  // is checked per device; others may be present.
  Case const cases[] = {{"dev1234:VTRLI", DeviceTypeCode::VTRLI, DeviceOption::MD},
                        {"dev22:JVIA", DeviceTypeCode::JVIA, DeviceOption::IA},
                        {"DEV8:TQAWG8", DeviceTypeCode::TQAWG8, DeviceOption::ME},
                        {"dev99:KX4LI", DeviceTypeCode::KX4LI, DeviceOption::PLL}};
  for (auto const& c : cases) {
    auto const spec = parseDeviceSpec(c.device);
    SimCore core(SimOptions{.devices = {spec}});
    StoreReader reader(core.store());
    auto const type = getDeviceType(reader, spec.serial);
    EXPECT_EQ(type.code(), c.model) << c.device;
    EXPECT_TRUE(type.options().contains(c.option)) << c.device;
  }
}

TEST(DeviceProfiles, ModelsCarryTheirOwnNodes) {
  SimCore core(SimOptions{.devices = {parseDeviceSpec("dev1:VTRLI"), parseDeviceSpec("dev2:JVIA"),
                                      parseDeviceSpec("dev3:TQAWG8"), parseDeviceSpec("dev4:KX4LI")},
                          .revision = 251100007});
  auto& store = core.store();
  for (auto const* path : {"/dev1/cnts/3/sample", "/dev1/triggers/streams/0/sample", "/dev2/imps/0/sample",
                           "/dev3/awgs/3/elf/progress", "/dev3/system/slaverevision", "/dev4/status/echoread",
                           "/dev1/auxins/0/sample", "/dev1/dios/0/input", "/dev1/scopes/0/wave",
                           "/dev1/demods/7/sample", "/dev1/raw/stats/sync"}) {
    EXPECT_TRUE(store.contains(path)) << path;
  }
  EXPECT_FALSE(store.contains("/dev2/demods/4"));
  EXPECT_FALSE(store.contains("/dev1/system/slaverevision"));
  // The timebase is the length of one clock tick in seconds, here for a 60 MHz clock.
  EXPECT_EQ(std::get<double>(store.find("/dev2/system/properties/timebase")->value), 1.0 / 60e6);
  EXPECT_EQ(std::get<std::int64_t>(store.find("/qx/about/revision")->value), 251100007);
  EXPECT_EQ(std::get<std::string>(store.find("/qx/devices/connected")->value), "dev1,dev2,dev3,dev4");

  // The older family echoes a written value on its read node.
  ASSERT_TRUE(store.write("/dev4/status/echowrite", std::int64_t{77}).ok());
  EXPECT_EQ(std::get<std::int64_t>(store.find("/dev4/status/echoread")->value), 77);
}

TEST(DeviceProfiles, BadDeviceTextsAreRefused) {
  for (auto const* text : {"dev1234", "dev12x:VTRLI", "dev1:NOPE", "dev1:RHVQA4", ":VTRLI"}) {
    EXPECT_THROW(parseDeviceSpec(text), std::invalid_argument) << text;
  }
  // Each text parses by itself. The core refuses the pair because both name the same serial once
  // case is ignored.
  EXPECT_THROW(SimCore(SimOptions{.devices = {parseDeviceSpec("dev1:VTRLI"), parseDeviceSpec("DEV1:JVIA")}}),
               std::invalid_argument);
}

TEST(DeviceProfiles, AnElfImageMakesTheProgressRead100OnceItIsAllIn) {
  SimCore core(SimOptions{.devices = {parseDeviceSpec("dev1234:TQAWG8")}});
  auto& store = core.store();
  std::vector<std::uint8_t> words(1024 * 4, 0xAB);
  // The literal is split because a hex escape takes in every hex digit that follows, and the E
  // would become part of it. Only these five bytes imitate an ELF header; the rest is filler.
  std::copy_n("\x7f" "ELF\x01", 5, words.begin());
  auto const type = QX_VECTOR_ELEMENT_TYPE_UINT32;
  // In 256-word blocks, as a client sends it; no clock moves.
  for (std::uint64_t offset = 0; offset < 1024; offset += 256) {
    // Read before each block is written, so it shows the share already received: 0, 25, 50 and
    // then 75 percent.
    EXPECT_DOUBLE_EQ(std::get<double>(store.find("/dev1234/awgs/0/elf/progress")->value), offset * 100.0 / 1024);
    // The store counts the offset in words but the span counts bytes, hence the factor 4. Offset
    // 256 starts at byte 1024, and each block is 1024 bytes long.
    auto const result = store.writeVectorBlock("/dev1234/awgs/0/elf/data", type, 1024, offset,
                                               std::span(words).subspan(offset * 4, 1024));
    ASSERT_TRUE(result.ok());
  }
  EXPECT_EQ(std::get<double>(store.find("/dev1234/awgs/0/elf/progress")->value), 100.0);
  EXPECT_EQ(std::get<VectorValue>(store.find("/dev1234/awgs/0/elf/data")->value).bytes.size(), 4096u);

  // One write of the whole image does the same on another core.
  ASSERT_TRUE(store.write("/dev1234/awgs/1/elf/data", VectorValue{type, words}).ok());
  EXPECT_EQ(std::get<double>(store.find("/dev1234/awgs/1/elf/progress")->value), 100.0);
}

}  // namespace
}  // namespace tolva::sim

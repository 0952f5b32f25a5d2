// The writable nodes of each target.

#include <array>
#include <string>

#include "base/errors/assertion.h"
#include "wavl/nodemaps/node_map.h"

namespace tolva {
namespace {

using enum NodeValueType;

// One row of a register table. The name is the tail of a node path, without a leading "/". The row
// count in each array type must match the rows written: a larger count would leave trailing rows
// with a null name, from which no path can be built.
struct Leaf {
  char const* name;
  // Relative to the start of a unit in the tables passed to family, but a complete address in
  // scopeRows.
  std::uint32_t offset;
  // Also fixes the width: Long, Double and Frequency take two words, so the next register lies at
  // least 8 further on, not 4.
  NodeValueType kind;
};

// Collects nodes that are reached by a plain register address. A target's get function fills one
// builder and then moves the entries into the finished NodeMap.
class DirectMapBuilder {
 public:
  void add(std::string const& path, std::uint32_t address, NodeValueType kind,
           std::optional<std::uint32_t> fast = std::nullopt) {
    // Assignment through the key means that a path added twice keeps the later entry, with no
    // error.
    entries_[path] = NodeMapItem(std::make_unique<DirectAddrNodeMapData>(address), kind, fast);
  }

  // Adds the same leaves for units 0 to count - 1, spaced by stride. The prefix must end in "/",
  // since the unit number is appended directly, and leafCount must not exceed N. For example
  // sigins/1/range gets 0x1D00 + 0x80 + 0x28 = 0x1DA8. Nodes added this way have no fast address;
  // those that need one go through add.
  template <std::size_t N>
  void family(std::string const& prefix, int count, std::uint32_t base, std::uint32_t stride,
              std::array<Leaf, N> const& leaves, std::size_t leafCount = N) {
    for (int n = 0; n < count; ++n) {
      for (std::size_t i = 0; i < leafCount; ++i) {
        add(prefix + std::to_string(n) + "/" + leaves[i].name, base + stride * static_cast<std::uint32_t>(n) +
                                                                   leaves[i].offset,
            leaves[i].kind);
      }
    }
  }

  // Mutable on purpose, so that the finished map can be moved out; the builder is not meant to be
  // used after that.
  NodeMap::Entries& entries() { return entries_; }

 private:
  NodeMap::Entries entries_;
};

// Leaves of one demodulator, in a block of 0x80. These are not passed to family because oscselect
// and phaseshift also get fast addresses that depend on the unit.
constexpr std::array<Leaf, 10> demodLeaves{{{"adcselect", 0x00, Integer},
                                            {"order", 0x04, Integer},
                                            {"rate", 0x0C, Float},
                                            {"oscselect", 0x10, Integer},
                                            {"harmonic", 0x14, Integer},
                                            {"phaseshift", 0x18, Integer},
                                            {"sinc", 0x1C, Integer},
                                            {"bypass", 0x20, Integer},
                                            {"timeconstant", 0x24, Float},
                                            {"enable", 0x28, Integer}}};

// Rows carry complete addresses because the scope registers follow no single stride: the two
// inputselect registers are 0x08 apart, the two limitlower registers 0x0C, and the stream rows lie
// in another range altogether.
constexpr std::array<Leaf, 36> scopeRows{{{"enable", 0x1A00, Integer},
                                          {"time", 0x1A04, Integer},
                                          {"trigenable", 0x1A08, Integer},
                                          {"trigrising", 0x1A0C, Integer},
                                          {"trigfalling", 0x1A10, Integer},
                                          {"triglevel", 0x1A14, Float},
                                          {"length", 0x1A18, Integer},
                                          {"trigholdoff", 0x1A1C, Float},
                                          {"trigchannel", 0x1A24, Integer},
                                          {"channels/0/inputselect", 0x1A28, Integer},
                                          {"channels/0/bwlimit", 0x1A2C, Integer},
                                          {"channels/1/inputselect", 0x1A30, Integer},
                                          {"channels/1/bwlimit", 0x1A34, Integer},
                                          {"segments/count", 0x1A38, Integer},
                                          {"channel", 0x1A3C, Integer},
                                          {"single", 0x1A40, Integer},
                                          {"trighysteresis/absolute", 0x1A50, Float},
                                          {"cont", 0x1A54, Integer},
                                          {"trighysteresis/relative", 0x1A5C, Float},
                                          {"trighysteresis/mode", 0x1A60, Integer},
                                          {"trigforce", 0x1A64, Integer},
                                          {"segments/counts/enable", 0x1A6C, Integer},
                                          {"trigstate", 0x1A78, Integer},
                                          {"triggate/enable", 0x1A80, Integer},
                                          {"triggate/inputselect", 0x1A84, Integer},
                                          {"trigreference", 0x1A88, Float},
                                          {"trigdelay", 0x1A8C, Float},
                                          {"trigholdofftriggerenable", 0x1A90, Integer},
                                          {"trigholdofftrigger", 0x1A94, Integer},
                                          {"channels/0/limitlower", 0x1AA0, Float},
                                          {"channels/0/limitupper", 0x1AA4, Float},
                                          {"channels/1/limitlower", 0x1AAC, Float},
                                          {"channels/1/limitupper", 0x1AB0, Float},
                                          {"stream/enables/0", 0xEC00, Integer},
                                          {"stream/enables/1", 0xEC04, Integer},
                                          {"stream/rate", 0xEC08, Integer}}};

// One signal input, in a block of 0x80. Its range is an Integer, while the range of a signal
// output is a Float, so the two tables cannot share that row.
constexpr std::array<Leaf, 8> siginLeaves{{{"ac", 0x04, Integer},
                                           {"imp50", 0x08, Integer},
                                           {"bw", 0x20, Integer},
                                           {"on", 0x24, Integer},
                                           {"range", 0x28, Integer},
                                           {"diff", 0x3C, Integer},
                                           {"autorange", 0x40, Integer},
                                           {"scaling", 0x44, Float}}};

// One signal output, in a block of 0x40. The enables and amplitudes of an output have a second
// number in their path and lie in a separate range, so addSharedAlvekFamilies adds them itself.
constexpr std::array<Leaf, 5> sigoutLeaves{{{"on", 0x00, Integer},
                                            {"range", 0x04, Float},
                                            {"imp50", 0x14, Integer},
                                            {"autorange", 0x20, Integer},
                                            {"offset", 0x30, Float}}};

// The offsets run without a gap from 0x00 to 0x8C, one word for each row. Settings of the carrier
// and the two sidebands are interleaved, as in carrier/order at 0x3C, sidebands/0/order at 0x40
// and sidebands/1/order at 0x44. The names with an underscore are spelled as the lookup needs
// them, since NodeMap::retrieve matches whole paths exactly.
constexpr std::array<Leaf, 36> modLeaves{{{"enable", 0x00, Integer},
                                          {"output", 0x04, Integer},
                                          {"mode", 0x08, Integer},
                                          {"sidebands/0/mode", 0x0C, Integer},
                                          {"sidebands/1/mode", 0x10, Integer},
                                          {"freqdevenable", 0x14, Integer},
                                          {"freqdev", 0x18, Float},
                                          {"index", 0x1C, Float},
                                          {"sampleenable", 0x20, Integer},
                                          {"operation", 0x24, Integer},
                                          {"rate", 0x28, Float},
                                          {"trigger", 0x2C, Integer},
                                          {"carrier/inputselect", 0x30, Integer},
                                          {"sidebands/0/inputselect", 0x34, Integer},
                                          {"sidebands/1/inputselect", 0x38, Integer},
                                          {"carrier/order", 0x3C, Integer},
                                          {"sidebands/0/order", 0x40, Integer},
                                          {"sidebands/1/order", 0x44, Integer},
                                          {"carrier/timeconstant", 0x48, Float},
                                          {"sidebands/0/timeconstant", 0x4C, Float},
                                          {"sidebands/1/timeconstant", 0x50, Float},
                                          {"carrier/oscselect", 0x54, Integer},
                                          {"sidebands/0/oscselect", 0x58, Integer},
                                          {"sidebands/1/oscselect", 0x5C, Integer},
                                          {"carrier/harmonic", 0x60, Integer},
                                          {"sidebands/0/harmonic", 0x64, Integer},
                                          {"sidebands/1/harmonic", 0x68, Integer},
                                          {"carrier/phaseshift", 0x6C, Float},
                                          {"sidebands/0/phaseshift", 0x70, Float},
                                          {"sidebands/1/phaseshift", 0x74, Float},
                                          {"carrier_enable", 0x78, Integer},
                                          {"sidebands/0/enable", 0x7C, Integer},
                                          {"sidebands/1/enable", 0x80, Integer},
                                          {"carrier_gain", 0x84, Float},
                                          {"sideband0_gain", 0x88, Float},
                                          {"sideband1_gain", 0x8C, Float}}};

// The offsets leave gaps and do not follow the meaning of the names: windowstart is at 0x08 but
// windowsize at 0x3C. Every row is a single word.
constexpr std::array<Leaf, 9> boxcarLeaves{{{"enable", 0x00, Integer},
                                            {"periods", 0x04, Integer},
                                            {"windowstart", 0x08, Float},
                                            {"insel", 0x18, Integer},
                                            {"oscsel", 0x1C, Integer},
                                            {"limitrate", 0x2C, Float},
                                            {"baseline/enable", 0x30, Integer},
                                            {"baseline/windowstart", 0x34, Float},
                                            {"windowsize", 0x3C, Float}}};

// Row order matters here, unlike in the other tables: inputpwas takes only the first ten rows, up
// to holdoff, and so leaves out progress and status. A row inserted before them would push holdoff
// out of that family. samplecount is a Long, so it covers 0x20 and 0x24 and holdoff follows at
// 0x28.
constexpr std::array<Leaf, 12> pwaLeaves{{{"enable", 0x00, Integer},
                                          {"single", 0x04, Integer},
                                          {"oscselect", 0x08, Integer},
                                          {"insel", 0x0C, Integer},
                                          {"mode", 0x10, Integer},
                                          {"harmonic", 0x14, Integer},
                                          {"shift", 0x18, Float},
                                          {"termination", 0x1C, Integer},
                                          {"samplecount", 0x20, Long},
                                          {"holdoff", 0x28, Float},
                                          {"progress", 0x2C, Float},
                                          {"status", 0x30, Integer}}};

// One controller, in a block of 0x100. center is a Double and covers 0x74 and 0x78. rate and
// stream/rate are two different registers, at 0x64 and 0x5C. For example pids/2/center is 0x4800 +
// 0x200 + 0x74 = 0x4A74.
constexpr std::array<Leaf, 22> pidLeaves{{{"enable", 0x00, Integer},
                                          {"demod/adcselect", 0x04, Integer},
                                          {"demod/order", 0x08, Integer},
                                          {"demod/timeconstant", 0x0C, Float},
                                          {"setpoint", 0x10, Float},
                                          {"dlimittimeconstant", 0x14, Float},
                                          {"limitupper", 0x18, Float},
                                          {"limitlower", 0x1C, Float},
                                          {"p", 0x20, Float},
                                          {"i", 0x24, Float},
                                          {"d", 0x28, Float},
                                          {"demod/harmonic", 0x2C, Integer},
                                          {"outputchannel", 0x34, Integer},
                                          {"output", 0x38, Integer},
                                          {"phaseunwrap", 0x48, Integer},
                                          {"stream/rate", 0x5C, Float},
                                          {"rate", 0x64, Float},
                                          {"mode", 0x68, Integer},
                                          {"inputsource", 0x6C, Integer},
                                          {"inputchannel", 0x70, Integer},
                                          {"center", 0x74, Double},
                                          {"pll/automode", 0x94, Integer}}};

// Eleven consecutive words, in a block of 0x40.
constexpr std::array<Leaf, 11> awgTriggerLeaves{{{"level", 0x00, Float},
                                                 {"hysteresis/absolute", 0x04, Float},
                                                 {"hysteresis/relative", 0x08, Float},
                                                 {"hysteresis/mode", 0x0C, Integer},
                                                 {"rising", 0x10, Integer},
                                                 {"falling", 0x14, Integer},
                                                 {"channel", 0x18, Integer},
                                                 {"force", 0x1C, Integer},
                                                 {"state", 0x20, Integer},
                                                 {"gate/enable", 0x24, Integer},
                                                 {"gate/inputselect", 0x28, Integer}}};

// Four words fill the stride of 0x10 completely. A fifth leaf at 0x10 would share its address with
// the channel register of the next unit unless the stride grew too.
constexpr std::array<Leaf, 4> awgAuxTriggerLeaves{
    {{"channel", 0x00, Integer}, {"rising", 0x04, Integer}, {"falling", 0x08, Integer}, {"state", 0x0C, Integer}}};

// Two words in a block of 0x40, so awgs/0/outputs/1/mode is 0x5500 + 0x40 + 0x04 = 0x5544.
constexpr std::array<Leaf, 2> awgOutputLeaves{{{"amplitude", 0x00, Float}, {"mode", 0x04, Integer}}};

// preoffset is a Double and occupies 0x00 and 0x04, which is why offset starts at 0x08. The last
// leaf, at 0x38, still fits the stride of 0x40.
constexpr std::array<Leaf, 7> auxoutLeaves{{{"preoffset", 0x00, Double},
                                            {"offset", 0x08, Float},
                                            {"scale", 0x10, Float},
                                            {"limitlower", 0x20, Float},
                                            {"limitupper", 0x24, Float},
                                            {"outputselect", 0x34, Integer},
                                            {"demodselect", 0x38, Integer}}};

// level is an Integer here but a Float in awgTriggerLeaves, so a value for the one is not encoded
// like a value for the other.
constexpr std::array<Leaf, 3> triggerInLeaves{
    {{"imp50", 0x00, Integer}, {"level", 0x04, Integer}, {"dcc_fedge", 0x10, Integer}}};

// One trigger output, in a block of 0x20. delay is the only Float; the offset 0x0C has no node.
constexpr std::array<Leaf, 5> triggerOutLeaves{{{"srcsel", 0x00, Integer},
                                                {"dir", 0x04, Integer},
                                                {"static_value", 0x08, Integer},
                                                {"hold", 0x10, Integer},
                                                {"delay", 0x14, Float}}};

// The families the two older targets share.
void addSharedAlvekFamilies(DirectMapBuilder& map) {
  // The row offset is passed on unchanged, since scopeRows already holds complete addresses. Only
  // scope 0 exists in these maps.
  for (auto const& row : scopeRows) {
    map.add(std::string("scopes/0/") + row.name, row.offset, row.kind);
  }
  // The two blocks of 0x80 end at 0x1E00, exactly where sigouts begins, so a third input here
  // would overlap the first output.
  map.family("sigins/", 2, 0x1D00, 0x80, siginLeaves);
  map.family("sigouts/", 2, 0x1E00, 0x40, sigoutLeaves);
  // Each output has eight pairs of enable and amplitude, 8 apart, which fill its block of 0x40.
  // For example sigouts/1/amplitudes/3 is 0x2004 + 0x40 + 0x18 = 0x205C.
  for (std::uint32_t n = 0; n < 2; ++n) {
    for (std::uint32_t m = 0; m < 8; ++m) {
      std::string const prefix = "sigouts/" + std::to_string(n);
      map.add(prefix + "/enables/" + std::to_string(m), 0x2000 + 0x40 * n + 0x08 * m, Integer);
      map.add(prefix + "/amplitudes/" + std::to_string(m), 0x2004 + 0x40 * n + 0x08 * m, Float);
    }
  }
  map.add("awgs/0/enable", 0x5000, Integer);
  map.add("awgs/0/single", 0x5004, Integer);
  map.add("awgs/0/time", 0x5008, Integer);
  // Sixteen consecutive words, from 0x5060 to 0x509C.
  for (std::uint32_t r = 0; r < 16; ++r) {
    map.add("awgs/0/userregs/" + std::to_string(r), 0x5060 + 0x04 * r, Integer);
  }
  // The prefix already contains the AWG number 0; family appends the trigger number, as in
  // awgs/0/triggers/1/level at 0x5240.
  map.family("awgs/0/triggers/", 2, 0x5200, 0x40, awgTriggerLeaves);
  map.family("awgs/0/auxtriggers/", 2, 0x5300, 0x10, awgAuxTriggerLeaves);
  map.family("awgs/0/outputs/", 2, 0x5500, 0x40, awgOutputLeaves);
  map.family("auxouts/", 4, 0xD700, 0x40, auxoutLeaves);
  map.family("triggers/in/", 4, 0xD900, 0x20, triggerInLeaves);
  map.family("triggers/out/", 4, 0xDA00, 0x20, triggerOutLeaves);
}

// Adds two units of 0x40, each with its own settings and two operands. The cartesian and polar
// families have the same layout, except that `polar` adds two registers. This is written out
// because the operands repeat inside a unit, which family cannot express.
void addAuFamily(DirectMapBuilder& map, std::string const& prefix, std::uint32_t base, bool polar) {
  for (std::uint32_t n = 0; n < 2; ++n) {
    std::uint32_t const b = base + 0x40 * n;
    std::string const p = prefix + std::to_string(n) + "/";
    map.add(p + "mode", b + 0x00, Integer);
    map.add(p + "enable", b + 0x04, Integer);
    map.add(p + "rate", b + 0x08, Float);
    if (polar) map.add(p + "reserved1", b + 0x0C, Integer);
    for (std::uint32_t k = 0; k < 2; ++k) {
      std::string const op = p + "ops/" + std::to_string(k) + "/";
      // The operand blocks follow the four header words and are 0x10 long. With base 0xEA00, unit
      // 1, operand 1, scale is 0xEA00 + 0x40 + 0x20 + 0x0C = 0xEA6C.
      std::uint32_t const o = b + 0x10 + 0x10 * k;
      map.add(op + "demodselect", o + 0x00, Integer);
      map.add(op + "value", o + 0x04, Integer);
      map.add(op + "coeff", o + 0x08, Integer);
      map.add(op + "scale", o + 0x0C, Float);
    }
    // Lies behind both operand blocks, which end before 0x30.
    if (polar) map.add(p + "flags", b + 0x34, Integer);
  }
}

// The counterpart of DirectMapBuilder for targets whose nodes are named by a register name and
// indices instead of an address. Here too a repeated path replaces the earlier entry.
class VirtualMapBuilder {
 public:
  // The callers pass one index for each number in the path, in path order:
  // awgs/2/outputs/1/gains/0 goes with {2, 1, 0}. Swapped indices would still build, but name
  // another register. registerName must not be null, as a string is made from it.
  void add(std::string const& path, char const* registerName, std::vector<std::int32_t> indices, NodeValueType kind,
           std::optional<std::uint32_t> fast = std::nullopt) {
    entries_[path] = NodeMapItem(std::make_unique<VirtAddrNodeMapData>(registerName, std::move(indices)), kind, fast);
  }
  NodeMap::Entries& entries() { return entries_; }

 private:
  NodeMap::Entries entries_;
};

// Plain decimal without padding, the form in which the map's paths write their indices.
std::string str(int n) { return std::to_string(n); }

}  // namespace

// Builds the largest of the direct-address maps: what it shares with Dorvel comes from
// addSharedAlvekFamilies, the rest is added here. Each call builds a new map, which the caller
// owns.
std::unique_ptr<NodeMap> GetNodeMap<AwgDeviceTypeAlvek>::get() {
  DirectMapBuilder map;
  for (std::uint32_t n = 0; n < 8; ++n) {
    for (auto const& leaf : demodLeaves) {
      // Stays empty for the other leaves. Empty is not the same as 0, because 0 is a fast address
      // in use, that of oscs/0/freq.
      std::optional<std::uint32_t> fast;
      // Compared as strings, since == on the bare names would compare pointers. The oscselect
      // addresses are 0x04 apart, those of phaseshift 0x40: for n = 2 they are 0x30000048 and
      // 0x3000010C.
      if (std::string(leaf.name) == "oscselect") fast = 0x30000040 + 0x04 * n;
      if (std::string(leaf.name) == "phaseshift") fast = 0x3000008C + 0x40 * n;
      map.add("demods/" + std::to_string(n) + "/" + leaf.name, 0x1500 + 0x80 * n + leaf.offset, leaf.kind, fast);
    }
    // A Frequency takes two words, hence the step of 0x08 in both address ranges: oscs/7/freq is
    // at 0x1438 with fast address 0x38. For oscs/0 fastAddress() returns 0, as it does for a node
    // without one, so only fastAddr tells them apart.
    map.add("oscs/" + std::to_string(n) + "/freq", 0x1400 + 0x08 * n, Frequency, 0x08 * n);
  }
  addSharedAlvekFamilies(map);
  map.family("mods/", 2, 0x2200, 0x100, modLeaves);
  // boxcars, outputpwas and inputpwas lie back to back. A third boxcar would start at 0x4300, the
  // address of outputpwas/0/enable.
  map.family("boxcars/", 2, 0x4200, 0x80, boxcarLeaves);
  map.family("outputpwas/", 2, 0x4300, 0x80, pwaLeaves);
  // The 10 cuts pwaLeaves off after holdoff, so inputpwas/0/progress and inputpwas/0/status are
  // not found in this map.
  map.family("inputpwas/", 2, 0x4400, 0x80, pwaLeaves, 10);
  map.family("pids/", 4, 0x4800, 0x100, pidLeaves);
  addAuFamily(map, "aucarts/", 0xE800, false);
  addAuFamily(map, "aupolars/", 0xEA00, true);
  // The Brenik map has a node under the same path, there addressed by register name.
  map.add("_/dios/0/output", 0x1C0C, Integer);
  return std::make_unique<NodeMap>(std::move(map.entries()));
}

// Takes the shared families and adds just two nodes, both with a fast address. The 0 given for the
// oscillator is a real address and must stay: without it the node would count as having none.
std::unique_ptr<NodeMap> GetNodeMap<AwgDeviceTypeDorvel>::get() {
  DirectMapBuilder map;
  addSharedAlvekFamilies(map);
  map.add("oscs/0/freq", 0x1400, Frequency, 0);
  map.add("qas/0/integration/length", 0x673C, Integer, 0x34);
  return std::make_unique<NodeMap>(std::move(map.entries()));
}

// All nodes here are addressed by register name. Fast addresses are given to the oscillators, the
// phase reset and three settings of each sine; the AWG output nodes have none.
std::unique_ptr<NodeMap> GetNodeMap<AwgDeviceTypeBrenik>::get() {
  VirtualMapBuilder map;
  for (int s = 0; s < 8; ++s) {
    for (int o = 0; o < 2; ++o) {
      map.add("sines/" + str(s) + "/enables/" + str(o), "SINEENABLE", {s, o}, Integer);
      map.add("sines/" + str(s) + "/amplitudes/" + str(o), "SINEAMPL", {s, o}, Float);
    }
    // Even and odd sines use two sets of three words: 156, 160 and 164 for even ones, 168, 172 and
    // 176 for odd ones. sines/1/phaseshift and sines/7/phaseshift therefore share fast address
    // 172, so a fast address alone does not identify a node in this map.
    auto const parity = static_cast<std::uint32_t>(12 * (s % 2));
    map.add("sines/" + str(s) + "/oscselect", "SINEOSCSEL", {s}, Integer, 156 + parity);
    // Encoded as Phase, while the phaseshift of a modulation carrier below is a Float; the two are
    // not interchangeable.
    map.add("sines/" + str(s) + "/phaseshift", "SINEPHASE", {s}, Phase, 160 + parity);
    map.add("sines/" + str(s) + "/harmonic", "SINEHARM", {s}, Integer, 164 + parity);
  }
  // Each output gets 14 nodes, two gains and three settings for each of four carriers, which makes
  // 112 for the four AWGs.
  for (int a = 0; a < 4; ++a) {
    for (int o = 0; o < 2; ++o) {
      std::string const output = "awgs/" + str(a) + "/outputs/" + str(o);
      for (int g = 0; g < 2; ++g) {
        map.add(output + "/gains/" + str(g), "AWGOUTGAIN", {a, o, g}, Float);
      }
      for (int c = 0; c < 4; ++c) {
        std::string const carrier = output + "/modulation/carriers/" + str(c);
        map.add(carrier + "/harmonic", "AWGMODHARM", {a, o, c}, Integer);
        map.add(carrier + "/oscselect", "AWGMODOSCSEL", {a, o, c}, Integer);
        map.add(carrier + "/phaseshift", "AWGMODPHASE", {a, o, c}, Float);
      }
    }
  }
  map.add("_/dios/0/output", "DIOOUTPUT", {0}, Integer);
  for (int n = 0; n < 16; ++n) {
    // Sixteen two-word frequencies fill the fast addresses 0 to 127, below the phase reset at 136
    // and the sines from 156.
    map.add("oscs/" + str(n) + "/freq", "OSCFREQ", {n}, Frequency, static_cast<std::uint32_t>(8 * n));
  }
  // Acts without an index: the path contains no number, so the list is empty.
  map.add("oscs/phasereset", "OSCPHASERST", {}, Integer, 136);
  return std::make_unique<NodeMap>(std::move(map.entries()));
}

// One oscillator for each of four channels. The oscillator number is fixed at 0 but still passed
// as second index, and there are no fast addresses.
std::unique_ptr<NodeMap> GetNodeMap<AwgDeviceTypeCeldraQa>::get() {
  VirtualMapBuilder map;
  for (int q = 0; q < 4; ++q) {
    map.add("qachannels/" + str(q) + "/oscs/0/freq", "QAOSCFREQ", {q, 0}, Frequency);
  }
  return std::make_unique<NodeMap>(std::move(map.entries()));
}

// Eight channels with eight oscillators and one sine phase each, 72 nodes in all, none with a fast
// address.
std::unique_ptr<NodeMap> GetNodeMap<AwgDeviceTypeCeldraSg>::get() {
  VirtualMapBuilder map;
  for (int q = 0; q < 8; ++q) {
    for (int n = 0; n < 8; ++n) {
      map.add("sgchannels/" + str(q) + "/oscs/" + str(n) + "/freq", "SGOSCFREQ", {q, n}, Frequency);
    }
    map.add("sgchannels/" + str(q) + "/sines/0/phaseshift", "SGSINEPHASE", {q, 0}, Phase);
  }
  return std::make_unique<NodeMap>(std::move(map.entries()));
}

// Picks the map at run time where GetNodeMap needs the type at compile time. The map is built anew
// on each call, so a caller with many lookups should keep the result.
std::unique_ptr<NodeMap> getNodeMap(AwgDeviceType type) {
  switch (type) {
    case AwgDeviceTypeNone:
      // There is no map at all in this case, not an empty one, so the result must be tested before
      // use.
      return nullptr;
    case AwgDeviceTypeAlvek:
      return GetNodeMap<AwgDeviceTypeAlvek>::get();
    case AwgDeviceTypeBrenik:
      return GetNodeMap<AwgDeviceTypeBrenik>::get();
    case AwgDeviceTypeDorvel:
      return GetNodeMap<AwgDeviceTypeDorvel>::get();
    case AwgDeviceTypeCeldraQa:
      return GetNodeMap<AwgDeviceTypeCeldraQa>::get();
    case AwgDeviceTypeCeldraSg:
    // Has no specialization of its own and uses the CeldraSg map unchanged; a node added there
    // appears for both types.
    case AwgDeviceTypeCeldraQcSg:
      return GetNodeMap<AwgDeviceTypeCeldraSg>::get();
  }
  TOLVA_UNREACHABLE("the program is compiled for one of the device types");
}

}  // namespace tolva

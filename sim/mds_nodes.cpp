#include "sim/mds_nodes.h"

#include <cstdint>
#include <variant>

namespace tolva::sim {

namespace {

constexpr std::uint32_t readWrite = propRead | propWrite;

bool isNonZero(NodeValue const& value) {
  if (auto const* integer = std::get_if<std::int64_t>(&value)) return *integer != 0;
  if (auto const* real = std::get_if<double>(&value)) return *real != 0.0;
  return false;
}

}  // namespace

void addMdsGroupLockNodes(NodeStore& store) {
  for (int group = 0; group < 4; ++group) {
    auto const base = "/qx/mds/groups/" + std::to_string(group);
    auto const locked = base + "/locked";
    store.add(NodeSpec{locked, NodeType::int64, readWrite, std::int64_t{0}});
    store.add(NodeSpec{base + "/keepalive", NodeType::int64, propWrite, std::int64_t{0}});
    store.onWrite(base + "/keepalive", [locked](NodeStore& s, NodeSnapshot const& written) {
      if (isNonZero(written.value)) s.set(locked, std::int64_t{1});
    });
  }
}

void addMdsDeviceNodes(NodeStore& store, std::string const& root) {
  for (char const* relative : {"raw/mds/start", "raw/mds/ready", "raw/mds/trigdelay", "status/time", "system/extclk",
                               "system/clocks/referenceclock/status", "system/clocks/referenceclock/source", "raw/mds/measure",
                               "raw/mds/timestamp", "raw/mds/index", "raw/mds/trigger", "raw/system/mds/mode",
                               "raw/system/mds/timestamp", "system/syncenable", "system/syncreset", "raw/mds/enable",
                               "raw/mds/source", "raw/mds/drive", "raw/mds/epsilonlow", "raw/mds/epsilonhigh",
                               "raw/mds/syncvalid", "raw/mds/dspreset", "raw/mds/armed", "raw/mds/oscresetmask",
                               "raw/mds/oscreset"}) {
    store.add(NodeSpec{root + "/" + relative, NodeType::int64, readWrite, std::int64_t{0}});
  }
  store.add(NodeSpec{root + "/system/synctime", NodeType::real, readWrite, 0.0});
  store.add(NodeSpec{root + "/system/boardrevisions/0", NodeType::string, propRead, std::string("1.4")});
}

}  // namespace tolva::sim

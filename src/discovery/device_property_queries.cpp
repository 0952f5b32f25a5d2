// The ways callers read a recorded connectivity: whole, as a JSON document,
// or one property at a time by its exact name.

#include <sstream>

#include <boost/algorithm/string/join.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "base/errors/exception.h"
#include "discovery/core_default_device_connectivity.h"

namespace tolva {

namespace {

[[noreturn]] void propertyNotFound(std::string const& name, char const* type) {
  BOOST_THROW_EXCEPTION(
      QXAPIException("Property '" + name + "' of type " + type + " not found.", QX_ERROR_COMMAND));
}

void addScalar(boost::property_tree::ptree& tree, char const* name, std::string value) {
  tree.push_back({name, boost::property_tree::ptree(std::move(value))});
}

void addScalar(boost::property_tree::ptree& tree, char const* name, bool value) {
  addScalar(tree, name, std::string(value ? "true" : "false"));
}

void addScalar(boost::property_tree::ptree& tree, char const* name, std::uint64_t value) {
  addScalar(tree, name, std::to_string(value));
}

void addList(boost::property_tree::ptree& tree, char const* name, std::vector<std::string> const& values) {
  boost::property_tree::ptree list;
  for (auto const& value : values) {
    list.push_back({"", boost::property_tree::ptree(value)});
  }
  tree.push_back({name, std::move(list)});
}

}  // namespace

std::string CoreDefaultDeviceConnectivity::getJson(std::string const& id) const {
  auto const p = get(id);
  boost::property_tree::ptree tree;
  addScalar(tree, "timestamp", p.timestamp);
  addScalar(tree, "deviceid", p.deviceid);
  addScalar(tree, "devicetype", p.devicetype);
  addScalar(tree, "serveraddress", p.serveraddress);
  addScalar(tree, "serverport", std::uint64_t{p.serverport});
  addScalar(tree, "apilevel", static_cast<std::uint64_t>(p.apilevel));
  addScalar(tree, "serverversion", p.serverversion);
  addScalar(tree, "minclientrev", std::uint64_t{p.minclientrev});
  addScalar(tree, "discoverable", p.discoverable);
  addList(tree, "interfaces", p.interfaces);
  addScalar(tree, "connected", p.connected);
  addScalar(tree, "available", p.available);
  addScalar(tree, "owner", p.owner);
  addScalar(tree, "status", p.status);
  addScalar(tree, "statusflags", std::uint64_t{p.statusflags});
  addList(tree, "options", p.options);
  addScalar(tree, "firmwarerev", std::uint64_t{p.firmwarerev});
  addScalar(tree, "minserverrev", std::uint64_t{p.minserverrev});
  std::ostringstream out;
  boost::property_tree::write_json(out, tree, true);
  return out.str();
}

std::int64_t CoreDefaultDeviceConnectivity::getPropInteger(std::string const& id, std::string const& name) const {
  auto const p = get(id);
  if (name == "timestamp") return static_cast<std::int64_t>(p.timestamp);
  if (name == "serverport") return p.serverport;
  if (name == "apilevel") return p.apilevel;
  if (name == "minclientrev") return p.minclientrev;
  if (name == "discoverable") return p.discoverable ? 1 : 0;
  if (name == "available") return p.available ? 1 : 0;
  if (name == "statusflags") return p.statusflags;
  if (name == "firmwarerev") return p.firmwarerev;
  if (name == "minserverrev") return p.minserverrev;
  propertyNotFound(name, "Integer");
}

std::string CoreDefaultDeviceConnectivity::getPropString(std::string const& id, std::string const& name) const {
  auto const p = get(id);
  if (name == "deviceid") return p.deviceid;
  if (name == "devicetype") return p.devicetype;
  if (name == "serveraddress") return p.serveraddress;
  if (name == "serverversion") return p.serverversion;
  if (name == "interfaces") return boost::algorithm::join(p.interfaces, "\n");
  if (name == "connected") return p.connected;
  if (name == "owner") return p.owner;
  if (name == "status") return p.status;
  if (name == "options") return boost::algorithm::join(p.options, "\n");
  propertyNotFound(name, "String");
}

}  // namespace tolva

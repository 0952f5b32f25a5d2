/*
 * Parses a JSON node listing into a property tree and appends one text block for each top-level
 * member, whose key is the node's path.
 */
#include "session/node_help.h"

#include <sstream>

#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/ptree.hpp>

#include "base/utils/help_text.h"

namespace tolva::detail {

std::string nodeHelpFromJson(JsonString const& json) {
  namespace pt = boost::property_tree;
  pt::ptree tree;
  std::istringstream in(json.str());
  pt::read_json(in, tree);

  constexpr unsigned long width = 80;
  std::string help;
  for (auto const& [path, node] : tree) {
    // Each block is complete before it is added: a node missing a member
    // throws without leaving half a block behind.
    std::string block = "\n" + path + "\n";
    block += limitTextWidth(node.get<std::string>("Description"), width, 0, "") + "\n";
    block += "Properties: " + node.get<std::string>("Properties") + "\n";
    block += "Type: " + node.get<std::string>("Type") + "\n";
    block += "Unit: " + node.get<std::string>("Unit") + "\n";
    // Options may be absent: such a node's block simply ends after its unit, whereas the four
    // lookups above throw.
    if (auto options = node.get_child_optional("Options")) {
      block += "Options:\n";
      for (auto const& [key, option] : *options) {
        block += limitTextWidth(option.data() + "\n", width, 2, key);
      }
    }
    help += block;
  }
  // Every block holds at least its path lines, so an empty text means the tree had no children, as
  // for the listing {}.
  if (help.empty()) return "\nNo corresponding node has been found. \n";
  return help;
}

}  // namespace tolva::detail

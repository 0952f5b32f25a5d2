#pragma once

#include <optional>
#include <string>
#include <vector>

namespace tolva {

class NodeProps;

// The module-local path of a path an API caller gives: the first occurrence of
// moduleName + "/" removed (wherever it stands), lower-cased, with a leading
// "/". For module sweep: sweep/Start, /sweep/start and start all give /start.
std::string getLocalPath(std::string const& moduleName, std::string const& path);

// Lists and documents a module's parameters: the module's live parameter list
// (path, type, read-only) joined with the descriptions, units and options of
// the embedded module parameter document. Read-only after construction.
class ModuleNodeProps {
 public:
  struct Node {
    std::string path;
    std::string type;
    bool readOnly = false;
  };

  // `nodes` sorted by path.
  ModuleNodeProps(std::string moduleName, std::vector<Node> nodes);

  std::string getLocalPath(std::string const& path) const { return tolva::getLocalPath(moduleName_, path); }
  // Only the recursive bit (1) of the flags counts. An invalid wildcard
  // expression gives an empty list and a warning.
  std::vector<std::string> listNodes(std::string const& path, unsigned int flags) const;
  // One pretty-printed JSON object with a member per listed parameter.
  std::string listNodesJson(std::string const& path, unsigned int flags) const;
  // The value of the parameter's option that has the keyword, if any.
  std::optional<int> resolveKeywordValue(std::string const& path, std::string const& keyword) const;

 private:
  Node const* findNode(std::string const& localPath) const;
  std::vector<std::string> listWildcard(std::string const& expression, std::string const& prefix,
                                        bool recursive) const;

  std::string moduleName_;
  std::vector<Node> nodes_;
  NodeProps const* props_;
};

}  // namespace tolva

#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "nodes/qx_node.h"

namespace tolva {

// Node data by path: what a poll fills, a module's read returns and the
// writers and converters walk. Paths are ordered byte-wise and not normalised;
// nodes are shared, so copying a tree shares its nodes. operator[] may leave an
// empty pointer under a path; the tree functions below pass such entries by.
class CoreNodeTree {
 public:
  using Map = std::map<std::string, std::shared_ptr<QxNode>>;
  using iterator = Map::iterator;
  using const_iterator = Map::const_iterator;
  using value_type = Map::value_type;

  iterator begin() { return nodes_.begin(); }
  iterator end() { return nodes_.end(); }
  const_iterator begin() const { return nodes_.begin(); }
  const_iterator end() const { return nodes_.end(); }
  bool empty() const { return nodes_.empty(); }
  std::size_t size() const { return nodes_.size(); }

  std::shared_ptr<QxNode>& operator[](std::string const& path) { return nodes_[path]; }
  std::shared_ptr<QxNode> const& at(std::string const& path) const { return nodes_.at(path); }
  iterator erase(iterator position) { return nodes_.erase(position); }
  std::size_t erase(std::string const& path) { return nodes_.erase(path); }
  void clear() { nodes_.clear(); }
  void swap(CoreNodeTree& other) noexcept { nodes_.swap(other.nodes_); }
  std::pair<iterator, bool> insert(std::string const& path, std::shared_ptr<QxNode> const& node) {
    return nodes_.emplace(path, node);
  }
  std::pair<iterator, bool> insert(value_type const& entry) { return nodes_.insert(entry); }
  iterator find(std::string const& path) { return nodes_.find(path); }
  const_iterator find(std::string const& path) const { return nodes_.find(path); }
  bool contains(std::string const& path) const { return nodes_.contains(path); }

 private:
  Map nodes_;
};

// Appends deep copies of every source node's chunks to the node of the same
// path in `target`, creating missing ones; target-only nodes that sort before a
// source path grow by the source's chunk count.
void copyTo(CoreNodeTree const& source, CoreNodeTree& target);

// The chunk count of the first node in path order; 0 for a tree without nodes.
std::size_t getChunkCount(CoreNodeTree const& tree);

// Moves the `count` oldest chunks of every source node to the node of the same
// path in `target`. Target-only nodes that sort before a source path are erased
// when they hold no chunk and grow by `count` otherwise.
void transferTo(CoreNodeTree const& source, CoreNodeTree& target, std::size_t count);

// Rotates the chunk ring of every node.
void shiftChunks(CoreNodeTree const& tree);

// Adds one empty chunk to every node.
void appendChunks(CoreNodeTree const& tree);

}  // namespace tolva

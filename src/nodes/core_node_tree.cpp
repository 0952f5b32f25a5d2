#include "nodes/core_node_tree.h"

namespace tolva {

namespace {

// The target node for `source` under `path`: the entry under the target
// cursor when its path matches, else an empty copy of the source inserted.
std::shared_ptr<QxNode> targetFor(CoreNodeTree& target, CoreNodeTree::iterator& cursor, std::string const& path,
                                  std::shared_ptr<QxNode> const& source) {
  if (cursor != target.end() && cursor->first == path) {
    return (cursor++)->second;
  }
  auto node = source->copyEmpty();
  target.insert(path, node);
  return node;
}

}  // namespace

void copyTo(CoreNodeTree const& source, CoreNodeTree& target) {
  if (source.empty()) {
    return;
  }
  std::size_t const count = getChunkCount(source);
  auto cursor = target.begin();
  for (auto const& [path, node] : source) {
    for (; cursor != target.end() && cursor->first < path; ++cursor) {
      cursor->second->growBy(count);
    }
    node->copyTo(targetFor(target, cursor, path, node), count);
  }
}

std::size_t getChunkCount(CoreNodeTree const& tree) {
  if (tree.empty() || !tree.begin()->second) {
    return 0;
  }
  return tree.begin()->second->size();
}

void transferTo(CoreNodeTree const& source, CoreNodeTree& target, std::size_t count) {
  if (source.empty()) {
    return;
  }
  auto cursor = target.begin();
  for (auto const& [path, node] : source) {
    while (cursor != target.end() && cursor->first < path) {
      if (cursor->second->empty()) {
        cursor = target.erase(cursor);
      } else {
        (cursor++)->second->growBy(count);
      }
    }
    node->transfer(targetFor(target, cursor, path, node), count);
  }
}

void shiftChunks(CoreNodeTree const& tree) {
  for (auto const& entry : tree) {
    entry.second->shiftBuffer();
  }
}

void appendChunks(CoreNodeTree const& tree) {
  for (auto const& entry : tree) {
    entry.second->growBy(1);
  }
}

}  // namespace tolva

#include "nodes/core_node_tree.h"

namespace tolva {

namespace {

// The target node for `source` under `path`: the entry under the target
// cursor when its path matches, else an empty copy of the source inserted.
// An empty entry of that path (left by operator[]) gets the copy too.
std::shared_ptr<QxNode> targetFor(CoreNodeTree& target, CoreNodeTree::iterator& cursor, std::string const& path,
                                  std::shared_ptr<QxNode> const& source) {
  if (cursor != target.end() && cursor->first == path) {
    if (!cursor->second) {
      cursor->second = source->copyEmpty();
    }
    return (cursor++)->second;
  }
  auto node = source->copyEmpty();
  target.insert(path, node);
  return node;
}

}  // namespace

void copyTo(CoreNodeTree const& source, CoreNodeTree& target) {
  std::size_t const count = getChunkCount(source);
  auto cursor = target.begin();
  for (auto const& [path, node] : source) {
    if (!node) {
      continue;
    }
    for (; cursor != target.end() && cursor->first < path; ++cursor) {
      if (cursor->second) {
        cursor->second->growBy(count);
      }
    }
    node->copyTo(targetFor(target, cursor, path, node), count);
  }
}

std::size_t getChunkCount(CoreNodeTree const& tree) {
  for (auto const& entry : tree) {
    if (entry.second) {
      return entry.second->size();
    }
  }
  return 0;
}

void transferTo(CoreNodeTree const& source, CoreNodeTree& target, std::size_t count) {
  auto cursor = target.begin();
  for (auto const& [path, node] : source) {
    if (!node) {
      continue;
    }
    while (cursor != target.end() && cursor->first < path) {
      if (!cursor->second) {
        ++cursor;
      } else if (cursor->second->empty()) {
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
    if (entry.second) {
      entry.second->shiftBuffer();
    }
  }
}

void appendChunks(CoreNodeTree const& tree) {
  for (auto const& entry : tree) {
    if (entry.second) {
      entry.second->growBy(1);
    }
  }
}

}  // namespace tolva

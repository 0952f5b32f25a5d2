#pragma once

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "base/errors/exception.h"
#include "nodes/core_node_tree.h"
#include "nodes/qx_node.h"

namespace tolva {

// The per-node writers of a save interface whose files are made node by node
// (scan images, impedance text): one writer per key for the interface's whole
// life, and the loop that hands each node of a tree to its writer.
//
// A save whose nodes hold data of which the format takes none writes nothing
// and throws `refusal`, so that it is not taken for a save that wrote its
// files.
template <class File>
class NodeFileSet {
 public:
  explicit NodeFileSet(std::string refusal) : refusal_(std::move(refusal)) {}

  // For each node of `tree`: the writer of keyOf(path), made by make(key) the
  // first time, is given prepare(writer) and then write(writer, node) for a
  // node that is there. Returns the largest chunk count of the tree's nodes.
  template <class KeyOf, class Make, class Prepare, class Write>
  std::uint64_t save(CoreNodeTree const& tree, KeyOf&& keyOf, Make&& make, Prepare&& prepare, Write&& write) {
    std::uint64_t largest = 0;
    bool holdsData = false;
    bool wrote = false;
    for (auto const& [path, node] : tree) {
      std::string const key = keyOf(path);
      auto& file = files_[key];
      if (!file) file = make(key);
      prepare(*file);
      if (!node) continue;
      // After prepare, which may move the writer to another directory and reset its counts.
      std::uint64_t const before = file->getBytesSaved();
      write(file, *node);
      wrote = wrote || file->getBytesSaved() != before;
      largest = std::max<std::uint64_t>(largest, node->size());
      holdsData = holdsData || !node->emptyChunks();
    }
    if (holdsData && !wrote) BOOST_THROW_EXCEPTION(QXAPIException(refusal_));
    return largest;
  }

  std::uint64_t bytesSaved() const {
    std::uint64_t total = 0;
    for (auto const& [key, file] : files_) total += file->getBytesSaved();
    return total;
  }

 private:
  std::string refusal_;
  std::map<std::string, std::shared_ptr<File>> files_;
};

}  // namespace tolva

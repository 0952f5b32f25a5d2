#pragma once

// What the planner's passes share in their walks over the placeholder tree.

#include <memory>
#include <stack>

#include "wavl/backend/node.h"

namespace tolva::prefetch {

inline bool is(Node const& node, Node::NodeType type) { return node.type == type; }

inline void pushIf(std::stack<std::shared_ptr<Node>>& stack, std::shared_ptr<Node> const& node) {
  if (node) stack.push(node);
}

// Every node linked below `node` (its successor, branch bodies, loop body),
// so that the loop body comes off the stack first.
inline void pushLinks(std::stack<std::shared_ptr<Node>>& stack, Node const& node) {
  pushIf(stack, node.next);
  for (auto const& body : node.branches) pushIf(stack, body);
  pushIf(stack, node.loop);
}

}  // namespace tolva::prefetch

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/errors/exception.h"
#include "wavl/backend/node.h"

namespace tolva {
namespace {

using Type = Node::NodeType;
using Ptr = Node::Ptr;

Ptr make(Type type = Type::play, int asmId = 0, int slots = 1) { return std::make_shared<Node>(type, asmId, slots); }

// Links `b` behind `a` the way the tree builders do: forward link and parent.
void chain(Ptr const& a, Ptr const& b) {
  a->next = b;
  b->parent = a;
}

void body(Ptr const& owner, Ptr const& head) {
  if (owner->type == Type::loop) {
    owner->loop = head;
  } else {
    owner->branches.push_back(head);
  }
  if (head) head->parent = owner;
}

// The ids along the `next` chain from `node`.
std::vector<int> ids(Ptr node) {
  std::vector<int> result;
  for (; node; node = node->next) result.push_back(node->nodeId);
  return result;
}

std::string thrownBySwap(Ptr const& a, Ptr const& b) {
  try {
    Node::swap(a, b);
  } catch (QXAWGCompilerException const& e) {
    return e.what();
  }
  return "nothing thrown";
}

TEST(NodeTree, IdsCountPerThreadAndCloneTakesTheNext) {
  // A fresh thread starts its own counter at 0.
  std::vector<int> seen;
  std::thread([&] {
    auto first = make();
    auto second = make(Type::play, 7, 2);
    second->deviceIndex = 1;
    second->wavesPerDev[1] = "w";
    second->trig = 3;
    second->indexOffsetReg = AsmRegister(4);
    second->config.channelMask = 1;
    second->length = 9;
    second->play.push_back(first);
    chain(first, second);
    auto copy = second->clone();
    seen = {first->nodeId, second->nodeId, copy->nodeId};

    EXPECT_EQ(copy->asmId, 7);
    EXPECT_EQ(copy->deviceIndex, 1);
    EXPECT_EQ(copy->wavesPerDev, second->wavesPerDev);
    EXPECT_EQ(copy->trig, 3);
    EXPECT_EQ(copy->indexOffsetReg, AsmRegister(4));
    ASSERT_EQ(copy->play.size(), 1u);
    EXPECT_EQ(copy->play[0].lock(), first);
    // Settings and links are not part of a clone.
    EXPECT_EQ(copy->config.channelMask, 0xFFFFFFFFu);
    EXPECT_EQ(copy->length, 0);
    EXPECT_EQ(copy->parent.lock(), nullptr);
  }).join();
  EXPECT_EQ(seen, (std::vector<int>{0, 1, 2}));
}

TEST(NodeTree, NewNodeDefaultsAndSlotCount) {
  auto node = make(Type::load, 5, 0);
  EXPECT_TRUE(node->wavesPerDev.empty());
  EXPECT_EQ(node->deviceIndex, -1);
  EXPECT_EQ(node->tableIndex, -1);
  EXPECT_EQ(node->globalRate, -1);
  EXPECT_FALSE(node->indexOffsetReg.isValid());
  EXPECT_FALSE(node->lengthReg.isValid());
  PlayConfig const unset;
  EXPECT_EQ(node->config.channelMask, 0xFFFFFFFFu);
  EXPECT_FALSE(node->config != unset);
  EXPECT_THROW(make(Type::play, 0, -1), std::length_error);
}

TEST(NodeTree, ToStringNamesTheType) {
  EXPECT_EQ(make(Type::play, 7)->toString(), "Node (asm id 7, type play)");
  EXPECT_EQ(make(static_cast<Type>(1024), 7)->toString(), "Node (asm id 7, type unknown)");
}

TEST(NodeTree, UpdateParentOfABranch) {
  auto br = make(Type::branch);
  auto a = make(), b = make(), c = make(), d = make();
  for (auto const& n : {a, b, c}) body(br, n);

  Node::updateParent(br, b, d);
  EXPECT_EQ(br->branches, (std::vector<Ptr>{a, d, c}));
  EXPECT_EQ(d->parent.lock(), br);

  Node::updateParent(br, d, nullptr);
  EXPECT_EQ(br->branches, (std::vector<Ptr>{a, c}));

  // No slot holds the old child: nothing moves, but the parent is set.
  auto stray = make();
  Node::updateParent(br, make(), stray);
  EXPECT_EQ(br->branches, (std::vector<Ptr>{a, c}));
  EXPECT_EQ(stray->parent.lock(), br);
}

TEST(NodeTree, RemoveFromAChain) {
  auto p = make(), x = make(), y = make();
  chain(p, x);
  chain(x, y);
  Node::remove(x);
  EXPECT_EQ(ids(p), (std::vector<int>{p->nodeId, y->nodeId}));
  EXPECT_EQ(y->parent.lock(), p);
  EXPECT_EQ(x->next, nullptr);

  // The last node: the predecessor ends the chain.
  Node::remove(y);
  EXPECT_EQ(p->next, nullptr);
  Node::remove(nullptr);
}

TEST(NodeTree, RemoveABodyHead) {
  // The only node of a branch body takes its entry with it.
  auto br = make(Type::branch), only = make(), other = make();
  body(br, only);
  body(br, other);
  Node::remove(only);
  EXPECT_EQ(br->branches, (std::vector<Ptr>{other}));

  // The head of a loop body hands the body to its successor; the loop keeps
  // its own successor.
  auto loop = make(Type::loop), after = make(), x = make(), y = make();
  chain(loop, after);
  body(loop, x);
  chain(x, y);
  Node::remove(x);
  EXPECT_EQ(loop->loop, y);
  EXPECT_EQ(y->parent.lock(), loop);
  EXPECT_EQ(loop->next, after);
}

TEST(NodeTree, RemoveDismantlesTheNodesOwnBodies) {
  auto p = make(), loop = make(Type::loop), s = make(), head = make(), second = make();
  chain(p, loop);
  chain(loop, s);
  body(loop, head);
  chain(head, second);
  std::weak_ptr<Node> watchHead = head;
  head.reset();
  Node::remove(loop);
  EXPECT_EQ(p->next, s);
  EXPECT_EQ(loop->loop, second);
  EXPECT_TRUE(watchHead.expired());

  auto br = make(Type::branch), b1 = make(), b2 = make();
  body(br, b1);
  body(br, b2);
  Node::remove(br);
  EXPECT_EQ(br->branches, (std::vector<Ptr>{nullptr, nullptr}));
}

TEST(NodeTree, InsertBefore) {
  auto p = make(), y = make(), n = make();
  chain(p, y);
  y->insertBefore(n);
  EXPECT_EQ(ids(p), (std::vector<int>{p->nodeId, n->nodeId, y->nodeId}));
  EXPECT_EQ(n->parent.lock(), p);
  EXPECT_EQ(y->parent.lock(), n);

  auto loop = make(Type::loop), head = make(), newHead = make();
  body(loop, head);
  head->insertBefore(newHead);
  EXPECT_EQ(loop->loop, newHead);
  EXPECT_EQ(newHead->next, head);

  Node unowned(Type::play, 0, 1);
  auto orphan = make();
  EXPECT_THROW(unowned.insertBefore(orphan), std::bad_weak_ptr);
  EXPECT_EQ(orphan->next, nullptr);
}

TEST(NodeTree, SwapNeighboursOfAChain) {
  auto p = make(Type::play, 1), a = make(Type::play, 5), b = make(Type::play, 6), s = make(Type::play, 7);
  chain(p, a);
  chain(a, b);
  chain(b, s);
  Node::swap(a, b);
  EXPECT_EQ(ids(p), (std::vector<int>{p->nodeId, b->nodeId, a->nodeId, s->nodeId}));
  EXPECT_EQ(b->parent.lock(), p);
  EXPECT_EQ(a->parent.lock(), b);
  EXPECT_EQ(s->parent.lock(), a);
  EXPECT_EQ(b->asmId, 5);

  // A first node at entry 0 leaves the moved node's entry alone.
  auto zero = make(Type::play, 0), moved = make(Type::play, 3);
  chain(zero, moved);
  Node::swap(zero, moved);
  EXPECT_EQ(moved->asmId, 3);
  EXPECT_EQ(moved->next, zero);
  EXPECT_EQ(moved->parent.lock(), nullptr);
  EXPECT_EQ(zero->next, nullptr);
}

TEST(NodeTree, SwapALoopBodyHeadInFrontOfTheLoop) {
  auto p = make(Type::play, 4), outer = make(Type::loop, 9), loop = make(Type::loop, 8);
  auto b = make(Type::play, 20), c = make(Type::play, 21);
  chain(p, outer);
  body(outer, loop);
  body(loop, b);
  chain(b, c);
  Node::swap(loop, b);
  EXPECT_EQ(outer->loop, b);
  EXPECT_EQ(b->next, loop);
  EXPECT_EQ(loop->loop, c);
  EXPECT_EQ(c->parent.lock(), loop);
  // The nearest predecessor that is neither loop nor branch gives the entry.
  EXPECT_EQ(b->asmId, 4);
}

TEST(NodeTree, SwapOfUnconnectedNodesIsRefusedUntouched) {
  auto p = make(), a = make(), b = make();
  chain(p, a);
  std::string const expected = "prefetch Error: tried to swap two not connected nodes";
  EXPECT_EQ(thrownBySwap(a, b), expected);
  EXPECT_EQ(thrownBySwap(b, a), expected);
  EXPECT_EQ(thrownBySwap(nullptr, b), expected);
  EXPECT_EQ(p->next, a);
  EXPECT_EQ(a->parent.lock(), p);
}

TEST(NodeTree, LastOfAChain) {
  auto a = make(), b = make(), c = make();
  EXPECT_EQ(Node::last(a), a);
  chain(a, b);
  chain(b, c);
  EXPECT_EQ(Node::last(a), c);
}

TEST(NodeTree, ReleasingALongChainDoesNotRecurse) {
  // A long unrolled program makes a chain this deep; releasing it must
  // not take one stack frame per node.
  std::weak_ptr<Node> tail;
  {
    auto root = make();
    auto current = root;
    for (int i = 0; i < 300000; ++i) {
      auto n = make();
      current->next = n;
      current = n;
    }
    tail = current;
    auto loop = make(Type::loop);
    current->loop = loop;
    loop->loop = make();
  }
  EXPECT_TRUE(tail.expired());
}

// Nodes come from blocks that the making thread fills: many of them (more
// than a block holds) made on a thread that ends before they do, released in
// another order on another thread, each with its own fields and handle.
TEST(NodeTree, NodesOutliveTheThreadThatMadeThem) {
  std::vector<Ptr> made;
  std::thread maker([&] {
    for (int i = 0; i < 5000; ++i) made.push_back(Node::make(i % 2 ? Type::play : Type::loop, i, 1 + i % 3));
  });
  maker.join();
  ASSERT_EQ(made.size(), 5000u);
  for (int i = 0; i < 5000; ++i) {
    auto const& node = made[static_cast<std::size_t>(i)];
    EXPECT_EQ(node->asmId, i);
    EXPECT_EQ(node->type, i % 2 ? Type::play : Type::loop);
    EXPECT_EQ(node->wavesPerDev.size(), static_cast<std::size_t>(1 + i % 3));
    EXPECT_EQ(node->shared_from_this(), node);
  }
  for (std::size_t i = 0; i < made.size(); i += 2) made[i].reset();
  Ptr const held = made[4999];
  made.clear();
  EXPECT_EQ(held->asmId, 4999);
  EXPECT_EQ(held.use_count(), 1);
}

}  // namespace
}  // namespace tolva

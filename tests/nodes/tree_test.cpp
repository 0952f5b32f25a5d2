/*
 * Checks the tree of nodes keyed by path and the functions that walk it: copying, transferring,
 * shifting and appending chunks. The tests build small trees with doubleNode, where each inner
 * list is one chunk, so a node's size() is its chunk count. Most checks compare these counts
 * before and after a call, since copyTo and transferTo also lengthen target nodes that the source
 * lacks.
 */
#include <gtest/gtest.h>

#include "node_builders.h"
#include "nodes/core_node_tree.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"

namespace tolva {
namespace {

using testing::doubleNode;

TEST(CoreNodeTree, MapOperations) {
  CoreNodeTree tree;
  EXPECT_EQ(getChunkCount(tree), 0u);
  tree["/b"];
  EXPECT_TRUE(tree.contains("/b"));
  EXPECT_EQ(tree.size(), 1u);
  EXPECT_THROW(tree.at("/missing"), std::out_of_range);
  EXPECT_EQ(tree.erase("/missing"), 0u);
  EXPECT_FALSE(tree.insert("/b", doubleNode({})).second);
  EXPECT_TRUE(tree.insert("/a", doubleNode({{1}, {2}, {3}})).second);
  tree["/b"] = doubleNode({{1}});
  // The count is that of the longest node, not a sum: "/a" has three chunks and "/b" one, which
  // gives 3 and not 4.
  EXPECT_EQ(getChunkCount(tree), 3u);
}

TEST(CoreNodeTree, CopyToCreatesGrowsAndAppends) {
  CoreNodeTree source;
  source.insert("/dev/a", doubleNode({{1}, {2}}));
  source.insert("/dev/c", doubleNode({{3}, {4}}));
  CoreNodeTree target;
  target.insert("/dev/b", doubleNode({{9}}));
  target.insert("/dev/d", doubleNode({{9}}));

  // Each source node holds two chunks, so "/dev/b" goes from 1 to 1 + 2 = 3 although the source
  // has no such path.
  copyTo(source, target);
  EXPECT_EQ(target.at("/dev/a")->size(), 2u);
  EXPECT_EQ(target.at("/dev/b")->size(), 3u);  // between two source paths: grown
  EXPECT_EQ(target.at("/dev/c")->size(), 2u);
  EXPECT_EQ(target.at("/dev/d")->size(), 1u);  // after every source path: untouched
  EXPECT_NE(target.at("/dev/a"), source.at("/dev/a"));

  copyTo(source, target);
  EXPECT_EQ(target.at("/dev/a")->size(), 4u);

  // The new node has one chunk where the other source nodes have two; copyTo throws on such
  // unequal counts.
  source.insert("/dev/e", doubleNode({{5}}));
  EXPECT_THROW(copyTo(source, target), QXAPIException);
}

TEST(CoreNodeTree, TransferToMovesTheOldestChunks) {
  CoreNodeTree source;
  auto a = doubleNode({{1}, {2}});
  a->setLastValue(CoreDouble(2, 2.0));
  source.insert("/dev/a", a);
  source.insert("/dev/c", doubleNode({{3}, {4}}));
  CoreNodeTree target;
  target.insert("/dev/b", std::make_shared<QxData<CoreDouble>>(true));  // no chunk: erased
  target.insert("/dev/bb", doubleNode({{7}}));                          // grown

  // One chunk leaves each source node. The last value travels with it, hence timestamp 2 in the
  // target, and "/dev/bb" grows from 1 to 2.
  transferTo(source, target, 1);
  EXPECT_EQ(source.at("/dev/a")->size(), 1u);
  EXPECT_EQ(target.at("/dev/a")->size(), 1u);
  EXPECT_EQ(std::dynamic_pointer_cast<QxData<CoreDouble>>(target.at("/dev/a"))->lastValue().timestamp, 2u);
  EXPECT_FALSE(target.contains("/dev/b"));
  EXPECT_EQ(target.at("/dev/bb")->size(), 2u);

  CoreNodeTree empty;
  transferTo(empty, target, 1);
  // An empty source changes nothing: "/dev/a", "/dev/bb" and "/dev/c" remain.
  EXPECT_EQ(target.size(), 3u);
}

// operator[] leaves an empty pointer under a path it did not know; every tree
// function passes such an entry by instead of dereferencing it.
TEST(CoreNodeTree, EmptyEntriesArePassedBy) {
  CoreNodeTree source;
  source["/dev/a"];
  source.insert("/dev/c", doubleNode({{3}, {4}}));
  source["/dev/e"];
  CoreNodeTree target;
  target["/dev/b"];
  target["/dev/c"];
  target.insert("/dev/d", doubleNode({{9}}));
  EXPECT_EQ(getChunkCount(source), 2u);

  copyTo(source, target);
  EXPECT_FALSE(target.at("/dev/b"));
  ASSERT_TRUE(target.at("/dev/c"));  // an empty entry of a source path gets the copy
  EXPECT_EQ(target.at("/dev/c")->size(), 2u);
  EXPECT_FALSE(target.contains("/dev/a"));
  // The empty source entry "/dev/e" does not extend the range of source paths. If it did, "/dev/d"
  // would lie inside and grow to 3.
  EXPECT_EQ(target.at("/dev/d")->size(), 1u);

  CoreNodeTree moved;
  moved["/dev/b"];
  transferTo(source, moved, 1);
  // An empty pointer stays in the target, unlike a node without chunks, which transferTo erases.
  EXPECT_TRUE(moved.contains("/dev/b"));
  EXPECT_EQ(moved.at("/dev/c")->size(), 1u);
  EXPECT_EQ(source.at("/dev/c")->size(), 1u);

  appendChunks(target);
  shiftChunks(target);
  // Only appendChunks adds to the count, 2 to 3 here; shiftChunks keeps it.
  EXPECT_EQ(target.at("/dev/c")->size(), 3u);
  EXPECT_EQ(target.at("/dev/d")->size(), 2u);
  EXPECT_FALSE(target.at("/dev/b"));

  CoreNodeTree onlyEmpty;
  onlyEmpty["/dev/a"];
  EXPECT_EQ(getChunkCount(onlyEmpty), 0u);
}

TEST(CoreNodeTree, ShiftAndAppendEveryNode) {
  CoreNodeTree tree;
  tree.insert("/a", doubleNode({{1}, {2}}));
  tree.insert("/b", doubleNode({{3}, {4}}));
  appendChunks(tree);
  EXPECT_EQ(tree.at("/b")->size(), 3u);
  shiftChunks(tree);
  EXPECT_EQ(tree.at("/a")->size(), 3u);
  EXPECT_EQ(std::dynamic_pointer_cast<QxData<CoreDouble>>(tree.at("/a"))->getLastDataChunk().data.size(), 0u);
}

}  // namespace
}  // namespace tolva

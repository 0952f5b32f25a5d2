/*
 * Checks how node paths are split into keys and how the tree built from them creates, orders,
 * replaces and reads its elements. pathToBranch turns a path into name and index pairs, and the
 * tree's call operator follows such keys, creating what is missing. The element asked for starts
 * out pending; clearing the mark and setting its value makes it a filled leaf for get_value.
 */
#include <cstdint>
#include <deque>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/errors/exception.h"
#include "nodes/mattree.h"
#include "nodes/path_to_branch.h"
#include "nodes/qx_data.h"
#include "nodes/samples/core_samples.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

using Value = std::shared_ptr<QxNode>;
using Key = SharedMatTree::keyindex;
using Children = std::vector<std::pair<std::string, std::uint64_t>>;

// An index goes to the name after it, so demods/3/sample gives sample the index 3. An index at the
// end has no such name and gets the key value. Of two indices in a row the later one counts:
// /1/2/x gives x the index 2. A step is an index only if it consists of digits, so 2x stays a
// name. With both switches off, digits and dots are kept as plain name text.
TEST(PathToBranch, SplitsPathsIntoKeys) {
  struct Case {
    std::string path;
    bool indices;
    bool dots;
    std::deque<Key> keys;
  };
  for (auto const& c : std::vector<Case>{
           {"/dev1234/demods/0/sample", true, true, {{"dev1234", 0}, {"demods", 0}, {"sample", 0}}},
           {"/dev1234/demods/3/sample", true, true, {{"dev1234", 0}, {"demods", 0}, {"sample", 3}}},
           {"/dev1234/sigouts/0/amplitudes/3", true, true,
            {{"dev1234", 0}, {"sigouts", 0}, {"amplitudes", 0}, {"value", 3}}},
           {"//a///b/", true, true, {{"a", 0}, {"b", 0}}},
           {"/1/2/x/7", true, true, {{"x", 2}, {"value", 7}}},
           {"/dev1/sig.in.x", true, true, {{"dev1", 0}, {"sig_in_x", 0}}},
           {"/dev1/sig.in/3", false, false, {{"dev1", 0}, {"sig.in", 0}, {"3", 0}}},
           {"/a/2x/0012", true, true, {{"a", 0}, {"2x", 0}, {"value", 12}}},
           {"", true, true, {}},
           {"///", true, true, {}},
       }) {
    EXPECT_EQ(pathToBranch<Value>(c.path, c.indices, c.dots), c.keys) << c.path;
  }
  // The largest 64-bit number is still accepted as an index. One more must throw instead of
  // wrapping round to 0.
  EXPECT_EQ(pathToBranch<Value>("/a/18446744073709551615/b", true, true).back().index, 18446744073709551615ull);
  EXPECT_THROW(pathToBranch<Value>("/a/18446744073709551616/b", true, true), std::out_of_range);
}

TEST(MatTree, ElementAccessCreatesAndMarksPending) {
  SharedMatTree root;
  EXPECT_EQ(root.name, "root");
  // Asking for element 2 also creates 0 and 1, but only the element asked for is marked pending.
  SharedMatTree& two = root("a", 2);
  EXPECT_EQ(&two, &root.at("a", 2));
  EXPECT_EQ(two.name, "a");
  EXPECT_EQ(two.parent, &root);
  EXPECT_TRUE(two.isPending());
  EXPECT_FALSE(root.at("a", 0).isPending());
  EXPECT_FALSE(root.at("a", 1).isPending());
  // An existing element comes back unchanged.
  SharedMatTree& one = root("a", 1);
  EXPECT_FALSE(one.isPending());
  EXPECT_TRUE(two.isPending());

  // Growing keeps the elements there, which stay where they are.
  root("a", 5);
  // Callers hold references to elements and children point to their parent, so growing a field
  // must not move what is already there.
  EXPECT_EQ(&root.at("a", 2), &two);
  EXPECT_TRUE(root.at("a", 5).isPending());
  EXPECT_FALSE(root.at("a", 3).isPending());
  EXPECT_EQ(root.children(), (Children{{"a", 6}}));

  // Going on below a pending element clears its mark and those above it.
  root.at("a", 5)("b", 0)("c", 1);
  EXPECT_FALSE(root.at("a", 5).isPending());
  EXPECT_FALSE(root.at("a", 5).at("b", 0).isPending());
  EXPECT_TRUE(root.at("a", 5).at("b", 0).at("c", 1).isPending());
  // A pending element is a place that was asked for but not yet filled, and listing its children
  // is refused until the mark is cleared.
  EXPECT_THROW(root.at("a", 5).at("b", 0).at("c", 1).children(), Exception);
  root.at("a", 5).at("b", 0).at("c", 1).clearPending();
  EXPECT_TRUE(root.at("a", 5).at("b", 0).at("c", 1).children().empty());

  // Shrinking drops the elements from index 2 up. The reference two belongs to one of them and
  // must not be used from here on.
  root.resize("a", 2);
  EXPECT_EQ(root.children(), (Children{{"a", 2}}));

  // A field left without elements is filled again as a new one.
  root.resize("a", 0);
  SharedMatTree& again = root("a", 1);
  EXPECT_EQ(root.children(), (Children{{"a", 2}}));
  EXPECT_TRUE(again.isPending());
  EXPECT_FALSE(root.at("a", 0).isPending());
  EXPECT_EQ(again.parent, &root);
}

TEST(MatTree, FieldsInNaturalOrderWithTiesKeptApart) {
  SharedMatTree root;
  // The names are created out of order, so the order below comes from the tree. Digits compare by
  // value, which puts in10 after in2, and x01 and x1 stay separate although their numbers are
  // equal.
  for (char const* name : {"in10", "x1", "b", "in2", "x01", "2nd", "in1"}) root(name, 0).clearPending();
  EXPECT_EQ(root.children(),
            (Children{{"2nd", 1}, {"b", 1}, {"in1", 1}, {"in2", 1}, {"in10", 1}, {"x01", 1}, {"x1", 1}}));
}

TEST(MatTree, AddchildReplacesAFieldWithAWarning) {
  testing::LogCapture log;
  SharedMatTree root;
  root("a", 0)("deep", 0);
  // The old field goes with everything below it, including deep, and two fresh elements take its
  // place.
  root.addchild("a", 2);
  EXPECT_EQ(root.children(), (Children{{"a", 2}}));
  EXPECT_TRUE(root.at("a", 0).fields.empty());
  EXPECT_EQ(log.messages(),
            std::vector<std::string>{"MATTree: Field a did already exist and was replaced by the new structure."});
}

TEST(MatTree, GetValueNeedsAFilledNodeWithData) {
  SharedMatTree root;
  // get_value tells two failures apart: an element still pending does not exist yet, while one
  // that is filled but has no node, or a node without chunks, is empty.
  auto expectMessage = [](SharedMatTree const& node, std::string const& message) {
    try {
      node.get_value();
      ADD_FAILURE() << "no exception";
    } catch (Exception const& e) {
      EXPECT_EQ(e.what(), message);
    }
  };
  SharedMatTree& leaf = root("a", 0);
  expectMessage(leaf, "Field does not exist. Access to a non-existent branch of the tree.");
  leaf.clearPending();
  expectMessage(leaf, "Empty field. Tried to read from an empty field.");
  auto node = std::make_shared<QxData<CoreDouble>>(true);
  leaf.value = node;
  expectMessage(leaf, "Empty field. Tried to read from an empty field.");
  // One chunk is enough for get_value to return the node, even though this one holds no samples.
  node->pushBackChunk(QxDataChunk<CoreDouble>{});
  EXPECT_EQ(leaf.get_value(), node);

  // The owning form holds its node alone.
  UniqueMatTree owner;
  UniqueMatTree& owned = owner(pathToBranch<std::unique_ptr<QxNode>>("/x/1/y", true, true));
  // The mark is cleared by hand, because setting the value does not go through the tree and
  // get_value refuses a pending element.
  owned.clearPending();
  owned.value = std::make_unique<QxData<CoreDouble>>(true, CoreDouble(2.0));
  EXPECT_FALSE(owned.get_value()->empty());
}

// The index in /a/2/b belongs to b, so the tree holds one a with three b elements, not three a
// elements with one b each.
TEST(MatTree, FillLeavesLowerElementsEmpty) {
  SharedMatTree root;
  for (char const* path : {"/a/0/b", "/a/2/b"}) {
    SharedMatTree& leaf = root(pathToBranch<Value>(path, true, true));
    leaf.clearPending();
    leaf.value = std::make_shared<QxData<CoreDouble>>(true, CoreDouble(1.0));
  }
  SharedMatTree& a = root.at("a", 0);
  EXPECT_EQ(root.children(), (Children{{"a", 1}}));
  EXPECT_EQ(a.children(), (Children{{"b", 3}}));
  EXPECT_FALSE(a.at("b", 1).value);
  EXPECT_TRUE(a.at("b", 1).fields.empty());
  // Element 1 was created only to fill the gap. It must not be pending, so that code walking the
  // tree finds it empty and not missing.
  for (std::size_t i : {0, 1, 2}) EXPECT_FALSE(a.at("b", i).isPending()) << i;
  EXPECT_TRUE(a.at("b", 2).value);
}

}  // namespace
}  // namespace tolva

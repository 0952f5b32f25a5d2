#pragma once

// A JSON document read in one pass into a flat list of nodes, for the reader of compensation sets: a large set
// is some hundred thousand numbers, which a property tree holds as a string and a node allocation each.
//
// The nodes hold what a property tree read (boost::property_tree::read_json) of the same text holds, in the
// same order: an object's members and an array's elements as children (the elements with empty keys), an empty
// object or array as a node without children and without text, and every scalar as its text: a string's
// characters, a number as written, "true", "false" or "null". Keys and texts view the document itself, or,
// for a string with escapes, its unescaped copy kept with the nodes.
//
// read() accepts only text that the property tree reader reads to the same tree. It refuses (returns false)
// text that is not JSON, and text whose reading it leaves to that reader: a leading 0xEF byte (what may be a
// byte-order mark), a \u escape, nesting deeper than 64 levels. A caller then reads the text with the property
// tree reader, which gives the same tree or its error.

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tolva::detail {

// The deepest nesting of objects and arrays that read() takes.
constexpr int kMaxFlatJsonDepth = 64;

// Whether the objects and arrays of `text` nest deeper than `levels` (brackets inside strings do not count);
// a scan without recursion, for text of any depth.
bool jsonNestsDeeperThan(std::string_view text, int levels);

class FlatJson {
 public:
  struct Node {
    std::string_view key;
    std::string_view text;
    std::uint32_t first = 0;  // the first child; 0: none (the root is node 0 and no one's child)
    std::uint32_t next = 0;   // the next sibling; 0: none
    std::uint32_t count = 0;  // children
    bool number = false;      // the text is a number as the JSON grammar writes it
  };

  // A node of a read document, with the part of the property tree's interface that the compensation reader
  // uses; iterating gives the children as (key, node) pairs.
  class Ref {
   public:
    class iterator;

    Ref() = default;
    Ref(std::vector<Node> const* nodes, std::uint32_t index) : nodes_(nodes), index_(index) {}

    bool empty() const { return node().count == 0; }
    std::size_t size() const { return node().count; }
    std::string_view data() const { return node().text; }
    bool number() const { return node().number; }
    iterator begin() const;
    iterator end() const;

   private:
    Node const& node() const { return (*nodes_)[index_]; }
    std::vector<Node> const* nodes_ = nullptr;
    std::uint32_t index_ = 0;
  };

  using Member = std::pair<std::string_view, Ref>;

  // Reads `text`, which must outlive this object; false (and nothing held) where it refuses, as above.
  bool read(std::string_view text);
  // The document's value; only after a read that returned true.
  Ref root() const { return Ref(&nodes_, 0); }

 private:
  class Reader;

  std::vector<Node> nodes_;
  // The unescaped texts of strings with escapes; reserved to the document's size before the read, so that the
  // views into it stay valid.
  std::string unescaped_;
};

class FlatJson::Ref::iterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = Member;
  using difference_type = std::ptrdiff_t;
  using pointer = Member const*;
  using reference = Member const&;

  iterator() = default;
  iterator(std::vector<Node> const* nodes, std::uint32_t index) : nodes_(nodes), index_(index) { load(); }
  reference operator*() const { return member_; }
  pointer operator->() const { return &member_; }
  iterator& operator++() {
    index_ = (*nodes_)[index_].next;
    load();
    return *this;
  }
  bool operator==(iterator const& other) const { return index_ == other.index_; }
  bool operator!=(iterator const& other) const { return index_ != other.index_; }

 private:
  void load() {
    if (index_ != 0) member_ = Member((*nodes_)[index_].key, Ref(nodes_, index_));
  }
  std::vector<Node> const* nodes_ = nullptr;
  std::uint32_t index_ = 0;  // 0: past the last child
  Member member_;
};

inline FlatJson::Ref::iterator FlatJson::Ref::begin() const { return iterator(nodes_, node().first); }
inline FlatJson::Ref::iterator FlatJson::Ref::end() const { return iterator(nodes_, 0); }

}  // namespace tolva::detail

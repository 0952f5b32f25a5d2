#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/ptr_container/ptr_vector.hpp>
#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"
#include "base/utils/alphanum_compare.h"
#include "nodes/qx_node.h"

namespace tolva {

// Gives slash-separated node paths the shape of nested structs: every tree node
// has named fields, every field is a list of elements 0, 1, 2, ..., every
// element is again a tree node, and a node may hold one value. The file writers
// and the Python conversion fill it path by path and then walk it.
//
// T is the value holder: std::shared_ptr<QxNode> (the tree shares the nodes of
// the tree it was filled from) or std::unique_ptr<QxNode> (the tree owns them).
//
// Fields are kept in natural order (digit runs compare by value, so in2 comes
// before in10). Names that natural order cannot tell apart (x01 and x1) are
// still two fields, ordered byte-wise, so no path shares another's data.
template <class T>
class mattree {
 public:
  // One step of a path: a field name and the index of an element of that field.
  struct keyindex {
    std::string name;
    std::uint64_t index = 0;

    bool operator==(keyindex const&) const = default;
  };

  struct FieldOrder {
    bool operator()(std::string const& left, std::string const& right) const {
      int const order = alphanumCompare(left, right);
      return order != 0 ? order < 0 : left < right;
    }
  };

  using Elements = boost::ptr_vector<mattree>;
  using Fields = std::map<std::string, Elements, FieldOrder>;

  static constexpr std::uint8_t kPending = 2;

  mattree() : name("root") {}
  mattree(std::string fieldName, mattree* parentNode) : name(std::move(fieldName)), parent(parentNode) {}
  mattree(mattree const&) = delete;
  mattree& operator=(mattree const&) = delete;
  ~mattree() = default;

  // Element `index` of field `fieldName`, created with the elements below it
  // when missing; an element created here is marked pending until something
  // is put into or below it.
  mattree& operator()(std::string const& fieldName, std::size_t index) {
    // One search of the fields (a natural-order comparison per step), then
    // what addchild or resize would do to the list found.
    auto found = fields.lower_bound(fieldName);
    if (found == fields.end() || fields.key_comp()(fieldName, found->first)) {
      found = fields.emplace_hint(found, std::piecewise_construct, std::forward_as_tuple(fieldName),
                                  std::tuple<>());
    }
    Elements& list = found->second;
    if (list.empty()) {
      clearPending();
      flags = 0;
      append(list, fieldName, index + 1);
    } else if (list.size() > index) {
      return list[index];
    } else {
      append(list, fieldName, index + 1 - list.size());
    }
    mattree& element = list[index];
    element.flags = kPending;
    return element;
  }

  // Applies the element access for each key in turn from this node and returns
  // the node reached (this node for an empty list).
  mattree& operator()(std::deque<keyindex> const& keys) {
    mattree* node = this;
    for (auto const& key : keys) node = &(*node)(key.name, key.index);
    return *node;
  }

  // Gives field `fieldName` a fresh list of `count` new elements.
  void addchild(std::string const& fieldName, std::uint64_t count) {
    clearPending();
    flags = 0;
    Elements& list = fields[fieldName];
    if (!list.empty()) {
      TOLVA_LOG(warning) << "MATTree: Field " << fieldName
                         << " did already exist and was replaced by the new structure.";
      list.clear();
    }
    append(list, fieldName, count);
  }

  // Brings field `fieldName` to exactly `count` elements, keeping the existing ones.
  void resize(std::string const& fieldName, std::uint64_t count) {
    Elements& list = fields[fieldName];
    if (count < list.size()) {
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(count), list.end());
    } else {
      append(list, fieldName, count - list.size());
    }
  }

  // (field name, element count) per field, in field order.
  std::vector<std::pair<std::string, std::uint64_t>> children() const {
    if (isPending()) throwNonExistent();
    std::vector<std::pair<std::string, std::uint64_t>> result;
    result.reserve(fields.size());
    for (auto const& [fieldName, list] : fields) result.emplace_back(fieldName, list.size());
    return result;
  }

  // The value of a node that holds data.
  T const& get_value() const {
    if (isPending()) throwNonExistent();
    if (!value || value->empty()) {
      BOOST_THROW_EXCEPTION(Exception("Empty field. Tried to read from an empty field."));
    }
    return value;
  }

  // Element `index` of an existing field; throws std::out_of_range otherwise.
  mattree& at(std::string const& fieldName, std::size_t index) { return fields.at(fieldName).at(index); }
  mattree const& at(std::string const& fieldName, std::size_t index) const {
    return fields.at(fieldName).at(index);
  }

  // Clears the pending mark of this node and of its marked ancestors.
  void clearPending() {
    for (mattree* node = this; node != nullptr && node->isPending(); node = node->parent) {
      node->flags = static_cast<std::uint8_t>(node->flags & ~kPending);
    }
  }

  bool isPending() const { return (flags & kPending) != 0; }

  std::string name;
  Fields fields;
  T value{};
  std::uint8_t flags = 0;
  mattree* parent = nullptr;

 private:
  void append(Elements& list, std::string const& fieldName, std::uint64_t count) {
    list.reserve(list.size() + count);
    for (std::uint64_t i = 0; i < count; ++i) list.push_back(std::make_unique<mattree>(fieldName, this));
  }

  [[noreturn]] static void throwNonExistent() {
    BOOST_THROW_EXCEPTION(Exception("Field does not exist. Access to a non-existent branch of the tree."));
  }
};

using SharedMatTree = mattree<std::shared_ptr<QxNode>>;
using UniqueMatTree = mattree<std::unique_ptr<QxNode>>;

}  // namespace tolva

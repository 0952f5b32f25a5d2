#pragma once

#include <cstddef>
#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <unordered_set>

#include <boost/iterator/iterator_facade.hpp>

#include "device/device_family.h"
#include "device/device_option.h"

namespace tolva {

// Walks the options of a set in the order of their names.
class DeviceOptionSetConstIterator
    : public boost::iterator_facade<DeviceOptionSetConstIterator, const DeviceOption,
                                    boost::forward_traversal_tag> {
 public:
  using Base = std::map<std::string, DeviceOption>::const_iterator;

  DeviceOptionSetConstIterator() = default;
  explicit DeviceOptionSetConstIterator(Base it) : it_(it) {}

 private:
  friend class boost::iterator_core_access;

  const DeviceOption& dereference() const { return it_->second; }
  void increment() { ++it_; }
  bool equal(const DeviceOptionSetConstIterator& other) const { return it_ == other.it_; }

  Base it_;
};

// The options of one device together with its family, whose option names fix
// the iteration order.
class DeviceOptionSet {
 public:
  using const_iterator = DeviceOptionSetConstIterator;

  explicit DeviceOptionSet(DeviceFamily family = DeviceFamily::NONE);
  DeviceOptionSet(const std::initializer_list<DeviceOption>& options, DeviceFamily family);

  // Adding an option already present changes nothing.
  void insert(DeviceOption option);

  bool contains(DeviceOption option) const { return options_.count(option) != 0; }
  bool empty() const { return options_.empty(); }
  std::size_t size() const { return options_.size(); }
  DeviceFamily family() const { return family_; }

  const_iterator begin() const { return const_iterator(byName_.begin()); }
  const_iterator end() const { return const_iterator(byName_.end()); }

  // Equal when both hold the same options; the families are not compared.
  friend bool operator==(const DeviceOptionSet& a, const DeviceOptionSet& b) { return a.options_ == b.options_; }

 private:
  std::unordered_set<DeviceOption> options_;
  std::map<std::string, DeviceOption> byName_;
  DeviceFamily family_;
};

// The names of the set's options, in the set's order, each as `family` names
// it, joined by `separator`.
std::string toString(const DeviceOptionSet& set, DeviceFamily family, const std::string& separator);

}  // namespace tolva

#pragma once

#include <string>
#include <variant>

#include "device/device_type_lookup.h"
#include "sim/node_store.h"

namespace tolva::sim::test {

// The device-type lookup of the client over the store's two feature nodes, without a connection.
class StoreReader : public StringNodeReader {
 public:
  explicit StoreReader(NodeStore& store) : store_(store) {}
  std::string getString(NodePath const& path) override {
    return std::get<std::string>(store_.find(path.string())->value);
  }

 private:
  NodeStore& store_;
};

}  // namespace tolva::sim::test

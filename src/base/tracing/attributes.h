#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace tolva::tracing {

// The value of a span, event or resource attribute. Texts are owned, so that a
// span never points into its caller's memory.
using AttributeValue =
    std::variant<bool, std::int32_t, std::int64_t, std::uint32_t, std::uint64_t, double, std::string,
                 std::vector<bool>, std::vector<std::int32_t>, std::vector<std::int64_t>, std::vector<std::uint32_t>,
                 std::vector<std::uint64_t>, std::vector<double>, std::vector<std::string>>;

using AttributeMap = std::map<std::string, AttributeValue, std::less<>>;

// What produced the spans: the service that a trace collector files them under.
struct Resource {
  AttributeMap attributes;
  std::string schemaUrl;

  static Resource create(AttributeMap const& attributes, std::string const& schemaUrl = "") {
    return Resource{attributes, schemaUrl};
  }
};

}  // namespace tolva::tracing

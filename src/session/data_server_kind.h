#pragma once

#include <cstdint>

namespace tolva {

// What a session asks the connection factory for.
enum class DataServerKind : std::int32_t {
  automatic = 0,  // binary message first, the broker when that fails
  binmsg = 1,
  broker = 2,
};

}  // namespace tolva

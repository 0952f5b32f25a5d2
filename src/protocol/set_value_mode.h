#pragma once

#include <cstdint>

namespace tolva {

// How long a set waits, and whether it joins the open transaction.
enum class SetValueMode : std::int32_t {
  plain = 0,          // sent, the server's reply awaited
  sync = 1,           // the reply comes once the device has applied the value
  async = 2,          // sent and not awaited
  transactional = 3,  // collected into the open transaction
};

}  // namespace tolva

#pragma once

#include <cstdint>

namespace tolva::kj_asio {

// How executeAsync of a thread-local executor starts its work.
enum class AsyncBehavior : std::int32_t {
  Deferred = 0,   // on a later turn of the calling thread's loop
  Immediate = 1,  // at once, inside executeAsync
};

}  // namespace tolva::kj_asio

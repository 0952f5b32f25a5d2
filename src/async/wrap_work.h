#pragma once

#include <kj/function.h>

#include "base/utils/exception_or.h"

namespace tolva::kj_asio::detail {

// Asynchronous work never throws into the loop: whatever fn throws becomes the
// failure of its record.
inline auto catchingWork(kj::Function<void()>&& fn) {
  return [fn = kj::mv(fn)]() mutable {
    try {
      fn();
      return utils::ts::ok();
    } catch (...) {
      return utils::ts::wrapCurrentException();
    }
  };
}

}  // namespace tolva::kj_asio::detail

#pragma once

#include <string>

#include "base/errors/exception.h"

namespace tolva::threading {

// A worker thread did not end within its join time-out. The thread keeps running.
class JoinTimeoutException : public Exception {
 public:
  explicit JoinTimeoutException(std::string message) : Exception(std::move(message)) {}
};

}  // namespace tolva::threading

#pragma once

#include <exception>

#include "base/logging/severity.h"

namespace tolva {

// Reports an exception caught in a destructor, clean-up path or background work
// without throwing again: "<context>: Caught exception: <text>" to the debug log,
// or to standard error while the log is disabled. A null pointer writes nothing.
void logException(logging::Severity severity, std::exception_ptr const& exception, char const* context,
                  bool flag = false) noexcept;

}  // namespace tolva

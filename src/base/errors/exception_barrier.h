#pragma once

#include <functional>
#include <string>

#include "tolva/qx_types.h"

namespace tolva {

// Runs `body` and turns every exception that leaves it into a result code; the
// exception's text goes to `*errorText` when that is not null. Never throws.
QXResult_enum exceptionBarrier(std::function<void()> const& body, std::string* errorText);

}  // namespace tolva

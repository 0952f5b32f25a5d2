#include "base/utils/scope_exit.h"

#include <exception>

#include "base/errors/try_and_catch.h"

namespace tolva {

ScopeExit::ScopeExit(ScopeExit&& other) noexcept : function_(std::move(other.function_)) {
  // A moved-from std::function is left in an unspecified state; make it empty.
  other.function_ = nullptr;
}

ScopeExit::~ScopeExit() {
  if (!function_) {
    return;
  }
  try {
    function_();
  } catch (...) {
    logException(logging::Severity::debug, std::current_exception(), "ScopeExit dtor");
  }
}

}  // namespace tolva

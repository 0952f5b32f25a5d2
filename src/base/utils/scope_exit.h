#pragma once

#include <functional>

namespace tolva {

// Runs a function when the guard goes out of scope, whichever way the scope is
// left. The function's exceptions are logged, never thrown from the destructor.
// Moving hands the function over, so it runs exactly once.
class ScopeExit {
 public:
  explicit ScopeExit(std::function<void()> function) : function_(std::move(function)) {}
  ScopeExit(ScopeExit&& other) noexcept;
  ScopeExit(ScopeExit const&) = delete;
  ScopeExit& operator=(ScopeExit const&) = delete;
  ScopeExit& operator=(ScopeExit&&) = delete;
  ~ScopeExit();

 private:
  std::function<void()> function_;
};

}  // namespace tolva

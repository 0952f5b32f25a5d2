#pragma once

#include <exception>
#include <string>

namespace tolva::testing {

// The what() text of the exception that `f` throws, or "no exception".
template <class F>
std::string messageOf(F&& f) {
  try {
    f();
  } catch (std::exception const& e) {
    return e.what();
  }
  return "no exception";
}

}  // namespace tolva::testing

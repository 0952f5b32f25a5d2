#pragma once

#include <string_view>

namespace tolva::detail {

// Throws QXInternalException "Internal error: <text> (<condition>)" with the place of the assertion as its
// throw location, so that Exception::info() names the file and line.
[[noreturn]] void assertionFailed(std::string_view condition, std::string_view text, char const* file, int line,
                                  char const* function);

}  // namespace tolva::detail

// States an invariant that only a bug of ours can break. It is checked in every build (never compiled out) and,
// when broken, throws the internal error instead of aborting, so that a module thread hands it to its exception
// carrier and the caller sees where the code went wrong.
#define TOLVA_ASSERT(condition, text)                                                     \
  do {                                                                                    \
    if (!(condition)) [[unlikely]] {                                                      \
      ::tolva::detail::assertionFailed(#condition, (text), __FILE__, __LINE__, __func__); \
    }                                                                                     \
  } while (false)

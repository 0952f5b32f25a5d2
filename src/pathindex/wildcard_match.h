#pragma once

#include <string_view>

namespace tolva::detail {

// Whether `pattern` covers all of `text`, '*' standing for any run of
// characters (the empty run included) and every other character for itself.
bool wildcardMatch(std::string_view pattern, std::string_view text) noexcept;

}  // namespace tolva::detail

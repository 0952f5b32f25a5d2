#pragma once

#include <string_view>
#include <vector>

namespace tolva {

// The tokens of a node path, the maximal runs of characters other than "/",
// in order, as views into `path`. Empty when the path holds no such run.
std::vector<std::string_view> tokenizePath(std::string_view path);

}  // namespace tolva

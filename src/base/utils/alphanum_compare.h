#pragma once

#include <string>

namespace tolva {

// Natural order: runs of digits compare by their value, so "dev2" comes before
// "dev10" and "a01" equals "a1". Negative, zero or positive; only the sign
// matters. Texts end at their first NUL.
int alphanumCompare(char const* left, char const* right);
int alphanumCompare(std::string const& left, std::string const& right);

}  // namespace tolva

#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace tolva {

using VersionTriple = std::array<std::uint64_t, 3>;

// Reads up to three dot-separated unsigned numbers ("23.10" gives 23.10.0, more
// than three parts are ignored). Any part that is not a plain number, and the
// empty text, give 0.0.0 as a whole.
VersionTriple extractVersionTriple(std::string const& text);

std::string toString(VersionTriple const& triple);

// Whether any of the three numbers is not zero.
bool isSet(VersionTriple const& triple);

}  // namespace tolva

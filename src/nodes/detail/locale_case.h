#pragma once

#include <string>

namespace tolva::detail {

// Node paths are compared and stored by the byte-wise case mapping of the
// process's global locale.
std::string toLowerGlobalLocale(std::string text);
bool equalIgnoringCaseGlobalLocale(std::string const& a, std::string const& b);

}  // namespace tolva::detail

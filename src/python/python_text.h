#pragma once

#include <pybind11/pybind11.h>

#include <string_view>

namespace tolva {

// Every text the module hands to Python goes through here: the bytes are read
// as UTF-8 and a sequence that is not UTF-8 becomes U+FFFD, so that a text
// from a server, a device or a file never makes a call fail by itself.
pybind11::str pythonText(std::string_view bytes);

}  // namespace tolva

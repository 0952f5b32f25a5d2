#pragma once

#include <string>

namespace tolva {

// Wraps a help text at blanks once a line exceeds `width`, optionally behind
// "<indent><label>: " (" = " for a keyword list such as "\"a\", \"b\": ...");
// continuation lines are indented under the text. A word longer than the width
// stays whole (alone on its line when even the indent leaves it no room), and
// the last word never causes a break.
std::string limitTextWidth(std::string text, unsigned long width, unsigned long indent, std::string const& label);

// "0x" followed by eight lower-case hexadecimal digits.
std::string formatNodeAddress(unsigned int address);

// Conflicts of a table that maps node paths to node addresses.
std::string duplicateNodeErrorMessage(std::string const& path, unsigned int address);
std::string duplicateNodeAddressErrorMessage(std::string const& path, unsigned int address,
                                             std::string const& occupyingPath);
std::string duplicateNodePathErrorMessage(std::string const& path, unsigned int address, unsigned int otherAddress);

}  // namespace tolva

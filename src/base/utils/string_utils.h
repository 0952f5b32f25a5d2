#pragma once

#include <span>
#include <string>
#include <string_view>

namespace tolva {

// An empty string for a null pointer.
std::string toCheckedString(char const* text);

// Copies as much of the text as fits into the bytes, followed by a zero byte.
// True when the whole text fitted; an empty destination gets nothing.
bool toRawByteArray(std::string_view text, std::span<char> destination);

// Whether `item` is one of the comma-separated entries of `list` (entries
// trimmed, compared ignoring case).
bool isInList(std::string const& list, std::string const& item);

// The label with "(oldUnit)" replaced by "(newUnit)", or " (newUnit)" appended;
// trailing bracketed indices such as " [2]" are removed.
std::string replaceUnit(std::string const& label, std::string const& oldUnit, std::string const& newUnit);

// Removes path separators, parent-directory steps, control characters and the
// characters : * ? " | so that the name stays inside its folder. A name that
// ends up as "", "." or ".." becomes "_".
void sanitizeFilename(std::string& name);
// sanitizeFilename, then a reserved device name (COM1-COM9, PRN) loses its stem.
void sanitizeInvalidFilename(std::string& name);

}  // namespace tolva

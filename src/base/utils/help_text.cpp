#include "base/utils/help_text.h"

#include <string>

#include <fmt/format.h>

#include "base/utils/path_utils.h"

namespace tolva {

namespace {

// One keyword in double quotes at `pos`: a quote, at least one other
// character, a quote. Returns the position after it, or npos.
std::size_t skipQuotedKeyword(std::string const& text, std::size_t pos) {
  if (pos >= text.size() || text[pos] != '"') {
    return std::string::npos;
  }
  auto const close = text.find('"', pos + 1);
  if (close == std::string::npos || close == pos + 1) {
    return std::string::npos;
  }
  return close + 1;
}

// Whether the text opens with a keyword list: "a", "b", ...: followed by
// anything. A plain left-to-right scan, so a help text of any length costs
// neither stack nor backtracking.
bool hasKeywordList(std::string const& text) {
  auto pos = skipQuotedKeyword(text, 0);
  if (pos == std::string::npos) {
    return false;
  }
  while (text.compare(pos, 2, ", ") == 0) {
    pos = skipQuotedKeyword(text, pos + 2);
    if (pos == std::string::npos) {
      return false;
    }
  }
  return text.compare(pos, 2, ": ") == 0;
}

}  // namespace

std::string limitTextWidth(std::string text, unsigned long width, unsigned long indent, std::string const& label) {
  auto continuationIndent = indent;
  // Blanks before this position belong to an indent this function wrote; they
  // separate no words, and breaking there would only push the text further
  // right without ever shortening a line.
  std::size_t firstBreakable = 0;
  if (!label.empty()) {
    auto const separator = hasKeywordList(text) ? " = " : ": ";
    std::string labelled(indent, ' ');
    labelled.append(label).append(separator).append(text);
    text = std::move(labelled);
    continuationIndent = indent + label.size() + 2;
    firstBreakable = indent;
  }
  std::string lineBreak(continuationIndent + 1, ' ');
  lineBreak.front() = '\n';
  std::size_t n = 0;  // column counter of the current line
  std::size_t m = 0;  // remembered blank, 0 for none
  std::size_t k = 0;  // counter value at the remembered blank
  for (std::size_t i = 0; i < text.size(); ++i, ++n) {
    if (text[i] != ' ' || i < firstBreakable) {
      continue;
    }
    if (n <= width || m == 0) {
      m = i;
      k = n;
    } else {
      text.replace(m, 1, lineBreak);
      firstBreakable = m + lineBreak.size();
      n -= k;
      m = 0;
    }
  }
  return text;
}

std::string formatNodeAddress(unsigned int address) { return fmt::format("0x{:08x}", address); }

std::string duplicateNodeErrorMessage(std::string const& path, unsigned int address) {
  return "The node with the path '" + normalizeCopyPath(path) + "' and address " + formatNodeAddress(address) +
         " has already been assigned.";
}

std::string duplicateNodeAddressErrorMessage(std::string const& path, unsigned int address,
                                             std::string const& occupyingPath) {
  return "Cannnot assign a node with the path '" + normalizeCopyPath(path) + "' to the already occupied address " +
         formatNodeAddress(address) + " with path '" + normalizeCopyPath(occupyingPath) +
         "'. Please make sure that the firmware installed on the device is compatible with this Meridan version.";
}

std::string duplicateNodePathErrorMessage(std::string const& path, unsigned int address, unsigned int otherAddress) {
  return "Cannot assign a node with address " + formatNodeAddress(address) + " to the occupied path '" +
         normalizeCopyPath(path) + "' using address " + formatNodeAddress(otherAddress);
}

}  // namespace tolva

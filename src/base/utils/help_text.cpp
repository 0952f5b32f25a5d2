#include "base/utils/help_text.h"

#include <regex>

#include <fmt/format.h>

#include "base/utils/path_utils.h"

namespace tolva {

namespace {
std::regex const& hasKeyword() {
  static std::regex const re(R"re(^("[^"]+")(, "[^"]+")*: [\S\s]*)re", std::regex::ECMAScript);
  return re;
}
}  // namespace

std::string limitTextWidth(std::string text, unsigned long width, unsigned long indent, std::string const& label) {
  auto continuationIndent = indent;
  if (!label.empty()) {
    auto const separator = std::regex_match(text, hasKeyword()) ? " = " : ": ";
    std::string labelled(indent, ' ');
    labelled.append(label).append(separator).append(text);
    text = std::move(labelled);
    continuationIndent = indent + label.size() + 2;
  }
  std::string lineBreak(continuationIndent + 1, ' ');
  lineBreak.front() = '\n';
  std::size_t n = 0;  // column counter of the current line
  std::size_t m = 0;  // remembered blank, 0 for none
  std::size_t k = 0;  // counter value at the remembered blank
  for (std::size_t i = 0; i < text.size(); ++i, ++n) {
    if (text[i] != ' ') {
      continue;
    }
    if (n <= width || m == 0) {
      m = i;
      k = n;
    } else {
      text.replace(m, 1, lineBreak);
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

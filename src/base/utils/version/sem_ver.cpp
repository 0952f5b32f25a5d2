/*
 * Parses, prints and tests semantic versions. The constructor hands its text to parse, which trims
 * it, matches it against one shared pattern and converts the three number groups; any failure on
 * that path ends in invalid, which quotes the text as the caller passed it.
 */
#include "base/utils/version/sem_ver.h"

#include <cctype>
#include <charconv>
#include <cstdint>
#include <string>
#include <system_error>
#include <regex>

#include "base/errors/exception.h"
#include "base/utils/never_destroyed.h"

namespace tolva {

namespace {

std::regex const& semVerRegex() {
  // Groups 1 to 3 are the numbers, 4 and 5 the pre-release and build metadata, which parse does
  // not read. A number may not start with a needless zero, so "1.02.3" is refused.
  static std::regex const& re = neverDestroyed<std::regex>(
      R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?(?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?$)",
      std::regex::ECMAScript);
  return re;
}

[[noreturn]] void invalid(std::string_view text) {
  BOOST_THROW_EXCEPTION(Exception("Invalid version expression: '" + std::string(text) + "'."));
}

// One component, whose digits the expression matched; a number beyond 64 bits
// makes the whole expression invalid.
std::uint64_t component(std::string const& digits, std::string_view text) {
  std::uint64_t value = 0;
  auto const [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) invalid(text);
  return value;
}

VersionTriple parse(std::string_view text) {
  // The cast is needed because std::isspace is undefined for negative char values.
  auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  auto begin = text.begin();
  auto end = text.end();
  while (begin != end && isSpace(*begin)) ++begin;
  while (end != begin && isSpace(*(end - 1))) --end;
  // Text of blanks alone counts as empty, not as an error.
  if (begin == end) {
    return {0, 0, 0};
  }
  std::string const trimmed(begin, end);
  std::smatch match;
  if (!std::regex_search(trimmed, match, semVerRegex())) invalid(text);
  // "1.2.3-rc.1+5" gives 1.2.3.
  return {component(match[1].str(), text), component(match[2].str(), text), component(match[3].str(), text)};
}

}  // namespace

SemVer::SemVer(std::string_view text) : triple_(parse(text)) {}

bool isSet(SemVer const& version) { return version.major() != 0 || version.minor() != 0 || version.patch() != 0; }

std::string toString(SemVer const& version) {
  return std::to_string(version.major()) + "." + std::to_string(version.minor()) + "." +
         std::to_string(version.patch());
}

std::ostream& operator<<(std::ostream& out, SemVer const& version) { return out << toString(version); }

}  // namespace tolva

#include "base/utils/version/sem_ver.h"

#include <cctype>
#include <regex>

#include "base/errors/exception.h"

namespace tolva {

namespace {

std::regex const& semVerRegex() {
  static std::regex const re(
      R"(^(0|[1-9]\d*)\.(0|[1-9]\d*)\.(0|[1-9]\d*)(?:-((?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*)(?:\.(?:0|[1-9]\d*|\d*[a-zA-Z-][0-9a-zA-Z-]*))*))?(?:\+([0-9a-zA-Z-]+(?:\.[0-9a-zA-Z-]+)*))?$)",
      std::regex::ECMAScript);
  return re;
}

VersionTriple parse(std::string_view text) {
  auto isSpace = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
  auto begin = text.begin();
  auto end = text.end();
  while (begin != end && isSpace(*begin)) ++begin;
  while (end != begin && isSpace(*(end - 1))) --end;
  if (begin == end) {
    return {0, 0, 0};
  }
  std::string const trimmed(begin, end);
  std::smatch match;
  if (!std::regex_search(trimmed, match, semVerRegex())) {
    BOOST_THROW_EXCEPTION(Exception("Invalid version expression: '" + std::string(text) + "'."));
  }
  return {static_cast<std::uint64_t>(std::stoll(match[1].str())),
          static_cast<std::uint64_t>(std::stoll(match[2].str())),
          static_cast<std::uint64_t>(std::stoll(match[3].str()))};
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

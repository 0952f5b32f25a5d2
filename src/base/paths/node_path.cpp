#include "base/paths/node_path.h"

#include <array>
#include <locale>
#include <typeinfo>

#include <fmt/format.h>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"

namespace tolva {

namespace {

constexpr auto kAllowed = [] {
  std::array<bool, 256> allowed{};
  for (char c = 'a'; c <= 'z'; ++c) allowed[static_cast<unsigned char>(c)] = true;
  for (char c = '0'; c <= '9'; ++c) allowed[static_cast<unsigned char>(c)] = true;
  for (char c : {'/', '.', '*', '_'}) allowed[static_cast<unsigned char>(c)] = true;
  return allowed;
}();

// Under the classic locale, what each byte becomes in a path: A-Z lowered,
// the allowed characters kept, and 0 for every byte no path may hold.
constexpr auto kClassicLowered = [] {
  std::array<unsigned char, 256> lowered{};
  for (int c = 0; c < 256; ++c) {
    auto const low = c - 'A' < 26 && c >= 'A' ? c + ('a' - 'A') : c;
    lowered[static_cast<std::size_t>(c)] = kAllowed[static_cast<std::size_t>(low)] ? static_cast<unsigned char>(low) : 0;
  }
  return lowered;
}();

// The leftmost offending part: a disallowed character or "//"; empty when the
// whole text is fine.
std::string findDisallowed(std::string const& text) {
  char previous = 0;
  for (char const c : text) {
    if (!kAllowed[static_cast<unsigned char>(c)]) {
      return std::string(1, c);
    }
    if (c == '/' && previous == '/') {
      return "//";
    }
    previous = c;
  }
  return {};
}

// Lowers by the classic locale: A-Z to a-z and nothing else.
void lowerAscii(std::string& text) {
  for (auto& c : text) {
    c = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 'a' - 'A' : 0));
  }
}

// Lowers by a locale other than the classic one, which may map bytes beyond
// ASCII (and, in a few, ASCII letters too). The library's own facet lowers a
// whole range from its table in one call, while a facet of the caller's own
// may define only the one-character form, so it is asked character by
// character.
void lowerByLocale(std::string& text, std::locale const& locale) {
  auto const& ctype = std::use_facet<std::ctype<char>>(locale);
  if (typeid(ctype) == typeid(std::ctype<char>)) {
    ctype.tolower(text.data(), text.data() + text.size());
    return;
  }
  for (auto& c : text) {
    c = ctype.tolower(c);
  }
}

// Lowers by the classic locale and checks in the same pass: true when the text
// holds allowed characters only and no "//". Without branches per character:
// a path is a few dozen bytes, nearly always fine, and the refusal works its
// message out again from the whole lowered text.
bool lowerAsciiAndCheck(std::string& text) {
  auto* const data = reinterpret_cast<unsigned char*>(text.data());
  auto const size = text.size();
  unsigned char all = 0xff;
  unsigned char doubled = 0;
  unsigned char previous = 0;
  for (std::size_t i = 0; i < size; ++i) {
    auto const c = kClassicLowered[data[i]];
    all &= c != 0 ? 0xff : 0;
    doubled |= (c == '/') & (previous == '/');
    previous = c;
    data[i] = c != 0 ? c : data[i];
  }
  return all != 0 && doubled == 0;
}

[[noreturn]] void refuseCharacters(std::string const& path, std::string const& bad) {
  BOOST_THROW_EXCEPTION(
      QXIllegalPathException(fmt::format("Path: '{}' is an illegal node path. '{}' is disallowed.", path, bad)));
}

}  // namespace

// The text is lowered by the global locale, as a caller's locale may map
// bytes beyond ASCII. Under the classic locale, the usual one, lowering and
// the check of the characters are one pass over a table; the locale is
// fetched once per path, never per character.
NodePath::NodePath(std::string path) : path_(std::move(path)) {
  std::locale const locale;
  if (locale == std::locale::classic()) {
    if (!lowerAsciiAndCheck(path_)) {
      lowerAscii(path_);
      refuseCharacters(path_, findDisallowed(path_));
    }
  } else {
    lowerByLocale(path_, locale);
    if (auto const bad = findDisallowed(path_); !bad.empty()) {
      refuseCharacters(path_, bad);
    }
  }
  if (path_.empty() || (path_.front() != '/' && path_ != "*")) {
    TOLVA_LOG(debug) << "Paths should start with leading '/': " << path_;
    path_.insert(path_.begin(), '/');
  }
  if (path_.size() >= 2 && path_.back() == '/') {
    TOLVA_LOG(debug) << "Paths should not end with a trailing '/': " << path_;
    path_.pop_back();
  }
  if (auto const dot = path_.find('.'); dot != std::string::npos && path_.find('/', dot) != std::string::npos) {
    BOOST_THROW_EXCEPTION(QXIllegalPathException(
        fmt::format("Path: '{}' is an illegal node path: Dots are only allowed in leaf nodes", path_)));
  }
}

NodePath::NodePath(char const* path) : NodePath(std::string(path ? path : "")) {}

NodePaths::NodePaths(std::vector<NodePath> paths) : paths_(std::move(paths)) {}

NodePaths::NodePaths(std::vector<std::string> const& paths) {
  paths_.reserve(paths.size());
  for (auto const& path : paths) {
    paths_.emplace_back(path);
  }
}

NodePaths::NodePaths(std::string const& expression) {
  std::size_t start = 0;
  while (true) {
    auto const comma = expression.find(',', start);
    paths_.emplace_back(expression.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    if (comma == std::string::npos) {
      break;
    }
    start = comma + 1;
  }
}

NodePaths::NodePaths(char const* expression) : NodePaths(std::string(expression ? expression : "")) {}

NodePaths::NodePaths(NodePath const& path) : paths_{path} {}

std::string const& NodePaths::asString() const {
  if (!joined_) {
    std::string joined;
    for (auto const& path : paths_) {
      if (&path != &paths_.front()) {
        joined += ',';
      }
      joined += path.string();
    }
    joined_ = paths_.empty() ? std::string("/") : std::move(joined);
  }
  return *joined_;
}

}  // namespace tolva

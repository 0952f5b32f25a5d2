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

// Lower-cases by the global locale, as a caller's locale may map bytes beyond
// ASCII (and, in a few, ASCII letters too). Under the classic locale, the
// usual one, that is A-Z to a-z and nothing else, done without a facet: the
// facet lookup per character was most of what building a path cost. Under any
// other the facet is looked up once per text; the library's own facet lowers
// a whole range from its table in one call, while a facet of the caller's own
// may define only the one-character form, so it is asked character by
// character, as always.
void lowerCase(std::string& text) {
  std::locale const locale;
  if (locale == std::locale::classic()) {
    for (auto& c : text) {
      c = static_cast<char>(c + (static_cast<unsigned char>(c - 'A') < 26 ? 'a' - 'A' : 0));
    }
    return;
  }
  auto const& ctype = std::use_facet<std::ctype<char>>(locale);
  if (typeid(ctype) == typeid(std::ctype<char>)) {
    ctype.tolower(text.data(), text.data() + text.size());
    return;
  }
  for (auto& c : text) {
    c = ctype.tolower(c);
  }
}

}  // namespace

NodePath::NodePath(std::string path) : path_(std::move(path)) {
  lowerCase(path_);
  if (auto const bad = findDisallowed(path_); !bad.empty()) {
    BOOST_THROW_EXCEPTION(
        QXIllegalPathException(fmt::format("Path: '{}' is an illegal node path. '{}' is disallowed.", path_, bad)));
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

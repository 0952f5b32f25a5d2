#include "base/paths/node_path.h"

#include <locale>

#include <fmt/format.h>

#include "base/errors/exception.h"
#include "base/logging/log_record.h"

namespace tolva {

namespace {

bool isAllowed(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '.' || c == '*' || c == '_';
}

// The leftmost offending part: a disallowed character or "//"; empty when the
// whole text is fine.
std::string findDisallowed(std::string const& text) {
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!isAllowed(text[i])) {
      return std::string(1, text[i]);
    }
    if (text[i] == '/' && i + 1 < text.size() && text[i + 1] == '/') {
      return "//";
    }
  }
  return {};
}

}  // namespace

NodePath::NodePath(std::string path) : path_(std::move(path)) {
  std::locale const locale;
  for (auto& c : path_) {
    c = std::tolower(c, locale);
  }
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

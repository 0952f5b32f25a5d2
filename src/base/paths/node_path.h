#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace tolva {

// One node path as every request carries it: lower-cased, made of the
// characters a-z 0-9 / . * _ only, no "//", a leading '/' (unless the path is
// the single wildcard "*"), no trailing '/' (unless it is "/"), and dots only in
// the last level. Built once from the caller's text; a path that cannot be
// repaired throws QXIllegalPathException.
class NodePath {
 public:
  NodePath(std::string&& path);       // NOLINT: implicit on purpose, paths arrive as text
  NodePath(std::string const& path);  // NOLINT
  NodePath(char const* path);         // NOLINT

  // Makes this the path NodePath(path) makes, in the storage this one holds. A refused text throws as
  // the constructor does and leaves "/".
  void assign(std::string const& path);

  std::string const& string() const noexcept { return path_; }
  operator std::string const&() const noexcept { return path_; }  // NOLINT

  friend bool operator<(NodePath const& a, NodePath const& b) noexcept { return a.path_ < b.path_; }
  friend bool operator==(NodePath const& a, NodePath const& b) noexcept { return a.path_ == b.path_; }

  friend std::ostream& operator<<(std::ostream& out, NodePath const& path) { return out << path.path_; }

 private:
  // Lowers, checks and repairs `size` bytes of `text` (NUL-terminated) into
  // path_, or path_ itself in place when `text` is null.
  void normalise(char const* text, std::size_t size);

  std::string path_;
};

// The paths of one request that accepts several: from a comma-separated
// expression, a vector, or one path. The comma-joined form is built once.
class NodePaths {
 public:
  explicit NodePaths(std::vector<NodePath> paths);
  explicit NodePaths(std::vector<std::string> const& paths);
  // Splits at every comma, keeping empty parts (each becomes "/").
  NodePaths(std::string const& expression);  // NOLINT
  NodePaths(char const* expression);         // NOLINT
  NodePaths(NodePath const& path);           // NOLINT

  // The paths joined by ","; "/" for an empty list.
  std::string const& asString() const;
  std::string const& string() const { return asString(); }
  operator std::string const&() const { return asString(); }  // NOLINT

  std::vector<NodePath>::const_iterator begin() const noexcept { return paths_.begin(); }
  std::vector<NodePath>::const_iterator end() const noexcept { return paths_.end(); }

 private:
  std::vector<NodePath> paths_;
  mutable std::optional<std::string> joined_;
};

}  // namespace tolva

template <>
struct std::hash<tolva::NodePath> {
  std::size_t operator()(tolva::NodePath const& path) const noexcept { return std::hash<std::string>{}(path.string()); }
};

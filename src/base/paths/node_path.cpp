#include "base/paths/node_path.h"

#include <array>
#include <cstdint>
#include <cstring>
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
  for (std::size_t at = 0; at < text.size(); ++at) {
    char const c = text[at];
    if (!kAllowed[static_cast<unsigned char>(c)]) {
      // A character beyond ASCII is named whole: its UTF-8 continuation bytes (at most three) come with it.
      std::size_t end = at + 1;
      if (static_cast<unsigned char>(c) >= 0xC0) {
        while (end < text.size() && end - at < 4 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
      }
      return text.substr(at, end - at);
    }
    if (c == '/' && previous == '/') {
      return "//";
    }
    previous = c;
  }
  return {};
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

// Sixteen bytes at a time, in the compiler's vector types: lowering and the
// check of the characters take no branch per character. A path is a few dozen
// bytes and nearly always fine; a refusal works its message out again from
// the whole lowered text.
using Block = unsigned char __attribute__((vector_size(16)));

// A comparison's lanes (all bits set where it holds) as bytes.
template <class Comparison>
Block lanes(Comparison comparison) {
  return (Block)comparison;  // NOLINT: vector types convert only by a cast
}

struct Marks {
  Block refused{};  // where a byte no path may hold stands, or a "//" begins
  Block dots{};
};

// `block` lowered by the classic locale, A-Z to a-z and nothing else; `next`
// is the block one byte further on, to find "//".
Block lowerAndMark(Block const block, Block const next, Marks& marks) {
  Block const lowered = block + (lanes(block - 'A' < 26) & 0x20);
  Block const allowed = lanes(lowered - 'a' < 26) | lanes(block - '0' < 10) | lanes(block == '/') |
                        lanes(block == '.') | lanes(block == '*') | lanes(block == '_');
  marks.refused |= ~allowed | (lanes(block == '/') & lanes(next == '/'));
  marks.dots |= lanes(block == '.');
  return lowered;
}

bool anyLane(Block const block) {
  std::uint64_t halves[2];
  std::memcpy(halves, &block, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

struct Scanned {
  bool fine;    // allowed characters only, and no "//"
  bool dotted;  // holds a '.'
};

// Lowers `size` bytes of text by the classic locale into `to` and tells what
// they hold. `to` is the text itself or memory of its own of `size` bytes; the
// byte after the text (its NUL) is read, never written.
Scanned lowerAsciiAndCheck(char const* const text, char* const to, std::size_t const size) {
  auto const* const data = reinterpret_cast<unsigned char const*>(text);
  auto* const out = reinterpret_cast<unsigned char*>(to);
  Marks marks;
  Block block;
  Block next;
  if (size <= sizeof(Block)) {
    // Padded with a letter: allowed, and neither '/' nor '.'.
    unsigned char padded[sizeof(Block) + 1];
    std::memset(padded, 'a', sizeof padded);
    std::memcpy(padded, data, size);
    std::memcpy(&block, padded, sizeof block);
    std::memcpy(&next, padded + 1, sizeof next);
    block = lowerAndMark(block, next, marks);
    std::memcpy(out, &block, size);
    return {!anyLane(marks.refused), anyLane(marks.dots)};
  }
  // The last block ends with the text, overlapping the one before it; it is
  // read before anything is written back. Its `next` takes in the NUL that
  // ends the text.
  Block last;
  Block lastNext;
  std::memcpy(&last, data + size - sizeof(Block), sizeof last);
  std::memcpy(&lastNext, data + size - sizeof(Block) + 1, sizeof lastNext);
  for (std::size_t at = 0; at + sizeof(Block) < size; at += sizeof(Block)) {
    std::memcpy(&block, data + at, sizeof block);
    std::memcpy(&next, data + at + 1, sizeof next);
    block = lowerAndMark(block, next, marks);
    std::memcpy(out + at, &block, sizeof block);
  }
  last = lowerAndMark(last, lastNext, marks);
  std::memcpy(out + size - sizeof(Block), &last, sizeof last);
  return {!anyLane(marks.refused), anyLane(marks.dots)};
}

[[noreturn]] void refuseCharacters(std::string const& path, std::string const& bad) {
  BOOST_THROW_EXCEPTION(
      QXIllegalPathException(fmt::format("Path: '{}' is an illegal node path. '{}' is disallowed.", path, bad)));
}

}  // namespace

// The text is lowered by the global locale, as a caller's locale may map
// bytes beyond ASCII. Under the classic locale, the usual one, lowering and
// the checks of the characters and of the dots are one pass over the text; the
// locale is fetched once per path, never per character. A caller's text that
// stays theirs is read once and written lowered into the path's own string,
// instead of being copied first and lowered in place.
NodePath::NodePath(std::string&& path) : path_(std::move(path)) { normalise(nullptr, path_.size()); }

NodePath::NodePath(std::string const& path) { normalise(path.c_str(), path.size()); }

NodePath::NodePath(char const* path) {
  if (path == nullptr) path = "";
  normalise(path, std::strlen(path));
}

void NodePath::assign(std::string const& path) {
  try {
    normalise(path.c_str(), path.size());
  } catch (...) {
    path_.assign(1, '/');
    throw;
  }
}

void NodePath::normalise(char const* text, std::size_t size) {
  bool dotted = true;
  std::locale const locale;
  if (locale == std::locale::classic()) {
    if (text != nullptr) path_.resize(size);
    auto const scanned = lowerAsciiAndCheck(text != nullptr ? text : path_.c_str(), path_.data(), size);
    if (!scanned.fine) {
      refuseCharacters(path_, findDisallowed(path_));
    }
    dotted = scanned.dotted;
  } else {
    if (text != nullptr) path_.assign(text, size);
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
  if (auto const dot = dotted ? path_.find('.') : std::string::npos;
      dot != std::string::npos && path_.find('/', dot) != std::string::npos) {
    BOOST_THROW_EXCEPTION(QXIllegalPathException(
        fmt::format("Path: '{}' is an illegal node path: Dots are only allowed in leaf nodes", path_)));
  }
}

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

#include "modules/impedance/json_flat.h"

#include <algorithm>
#include <limits>

namespace tolva::detail {

namespace {

constexpr int kMaxDepth = kMaxFlatJsonDepth;
constexpr std::size_t kReservedNodes = std::size_t{1} << 20;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// The bytes that follow a UTF-8 lead byte above 0x7F, as the property tree reader counts them; -1 for a byte
// that leads no sequence there (a trailing byte, or a lead of four or five trailing bytes). Like that reader,
// nothing else of the sequence is checked.
int trailingBytes(unsigned char c) {
  static constexpr signed char kTable[] = {-1, -1, -1, -1, -1, -1, -1, -1, 1, 1, 1, 1, 2, 2, 3, -1};
  return kTable[(c & 0x7f) >> 3];
}

}  // namespace

bool jsonNestsDeeperThan(std::string_view text, int levels) {
  int depth = 0;
  bool inString = false;
  for (std::size_t k = 0; k < text.size(); ++k) {
    char const c = text[k];
    if (inString) {
      if (c == '\\') {
        ++k;
      } else if (c == '"') {
        inString = false;
      }
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      if (++depth > levels) return true;
    } else if (c == '}' || c == ']') {
      --depth;
    }
  }
  return false;
}

class FlatJson::Reader {
 public:
  Reader(FlatJson& json, std::string_view text)
      : json_(json), at_(text.data()), end_(text.data() + text.size()), size_(text.size()) {}

  bool document() {
    if (at_ != end_ && static_cast<unsigned char>(*at_) == 0xef) return false;
    json_.nodes_.emplace_back();
    if (!value(0, 0)) return false;
    skipSpace();
    return at_ == end_;
  }

 private:
  void skipSpace() {
    while (at_ != end_ && isSpace(*at_)) ++at_;
  }

  // The value that begins at the cursor (after white space) into node `index`.
  bool value(std::uint32_t index, int depth) {
    skipSpace();
    if (at_ == end_) return false;
    switch (*at_) {
      case '{': return object(index, depth + 1);
      case '[': return array(index, depth + 1);
      case '"': return string(json_.nodes_[index].text);
      case 't': return literal("true", index);
      case 'f': return literal("false", index);
      case 'n': return literal("null", index);
      default: return number(index);
    }
  }

  bool literal(std::string_view word, std::uint32_t index) {
    if (static_cast<std::size_t>(end_ - at_) < word.size() || std::string_view(at_, word.size()) != word) return false;
    at_ += word.size();
    json_.nodes_[index].text = word;
    return true;
  }

  void digits() {
    while (at_ != end_ && isDigit(*at_)) ++at_;
  }

  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  bool number(std::uint32_t index) {
    char const* const start = at_;
    if (*at_ == '-') ++at_;
    if (at_ == end_) return false;
    if (*at_ == '0') {
      ++at_;
    } else if (*at_ >= '1' && *at_ <= '9') {
      digits();
    } else {
      return false;
    }
    if (at_ != end_ && *at_ == '.') {
      ++at_;
      if (at_ == end_ || !isDigit(*at_)) return false;
      digits();
    }
    if (at_ != end_ && (*at_ == 'e' || *at_ == 'E')) {
      ++at_;
      if (at_ != end_ && (*at_ == '+' || *at_ == '-')) ++at_;
      if (at_ == end_ || !isDigit(*at_)) return false;
      digits();
    }
    auto& node = json_.nodes_[index];
    node.text = std::string_view(start, static_cast<std::size_t>(at_ - start));
    node.number = true;
    return true;
  }

  // A new last child of `parent` after `previous` (0: the first); 0 when the list of nodes is full.
  std::uint32_t append(std::uint32_t parent, std::uint32_t previous, std::string_view key) {
    auto& nodes = json_.nodes_;
    if (nodes.size() >= std::numeric_limits<std::uint32_t>::max()) return 0;
    auto const child = static_cast<std::uint32_t>(nodes.size());
    nodes.emplace_back().key = key;
    if (previous == 0) {
      nodes[parent].first = child;
    } else {
      nodes[previous].next = child;
    }
    ++nodes[parent].count;
    return child;
  }

  // After a member or element: true at the next one (a comma), false at the end (`close`) or an error.
  bool more(char close, bool& ok) {
    skipSpace();
    ok = at_ != end_ && (*at_ == ',' || *at_ == close);
    if (!ok) return false;
    return *at_++ == ',';
  }

  bool object(std::uint32_t index, int depth) {
    if (depth > kMaxDepth) return false;
    ++at_;
    skipSpace();
    if (at_ != end_ && *at_ == '}') {
      ++at_;
      return true;
    }
    std::uint32_t previous = 0;
    bool ok = true;
    do {
      skipSpace();
      std::string_view key;
      if (at_ == end_ || *at_ != '"' || !string(key)) return false;
      skipSpace();
      if (at_ == end_ || *at_ != ':') return false;
      ++at_;
      auto const child = append(index, previous, key);
      if (child == 0 || !value(child, depth)) return false;
      previous = child;
    } while (more('}', ok));
    return ok;
  }

  bool array(std::uint32_t index, int depth) {
    if (depth > kMaxDepth) return false;
    ++at_;
    skipSpace();
    if (at_ != end_ && *at_ == ']') {
      ++at_;
      return true;
    }
    std::uint32_t previous = 0;
    bool ok = true;
    do {
      auto const child = append(index, previous, std::string_view());
      if (child == 0 || !value(child, depth)) return false;
      previous = child;
    } while (more(']', ok));
    return ok;
  }

  // A byte above 0x7F at the cursor and its trailing bytes.
  bool sequence() {
    int const trailing = trailingBytes(static_cast<unsigned char>(*at_));
    if (trailing < 0) return false;
    ++at_;
    for (int i = 0; i < trailing; ++i, ++at_) {
      if (at_ == end_ || (static_cast<unsigned char>(*at_) & 0xc0) != 0x80) return false;
    }
    return true;
  }

  // The string whose opening quote is at the cursor: its characters, viewed where they are unless it has
  // escapes.
  bool string(std::string_view& out) {
    char const* const start = ++at_;
    while (at_ != end_) {
      auto const c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        out = std::string_view(start, static_cast<std::size_t>(at_ - start));
        ++at_;
        return true;
      }
      if (c == '\\') return escaped(start, out);
      if (c < 0x20) return false;
      if (c < 0x80) {
        ++at_;
      } else if (!sequence()) {
        return false;
      }
    }
    return false;
  }

  // The rest of a string from its first escape on, copied unescaped from `start`.
  bool escaped(char const* start, std::string_view& out) {
    auto& copy = json_.unescaped_;
    // No unescaped text is longer than the document: the views into the copy stay valid.
    if (copy.capacity() < size_) copy.reserve(size_);
    auto const begin = copy.size();
    copy.append(start, at_);
    while (at_ != end_) {
      auto const c = static_cast<unsigned char>(*at_);
      if (c == '"') {
        out = std::string_view(copy).substr(begin);
        ++at_;
        return true;
      }
      if (c == '\\') {
        if (++at_ == end_) return false;
        switch (*at_++) {
          case '"': copy += '"'; break;
          case '\\': copy += '\\'; break;
          case '/': copy += '/'; break;
          case 'b': copy += '\b'; break;
          case 'f': copy += '\f'; break;
          case 'n': copy += '\n'; break;
          case 'r': copy += '\r'; break;
          case 't': copy += '\t'; break;
          default: return false;  // \u, and what is no escape
        }
      } else if (c < 0x20) {
        return false;
      } else if (c < 0x80) {
        copy += static_cast<char>(c);
        ++at_;
      } else {
        char const* const from = at_;
        if (!sequence()) return false;
        copy.append(from, at_);
      }
    }
    return false;
  }

  FlatJson& json_;
  char const* at_;
  char const* const end_;
  std::size_t const size_;
};

bool FlatJson::read(std::string_view text) {
  nodes_.clear();
  unescaped_.clear();
  // About one node in ten bytes in a compensation set; a larger document's list grows as it is read (a long
  // text needs few nodes).
  nodes_.reserve(std::min<std::size_t>(text.size() / 10 + 1, kReservedNodes));
  if (Reader(*this, text).document()) return true;
  nodes_.clear();
  unescaped_.clear();
  return false;
}

}  // namespace tolva::detail

#include "base/utils/filesystem/xml_reading.h"

#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <utility>

#include <boost/property_tree/xml_parser.hpp>
#include <boost/throw_exception.hpp>

#include "base/errors/exception.h"

namespace tolva {

namespace pt = boost::property_tree;

namespace {

// The character classes of the property tree's XML parser.
bool isXmlSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isParserNameChar(char c) { return c != '\0' && !isXmlSpace(c) && c != '/' && c != '>' && c != '?'; }
bool isParserAttributeNameChar(char c) { return isParserNameChar(c) && c != '!' && c != '<' && c != '='; }

// Reads an XML text the way the property tree's parser reads it, as far as the
// nesting of elements goes, and tells how deep its elements nest: which bytes
// open or close an element, and which are markup that nests nothing (comments,
// CDATA sections, processing instructions, document types, attribute values).
// It stops where the parser would fail, and once the depth passes the limit.
// The text ends at its first NUL byte, as it does for the parser.
class NestingScanner {
 public:
  NestingScanner(char const* text, std::size_t limit) : p_(text), limit_(limit) {}

  std::size_t deepest() {
    if (static_cast<unsigned char>(p_[0]) == 0xEF && static_cast<unsigned char>(p_[1]) == 0xBB &&
        static_cast<unsigned char>(p_[2]) == 0xBF) {
      p_ += 3;
    }
    while (markup() && deepest_ <= limit_) {
    }
    return deepest_;
  }

 private:
  // Moves to the next markup and over it; false where the parser stops.
  bool markup() {
    if (depth_ == 0) {
      skipSpace();
      if (*p_ != '<') return false;  // the end, or text outside the elements
    } else {
      while (*p_ != '\0' && *p_ != '<') ++p_;
      if (*p_ == '\0') return false;
    }
    ++p_;
    if (*p_ == '/' && depth_ > 0) return closingTag();
    if (*p_ == '?') return skipPast(p_ + 1, "?>");
    if (*p_ == '!') {
      if (p_[1] == '-' && p_[2] == '-') return skipPast(p_ + 3, "-->");
      if (std::strncmp(p_ + 1, "[CDATA[", 7) == 0) return skipPast(p_ + 8, "]]>");
      if (std::strncmp(p_ + 1, "DOCTYPE", 7) == 0 && isXmlSpace(p_[8])) return documentType(p_ + 9);
      return skipPast(p_ + 1, ">");
    }
    return element();
  }

  bool closingTag() {
    ++p_;
    while (isParserNameChar(*p_)) ++p_;
    skipSpace();
    if (*p_ != '>') return false;
    ++p_;
    --depth_;
    return true;
  }

  bool element() {
    if (!isParserNameChar(*p_)) return false;
    while (isParserNameChar(*p_)) ++p_;
    skipSpace();
    while (isParserAttributeNameChar(*p_)) {
      while (isParserAttributeNameChar(*p_)) ++p_;
      skipSpace();
      if (*p_ != '=') return false;
      ++p_;
      skipSpace();
      char const quote = *p_;
      if (quote != '"' && quote != '\'') return false;
      char const* end = std::strchr(p_ + 1, quote);
      if (end == nullptr) return false;
      p_ = end + 1;
      skipSpace();
    }
    if (*p_ == '/' && p_[1] == '>') {
      p_ += 2;
      return true;
    }
    if (*p_ != '>') return false;
    ++p_;
    if (++depth_ > deepest_) deepest_ = depth_;
    return true;
  }

  // A document type ends at the first ">" outside square brackets, which nest.
  bool documentType(char const* from) {
    p_ = from;
    while (*p_ != '>') {
      if (*p_ == '\0') return false;
      if (*p_++ != '[') continue;
      for (std::size_t brackets = 1; brackets > 0; ++p_) {
        if (*p_ == '\0') return false;
        if (*p_ == '[') ++brackets;
        if (*p_ == ']') --brackets;
      }
    }
    ++p_;
    return true;
  }

  bool skipPast(char const* from, char const* end) {
    char const* found = std::strstr(from, end);
    if (found == nullptr) return false;
    p_ = found + std::strlen(end);
    return true;
  }

  void skipSpace() {
    while (isXmlSpace(*p_)) ++p_;
  }

  char const* p_;
  std::size_t const limit_;
  std::size_t depth_ = 0;
  std::size_t deepest_ = 0;
};

}  // namespace

void requireXmlNesting(char const* text, std::string const& source) {
  if (NestingScanner(text, kMaxXmlNesting).deepest() > kMaxXmlNesting) {
    BOOST_THROW_EXCEPTION(Exception("Cannot read '" + source + "': its elements nest more than " +
                                    std::to_string(kMaxXmlNesting) + " levels deep."));
  }
}

pt::ptree parseXml(std::string text, std::string const& source, int flags) {
  requireXmlNesting(text.c_str(), source);
  std::istringstream in(std::move(text));
  pt::ptree document;
  pt::read_xml(in, document, flags);
  return document;
}

namespace utils::filesystem {

pt::ptree readXml(boost::filesystem::path const& file, int flags) {
  std::ifstream in(file.string(), std::ios::binary);
  if (!in.is_open()) {
    BOOST_THROW_EXCEPTION(Exception("Failed to open file '" + file.string() + "' for reading."));
  }
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) {
    BOOST_THROW_EXCEPTION(Exception("Failed to read file '" + file.string() + "'."));
  }
  return parseXml(std::move(text), file.string(), flags);
}

}  // namespace utils::filesystem
}  // namespace tolva

#include "files/common/xml_document.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>
#include <utility>

#include <boost/filesystem/operations.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <fmt/format.h>

#include "base/errors/exception.h"

namespace tolva {

namespace pt = boost::property_tree;

namespace {

// The character of UTF-8 text at `at`, with `at` moved past it; nothing for
// bytes that are no UTF-8 (overlong forms and surrogates included).
std::optional<char32_t> nextCharacter(std::string_view text, std::size_t& at) {
  auto const lead = static_cast<unsigned char>(text[at]);
  std::size_t length = 1;
  char32_t c = lead;
  char32_t lowest = 0;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2, c = lead & 0x1Fu, lowest = 0x80;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3, c = lead & 0x0Fu, lowest = 0x800;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4, c = lead & 0x07u, lowest = 0x10000;
  } else if (lead >= 0x80) {
    return std::nullopt;
  }
  if (text.size() - at < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    auto const next = static_cast<unsigned char>(text[at + i]);
    if ((next & 0xC0u) != 0x80u) return std::nullopt;
    c = (c << 6) | (next & 0x3Fu);
  }
  if (c < lowest || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
  at += length;
  return c;
}

bool isXmlCharacter(char32_t c) {
  return c == 0x9 || c == 0xA || c == 0xD || (c >= 0x20 && c <= 0xD7FF) || (c >= 0xE000 && c <= 0xFFFD) ||
         (c >= 0x10000 && c <= 0x10FFFF);
}

bool isNameStart(char32_t c) {
  return c == ':' || (c >= 'A' && c <= 'Z') || c == '_' || (c >= 'a' && c <= 'z') || (c >= 0xC0 && c <= 0xD6) ||
         (c >= 0xD8 && c <= 0xF6) || (c >= 0xF8 && c <= 0x2FF) || (c >= 0x370 && c <= 0x37D) ||
         (c >= 0x37F && c <= 0x1FFF) || (c >= 0x200C && c <= 0x200D) || (c >= 0x2070 && c <= 0x218F) ||
         (c >= 0x2C00 && c <= 0x2FEF) || (c >= 0x3001 && c <= 0xD7FF) || (c >= 0xF900 && c <= 0xFDCF) ||
         (c >= 0xFDF0 && c <= 0xFFFD) || (c >= 0x10000 && c <= 0xEFFFF);
}

bool isNameCharacter(char32_t c) {
  return isNameStart(c) || c == '-' || c == '.' || (c >= '0' && c <= '9') || c == 0xB7 || (c >= 0x300 && c <= 0x36F) ||
         (c >= 0x203F && c <= 0x2040);
}

std::string commentFault(std::string const& comment) {
  std::string fault = xmlTextFault(comment);
  if (fault.empty() && (comment.find("--") != std::string::npos || comment.ends_with('-'))) {
    fault = "a comment cannot hold \"--\" or end with \"-\"";
  }
  return fault;
}

// The first fault among the children of `element`, which stands at `path`,
// `depth` levels deep.
std::string elementFault(pt::ptree const& element, std::string const& path, std::size_t depth) {
  for (auto const& [key, child] : element) {
    if (key == "<xmlattr>") {
      for (auto const& [name, value] : child) {
        std::string fault = xmlNameFault(name);
        if (fault.empty()) fault = xmlTextFault(value.data());
        if (!fault.empty()) return "attribute '" + name + "' of element '" + path + "': " + fault;
      }
      continue;
    }
    if (key == "<xmlcomment>" || key == "<xmltext>") {
      std::string const fault = key == "<xmlcomment>" ? commentFault(child.data()) : xmlTextFault(child.data());
      if (!fault.empty()) {
        return (key == "<xmlcomment>" ? "a comment in element '" : "a text in element '") + path + "': " + fault;
      }
      continue;
    }
    std::string const where = path.empty() ? key : path + "/" + key;
    std::string fault = xmlNameFault(key);
    if (fault.empty() && depth >= kMaxXmlNesting) {
      fault = "it nests more than " + std::to_string(kMaxXmlNesting) + " levels deep";
    }
    if (fault.empty()) fault = xmlTextFault(child.data());
    if (!fault.empty()) return "element '" + where + "': " + fault;
    if (std::string inner = elementFault(child, where, depth + 1); !inner.empty()) return inner;
  }
  return {};
}

}  // namespace

namespace {

namespace rx = pt::detail::rapidxml;

// An element as the property tree's reader builds it (attributes, then the
// children in order), without its child elements named `skipped`.
void readElementWithout(rx::xml_node<char>* node, pt::ptree& parent, int flags, std::string_view skipped) {
  pt::ptree& element = parent.push_back(std::make_pair(std::string(node->name()), pt::ptree()))->second;
  if (node->first_attribute() != nullptr) {
    pt::ptree& attributes = element.push_back(std::make_pair(std::string("<xmlattr>"), pt::ptree()))->second;
    for (auto* attribute = node->first_attribute(); attribute != nullptr; attribute = attribute->next_attribute()) {
      attributes.push_back(std::make_pair(std::string(attribute->name()), pt::ptree()))
          ->second.data()
          .assign(attribute->value(), attribute->value_size());
    }
  }
  for (auto* child = node->first_node(); child != nullptr; child = child->next_sibling()) {
    if (child->type() == rx::node_element && std::string_view(child->name()) == skipped) continue;
    pt::xml_parser::read_xml_node(child, element, flags);
  }
}

}  // namespace

pt::ptree parseXmlWithout(std::string text, std::string const& source, int flags, std::string_view parent,
                          std::string_view skipped) {
  requireXmlNesting(text.c_str(), source);
  // What read_xml does with a stream, on the text in place (the parser
  // writes into it and stops at its terminating NUL, or at an earlier one).
  char* const begin = text.data();
  try {
    constexpr int trim = rx::parse_normalize_whitespace | rx::parse_trim_whitespace;
    rx::xml_document<char> document;
    if ((flags & pt::xml_parser::no_comments) != 0) {
      if ((flags & pt::xml_parser::trim_whitespace) != 0) {
        document.parse<trim>(begin);
      } else {
        document.parse<0>(begin);
      }
    } else if ((flags & pt::xml_parser::trim_whitespace) != 0) {
      document.parse<trim | rx::parse_comment_nodes>(begin);
    } else {
      document.parse<rx::parse_comment_nodes>(begin);
    }
    pt::ptree result;
    bool found = false;
    for (auto* node = document.first_node(); node != nullptr; node = node->next_sibling()) {
      if (!found && node->type() == rx::node_element && std::string_view(node->name()) == parent) {
        found = true;
        readElementWithout(node, result, flags, skipped);
      } else {
        pt::xml_parser::read_xml_node(node, result, flags);
      }
    }
    return result;
  } catch (rx::parse_error& e) {
    auto const line = static_cast<unsigned long>(std::count(begin, e.where<char>(), '\n') + 1);
    BOOST_PROPERTY_TREE_THROW(pt::xml_parser::xml_parser_error(e.what(), std::string(), line));
  }
}

namespace {

// The whole file: a regular file in one read of its size, then whatever the
// stream gives beyond it (all of a file that is no regular one).
std::string readWholeFile(boost::filesystem::path const& file) {
  std::ifstream in(file.string(), std::ios::binary);
  if (!in.is_open()) {
    BOOST_THROW_EXCEPTION(Exception("Failed to open file '" + file.string() + "' for reading."));
  }
  boost::system::error_code error;
  std::uintmax_t size = boost::filesystem::is_regular_file(file, error) ? boost::filesystem::file_size(file, error) : 0;
  if (error) size = 0;
  std::string text(static_cast<std::size_t>(size), '\0');
  in.read(text.data(), static_cast<std::streamsize>(text.size()));
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (!in.bad()) {
    in.clear();
    text.append(std::istreambuf_iterator<char>(in), {});
  }
  if (in.bad()) {
    BOOST_THROW_EXCEPTION(Exception("Failed to read file '" + file.string() + "'."));
  }
  return text;
}

}  // namespace

pt::ptree readXmlFileWithout(boost::filesystem::path const& file, int flags, std::string_view parent,
                             std::string_view skipped) {
  return parseXmlWithout(readWholeFile(file), file.string(), flags, parent, skipped);
}

std::string xmlTextFault(std::string_view text) {
  for (std::size_t at = 0; at < text.size();) {
    std::size_t const start = at;
    auto const c = nextCharacter(text, at);
    if (!c) return fmt::format("the bytes from byte {} are no UTF-8 text", start);
    if (!isXmlCharacter(*c)) {
      return fmt::format("the character U+{:04X} at byte {} cannot stand in XML 1.0", static_cast<std::uint32_t>(*c),
                         start);
    }
  }
  return {};
}

std::string xmlNameFault(std::string_view name) {
  if (name.empty()) return "an empty name is no XML name";
  for (std::size_t at = 0; at < name.size();) {
    std::size_t const start = at;
    auto const c = nextCharacter(name, at);
    if (!c) return fmt::format("the bytes from byte {} are no UTF-8 text", start);
    if (start == 0 ? !isNameStart(*c) : !isNameCharacter(*c)) {
      return fmt::format("the character U+{:04X} at byte {} cannot stand there in an XML name",
                         static_cast<std::uint32_t>(*c), start);
    }
  }
  return {};
}

std::string xmlDocumentFault(pt::ptree const& document) { return elementFault(document, "", 0); }

}  // namespace tolva

#pragma once

#include <cstddef>
#include <string>

#include <boost/filesystem/path.hpp>
#include <boost/property_tree/ptree.hpp>

// Reading XML documents safely: every XML reader of the library parses through
// these, so that no document can exhaust the stack.

namespace tolva {

// The deepest element nesting an XML document may have. The documents this
// system reads and writes nest a handful of levels; the parser and the
// property tree recurse once per level, so a deeper document is refused before
// it is parsed.
inline constexpr std::size_t kMaxXmlNesting = 256;

// Refuses a text (up to its first NUL byte) whose elements nest deeper than
// kMaxXmlNesting, as the property tree's parser would read its markup, with a
// tolva::Exception naming `source`.
void requireXmlNesting(char const* text, std::string const& source);

// The document of an XML text, read by the Boost.PropertyTree XML parser with
// the flags, after requireXmlNesting; parser errors pass as the parser throws
// them.
boost::property_tree::ptree parseXml(std::string text, std::string const& source, int flags);

namespace utils::filesystem {

// The file read whole and parsed as parseXml does. A file that cannot be
// opened or read throws tolva::Exception.
boost::property_tree::ptree readXml(boost::filesystem::path const& file, int flags);

}  // namespace utils::filesystem
}  // namespace tolva

#pragma once

#include <string>

#include <boost/regex.hpp>

namespace tolva {

// The traits of every pattern the library builds. Boost.Regex's own traits
// take their locale data from a cache that is a static of Boost's, which
// exit() destroys with the library's other statics while the library's
// threads (and the program's) may still build patterns: a wildcard listing,
// a discovery find, a session's start and its I/O thread all do. These take
// a copy of one set of traits that is made once and never destroyed, so no
// pattern reaches Boost's cache after the first. Its locale is the classic
// one: node paths and the library's own patterns are ASCII, and a host
// program's global locale does not change what they match.
class RegexTraits : public boost::regex_traits<char> {
 public:
  RegexTraits();
};

using Regex = boost::basic_regex<char, RegexTraits>;
using StringRegexIterator = boost::regex_iterator<std::string::const_iterator, char, RegexTraits>;
using CharRegexIterator = boost::regex_iterator<char const*, char, RegexTraits>;

}  // namespace tolva

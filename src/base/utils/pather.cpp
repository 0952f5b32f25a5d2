/*
 * Expands $name$ placeholders from a list of registered pairs. Names are stored with their dollar
 * signs, so expand can compare a matched piece of the text with the stored key directly. Values
 * are copied in without being scanned again, so a placeholder inside a value stays as it is.
 */
#include "base/utils/pather.h"

#include <algorithm>

#include "base/utils/never_destroyed.h"
#include "base/utils/regex.h"

namespace tolva {

namespace {
Regex const& placeholderPattern() {
  // The lazy ".+?" ends at the nearest dollar sign, so "$a$/$b$" yields two matches, not one.
  static Regex const& pattern = neverDestroyed<Regex>(R"(\$.+?\$)", Regex::perl);
  return pattern;
}
}  // namespace

Pather::Pather(std::string const& name, std::string const& value) { arg(name, value); }

Pather& Pather::arg(std::string const& name, std::string const& value) {
  auto placeholder = "$" + name + "$";
  auto it = std::find_if(arguments_.begin(), arguments_.end(),
                         [&](auto const& entry) { return entry.first == placeholder; });
  if (it != arguments_.end()) {
    it->second = value;
  } else {
    arguments_.emplace_back(std::move(placeholder), value);
  }
  return *this;
}

Pather& Pather::arg(std::string const& name, char const* value) { return arg(name, std::string(value ? value : "")); }

std::string Pather::expand(std::string const& text) const {
  std::string result;
  result.reserve(text.size());
  auto last = text.begin();
  for (StringRegexIterator it(text.begin(), text.end(), placeholderPattern()), end; it != end; ++it) {
    auto const& match = (*it)[0];
    result.append(last, match.first);
    auto const placeholder = match.str();
    auto found = std::find_if(arguments_.begin(), arguments_.end(),
                              [&](auto const& entry) { return entry.first == placeholder; });
    // With only device registered, as dev1, "/$device$/$demod$" gives "/dev1/$demod$".
    result += found != arguments_.end() ? found->second : placeholder;
    last = match.second;
  }
  result.append(last, text.end());
  return result;
}

void Pather::clear() {
  arguments_.clear();
  template_.clear();
}

}  // namespace tolva

#include "device/path_tokens.h"

#include <boost/regex.hpp>

#include "base/utils/never_destroyed.h"

namespace tolva {

std::vector<std::string_view> tokenizePath(std::string_view path) {
  static boost::regex const& token = neverDestroyed<boost::regex>("[^/]+");
  std::vector<std::string_view> tokens;
  boost::cregex_iterator it(path.data(), path.data() + path.size(), token);
  for (; it != boost::cregex_iterator(); ++it) {
    const auto& m = (*it)[0];
    tokens.emplace_back(m.first, static_cast<std::size_t>(m.second - m.first));
  }
  return tokens;
}

}  // namespace tolva

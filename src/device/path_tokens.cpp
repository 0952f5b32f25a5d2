#include "device/path_tokens.h"

#include "base/utils/never_destroyed.h"
#include "base/utils/regex.h"

namespace tolva {

std::vector<std::string_view> tokenizePath(std::string_view path) {
  static Regex const& token = neverDestroyed<Regex>("[^/]+");
  std::vector<std::string_view> tokens;
  CharRegexIterator it(path.data(), path.data() + path.size(), token);
  for (; it != CharRegexIterator(); ++it) {
    const auto& m = (*it)[0];
    tokens.emplace_back(m.first, static_cast<std::size_t>(m.second - m.first));
  }
  return tokens;
}

}  // namespace tolva

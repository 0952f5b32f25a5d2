#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/utils/typed_value.h"

namespace tolva {

struct PathTokenTag {};
struct PathTokenViewTag {};

using PathToken = utils::TypedValue<std::string, PathTokenTag>;
using PathTokenView = utils::TypedValue<std::string_view, PathTokenViewTag>;

// What a node of a path index knows of its own prefix: its depth, its last
// token and the whole prefix as text, so that neither matching nor reporting
// has to walk back to the root. The root holds the empty value.
class TokensVector {
 public:
  TokensVector() = default;
  TokensVector(const TokensVector& parent, PathTokenView token);

  std::uint64_t size() const { return size_; }
  const PathToken& lastToken() const { return lastToken_; }
  const std::string& asString() const { return text_; }

 private:
  std::uint64_t size_ = 0;
  PathToken lastToken_;
  std::string text_;
};

}  // namespace tolva

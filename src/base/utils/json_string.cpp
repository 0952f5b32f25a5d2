#include "base/utils/json_string.h"

namespace tolva {

namespace {
// Position of the brace that closes the last member: the last '}' before the
// last '}'. npos when the text has no members.
std::size_t memberClosingBrace(std::string const& text) {
  auto const last = text.rfind('}');
  if (last == std::string::npos || last == 0) {
    return std::string::npos;
  }
  return text.rfind('}', last - 1);
}
}  // namespace

JsonString::JsonString() : text_("{\n}\n") {}

JsonString::JsonString(char const* text) : text_(text ? text : "{\n}\n") {}

JsonString& JsonString::operator+=(JsonString const& other) {
  auto const cut = memberClosingBrace(text_);
  if (text_.empty() || cut == std::string::npos) {
    text_ = other.text_;
    return *this;
  }
  if (memberClosingBrace(other.text_) == std::string::npos) {
    return *this;
  }
  text_.resize(cut + 1);
  text_ += ',';
  auto const open = other.text_.find('{');
  text_.append(other.text_, open == std::string::npos ? 0 : open + 1, std::string::npos);
  return *this;
}

}  // namespace tolva

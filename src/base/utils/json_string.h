#pragma once

#include <string>

namespace tolva {

// The text of one JSON object, as node listings are returned. Merging splices
// the texts instead of parsing them, so each part keeps its layout and member
// order, and a name present in both parts occurs twice.
class JsonString {
 public:
  // The empty object "{\n}\n".
  JsonString();
  // The text as given; a null pointer gives the empty object.
  JsonString(char const* text);  // NOLINT: implicit on purpose
  explicit JsonString(std::string text) : text_(std::move(text)) {}

  // Appends the members of `other` after this text's members. A text has
  // members when it holds at least two '}'; a receiver without members becomes
  // a copy of `other`, and an `other` without members changes nothing.
  JsonString& operator+=(JsonString const& other);

  std::string const& str() const noexcept { return text_; }
  char const* c_str() const noexcept { return text_.c_str(); }

 private:
  std::string text_;
};

}  // namespace tolva

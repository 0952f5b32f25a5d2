#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tolva {

// Escapes '&', '<' and '>' for XML; existing references stay as they are, so
// escaping twice equals escaping once.
void xmlEscapeCritical(std::string& text);
// Replaces each UTF-8 character outside ASCII by a decimal character reference
// of its code point (a byte that is not part of a well-formed sequence by one
// of its own value).
void xmlEscapeUtf8Critical(std::string& text);
// Decodes numeric character references to UTF-8 (surrogate pairs joined), then
// re-escapes references to control characters and lone surrogates as "&amp;#..;".
void xmlUnescape(std::string& text);
std::string xmlUnescapeCopy(std::string text);

// Cut to at most `maxBytes` without splitting a UTF-8 sequence.
void truncateUtf8Safe(std::string& text, std::size_t maxBytes);
// As truncateUtf8Safe, without splitting an XML reference either.
void truncateXmlSafe(std::string& text, std::size_t maxBytes);

bool isValidUtf8(std::string const& text);
bool isValidUtf8(std::string::const_iterator begin, std::string::const_iterator end);
bool isPureAscii(std::string const& text);
// The UTF-8 sequence that starts at text[i] (i < text.size()). A well-formed
// one (no overlong form, no surrogate, nothing above U+10FFFF, not cut by the
// end of the text) has its full length; an ill-formed one the length of its
// maximal ill-formed part, at least 1.
struct Utf8Sequence {
  std::size_t length;
  bool wellFormed;
};
Utf8Sequence utf8SequenceAt(std::string_view text, std::size_t i);

// The text with every byte sequence that is not well-formed UTF-8 replaced by
// U+FFFD, one for each maximal ill-formed part (as Python's "replace" does).
std::string replaceInvalidUtf8(std::string_view text);

// JSON string escapes; quotation marks end up as "&#0034;" (escaped ones as
// a backslash before it), so the result holds no quotation mark.
void escapeStringForJson(std::string& text);

// Percent-encoding of the characters that have a meaning in URL queries.
std::string linkToQuery(std::string const& link);
std::string queryToLink(std::string const& query);

// A few named HTML entities to numeric references, and a few numeric
// references to plain ASCII text.
std::string entityNameToNumber(std::string text);
std::string entityNumberToTxt(std::string text);

// Digits (and for superscripts signs and the point) as character references;
// every other character is dropped.
std::string toSuperscript(std::string const& text);
std::string toSubscript(std::string const& text);
std::string toSubscript(std::int64_t number);

namespace base64 {
// Standard alphabet, '=' padding, no line breaks.
std::string encode(std::vector<std::uint8_t> const& bytes);
}  // namespace base64

}  // namespace tolva

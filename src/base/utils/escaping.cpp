/*
 * Converts text to and from XML, JSON, URL and base64 forms, and cuts, checks or repairs UTF-8.
 * Functions taking a mutable reference rewrite the text in place; the others return a new string.
 * Unescaping XML takes two passes, one that decodes references and one that disarms those that
 * must not survive. The truncating functions build on each other: the XML one first looks for a
 * reference across the cut, then leaves the rest to the UTF-8 one. The regular expressions are
 * function-local statics, built on first use.
 */
#include "base/utils/escaping.h"

#include <algorithm>
#include <climits>
#include <cstdio>

#include <boost/algorithm/string/replace.hpp>

#include "base/utils/never_destroyed.h"
#include "base/utils/regex.h"

namespace tolva {

namespace {

// The lookahead skips ampersands that already begin one of the listed references. Any other name
// is not recognised, so the ampersand of "&deg;" does match.
Regex const& bareAmpersand() {
  static Regex const& re = neverDestroyed<Regex>("&(?![gl]t;|amp;|quot;|#[0-9]+;|#x[0-9a-fA-F]+;)", Regex::perl);
  return re;
}

Regex const& numericReference() {
  static Regex const& re = neverDestroyed<Regex>("&#x[0-9a-fA-F]+;|&#[0-9]+;", Regex::perl);
  return re;
}

// The value of a numeric reference; one too large for 32 bits reads as INT_MAX.
std::int32_t xmlEscapeSeqToInt(std::string const& reference) {
  bool const hex = reference.find('x') != std::string::npos;
  // A decimal reference has its digits after the two characters "&#", a hexadecimal one after the
  // 'x'. The digits need no check because the callers pass only matches of numericReference().
  auto const begin = hex ? reference.find('x') + 1 : 2;
  auto const end = reference.find(';');
  std::int64_t value = 0;
  for (auto i = begin; i < end; ++i) {
    char const c = reference[i];
    int const digit = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : c - 'A' + 10;
    value = value * (hex ? 16 : 10) + digit;
    // Testing after every digit keeps the 64-bit value from overflowing, however many digits
    // follow.
    if (value > INT_MAX) {
      return INT_MAX;
    }
  }
  return static_cast<std::int32_t>(value);
}

bool isSurrogate(std::int32_t v) { return v >= 0xD800 && v <= 0xDFFF; }
bool isHighSurrogate(std::int32_t v) { return v >= 0xD800 && v <= 0xDBFF; }
bool isLowSurrogate(std::int32_t v) { return v >= 0xDC00 && v <= 0xDFFF; }

// Puts the length marker and the top bits into the lead byte, then six bits into each following
// byte. U+00E9 becomes 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
void appendUtf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Length of the UTF-8 sequence a lead byte starts; 0 for a byte that cannot lead.
int sequenceLength(unsigned char b) {
  if (b < 0x80) return 1;
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 0;
}

bool isContinuation(unsigned char b) { return (b & 0xC0) == 0x80; }

// Collects all matches before writing, because a surrogate can only be judged together with the
// reference after it. While writing, `copied` is the position up to which the input has been dealt
// with.
std::string decodeReferences(std::string const& text) {
  struct Match {
    std::size_t begin, end;
    std::int32_t value;
  };
  std::vector<Match> matches;
  for (StringRegexIterator it(text.begin(), text.end(), numericReference()), end; it != end; ++it) {
    auto const pos = static_cast<std::size_t>(it->position());
    auto const len = static_cast<std::size_t>(it->length());
    matches.push_back({pos, pos + len, xmlEscapeSeqToInt(it->str())});
  }
  std::string out;
  std::size_t copied = 0;
  for (std::size_t i = 0; i < matches.size();) {
    auto const& m = matches[i];
    out.append(text, copied, m.begin - copied);
    if (!isSurrogate(m.value)) {
      // A value above U+10FFFF has no UTF-8 form; its reference is left out of the result.
      if (m.value <= 0x10FFFF) {
        appendUtf8(out, static_cast<std::uint32_t>(m.value));
      }
      copied = m.end;
      ++i;
      continue;
    }
    // The next reference is no surrogate, so this one has no partner. It stays as written for the
    // second pass to escape.
    if (i + 1 == matches.size() || !isSurrogate(matches[i + 1].value)) {
      out.append(text, m.begin, m.end - m.begin);
      copied = m.end;
      ++i;
      continue;
    }
    auto const& next = matches[i + 1];
    // Two surrogates join only if they touch and come as high, then low: "&#55357;&#56832;" is
    // 0xD83D and 0xDE00, giving 0x10000 + 0x3D * 0x400 + 0x200 = U+1F600. Otherwise both stay as
    // written, with any text between them.
    if (next.begin == m.end && isHighSurrogate(m.value) && isLowSurrogate(next.value)) {
      appendUtf8(out, 0x10000 + static_cast<std::uint32_t>(m.value - 0xD800) * 0x400 +
                          static_cast<std::uint32_t>(next.value - 0xDC00));
    } else {
      out.append(text, m.begin, next.end - m.begin);
    }
    copied = next.end;
    i += 2;
  }
  out.append(text, copied, std::string::npos);
  return out;
}

std::string escapeMaliciousXmlEscapedSequences(std::string const& text) {
  std::string out;
  std::size_t copied = 0;
  for (StringRegexIterator it(text.begin(), text.end(), numericReference()), end; it != end; ++it) {
    auto const pos = static_cast<std::size_t>(it->position());
    out.append(text, copied, pos - copied);
    auto const reference = it->str();
    auto const value = xmlEscapeSeqToInt(reference);
    // Replacing only the ampersand turns the reference into plain text that a later XML parser
    // will not decode.
    if (value < 0x20 || isSurrogate(value)) {
      out += "&amp;";
      out.append(reference, 1, std::string::npos);
    } else {
      out += reference;
    }
    copied = pos + reference.size();
  }
  out.append(text, copied, std::string::npos);
  return out;
}

}  // namespace

void xmlEscapeCritical(std::string& text) {
  // format_literal inserts the replacement as it stands, with no character read as a placeholder.
  text = boost::regex_replace(text, bareAmpersand(), "&amp;", boost::regex_constants::format_literal);
  boost::algorithm::replace_all(text, "<", "&lt;");
  boost::algorithm::replace_all(text, ">", "&gt;");
}

void xmlEscapeUtf8Critical(std::string& text) {
  std::string out;
  // A four-byte sequence carries 21 bits, so a reference has at most seven digits and fits with
  // its terminator.
  char reference[16];
  for (std::size_t i = 0; i < text.size();) {
    auto const lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      out += text[i++];
      continue;
    }
    // One reference per character; a byte outside a well-formed sequence stands for itself.
    auto const n = static_cast<std::size_t>(sequenceLength(lead));
    std::uint32_t value = lead;
    std::size_t length = 1;
    auto const begin = text.cbegin() + static_cast<std::ptrdiff_t>(i);
    // The size test must come before the iterator arithmetic, which would otherwise run past the
    // end of the text. If a test fails, length stays 1 and the next byte is examined by itself.
    if (n > 1 && i + n <= text.size() && isValidUtf8(begin, begin + static_cast<std::ptrdiff_t>(n))) {
      // The shifted mask removes the length marker from the lead byte. For 0xC3 0xA9, n is 2 and
      // the mask 0x1F, leaving 3; adding the six bits 0x29 gives 233, written "&#233;".
      value = lead & (0x7Fu >> n);
      for (std::size_t k = 1; k < n; ++k) {
        value = (value << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3Fu);
      }
      length = n;
    }
    std::snprintf(reference, sizeof reference, "&#%03u;", static_cast<unsigned>(value));
    out += reference;
    i += length;
  }
  text = std::move(out);
}

// Decoding has to come first, since it can itself produce a reference: "&#38;#7;" decodes to
// "&#7;", which the second pass turns into "&amp;#7;".
void xmlUnescape(std::string& text) { text = escapeMaliciousXmlEscapedSequences(decodeReferences(text)); }

std::string xmlUnescapeCopy(std::string text) {
  xmlUnescape(text);
  return text;
}

void truncateUtf8Safe(std::string& text, std::size_t maxBytes) {
  if (maxBytes == 0) {
    text.clear();
    return;
  }
  if (text.size() <= maxBytes) {
    return;
  }
  // This is the first byte to be dropped. If it is no continuation byte, the cut falls between two
  // characters.
  if (!isContinuation(static_cast<unsigned char>(text[maxBytes]))) {
    text.resize(maxBytes);
    return;
  }
  std::size_t i = maxBytes;
  while (i > 0 && isContinuation(static_cast<unsigned char>(text[i - 1]))) {
    --i;
  }
  if (i > 0) {
    --i;  // the byte before the continuation bytes
    int const n = sequenceLength(static_cast<unsigned char>(text[i]));
    // The sequence needs more bytes than fit before the cut, so it goes as a whole. For 'a'
    // followed by 0xE2 0x82 0xAC and a limit of 3, i is 1 and 3 > 2, which leaves "a".
    if (n > 1 && static_cast<std::size_t>(n) > maxBytes - i) {
      text.resize(i);
      return;
    }
  }
  // No sequence spans the cut here, as with stray continuation bytes, so the limit itself applies.
  text.resize(maxBytes);
}

void truncateXmlSafe(std::string& text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) {
    return;
  }
  if (maxBytes == 0) {
    text.clear();
    return;
  }
  static Regex const& reference =
      neverDestroyed<Regex>("&#x[0-9a-fA-F]+;|&#[0-9]+;|&amp;|&lt;|&gt;|&quot;|&apos;", Regex::perl);
  // Only the last ampersand in the kept part can begin a reference that crosses the cut, because a
  // reference holds no second ampersand.
  auto const amp = text.rfind('&', maxBytes - 1);
  if (amp != std::string::npos) {
    boost::smatch match;
    auto const from = text.cbegin() + static_cast<std::ptrdiff_t>(amp);
    // match_continuous ties the match to that ampersand. With "ab&amp;c" and a limit of 5, the
    // reference spans 2 to 7 and crosses the cut, so "ab" remains.
    if (boost::regex_search(from, text.cend(), match, reference, boost::match_continuous) &&
        amp + static_cast<std::size_t>(match.length()) > maxBytes) {
      text.resize(amp);
      return;
    }
  }
  truncateUtf8Safe(text, maxBytes);
}

// Checks the pattern of lead and continuation bytes, not the code points they encode. An empty
// range is valid.
bool isValidUtf8(std::string::const_iterator begin, std::string::const_iterator end) {
  while (begin != end) {
    int const n = sequenceLength(static_cast<unsigned char>(*begin));
    if (n == 0) {
      return false;
    }
    ++begin;
    for (int k = 1; k < n; ++k, ++begin) {
      if (begin == end || !isContinuation(static_cast<unsigned char>(*begin))) {
        return false;
      }
    }
  }
  return true;
}

bool isValidUtf8(std::string const& text) { return isValidUtf8(text.begin(), text.end()); }

bool isPureAscii(std::string const& text) {
  for (char c : text) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  return true;
}

Utf8Sequence utf8SequenceAt(std::string_view text, std::size_t i) {
  auto const byteAt = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char const lead = byteAt(i);
  if (lead < 0x80) return {1, true};
  // The length of the sequence and the range of its second byte, which
  // excludes overlong forms, surrogates and code points above U+10FFFF.
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  // 0xC0 and 0xC1 could only begin overlong forms, and leads above 0xF4 only code points beyond
  // U+10FFFF, so they fall to the last branch.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    // 0xE0 0x9F 0xBF would be U+07FF, which fits in two bytes; 0xED 0xA0 would begin the
    // surrogates.
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return {1, false};
  }
  // Counts the accepted bytes; only the second has a narrowed range. For 0xE2 0x82 0x41 the result
  // is length 2, ill-formed, so the caller goes on at 0x41.
  std::size_t good = 1;
  while (good < length && i + good < text.size()) {
    unsigned char const next = byteAt(i + good);
    if (next < (good == 1 ? low : 0x80) || next > (good == 1 ? high : 0xBF)) break;
    ++good;
  }
  return {good, good == length};
}

std::string replaceInvalidUtf8(std::string_view text) {
  static constexpr std::string_view replacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    auto const sequence = utf8SequenceAt(text, i);
    if (sequence.wellFormed) {
      out.append(text.substr(i, sequence.length));
    } else {
      out += replacement;
    }
    // The length is at least 1 in both cases, so the loop always advances.
    i += sequence.length;
  }
  return out;
}

void escapeStringForJson(std::string& text) {
  static Regex const& quoteReference = neverDestroyed<Regex>("&((#0*34)|(#x0*22)|(quot));", Regex::perl | Regex::icase);
  // Backslashes are doubled first; later, the ones added by the steps below would be doubled too.
  boost::algorithm::replace_all(text, "\\", "\\\\");
  boost::algorithm::replace_all(text, "\"", "\\\"");
  boost::algorithm::replace_all(text, "\n", "\\n");
  boost::algorithm::replace_all(text, "\b", "\\b");
  boost::algorithm::replace_all(text, "\f", "\\f");
  boost::algorithm::replace_all(text, "\r", "\\r");
  boost::algorithm::replace_all(text, "\t", "\\t");
  // Puts one backslash before each reference to a quotation mark; $0 stands for the whole match.
  text = boost::regex_replace(text, quoteReference, "\\\\$0");
  // Must stay last: the step above would match "&#0034;" and add a second backslash. A plain
  // quotation mark thus ends as a single backslash and the reference.
  boost::algorithm::replace_all(text, "\"", "&#0034;");
}

// Bytes without a case, including those outside ASCII, are copied. As '%' is encoded too,
// queryToLink gives back the exact input.
std::string linkToQuery(std::string const& link) {
  std::string out;
  out.reserve(link.size());
  for (char c : link) {
    switch (c) {
      case '\n': out += "%0A"; break;
      case '\t': out += "%09"; break;
      case '\r': out += "%0D"; break;
      case ' ': out += "%20"; break;
      case '"': out += "%22"; break;
      case '#': out += "%23"; break;
      case '$': out += "%24"; break;
      case '%': out += "%25"; break;
      case '&': out += "%26"; break;
      case '+': out += "%2B"; break;
      case ',': out += "%2C"; break;
      case '/': out += "%2F"; break;
      case ':': out += "%3A"; break;
      case ';': out += "%3B"; break;
      case '<': out += "%3C"; break;
      case '=': out += "%3D"; break;
      case '>': out += "%3E"; break;
      case '?': out += "%3F"; break;
      case '@': out += "%40"; break;
      case '[': out += "%5B"; break;
      case '\\': out += "%5C"; break;
      case ']': out += "%5D"; break;
      case '^': out += "%5E"; break;
      case '`': out += "%60"; break;
      case '{': out += "%7B"; break;
      case '|': out += "%7C"; break;
      case '}': out += "%7D"; break;
      default: out += c;
    }
  }
  return out;
}

std::string queryToLink(std::string const& query) {
  auto hexValue = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(query.size());
  for (std::size_t i = 0; i < query.size(); ++i) {
    // A '%' without two hexadecimal digits after it is copied, so "100%" stays whole. Decoded
    // output is not read again: "%2541" gives "%41".
    if (query[i] == '%' && i + 2 < query.size() && hexValue(query[i + 1]) >= 0 && hexValue(query[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(query[i + 1]) * 16 + hexValue(query[i + 2]));
      i += 2;
    } else {
      out += query[i];
    }
  }
  return out;
}

std::string entityNameToNumber(std::string text) {
  static char const* const table[][2] = {{"&amp;", "&"},        {"&Omega;", "&#937;"}, {"&deg;", "&#176;"},
                                         {"&Theta;", "&#952;"}, {"&plusmn;", "&#177;"}, {"&lt;", "&#60;"},
                                         {"&gt;", "&#62;"}};
  // Rows apply in order, each to the result of the one before: "&amp;deg;" becomes "&deg;" and
  // then "&#176;".
  for (auto const& row : table) boost::algorithm::replace_all(text, row[0], row[1]);
  return text;
}

std::string entityNumberToTxt(std::string text) {
  static char const* const table[][2] = {{"&#8201;", " "}, {"&#178;", "^2"}, {"&#179;", "^3"}, {"&#956;", "u"},
                                         {"&#60;", "<"},   {"&#62;", ">"},   {"&#38;", "&"},   {"&#8486;", "Ohm"},
                                         {"&#43;", "+"},   {"&#8722;", "-"}, {"&#215;", "x"}};
  for (auto const& row : table) boost::algorithm::replace_all(text, row[0], row[1]);
  return text;
}

std::string toSuperscript(std::string const& text) {
  // A table is needed because superscript 1, 2 and 3 lie apart from the other digits in Unicode.
  static char const* const digits[] = {"&#8304;", "&#185;",  "&#178;",  "&#179;",  "&#8308;",
                                       "&#8309;", "&#8310;", "&#8311;", "&#8312;", "&#8313;"};
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      out += digits[c - '0'];
    } else if (c == '+') {
      out += "&#8314;";
    } else if (c == '-') {
      out += "&#8315;";
    } else if (c == '.') {
      out += "&#183;";
    }
  }
  return out;
}

std::string toSubscript(std::string const& text) {
  std::string out;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      // Subscript digits are contiguous from 8320, so '2' becomes "&#8322;".
      out += "&#" + std::to_string(8320 + (c - '0')) + ";";
    }
  }
  return out;
}

// A minus sign is dropped like any other non-digit, so -12 and 12 give the same text.
std::string toSubscript(std::int64_t number) { return toSubscript(std::to_string(number)); }

namespace base64 {

std::string encode(std::vector<std::uint8_t> const& bytes) {
  static char const alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Each started group of three bytes takes four characters: 4 bytes give 6 / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t const v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
    out += alphabet[(v >> 18) & 0x3F];
    out += alphabet[(v >> 12) & 0x3F];
    out += alphabet[(v >> 6) & 0x3F];
    out += alphabet[v & 0x3F];
  }
  auto const rest = bytes.size() - i;
  if (rest == 1) {
    // The missing low bits are zero. The single byte 0x4D gives the indexes 19 and 16, hence
    // "TQ==".
    std::uint32_t const v = bytes[i] << 16;
    out += alphabet[(v >> 18) & 0x3F];
    out += alphabet[(v >> 12) & 0x3F];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t const v = (bytes[i] << 16) | (bytes[i + 1] << 8);
    out += alphabet[(v >> 18) & 0x3F];
    out += alphabet[(v >> 12) & 0x3F];
    out += alphabet[(v >> 6) & 0x3F];
    out += '=';
  }
  return out;
}

}  // namespace base64

}  // namespace tolva

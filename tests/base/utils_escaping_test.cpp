/*
 * Checks text conversions against tables of input and expected output: XML escaping and its
 * reverse, cuts to a length, UTF-8 checks and repair, and the JSON, percent, entity, script and
 * Base64 forms. Functions that change their argument get a copy, so the table entry stays intact
 * for the failure message. Many entries are malformed or half escaped, because that is where the
 * rules differ from a plain replacement.
 */
#include <gtest/gtest.h>

#include "base/utils/escaping.h"

namespace tolva {
namespace {

struct Case {
  std::string in;
  std::string out;
};

TEST(Escaping, XmlEscapeCritical) {
  // An ampersand is kept when it starts a reference the function accepts, such as &#38; or &#x26;.
  // The name apos and the upper-case X form are not accepted, so their ampersand is escaped.
  // Quotes are left alone.
  Case const cases[] = {{"a &amp; b &#38; &#x26;", "a &amp; b &#38; &#x26;"},
                        {"a & b <c>", "a &amp; b &lt;c&gt;"},
                        {"&apos; &X; &#X41;", "&amp;apos; &amp;X; &amp;#X41;"},
                        {"\"'", "\"'"}};
  for (auto const& c : cases) {
    auto text = c.in;
    xmlEscapeCritical(text);
    EXPECT_EQ(text, c.out) << c.in;
    // A second pass must change nothing: the &amp; written by the first pass is itself an accepted
    // reference.
    xmlEscapeCritical(text);
    EXPECT_EQ(text, c.out) << "twice: " << c.in;
  }
  // Valid sequences become one reference per code point, for example C3 A4 gives 228. Bytes that
  // form no sequence, FF and the C3 cut off at the end, become references to their own byte
  // values, 255 and 195.
  std::string text = "a\xc3\xa4\xff\xF0\x9F\x98\x80\xc3";
  xmlEscapeUtf8Critical(text);
  EXPECT_EQ(text, "a&#228;&#255;&#128512;&#195;");
}

TEST(Escaping, XmlUnescape) {
  // A surrogate pair joins into one code point only when high and low follow each other directly;
  // a lone or swapped half stays as text with its ampersand escaped. Numbers above 10FFFF vanish.
  // Decoded output is not decoded again, so &#38;#65; ends as &#65; and not as A.
  Case const cases[] = {
      {"&#x41;&#66;", "AB"},
      {"&#xD83D;&#xDE00;", "\xF0\x9F\x98\x80"},
      {"&#xD800;", "&amp;#xD800;"},
      {"&#xDE00;&#xD83D;", "&amp;#xDE00;&amp;#xD83D;"},
      {"&#xD83D; &#xDE00;", "&amp;#xD83D; &amp;#xDE00;"},
      {"&#xD83D;x&#65;", "&amp;#xD83D;xA"},
      {"&#x110000;", ""},
      {"&#99999999999;", ""},
      {"&#38;#1;", "&amp;#1;"},
      {"&#38;#65;", "&#65;"},
      {"&amp; &lt; &#X41;", "&amp; &lt; &#X41;"},
      {"&#xe4;", "\xc3\xa4"},
  };
  for (auto const& c : cases) {
    EXPECT_EQ(xmlUnescapeCopy(c.in), c.out) << c.in;
  }
}

TEST(Escaping, Truncation) {
  // The literal is split because b is a hex digit and would otherwise be read as part of the
  // escape before it.
  std::string const text = "a\xC3\xA4" "b";
  struct Cut {
    std::size_t n;
    std::string out;
  } const utf8[] = {{0, ""}, {1, "a"}, {2, "a"}, {3, "a\xC3\xA4"}, {10, text}};
  for (auto const& c : utf8) {
    auto t = text;
    truncateUtf8Safe(t, c.n);
    EXPECT_EQ(t, c.out) << c.n;
  }
  // With no lead byte to step back to, the cut is made at the plain byte count.
  auto continuationOnly = std::string("\x80\x80\x80", 3);
  truncateUtf8Safe(continuationOnly, 2);
  EXPECT_EQ(continuationOnly.size(), 2u);

  struct XmlCut {
    // A cut inside a reference drops all of it: 4 bytes of the first text would end in "&a", so
    // only "ab" remains, while 7 bytes just reach the semicolon. A bare ampersand, as in "x&y", is
    // ordinary text, and multi-byte characters stay whole too.
    std::string in;
    std::size_t n;
    std::string out;
  } const xml[] = {{"ab&amp;cd", 4, "ab"}, {"ab&amp;cd", 7, "ab&amp;"}, {"x&y &lt;z", 3, "x&y"},
                   {"a&#1234;", 5, "a"},   {"a\xC3\xA4&lt;", 2, "a"},   {"abc", 0, ""}};
  for (auto const& c : xml) {
    auto t = c.in;
    truncateXmlSafe(t, c.n);
    EXPECT_EQ(t, c.out) << c.in << " " << c.n;
  }
}

TEST(Escaping, Utf8Checks) {
  EXPECT_TRUE(isValidUtf8(""));
  EXPECT_TRUE(isValidUtf8("a\xC3\xA4\xF0\x9F\x98\x80"));
  EXPECT_FALSE(isValidUtf8("\xC3"));
  EXPECT_FALSE(isValidUtf8("\xC3x"));
  EXPECT_FALSE(isValidUtf8("\xF8\x80\x80\x80\x80"));
  EXPECT_TRUE(isPureAscii(""));
  EXPECT_FALSE(isPureAscii("a\x80"));
}

// Each maximal ill-formed part becomes one U+FFFD, as Python's "replace" gives
// (the expected texts were made by it); well-formed text stays as it is.
TEST(Escaping, InvalidUtf8IsReplaced) {
  std::string const r = "\xEF\xBF\xBD";
  Case const cases[] = {
      {"", ""},
      {"caf\xC3\xA9", "caf\xC3\xA9"},
      {"caf\xE9", "caf" + r},
      {"a\xC3\xA4\xF0\x9F\x98\x80", "a\xC3\xA4\xF0\x9F\x98\x80"},
      {"\xC3", r},
      {"\xC3x", r + "x"},
      {"\xE2\x82", r},
      {"\xE2\x82x", r + "x"},
      {"\xC0\xAF", r + r},                 // overlong
      {"\xED\xA0\x80", r + r + r},         // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF0\x9F\x98", r},
      {"\xF8\x80\x80\x80\x80", r + r + r + r + r},
      {"\xFF\xFE", r + r},
      {r, r},
  };
  for (auto const& [in, out] : cases) {
    std::string const replaced = replaceInvalidUtf8(in);
    EXPECT_EQ(replaced, out) << ::testing::PrintToString(in);
    EXPECT_TRUE(isValidUtf8(replaced));
  }
}

TEST(Escaping, JsonStrings) {
  // A raw quote becomes a backslash and a numeric reference. A quote already written as a
  // reference keeps its spelling and only gains the backslash.
  Case const cases[] = {{"\"", "\\&#0034;"},
                        {"&QUOT;", "\\&QUOT;"},
                        {"a\\b\n\t", "a\\\\b\\n\\t"},
                        {"&#034; &#x22;", "\\&#034; \\&#x22;"}};
  for (auto const& c : cases) {
    auto t = c.in;
    escapeStringForJson(t);
    EXPECT_EQ(t, c.out) << c.in;
  }
}

TEST(Escaping, PercentEncoding) {
  EXPECT_EQ(linkToQuery("a b%"), "a%20b%25");
  EXPECT_EQ(queryToLink("a%20b%25"), "a b%");
  EXPECT_EQ(linkToQuery("/x?y=1&z=[2]"), "%2Fx%3Fy%3D1%26z%3D%5B2%5D");
  // A percent sign without two hex digits after it is passed through unchanged.
  EXPECT_EQ(queryToLink("100%"), "100%");
  EXPECT_EQ(queryToLink("%zz"), "%zz");
  EXPECT_EQ(queryToLink("%4"), "%4");
  EXPECT_EQ(queryToLink("%4a%4A"), "JJ");
}

TEST(Escaping, EntitiesAndScripts) {
  EXPECT_EQ(entityNameToNumber("&amp;deg; &Omega; &lt;"), "&#176; &#937; &#60;");
  // Decoded only once: the result looks like a reference again but is left as it is.
  EXPECT_EQ(entityNumberToTxt("&#38;#60;"), "&#60;");
  EXPECT_EQ(entityNumberToTxt("1&#8201;&#956;m&#178; &#8486;"), "1 um^2 Ohm");
  // Subscripts keep digits only, so the sign is dropped; superscripts also keep signs and turn the
  // decimal point into a raised dot.
  EXPECT_EQ(toSubscript(-12), "&#8321;&#8322;");
  EXPECT_EQ(toSubscript("x9"), "&#8329;");
  EXPECT_EQ(toSuperscript("e-3"), "&#8315;&#179;");
  EXPECT_EQ(toSuperscript("+1.0"), "&#8314;&#185;&#183;&#8304;");
}

TEST(Escaping, Base64) {
  auto bytes = [](std::string const& s) { return std::vector<std::uint8_t>(s.begin(), s.end()); };
  EXPECT_EQ(base64::encode(bytes("abc")), "YWJj");
  // Two leftover bytes need one padding character, a single one needs two.
  EXPECT_EQ(base64::encode(bytes("ab")), "YWI=");
  EXPECT_EQ(base64::encode(bytes("a")), "YQ==");
  EXPECT_EQ(base64::encode({}), "");
  EXPECT_EQ(base64::encode({0xFF, 0xFE, 0x00, 0x3F}), "//4APw==");
}

}  // namespace
}  // namespace tolva

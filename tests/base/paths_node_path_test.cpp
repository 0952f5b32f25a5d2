#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <locale>
#include <random>
#include <unordered_set>

#include <fmt/format.h>

#include "base/errors/exception.h"
#include "base/paths/node_path.h"
#include "support/log_capture.h"

namespace tolva {
namespace {

using ::testing::ElementsAre;

TEST(NodePath, NormalisesAndLogsRepairs) {
  struct Case {
    char const* in;
    char const* out;
    std::vector<std::string> logs;
  } const cases[] = {
      {"", "/", {"Paths should start with leading '/': "}},
      {"*", "*", {}},
      {"/", "/", {}},
      {"DEV123/Demods/0/Sample", "/dev123/demods/0/sample", {"Paths should start with leading '/': dev123/demods/0/sample"}},
      {"/dev123/demods/0/", "/dev123/demods/0", {"Paths should not end with a trailing '/': /dev123/demods/0/"}},
      {"dev1/", "/dev1", {"Paths should start with leading '/': dev1/", "Paths should not end with a trailing '/': /dev1/"}},
      {"/dev1/demods/*/rate", "/dev1/demods/*/rate", {}},
      {"/dev1/*", "/dev1/*", {}},
      {"/dev1/demods/0/rate.avg", "/dev1/demods/0/rate.avg", {}},
  };
  for (auto const& c : cases) {
    testing::LogCapture capture;
    EXPECT_EQ(NodePath(c.in).string(), c.out) << c.in;
    EXPECT_EQ(capture.messages(), c.logs) << c.in;
  }
}

TEST(NodePath, RefusesIllegalPaths) {
  struct Case {
    std::string in;
    std::string message;
  } const cases[] = {
      {"/dev123//demods", "Path: '/dev123//demods' is an illegal node path. '//' is disallowed."},
      {"/dev1/demod-0", "Path: '/dev1/demod-0' is an illegal node path. '-' is disallowed."},
      {"/dev1/a b", "Path: '/dev1/a b' is an illegal node path. ' ' is disallowed."},
      {"/d\xe4v", "Path: '/d\xe4v' is an illegal node path. '\xe4' is disallowed."},
      // A UTF-8 character is named whole, so that the message stays UTF-8.
      {"/d\xc3\xa9v", "Path: '/d\xc3\xa9v' is an illegal node path. '\xc3\xa9' is disallowed."},
      {"/x\xf0\x9f\x98\x80\xf0",
       "Path: '/x\xf0\x9f\x98\x80\xf0' is an illegal node path. '\xf0\x9f\x98\x80' is disallowed."},
      {"/dev1/demods.x/0", "Path: '/dev1/demods.x/0' is an illegal node path: Dots are only allowed in leaf nodes"},
      {"/dev1/./x", "Path: '/dev1/./x' is an illegal node path: Dots are only allowed in leaf nodes"},
  };
  for (auto const& c : cases) {
    try {
      NodePath path(c.in);
      ADD_FAILURE() << "accepted " << c.in;
    } catch (QXIllegalPathException const& e) {
      EXPECT_EQ(std::string(e.what()), c.message);
      EXPECT_EQ(e.code().value(), QX_ERROR_GENERAL);
    }
  }
}

TEST(NodePath, ComparesByText) {
  EXPECT_EQ(NodePath("/DEV1/x"), NodePath("/dev1/x"));
  EXPECT_LT(NodePath("/a"), NodePath("/b"));
  std::unordered_set<NodePath> set{NodePath("/A"), NodePath("/a")};
  EXPECT_EQ(set.size(), 1u);
  // The conversion hands out the stored text itself, not a copy.
  NodePath const path("/x");
  std::string const& text = path;
  EXPECT_EQ(text, "/x");
  EXPECT_EQ(&text, &path.string());
}

// A caller's own facet, the kind a host program may install: it lowers 'I' to
// a dotless i and one byte beyond ASCII, and (as many do) defines only the
// one-character form, leaving the range form to the base table.
class CallersCtype final : public std::ctype<char> {
 protected:
  char do_tolower(char c) const override {
    if (c == 'I') return '\xfd';
    if (c == '\xc4') return '\xe4';
    return std::ctype<char>::do_tolower(c);
  }
  using std::ctype<char>::do_tolower;
};

class GlobalLocale {
 public:
  explicit GlobalLocale(std::locale const& locale) : previous_(std::locale::global(locale)) {}
  ~GlobalLocale() { std::locale::global(previous_); }
  GlobalLocale(GlobalLocale const&) = delete;
  GlobalLocale& operator=(GlobalLocale const&) = delete;

 private:
  std::locale previous_;
};

// What a path makes: its text, or the message it is refused with. From the
// caller's string, which stays the caller's.
std::string outcome(std::string const& text) {
  try {
    return NodePath(text).string();
  } catch (QXIllegalPathException const& e) {
    return std::string("refused: ") + e.what();
  }
}

// The same, from a string handed over (lowered in place) and from a C string.
std::string movedOutcome(std::string text) {
  try {
    return NodePath(std::move(text)).string();
  } catch (QXIllegalPathException const& e) {
    return std::string("refused: ") + e.what();
  }
}

std::string cStringOutcome(std::string const& text) {
  try {
    return NodePath(text.c_str()).string();
  } catch (QXIllegalPathException const& e) {
    return std::string("refused: ") + e.what();
  }
}

// The same, made again in one path that held the texts before it (its
// storage reused); a refused text leaves "/".
std::string assignedOutcome(NodePath& path, std::string const& text) {
  try {
    path.assign(text);
    return path.string();
  } catch (QXIllegalPathException const& e) {
    EXPECT_EQ(path.string(), "/");
    return std::string("refused: ") + e.what();
  }
}

// Paths lower-case their text as they always have, one character at a time by
// the global locale, for ASCII and any other byte, under every locale a caller
// may have made global: a path made from that lowered text must come out the
// same, accepted or refused with the same message.
TEST(NodePath, LowerCasesAsTheGlobalLocaleDoes) {
  std::string every;
  for (int c = 1; c < 256; ++c) every += static_cast<char>(c);
  std::string const inputs[] = {
      "/DEV1234/Demods/0/Rate",
      "/dev1234/demods/0/rate",
      "Dev1/SIGOUTS/0/ON",
      "/D\xc4V/x",
      "/dev\xc3\x84/\xc3\x9f",  // UTF-8 "Ä", "ß"
      "/\xff\x80\x7f",
      std::string("/a\0B", 4),
      "/MIXED_case.Leaf",
      "*",
      "",
      every,
  };
  std::locale const locales[] = {
      std::locale::classic(),
      std::locale("C.UTF-8"),
      std::locale("POSIX"),
      std::locale(std::locale::classic(), new CallersCtype),
  };
  for (auto const& locale : locales) {
    GlobalLocale const global(locale);
    for (auto const& in : inputs) {
      std::string lowered = in;
      for (auto& c : lowered) c = std::tolower(c, std::locale());
      EXPECT_EQ(outcome(in), outcome(lowered)) << locale.name() << ": " << in;
      EXPECT_EQ(movedOutcome(in), outcome(lowered)) << locale.name() << ": " << in;
    }
  }
  // The caller's facet is obeyed, not the library's table.
  GlobalLocale const global(std::locale(std::locale::classic(), new CallersCtype));
  EXPECT_EQ(outcome("/Ix"), "refused: Path: '/\xfdx' is an illegal node path. '\xfd' is disallowed.");
}

// What paths made of odd text, recorded from the normaliser that lowered each
// character through a facet lookup of its own: the lowered text or the
// refusal, and the repairs logged. The byte-wise lowering must give the same
// under each locale whose character table is the C one.
TEST(NodePath, KeepsWhatOddTextAlwaysMade) {
  using namespace std::string_literals;
  struct Case {
    std::string in;
    std::string outcome;
    std::vector<std::string> logs;
  } const cases[] = {
      {""s, "/"s, {"Paths should start with leading '/': "}},
      {"/"s, "/"s, {}},
      {"//"s, "refused: Path: '//' is an illegal node path. '//' is disallowed."s, {}},
      {"///"s, "refused: Path: '///' is an illegal node path. '//' is disallowed."s, {}},
      {"*"s, "*"s, {}},
      {"/*"s, "/*"s, {}},
      {"**"s, "/**"s, {"Paths should start with leading '/': **"}},
      {"*/"s, "/*"s, {"Paths should start with leading '/': */", "Paths should not end with a trailing '/': /*/"}},
      {"/*/"s, "/*"s, {"Paths should not end with a trailing '/': /*/"}},
      {"*.*"s, "/*.*"s, {"Paths should start with leading '/': *.*"}},
      {"/DEV1234/Demods/0/Rate"s, "/dev1234/demods/0/rate"s, {}},
      {"DEV1234/DEMODS/0/RATE"s,
       "/dev1234/demods/0/rate"s,
       {"Paths should start with leading '/': dev1234/demods/0/rate"}},
      {"/dev1234/demods/0/rate"s, "/dev1234/demods/0/rate"s, {}},
      {"/dev1/"s, "/dev1"s, {"Paths should not end with a trailing '/': /dev1/"}},
      {"dev1/"s,
       "/dev1"s,
       {"Paths should start with leading '/': dev1/", "Paths should not end with a trailing '/': /dev1/"}},
      {"dev1"s, "/dev1"s, {"Paths should start with leading '/': dev1"}},
      {"/dev1//x"s, "refused: Path: '/dev1//x' is an illegal node path. '//' is disallowed."s, {}},
      {"/dev1///x"s, "refused: Path: '/dev1///x' is an illegal node path. '//' is disallowed."s, {}},
      {"//dev1"s, "refused: Path: '//dev1' is an illegal node path. '//' is disallowed."s, {}},
      {"/dev1/x//"s, "refused: Path: '/dev1/x//' is an illegal node path. '//' is disallowed."s, {}},
      {"/Dev1/*/Rate"s, "/dev1/*/rate"s, {}},
      {"/dev1/demods/*"s, "/dev1/demods/*"s, {}},
      {"/dev*/demods/0/*"s, "/dev*/demods/0/*"s, {}},
      {"/DEV1/SIGOUTS/*/ENABLES/*"s, "/dev1/sigouts/*/enables/*"s, {}},
      {" /dev1"s, "refused: Path: ' /dev1' is an illegal node path. ' ' is disallowed."s, {}},
      {"/dev1 "s, "refused: Path: '/dev1 ' is an illegal node path. ' ' is disallowed."s, {}},
      {"/dev1\x09"s, "refused: Path: '/dev1\x09' is an illegal node path. '\x09' is disallowed."s, {}},
      {"/dev1\x0a"s, "refused: Path: '/dev1\x0a' is an illegal node path. '\x0a' is disallowed."s, {}},
      {"/dev-1"s, "refused: Path: '/dev-1' is an illegal node path. '-' is disallowed."s, {}},
      {"/dev1/a,b"s, "refused: Path: '/dev1/a,b' is an illegal node path. ',' is disallowed."s, {}},
      {"/dev1/x.Y"s, "/dev1/x.y"s, {}},
      {"/dev1.x/y"s, "refused: Path: '/dev1.x/y' is an illegal node path: Dots are only allowed in leaf nodes"s, {}},
      {"/."s, "/."s, {}},
      {"."s, "/."s, {"Paths should start with leading '/': ."}},
      {"/.."s, "/.."s, {}},
      {".."s, "/.."s, {"Paths should start with leading '/': .."}},
      {"A.B/"s,
       "/a.b"s,
       {"Paths should start with leading '/': a.b/", "Paths should not end with a trailing '/': /a.b/"}},
      {"/a.b/"s, "/a.b"s, {"Paths should not end with a trailing '/': /a.b/"}},
      {"/a.b//"s, "refused: Path: '/a.b//' is an illegal node path. '//' is disallowed."s, {}},
      {"/dev1/x./"s, "/dev1/x."s, {"Paths should not end with a trailing '/': /dev1/x./"}},
      {".x/"s, "/.x"s, {"Paths should start with leading '/': .x/", "Paths should not end with a trailing '/': /.x/"}},
      {"/d\xc4v"s, "refused: Path: '/d\xc4v' is an illegal node path. '\xc4' is disallowed."s, {}},
      {"/D\xc4V/x"s, "refused: Path: '/d\xc4v/x' is an illegal node path. '\xc4' is disallowed."s, {}},
      {"/dev\xc3\x84/\xc3\x9f"s,
       "refused: Path: '/dev\xc3\x84/\xc3\x9f' is an illegal node path. '\xc3\x84' is disallowed."s,
       {}},
      {"/\xc3\xa4/B"s, "refused: Path: '/\xc3\xa4/b' is an illegal node path. '\xc3\xa4' is disallowed."s, {}},
      {"\xc3\x84"s, "refused: Path: '\xc3\x84' is an illegal node path. '\xc3\x84' is disallowed."s, {}},
      {"/\xff"s, "refused: Path: '/\xff' is an illegal node path. '\xff' is disallowed."s, {}},
      {"\x80"s, "refused: Path: '\x80' is an illegal node path. '\x80' is disallowed."s, {}},
      {"/x\x7f"s, "refused: Path: '/x\x7f' is an illegal node path. '\x7f' is disallowed."s, {}},
      {"/a\x00"
       "B"s,
       "refused: Path: '/a\x00"
       "b' is an illegal node path. '\x00' is disallowed."s,
       {}},
      {"\x00"s, "refused: Path: '\x00' is an illegal node path. '\x00' is disallowed."s, {}},
      {"/MIXED_case.Leaf"s, "/mixed_case.leaf"s, {}},
      {"_/_"s, "/_/_"s, {"Paths should start with leading '/': _/_"}},
      {"/QX/ABOUT/REVISION"s, "/qx/about/revision"s, {}},
      {"/Dev1/Features/Code"s, "/dev1/features/code"s, {}},
  };
  // Of "/x" and each byte, the bytes a path keeps, and what they become; every
  // other byte is refused.
  std::string const kept = "*.0123456789ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz";
  std::string const lowered = "*.0123456789abcdefghijklmnopqrstuvwxyz_abcdefghijklmnopqrstuvwxyz";
  for (char const* name : {"C", "C.UTF-8", "POSIX"}) {
    GlobalLocale const global{std::locale(name)};
    for (auto const& c : cases) {
      testing::LogCapture capture;
      // A message is read through what(), which ends at the first NUL.
      EXPECT_EQ(outcome(c.in), c.outcome.substr(0, c.outcome.find('\0'))) << name << ": " << c.in;
      EXPECT_EQ(capture.messages(), c.logs) << name << ": " << c.in;
    }
    for (int b = 1; b < 256; ++b) {
      if (b == '/') continue;
      auto const byte = static_cast<char>(b);
      auto const at = kept.find(byte);
      EXPECT_EQ(outcome("/x"s + byte), at == std::string::npos ? fmt::format("refused: Path: '/x{0}' is an illegal node path. '{0}' is disallowed.", byte)
                                                                 : "/x"s + lowered[at])
          << name << ": byte " << b;
    }
  }
}

// The path a text makes, worked out one character at a time under the
// classic locale: the reference for random text below.
std::string referenceOutcome(std::string text) {
  for (auto& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  auto const allowed = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '/' || c == '.' || c == '*' || c == '_';
  };
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (!allowed(text[i])) {
      // A UTF-8 lead byte is named with the continuation bytes after it, three at most.
      std::size_t end = i + 1;
      if (static_cast<unsigned char>(text[i]) >= 0xC0) {
        while (end < text.size() && end - i < 4 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
      }
      return fmt::format("refused: Path: '{}' is an illegal node path. '{}' is disallowed.", text,
                         text.substr(i, end - i));
    }
    if (i > 0 && text[i] == '/' && text[i - 1] == '/') {
      return fmt::format("refused: Path: '{}' is an illegal node path. '//' is disallowed.", text);
    }
  }
  if (text.empty() || (text[0] != '/' && text != "*")) text.insert(0, "/");
  if (text.size() >= 2 && text.back() == '/') text.pop_back();
  auto const dot = text.find('.');
  if (dot != std::string::npos && text.find('/', dot) != std::string::npos) {
    return fmt::format("refused: Path: '{}' is an illegal node path: Dots are only allowed in leaf nodes", text);
  }
  return text;
}

// Random text of up to 50 bytes, mostly what paths hold, so that each kind of
// byte, "//" and a dot stand on both sides of every place where the text is
// taken in parts.
TEST(NodePath, RandomTextMakesWhatItAlwaysMade) {
  std::string const bytes = "aAzZ09/./._*-\xc4\x80 ~@[`{";
  std::mt19937 random(20261215);
  std::uniform_int_distribution<std::size_t> length(0, 50);
  std::uniform_int_distribution<std::size_t> pick(0, bytes.size() - 1);
  std::uniform_int_distribution<int> rare(0, 40);
  NodePath reused("/");
  for (int n = 0; n < 20000; ++n) {
    std::string text(length(random), 'x');
    for (auto& c : text) c = rare(random) == 0 ? 'q' : bytes[pick(random)];
    // Half of them free of refused bytes, so that the later checks are reached.
    if (n % 2 == 0) {
      for (auto& c : text) {
        if (c == '-' || c == ' ' || c == '~' || c == '@' || c == '[' || c == '`' || c == '{' || (c & 0x80) != 0) c = 'b';
      }
    }
    auto const expected = referenceOutcome(text);
    auto const before = text;
    ASSERT_EQ(outcome(text), expected) << text;
    ASSERT_EQ(text, before);
    ASSERT_EQ(movedOutcome(text), expected) << text;
    ASSERT_EQ(cStringOutcome(text), expected) << text;
    ASSERT_EQ(assignedOutcome(reused, text), expected) << text;
  }
}

std::vector<std::string> texts(NodePaths const& paths) {
  std::vector<std::string> out;
  for (auto const& p : paths) out.push_back(p.string());
  return out;
}

TEST(NodePaths, SplitsAndJoins) {
  NodePaths const paths("/a,,/B");
  EXPECT_THAT(texts(paths), ElementsAre("/a", "/", "/b"));
  EXPECT_EQ(paths.asString(), "/a,/,/b");
  EXPECT_EQ(&paths.string(), &paths.asString());  // cached

  EXPECT_THAT(texts(NodePaths("")), ElementsAre("/"));
  EXPECT_THROW(NodePaths("/a, /b"), QXIllegalPathException);
  EXPECT_EQ(NodePaths(std::vector<NodePath>{}).asString(), "/");
  EXPECT_EQ(NodePaths(std::vector<std::string>{"A", "/b/"}).asString(), "/a,/b");
  EXPECT_EQ(NodePaths(NodePath("/x")).asString(), "/x");
}

}  // namespace
}  // namespace tolva

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <locale>
#include <unordered_set>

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

// What a path makes: its text, or the message it is refused with.
std::string outcome(std::string const& text) {
  try {
    return NodePath(text).string();
  } catch (QXIllegalPathException const& e) {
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
    }
  }
  // The caller's facet is obeyed, not the library's table.
  GlobalLocale const global(std::locale(std::locale::classic(), new CallersCtype));
  EXPECT_EQ(outcome("/Ix"), "refused: Path: '/\xfdx' is an illegal node path. '\xfd' is disallowed.");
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
